/*
 * Takes one DJ connection from login to audio as a state machine, one step per timeSlice(). The
 * usual path is EMPTY, NEEDPASS, CHECKPASS, SENDREPLY, GETICY, GETSTREAM; a refused login goes
 * from SENDREPLY to KILL, and a STOP from the DJ manager leads there too. Steps do not wait for
 * the socket: they keep partial input in members and say in their result what to wait for next.
 * Timeouts, closed sockets and malformed input leave a step as exceptions. m_lineBuffer serves
 * first the replies and then the header lines, so it is cleared between uses.
 */
#include "inputs/corvanedj.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

constexpr const char* tag = "[DJPROTOCOLCORVANE] ";
constexpr const char* acceptedReply = "OK2\r\nicy-caps:11\r\n\r\n";
constexpr const char* refusedReply = "invalid password\r\n";

uniString::utf8 tagged(const uniString::utf8& text) { return uniString::utf8(tag) + text; }

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

enum class byteRead { GOT, NONE, CLOSED };

// One byte, as the login and header lines are read: what follows the empty
// line stays in the socket for the audio step.
byteRead readByte(int fd, char& c, const char* failText)
{
    // An interrupted or empty read counts as NONE: the step returns and is called again, with what
    // it has gathered so far still in its members.
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return byteRead::GOT;
    if (n == 0) return byteRead::CLOSED;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return byteRead::NONE;
    fail(failText + std::to_string(errno));
}

} // namespace

// "anna:x:y" gives login "anna" and password "x:y", so a password may hold colons and a login may
// not.
bool splitDJLoginPassword(const uniString::utf8& line, uniString::utf8& login, uniString::utf8& password)
{
    const size_t colon = line.find(':');
    if (colon == uniString::utf8::npos) return false;
    login = line.substr(0, colon);
    password = line.substr(colon + 1);
    return true;
}

// Indexed by the state's number, so a new state needs both a larger stateCount and its own line
// here; an entry left out stays null.
const djProtocol::stateHandlers<djProtocolCorvane, djProtocolCorvane::stateCount> djProtocolCorvane::s_handlers = [] {
    stateHandlers<djProtocolCorvane, stateCount> h{};
    h[EMPTY] = &djProtocolCorvane::stateEMPTY;
    h[NEEDPASS] = &djProtocolCorvane::stateNEEDPASS;
    h[CHECKPASS] = &djProtocolCorvane::stateCHECKPASS;
    h[KILL] = &djProtocolCorvane::stateKILL;
    h[SENDREPLY] = &djProtocolCorvane::stateSENDREPLY;
    h[GETICY] = &djProtocolCorvane::stateGETICY;
    h[GETSTREAM] = &djProtocolCorvane::stateGETSTREAM;
    return h;
}();

djProtocolCorvane::djProtocolCorvane(const std::string& peerAddress, int peerPort, inputBuffer_t& ring,
                                     djAuthority& manager, currentSourceProvider* titles, const config& options,
                                     clock_t now)
    : djProtocol(ring, manager, titles), m_peerAddress(peerAddress), m_peerPort(peerPort), m_options(options),
      m_now(now)
{
}

djProtocolCorvane::~djProtocolCorvane()
{
    try {
        // KILL does not use its descriptor, so -1 will do. It runs here whatever state the
        // connection was in, and its exceptions are caught because one that left a destructor
        // would end the program.
        stateKILL(-1);
    } catch (const std::exception& e) {
        logError(tagged("~djProtocolCorvane() - ") + e.what());
    } catch (...) {
        logError(tagged("~djProtocolCorvane() - Unknown exception"));
    }
}

microProtocol::timeSliceResult djProtocolCorvane::timeSlice(int fd)
{
    return runState(s_handlers, m_state, KILL, tag, m_peerAddress, fd);
}

long djProtocolCorvane::inactivityLimit() const { return m_options.corvaneSourceAutoDumpTime(); }

// Strictly more than the limit: with a limit of 30, a peer silent for 30 seconds stays and one
// silent for 31 goes. The limit comes from the options at each call, so a change also reaches
// connections already open.
bool djProtocolCorvane::timedOut() const { return m_now() - m_lastActivity > inactivityLimit(); }

void djProtocolCorvane::debugState(const char* name) const
{
    if (m_options.djDebug()) logDebug(tagged("State ") + name);
}

void djProtocolCorvane::closeRecordFile() { m_recordFile.reset(); }

microProtocol::timeSliceResult djProtocolCorvane::stateEMPTY(int)
{
    debugState("EMPTY");
    m_credentialLine.clear();
    m_lineBuffer.clear();
    m_state = NEEDPASS;
    m_nextState = EMPTY;
    // The member starts at 0; without this the first timedOut() would measure from the epoch and
    // fail at once.
    m_lastActivity = m_now();
    timeSliceResult r;
    r.nextOperationIsSocketRead();
    return r;
}

