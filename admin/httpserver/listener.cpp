#include "admin/httpserver/listener.h"

#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

const std::string notFoundStatusLine = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string notFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Hostrel)</BODY></HTML>";

std::string notFoundReply() { return httpReply(notFoundStatusLine, "text/html", notFoundPage); }

namespace {

// Connections accepted in one slice before the others get their turn.
constexpr int acceptsPerSlice = 32;
// Waits after an accept failed for lack of descriptors or memory: doubled up to the last.
constexpr int firstBackoffMs = 100;
constexpr int lastBackoffMs = 1600;
// errorState's pause between attempts to re-create the socket.
constexpr int recreatePauseMs = 1000;

// Nothing is pending, or the pending connection went away before we took it.
bool nothingToAccept(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO || code == EINTR;
}

// The process or the system is out of descriptors or memory: waiting helps.
bool outOfResources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// Collects what the listener's connections wait on into the listener's trigger.
struct triggerSink {
    trigger& t;
    bool busy = false;
    void addReadAll(const std::vector<int>& fds) { t.readFds.insert(t.readFds.end(), fds.begin(), fds.end()); }
    void addWriteAll(const std::vector<int>& fds) { t.writeFds.insert(t.writeFds.end(), fds.begin(), fds.end()); }
    void wakeNow() { busy = true; }
};

} // namespace

bool addressMatches(const std::string& peer, const std::string& entry)
{
    const auto peerParts = stringUtil::tokenizer(peer, '.');
    if (peerParts.size() != 4) throw std::runtime_error("Bad address format being tested against white or black list.");
    const auto entryParts = stringUtil::tokenizer(entry, '.');
    if (entryParts.size() != 4) throw std::runtime_error("Bad address format in white or black list.");
    for (size_t i = 0; i < 4; ++i)
        if (entryParts[i] != "*" && entryParts[i] != peerParts[i]) return false;
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint& e,
                                                     const std::list<socketOps::endpoint>& whiteList,
                                                     const std::list<socketOps::endpoint>& blackList,
                                                     const httpServer_Limits& limits)
    : m_endpoint(e), m_limits(limits), m_whiteList(whiteList), m_blackList(blackList), m_requestQueueEvent(false)
{
    setDefaultAction(action(action::literal, "text/html", notFoundPage));
}

httpServer_SocketListener::~httpServer_SocketListener()
{
    m_connections.clear();
    closeSocket();
}

void httpServer_SocketListener::getBoundEndpoint(socketOps::endpoint& e) const
{
    socketOps::getSockNameTHROW(m_socket, e);
}

