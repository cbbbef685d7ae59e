/*
 * Builds a replacement file beside its target and swaps it in by rename. The constructor creates
 * and opens the file, the caller writes through file(), and replaceTarget() ends the work. If that
 * call is never reached or fails, the destructor removes what is left. copyRest carries over the
 * rest of an input file.
 */
#include "metadata/writertemp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

writerTemporary::writerTemporary(const char* who, const uniString::utf8& target, const char* tag)
    : m_who(who), m_target(target.hideAsString())
{
    std::string name = m_target + tag + "XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    // mkostemp writes the chosen name into this buffer, so it must be writable and NUL-terminated.
    buf.push_back('\0');
    const int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(m_who + " could not open tmp file " + name + ": " + std::strerror(errno));
    m_path.assign(buf.data());
    m_file = fdopen(fd, "w+b");
    if (!m_file) {
        // Saved first, since close and unlink may change errno. The destructor does not run for a
        // throwing constructor, so both are undone here.
        const int e = errno;
        ::close(fd);
        ::unlink(m_path.c_str());
        throw std::runtime_error(m_who + " could not open tmp file " + m_path + ": " + std::strerror(e));
    }
}

writerTemporary::~writerTemporary()
{
    if (m_file) std::fclose(m_file);
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

void writerTemporary::replaceTarget()
{
    const bool flushed = std::fflush(m_file) == 0 && ::fsync(fileno(m_file)) == 0;
    const int closed = std::fclose(m_file);
    // Cleared before any throw, or the destructor would close the stream twice.
    m_file = nullptr;
    if (!flushed || closed != 0)
        throw std::runtime_error(m_who + " I/O error writing file " + m_path + ": " + std::strerror(errno));
    if (::rename(m_path.c_str(), m_target.c_str()) != 0)
        throw std::runtime_error(m_who + " could not replace " + m_target + ": " + std::strerror(errno));
    // The empty path tells the destructor that nothing is left to unlink.
    m_path.clear();
}

void copyRest(const char* who, FILE* in, const std::string& inName, FILE* out, const std::string& outName)
{
    char buf[65536];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n < sizeof buf && std::ferror(in)) throw std::runtime_error(std::string(who) + " I/O error reading file " + inName);
        if (n && std::fwrite(buf, 1, n, out) != n)
            throw std::runtime_error(std::string(who) + " I/O error writing file " + outName);
        // A short read without an error is the end of the input. A file of exactly 65536 bytes
        // takes a second, empty read.
        if (n < sizeof buf) return;
    }
}
