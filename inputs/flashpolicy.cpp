/*
 * Serves one file through a small state machine: timeSlice() runs the handler of m_state, which
 * picks the next state and returns what the server should wait for. A connection passes through
 * EMPTY, NEEDREQ, CHECKREQ, SENDREPLY and KILL, staying in NEEDREQ and SENDREPLY for as many
 * slices as the bytes take. Handlers report trouble by throwing, and timeSlice() logs it and moves
 * to KILL. Reading and sending share m_lastReceiveTime as the moment of the last progress, from
 * which the idle limit is measured.
 */
#include "inputs/flashpolicy.h"

#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

const char* const policyRequest = "<policy-file-request/>";
constexpr size_t maxRequestLength = 1024;
// Bytes that are not kept (control bytes) count too, or a peer could feed
// them for ever; and one slice reads a bounded number of them.
constexpr size_t maxRequestBytes = 2 * maxRequestLength;
// Eight full slices reach the 2048 bytes allowed; the next byte then fails the request unless it
// is the closing NUL.
constexpr int bytesPerSlice = 256;
// A policy file is a few hundred bytes; anything near this is not one.
constexpr off_t maxPolicyFileBytes = 1 << 20;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

const char* stateName(flashPolicyProtocol::state_t s)
{
    switch (s) {
    case flashPolicyProtocol::EMPTY: return "EMPTY";
    case flashPolicyProtocol::NEEDREQ: return "NEEDREQ";
    case flashPolicyProtocol::KILL: return "KILL";
    case flashPolicyProtocol::SENDREPLY: return "SENDREPLY";
    case flashPolicyProtocol::CHECKREQ: return "CHECKREQ";
    }
    return "?";
}

// POSIX lets the two codes be different numbers, so both are tested.
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

} // namespace

flashPolicyProtocol::flashPolicyProtocol(const std::string&, int, const flashPolicySettings& settings)
    : m_settings(settings), m_lastReceiveTime(clock::now())
{
    m_stateTable[EMPTY] = &flashPolicyProtocol::state_Empty;
    m_stateTable[NEEDREQ] = &flashPolicyProtocol::state_NeedRequest;
    m_stateTable[CHECKREQ] = &flashPolicyProtocol::state_CheckRequest;
    m_stateTable[SENDREPLY] = &flashPolicyProtocol::state_SendReply;
    m_stateTable[KILL] = &flashPolicyProtocol::state_Kill;
}

flashPolicyProtocol::~flashPolicyProtocol()
{
    // An exception leaving a destructor would end the program. state_Kill() does not use its
    // descriptor, so -1 will do.
    try {
        state_Kill(-1);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[FLASHPOLICYSERVER] ~flashPolicyProtocol() - ") + e.what());
    } catch (...) {
        logError("[FLASHPOLICYSERVER] ~flashPolicyProtocol() - Unknown exception");
    }
}

microProtocol::timeSliceResult flashPolicyProtocol::timeSlice(int fd)
{
    timeSliceResult r;
    try {
        const auto it = m_stateTable.find(m_state);
        if (it == m_stateTable.end()) fail("Unknown state " + std::to_string(static_cast<int>(m_state)));
        return (this->*(it->second))(fd);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[FLASHPOLICYSERVER] ") + e.what(), OVN_logger::fromPolicyPort());
    } catch (...) {
        logError("[FLASHPOLICYSERVER] Unknown exception", OVN_logger::fromPolicyPort());
    }
    // Reached only after a throw. KILL runs at once, since waiting on the socket could delay the
    // end of a failed connection.
    m_state = KILL;
    r.transitionImmediatelyToNextState();
    return r;
}

void flashPolicyProtocol::debugState(const char* name) const
{
    if (m_settings.debug) logDebug(uniString::utf8("[FLASHPOLICYSERVER] State ") + name);
}

microProtocol::timeSliceResult flashPolicyProtocol::waitFor(bool write) const
{
    timeSliceResult r;
    if (write) r.nextOperationIsSocketWrite();
    else r.nextOperationIsSocketRead();
    // Woken just after the limit has passed, to notice it.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        m_lastReceiveTime + m_settings.idleLimit - clock::now());
    // The handlers test for more than the limit, so waking exactly on it would not count as a
    // timeout. With 2.5 s left this is 2501000, split into 2 s and 501000 µs; a limit already
    // passed still waits 1000 µs.
    const long long micros = std::max<long long>(left.count(), 0) + 1000;
    r.timeoutSeconds = static_cast<int>(micros / 1000000);
    r.timeoutMicroseconds = static_cast<int>(micros % 1000000);
    return r;
}

microProtocol::timeSliceResult flashPolicyProtocol::state_Empty(int)
{
    debugState(stateName(EMPTY));
    m_request.clear();
    m_requestBytes = 0;
    m_nextState = EMPTY;
    // The idle limit runs from the first slice, not from the construction of the object.
    m_lastReceiveTime = clock::now();
    m_state = NEEDREQ;
    return waitFor(false);
}

