/*
 * Carries a DJ connection through its set: a grant from the manager opens it, input bytes go to
 * the ring while it runs, and done() closes it. Continuing and giving back both work on
 * m_grantedLogin, which can differ from the login passed last. m_toldToStop remembers how the set
 * ended and so decides whether the ring's remaining audio is played out. The free functions build
 * a recording's path from cleaned parts and open it under a name not yet taken.
 */
#include "inputs/djprotocol.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

int djProtocol::requestRunPermission(const uniString::utf8& login, const uniString::utf8& password,
                                     const std::string& peerAddress, int peerPort, bool& archive)
{
    // Overwritten by every request, granted or refused, so login() may name someone other than the
    // holder of the slot.
    m_login = login;
    m_password = password;
    const int r = m_manager.requestRunPermission(login, password, peerAddress, peerPort, archive);
    // Asking again while holding the slot cannot move it to another login:
    // it stays the granted one's until done().
    if (r == djAuthority::RUN_GRANTED && !m_permissionGranted) {
        m_permissionGranted = true;
        m_grantedLogin = login;
        // Skipped when a grant is repeated during the set, as it would empty the ring of audio
        // still to be heard.
        beginSet(login);
    }
    return r;
}

void djProtocol::logSliceFailure(const char* tag, const std::string& peerAddress)
{
    // Rethrows the exception in flight to learn its type, so this must be called from within a
    // catch block; elsewhere the bare throw would end the program.
    try {
        throw;
    } catch (const std::exception& e) {
        logError(uniString::utf8(tag) + OVN_logger::logSafeText(e.what()), OVN_logger::fromDJPort(peerAddress));
    } catch (...) {
        logError(uniString::utf8(tag) + "Unknown exception", OVN_logger::fromDJPort(peerAddress));
    }
}

// Right after the grant no stream type has been reported, so the decode thread
// is not reading the DJ ring: what it still holds is an earlier DJ's.
void djProtocol::beginSet(const uniString::utf8& login)
{
    // A connection can be granted again after done(); a stop left over from its earlier set would
    // keep the new one from being marked as ended.
    m_toldToStop = false;
    m_ring.reset();
    if (m_titles) m_titles->clearLastMetadata(source_t::S_DJ(login));
}

void djProtocol::distributeTitle(const metadataSink::metaEntry& entry, const uniString::utf8& login)
{
    if (m_titles) m_titles->distributeMetadata(entry, source_t::S_DJ(login), false);
}

int djProtocol::requestContinuePermission(const uniString::utf8& login, const uniString::utf8& password,
                                          const std::string& streamType)
{
    if (!m_permissionGranted) return djAuthority::STOP;
    // Only the granted login is ever asked about, so a connection cannot
    // speak for another DJ.
    (void)login;
    const int r = m_manager.requestContinuePermission(m_grantedLogin, password, streamType);
    // Kept until the next grant, whatever the manager answers later, because done() may run well
    // after this call.
    if (r == djAuthority::STOP) m_toldToStop = true;
    return r;
}

void djProtocol::done()
{
    // A connection that never held the slot also ends here; it would otherwise call djDone() with
    // an empty login.
    if (!m_permissionGranted) return;
    m_permissionGranted = false;
    // Before the slot is free: the decode thread, seeing the DJ gone, finds the mark.
    if (!m_toldToStop) m_ring.markInputEnd();
    m_manager.djDone(m_grantedLogin);
    m_grantedLogin.clear();
    // After the slot is free, so that the woken decode thread sees the DJ gone.
    m_ring.wakeReaders();
}

size_t djProtocol::feedDJInput(const char* data, size_t n)
{
    if (n == 0) return 0;
    return m_ring.write(data, static_cast<unsigned int>(n));
}

uniString::utf8 djProtocol::makeRecordFileName(const uniString::utf8& login, const uniString::utf8& suffix)
{
    return recordFileName(gConfig.corvaneSourceRecordFile(), gConfig.djFilePattern(), login, suffix, ::time(nullptr));
}

// ---- recording names and files ----

namespace {

bool safeNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

} // namespace

uniString::utf8 safeRecordingLogin(const uniString::utf8& login)
{
    uniString::utf8 out;
    // Works on bytes, not characters: a two-byte UTF-8 letter becomes two underscores, and "../x"
    // becomes ".._x", then "_._x" below.
    for (unsigned char c : login) {
        if (out.size() == 64) break;
        out += safeNameByte(c) ? c : static_cast<unsigned char>('_');
    }
    if (out.empty()) return "_";
    if (out[0] == '.') out[0] = '_';
    return out;
}

uniString::utf8 safeRecordingSuffix(const uniString::utf8& suffix)
{
    // The comparison is case-sensitive, so "MP3" ends up as "bin".
    for (const char* known : {"mp3", "aac", "ogg"}) {
        if (suffix == uniString::utf8(known)) return suffix;
    }
    return "bin";
}

uniString::utf8 recordFileName(const uniString::utf8& directory, const uniString::utf8& pattern,
                               const uniString::utf8& login, const uniString::utf8& suffix, time_t when)
{
    uniString::utf8 name = directory;
    if (!name.empty() && name.back() != '/') name += "/";
    name += safeRecordingLogin(login);
    tm local{};
    ::localtime_r(&when, &local);
    char text[128];
    const std::string format(pattern.begin(), pattern.end());
    const size_t n = format.empty() ? 0 : ::strftime(text, sizeof(text), format.c_str(), &local);
    // A result of 0 means that the text was empty or did not fit, and the buffer must not be read
    // then. No dot is added before the suffix, so the pattern has to end with one: "/rec", "dj
    // one", "_%Y." and "mp3" give "/rec/dj_one_2024.mp3" in 2024.
    name += n == 0 ? std::string("_baddatetime.") : std::string(text, n);
    name += safeRecordingSuffix(suffix);
    return name;
}

namespace {

fileUtil::filePtr openNew(const uniString::utf8& name)
{
    const std::string path(name.begin(), name.end());
    // O_EXCL makes the test for an existing file and the creation one step, so two openers cannot
    // both get the same name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    return fileUtil::filePtr(f);
}

} // namespace

fileUtil::filePtr openRecordFile(const uniString::utf8& name)
{
    if (fileUtil::filePtr f = openNew(name)) return f;
    if (errno != EEXIST) return nullptr;
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    // A dot inside a directory name is no suffix: "/rec.d/show" is retried as "/rec.d/show-1", not
    // as "/rec-1.d/show".
    const bool hasSuffix = dot != uniString::utf8::npos && (slash == uniString::utf8::npos || dot > slash);
    const uniString::utf8 stem = hasSuffix ? uniString::utf8(name.substr(0, dot)) : name;
    const uniString::utf8 tail = hasSuffix ? uniString::utf8(name.substr(dot)) : uniString::utf8();
    for (int i = 1; i < 100; ++i) {
        if (fileUtil::filePtr f = openNew(stem + "-" + std::to_string(i) + tail)) return f;
        // Another number helps only against a taken name; a missing directory, say, would fail the
        // same way each time.
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