// Collects the credential line over as many slices as it takes. Each byte renews the inactivity
// time, so the timeout is on silence and not on the whole line.
microProtocol::timeSliceResult djProtocolCorvane::stateNEEDPASS(int fd)
{
    debugState("NEEDPASS");
    if (timedOut()) fail("Timeout while waiting to receive password");
    timeSliceResult r;
    for (;;) {
        char c = 0;
        const byteRead got = readByte(fd, c, "Socket error ");
        if (got == byteRead::CLOSED) fail("Remote socket was closed while waiting for password");
        if (got == byteRead::NONE) {
            r.nextOperationIsSocketRead();
            return r;
        }
        m_lastActivity = m_now();
        if (c == '\n') break;
        if (c == '\r') continue;
        m_credentialLine += c;
        // Checked after the byte is added: 250 bytes pass, the 251st ends the connection. This
        // bounds what a peer can send without ever ending the line.
        if (m_credentialLine.size() > maxCredentialLength) fail("Password length has been exceeded");
    }
    if (!splitDJLoginPassword(m_credentialLine, m_djLogin, m_djPassword))
        fail("Received password is in wrong format");
    m_credentialLine.clear();
    m_state = CHECKPASS;
    // Set once per login, while CHECKPASS may run many times; the longest wait is measured from
    // here.
    m_waitStarted = m_now();
    // The next move is ours: the peer waits for a reply, so waiting for more data from it could
    // stall the login.
    r.nextOperationIsSocketWrite();
    return r;
}

// Only loads the reply and names the state that follows; SENDREPLY does the sending and goes on to
// next once the buffer is empty.
microProtocol::timeSliceResult djProtocolCorvane::sendReply(const char* reply, state_t next)
{
    m_lineBuffer.clear();
    m_lineBuffer.writeTHROW(reply, false);
    m_state = SENDREPLY;
    m_nextState = next;
    timeSliceResult r;
    r.nextOperationIsSocketWrite();
    return r;
}

microProtocol::timeSliceResult djProtocolCorvane::stateCHECKPASS(int)
{
    debugState("CHECKPASS");
    // Waiting for the air is not silence of the peer, so the inactivity time is kept fresh here
    // and m_waitStarted bounds the wait instead.
    m_lastActivity = m_now();
    const int permission = requestRunPermission(m_djLogin, m_djPassword, m_peerAddress, m_peerPort, m_recordStream);
    if (permission == djAuthority::RUN_WAIT) {
        // The DJ on the air has not yet left: a login that waits longer than
        // the inactivity limit is refused rather than held for ever.
        if (m_now() - m_waitStarted > inactivityLimit()) {
            logWarning(tagged("Login of ") + OVN_logger::logSafeText(m_djLogin, 128) +
                       " refused: the DJ on the air did not leave in time", OVN_logger::fromDJPort(m_peerAddress));
            return sendReply(refusedReply, KILL);
        }
        timeSliceResult r;
        // Comes back in half a second to ask again. The asking itself keeps the claim: djMgr drops
        // a waiting DJ that has not asked for more than two seconds.
        r.timeoutSeconds = 0;
        r.timeoutMicroseconds = 500000;
        return r;
    }
    // The manager has logged why.
    if (permission != djAuthority::RUN_GRANTED) return sendReply(refusedReply, KILL);
    logInfo(tagged("Connected"), OVN_logger::fromDJPort(m_peerAddress));
    m_icyLineCount = 0;
    return sendReply(acceptedReply, GETICY);
}

microProtocol::timeSliceResult djProtocolCorvane::stateSENDREPLY(int fd)
{
    debugState("SENDREPLY");
    const unsigned long before = m_lineBuffer.readAvail();
    // A send may take only part of the reply; the rest stays in the buffer for the next slice, and
    // only progress renews the inactivity time.
    if (before > 0 && m_lineBuffer.send(fd) > 0) m_lastActivity = m_now();
    timeSliceResult r;
    if (m_lineBuffer.readAvail() == 0) {
        m_lineBuffer.clear();
        m_state = m_nextState;
        m_nextState = EMPTY;
        m_lastActivity = m_now();
        r.transitionImmediatelyToNextState();
        return r;
    }
    if (timedOut()) fail("Timeout error in stateSENDREPLY");
    r.nextOperationIsSocketWrite();
    return r;
}