// One byte per recv: bytes after the request's NUL are never read.
microProtocol::timeSliceResult flashPolicyProtocol::state_NeedRequest(int fd)
{
    debugState(stateName(NEEDREQ));
    if (m_request.size() > maxRequestLength) fail("Request length has been exceeded");
    for (int i = 0; i < bytesPerSlice; ++i) {
        if (clock::now() - m_lastReceiveTime > m_settings.idleLimit) fail("Timeout while waiting for request");
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0) {
            if (wouldBlock(errno)) return waitFor(false);
            // An interrupted call uses up one of the slice's turns, so the loop stays bounded even
            // then.
            if (errno == EINTR) continue;
            fail("Socket error " + std::to_string(errno));
        }
        if (n == 0) fail("Remote socket was closed while waiting for request");
        m_lastReceiveTime = clock::now();
        ++m_requestBytes;
        if (c == '\0') {
            m_state = CHECKREQ;
            timeSliceResult r;
            r.transitionImmediatelyToNextState();
            return r;
        }
        // Dropped bytes do not spoil the match: the 22 characters of the request followed by CR,
        // LF and NUL leave m_request at 22 and m_requestBytes at 25.
        if (c >= 0x20 && c <= 0x7E) m_request += c;
        if (m_request.size() > maxRequestLength || m_requestBytes > maxRequestBytes)
            fail("Request length has been exceeded");
    }
    // More may be waiting: the other connections get their turn first.
    timeSliceResult r;
    // m_state is still NEEDREQ, so the next slice goes on reading where this one ended.
    r.transitionImmediatelyToNextState();
    return r;
}

microProtocol::timeSliceResult flashPolicyProtocol::state_CheckRequest(int)
{
    debugState(stateName(CHECKREQ));
    if (m_request != policyRequest) fail("Unknown request " + OVN_logger::logSafeText(m_request).hideAsString());
    m_haveReply = false;
    m_reply.clear();
    if (!readPolicyFile()) fail("Flash policy file is missing");
    m_replySent = 0;
    // Sending gets a full idle limit of its own, whatever time the request and the file took.
    m_lastReceiveTime = clock::now();
    m_state = SENDREPLY;
    // state_SendReply() moves to this state once the last byte is out.
    m_nextState = KILL;
    return waitFor(true);
}

// Only the configured path, and only a regular file (a FIFO there cannot
// stall the server's thread).
bool flashPolicyProtocol::readPolicyFile()
{
    const fileUtil::filePtr f = fileUtil::openRegularFile(m_settings.policyFile);
    if (!f) return false;
    struct stat st {};
    // Asks the open file, not the path, so the size belongs to the file that is read. An empty
    // file is treated like a missing one.
    if (::fstat(::fileno(f.get()), &st) != 0 || st.st_size <= 0) return false;
    if (st.st_size > maxPolicyFileBytes) fail("Flash policy file is too large");
    m_reply.resize(static_cast<size_t>(st.st_size));
    // Trims the buffer to what was really read, in case the file has shrunk since its size was
    // taken.
    m_reply.resize(std::fread(m_reply.data(), 1, m_reply.size(), f.get()));
    m_haveReply = !m_reply.empty();
    return m_haveReply;
}

microProtocol::timeSliceResult flashPolicyProtocol::state_SendReply(int fd)
{
    debugState(stateName(SENDREPLY));
    if (!m_haveReply) fail("Flash policy file is missing");
    // Goes on where the last send stopped: after 200 of 300 bytes, the next call offers the
    // remaining 100. MSG_NOSIGNAL turns a closed peer into an error code; the signal sent
    // otherwise would by default end the process.
    const ssize_t n = ::send(fd, m_reply.data() + m_replySent, m_reply.size() - m_replySent, MSG_NOSIGNAL);
    if (n < 0) {
        if (!wouldBlock(errno) && errno != EINTR) fail("Socket error " + std::to_string(errno));
    } else if (n > 0) {
        m_replySent += static_cast<size_t>(n);
        m_lastReceiveTime = clock::now();
    }
    if (m_replySent < m_reply.size()) {
        // Only a send that took bytes renews the time, so a peer that stops reading runs into this
        // limit.
        if (clock::now() - m_lastReceiveTime > m_settings.idleLimit) fail("Timeout while sending reply");
        return waitFor(true);
    }
    m_reply.clear();
    m_haveReply = false;
    m_state = m_nextState;
    m_nextState = EMPTY;
    timeSliceResult r;
    r.transitionImmediatelyToNextState();
    return r;
}

microProtocol::timeSliceResult flashPolicyProtocol::state_Kill(int)
{
    // The destructor calls this handler again, but by then the state is EMPTY, so KILL is not
    // recorded twice.
    if (m_settings.debug && m_state == KILL) debugState(stateName(KILL));
    m_state = EMPTY;
    m_request.clear();
    timeSliceResult r;
    r.nextOperationIsProtocolDelete();
    return r;
}

flashPolicyServer::flashPolicyServer(int port, const flashPolicySettings& settings, const microServerLimits& limits)
    : microServer(port, 1, limits.loggedAs(OVN_logger::outsideSource::policyPort)), m_settings(settings)
{
}

std::unique_ptr<microProtocol> flashPolicyServer::createProtocolObject(const std::string& peerAddr, int peerPort)
{
    // The protocol keeps its own copy of the settings.
    return std::make_unique<flashPolicyProtocol>(peerAddr, peerPort, m_settings);
}