void httpServer_SocketListener::createSocket()
{
    static const std::string who = "void httpServer_SocketListener::createSocket() - ";
    if (m_socket != socketOps::cINVALID_SOCKET) throw std::logic_error(who + " socket already exists");
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        setCloseOnExec(m_socket);
        const int on = 1;
        if (::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            throw std::runtime_error(who + " could not set socket address reuse becase " + socketOps::errMsg());
        socketOps::bindTHROW(m_socket, m_endpoint);
        socketOps::listenTHROW(m_socket, 10);
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket() noexcept
{
    if (m_socket == socketOps::cINVALID_SOCKET) return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::cINVALID_SOCKET;
}

void httpServer_SocketListener::openSocket()
{
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::setNonblock(bool on)
{
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

void httpServer_SocketListener::addWakeUps(waitSet& wait) const
{
    wait.wakeBy(m_nextDeadline);
    if (m_busy) wait.wakeNow();
}

// ---- URL registration ----

void httpServer_SocketListener::addEventDrivenUrl(const std::string& path, int tag)
{
    addAction(path, action(tagAsUserData(tag)));
}

void httpServer_SocketListener::addFileUrl(const std::string& path, const std::string& contentType,
                                           const uniString::utf8& fileName)
{
    addAction(path, action(action::file, contentType, fileName.hideAsString()));
}

void httpServer_SocketListener::addLiteralUrl(const std::string& path, const std::string& contentType,
                                              const std::string& body)
{
    addAction(path, action(action::literal, contentType, body));
}

void httpServer_SocketListener::addCallbackUrl(const std::string& path, action::callback_t cb, void* userData)
{
    addAction(path, action(cb, userData));
}

void httpServer_SocketListener::addSocketCallbackUrl(const std::string& path, action::socketCallback_t cb,
                                                     void* userData)
{
    addAction(path, action(cb, userData));
}

void httpServer_SocketListener::setDefaultEventDrivenAction(void* userData) { setDefaultAction(action(userData)); }

void httpServer_SocketListener::setDefaultCallbackAction(action::callback_t cb, void* userData)
{
    setDefaultAction(action(cb, userData));
}

void httpServer_SocketListener::setDefaultFileAction(const std::string& contentType, const uniString::utf8& fileName)
{
    setDefaultAction(action(action::file, contentType, fileName.hideAsString()));
}

void httpServer_SocketListener::setDefaultLiteralAction(const std::string& contentType, const std::string& body)
{
    setDefaultAction(action(action::literal, contentType, body));
}

// ---- request queue ----

void httpServer_SocketListener::queueRequest(const refPtr<httpServer_RequestEntry>& request)
{
    stackLock sl(m_queueLock);
    m_requestQueue.push(request);
    m_requestQueueEvent.set();
}

bool httpServer_SocketListener::requestQueueEmpty() const
{
    stackLock sl(m_queueLock);
    return m_requestQueue.empty();
}

refPtr<httpServer_RequestEntry> httpServer_SocketListener::getRequestQueueEntry()
{
    stackLock sl(m_queueLock);
    if (m_requestQueue.empty()) return {};
    refPtr<httpServer_RequestEntry> front = m_requestQueue.front();
    m_requestQueue.pop();
    return front;
}

// Requests that the main loop has not taken get an answer all the same.
void httpServer_SocketListener::answerQueuedOnStop()
{
    std::queue<refPtr<httpServer_RequestEntry>> left;
    {
        stackLock sl(m_queueLock);
        left.swap(m_requestQueue);
    }
    for (; !left.empty(); left.pop()) left.front()->statusResponse(httpUnavailableStatusLine, httpUnavailablePage);
}

// ---- states ----

void httpServer_SocketListener::go(state_t next)
{
    static_cast<fsm<httpServer_SocketListener, trigger>*>(this)->trans(next);
}

trigger httpServer_SocketListener::runAgain()
{
    trigger t;
    t.runAgain = true;
    return t;
}

void httpServer_SocketListener::noteDeadline(int64_t deadline) noexcept
{
    if (deadline > 0 && (m_nextDeadline == 0 || deadline < m_nextDeadline)) m_nextDeadline = deadline;
}

trigger httpServer_SocketListener::initialState(const message_t& m)
{
    // A listener told to finish before its first slice must not start accepting.
    if (m.isFinishUp()) go(&httpServer_SocketListener::finishUpState);
    if (m.isTimeSlice()) go(&httpServer_SocketListener::acceptWaitState);
    return runAgain();
}

trigger httpServer_SocketListener::acceptWaitState(const message_t& m)
{
    if (m.isFinishUp()) {
        go(&httpServer_SocketListener::finishUpState);
        return runAgain();
    }
    if (!m.isTimeSlice()) return runAgain();
    trigger t = sliceAll();
    try {
        acceptBurst(t);
    } catch (...) {
        go(&httpServer_SocketListener::errorState);
        return runAgain();
    }
    return t;
}

trigger httpServer_SocketListener::errorState(const message_t& m)
{
    if (m.isFinishUp()) {
        go(&httpServer_SocketListener::finishUpState);
        return runAgain();
    }
    if (m.isEnter()) {
        closeSocket();
        m_retryAt = 0; // the first attempt comes at once
        return runAgain();
    }
    if (!m.isTimeSlice()) return runAgain();
    trigger t = sliceAll();
    const int64_t now = steadyMs();
    if (now >= m_retryAt) {
        try {
            openSocket();
            go(&httpServer_SocketListener::acceptWaitState);
            t.runAgain = true;
            return t;
        } catch (...) {
            m_retryAt = now + recreatePauseMs;
        }
    }
    noteDeadline(m_retryAt);
    return t;
}

trigger httpServer_SocketListener::finishUpState(const message_t& m)
{
    if (m.isEnter()) {
        for (auto& c : m_connections) c->setFinishUpFlag();
        answerQueuedOnStop();
        return runAgain();
    }
    if (!m.isTimeSlice()) return runAgain();
    trigger t = sliceAll();
    t.done = m_connections.empty();
    return t;
}

// Every connection's slice; what they wait on goes into the returned trigger.
trigger httpServer_SocketListener::sliceAll() noexcept
{
    m_nextDeadline = 0;
    m_busy = false;
    trigger t;
    try {
        sliceConnections(t);
    } catch (...) {
        // Out of memory for the descriptor lists: the next pass comes at once.
        m_busy = true;
    }
    return t;
}

void httpServer_SocketListener::sliceConnections(trigger& t)
{
    t.runAgain = false;
    triggerSink sink{t};
    std::vector<size_t> finished;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        auto& c = *m_connections[i];
        if (driveMachine(c, sink, m_limits.m_maxSlicesPerPass) == sliceResult::done) finished.push_back(i);
        else noteDeadline(c.deadline());
    }
    eraseRecorded(m_connections, finished);
    m_busy = m_busy || sink.busy;
}

void httpServer_SocketListener::acceptBurst(trigger& t)
{
    const int64_t now = steadyMs();
    if (m_acceptPausedUntil != 0 && now < m_acceptPausedUntil) {
        noteDeadline(m_acceptPausedUntil);
        return;
    }
    m_acceptPausedUntil = 0;
    for (int i = 0; i < acceptsPerSlice; ++i)
        if (!acceptOne(t)) return;
    // More may be pending: the next pass comes at once.
    m_busy = true;
}

// False when nothing more can be accepted now.
bool httpServer_SocketListener::acceptOne(trigger& t)
{
    std::string address;
    int port = 0;
    const socketOps::tSOCKET s = socketOps::acceptSocket(m_socket, address, port);
    if (s == socketOps::cINVALID_SOCKET) {
        const int code = socketOps::errCode();
        if (nothingToAccept(code)) {
            t.readFds.push_back(m_socket);
            return false;
        }
        if (outOfResources(code)) {
            // The connection stays pending and the socket readable: wait, do not spin.
            m_acceptBackoffMs = m_acceptBackoffMs == 0 ? firstBackoffMs : std::min(m_acceptBackoffMs * 2, lastBackoffMs);
            m_acceptPausedUntil = steadyMs() + m_acceptBackoffMs;
            noteDeadline(m_acceptPausedUntil);
            return false;
        }
        throw std::runtime_error("Could not call accept() on socket because " + socketOps::errString(code));
    }
    m_acceptBackoffMs = 0;
    socketOps::uniqueSocket owned(s);
    setCloseOnExec(s);
    admit(owned, address, t);
    return true;
}

// A refused peer, and any peer beyond the connection limit, is closed at once
// without a reply.
void httpServer_SocketListener::admit(socketOps::uniqueSocket& socket, const std::string& address, trigger& t)
{
    if (!admitted(address) || m_connections.size() >= m_limits.m_maxConnections) return;
    connectionPtr c(new refCountedTimeSlicer<httpServer_Connection, trigger>(socket.get(), *this));
    socket.release();
    m_connections.push_back(c);
    triggerSink sink{t};
    if (driveMachine(*c, sink, m_limits.m_maxSlicesPerPass) == sliceResult::done) m_connections.pop_back();
    else noteDeadline((*c).deadline());
    m_busy = m_busy || sink.busy;
}

bool httpServer_SocketListener::admitted(const std::string& peer) const
{
    stackLock sl(m_listsLock);
    for (const auto& e : m_whiteList)
        if (addressMatches(peer, e.address)) return true;
    for (const auto& e : m_blackList)
        if (addressMatches(peer, e.address)) return false;
    return true;
}