// Reads at most one header line per slice, so the permission question is put again before each
// line. An unfinished line waits in m_lineBuffer.
microProtocol::timeSliceResult djProtocolCorvane::stateGETICY(int fd)
{
    debugState("GETICY");
    timeSliceResult r;
    // The stream type is still unknown, so an empty one is reported.
    if (requestContinuePermission(m_djLogin, m_djPassword, "") == djAuthority::STOP) {
        m_state = KILL;
        r.transitionImmediatelyToNextState();
        return r;
    }
    if (timedOut()) fail("Timeout waiting for icy data");
    for (;;) {
        char c = 0;
        const byteRead got = readByte(fd, c, "Socket error while waiting for ICY data ");
        if (got == byteRead::CLOSED) fail("Remote socket closed while waiting for ICY data");
        if (got == byteRead::NONE) {
            r.nextOperationIsSocketRead();
            return r;
        }
        m_lastActivity = m_now();
        if (c == '\r') continue;
        if (c == '\n') break;
        m_lineBuffer.writeTHROW(&c, 1, false);
    }
    if (m_lineBuffer.readAvail() != 0) {
        parseIcyLine();
        m_lineBuffer.clear();
        r.nextOperationIsSocketRead();
        return r;
    }
    // An empty line ends the headers, but at least one header must have come before it.
    if (m_icyLineCount == 0) fail("Empty ICY data line");
    m_state = GETSTREAM;
    // Only now, because the file name depends on the decoder type that the headers may have
    // changed.
    if (m_recordStream) openRecording();
    // At once: the stream step reports the type, and the decode thread starts on it.
    r.transitionImmediatelyToNextState();
    return r;
}

// A recording that cannot be made does not stop the DJ, but the operator who
// asked for it learns why.
void djProtocolCorvane::openRecording()
{
    const uniString::utf8 name = makeRecordFileName(m_djLogin, m_decoderType);
    m_recordFile = openRecordFile(name);
    if (!m_recordFile)
        logWarning(tagged("Could not open recording file ") + OVN_logger::logSafeText(name) + ": " +
                   std::strerror(errno));
}

void djProtocolCorvane::parseIcyLine()
{
    ++m_icyLineCount;
    std::string line;
    m_lineBuffer.peek(line);
    if (m_options.djDebug()) logDebug(tagged("Header ") + OVN_logger::logSafeText(line, 256));
    // Lower case lets the key match however the peer writes it. "Content-Type:audio/aacp" leaves
    // m_contentSubtype "aacp" and m_decoderType "aac"; a line without the key changes neither, so
    // a peer that names no type is taken as mp3.
    line = stringUtil::toLower(line);
    static const std::string key = "content-type:audio/";
    const size_t at = line.find(key);
    if (at == std::string::npos) return;
    m_contentSubtype = line.substr(at + key.size());
    if (m_contentSubtype == "mp3" || m_contentSubtype == "mpeg")
        m_decoderType = "mp3";
    else if (m_contentSubtype == "aac" || m_contentSubtype == "aacp")
        m_decoderType = "aac";
    else
        m_decoderType = m_contentSubtype;
}

microProtocol::timeSliceResult djProtocolCorvane::stateGETSTREAM(int fd)
{
    if (!m_streamStarted) debugState("GETSTREAM");
    m_streamStarted = true;
    timeSliceResult r;
    // Asked before each read: this is how a ban, a disabled account or a DJ of higher priority
    // ends a running stream, and how the manager learns the stream type.
    if (requestContinuePermission(m_djLogin, m_djPassword, m_contentSubtype) == djAuthority::STOP) {
        m_state = KILL;
        m_streamStarted = false;
        r.transitionImmediatelyToNextState();
        return r;
    }
    if (timedOut()) fail("Auto dump timeout receiving stream");
    char data[audioChunk];
    const ssize_t n = ::recv(fd, data, sizeof(data), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        r.nextOperationIsSocketRead();
        return r;
    }
    if (n <= 0) fail("Source dropped connection. Disconnecting.");
    const time_t now = m_now();
    const size_t taken = feedDJInput(data, static_cast<size_t>(n));
    // The clock counts whole seconds, so comparing with the last report's second lets one record
    // through per second, however many chunks lose data.
    if (taken < static_cast<size_t>(n) && now != m_lastLossReport) {
        m_lastLossReport = now;
        logError(tagged("Data arriving too fast for processing - some has been lost in the last second."), OVN_logger::fromDJPort(m_peerAddress));
    }
    m_lastActivity = now;
    // Writes all n bytes and not just taken, so audio the ring had no room for is still recorded.
    if (m_recordFile) (void)::fwrite(data, 1, static_cast<size_t>(n), m_recordFile.get());
    r.nextOperationIsSocketRead();
    return r;
}

microProtocol::timeSliceResult djProtocolCorvane::stateKILL(int)
{
    debugState("KILL");
    m_lastActivity = m_now();
    m_streamStarted = false;
    m_state = EMPTY;
    m_lineBuffer.clear();
    // The recording is closed before done() gives up the slot, so the next DJ is not let in while
    // this file is still open.
    closeRecordFile();
    m_credentialLine.clear();
    done();
    timeSliceResult r;
    r.nextOperationIsProtocolDelete();
    return r;
}
