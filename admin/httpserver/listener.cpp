#include "admin/httpserver/listener.h"

#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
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
// The kernel cuts the backlog to its own maximum (net.core.somaxconn): a burst
// of connections waits there instead of being dropped and retried a second
// (or a minute) later.
constexpr int listenBacklog = INT_MAX;

// Nothing is pending, or the pending connection went away before we took it.
bool nothingToAccept(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO || code == EINTR;
}

// The process or the system is out of descriptors or memory: waiting helps.
bool outOfResources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

// What one connection's last slice waits on.
struct captureSink {
    std::vector<int> readFds;
    std::vector<int> writeFds;
    bool busy = false;
    void addReadAll(const std::vector<int>& fds) { readFds = fds; }
    void addWriteAll(const std::vector<int>& fds) { writeFds = fds; }
    void wakeNow() { busy = true; }
};

using connectionMachine = refCountedTimeSlicer<httpServer_Connection, trigger>;

bool isOneOf(connectionMachine::state_t s, std::initializer_list<connectionMachine::state_t> states)
{
    for (auto candidate : states)
        if (s == candidate) return true;
    return false;
}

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
    m_retired.clear();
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
        socketOps::listenTHROW(m_socket, listenBacklog);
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
        for (auto& s : m_connections) s.c->setFinishUpFlag();
        answerQueuedOnStop();
        return runAgain();
    }
    if (!m.isTimeSlice()) return runAgain();
    // Idle connections end at their next slice: every one gets it now.
    for (auto& s : m_connections) markDue(s);
    trigger t = sliceAll();
    t.done = m_connections.empty();
    return t;
}

// The due connections' slices; the trigger waits on the socket watch.
trigger httpServer_SocketListener::sliceAll() noexcept
{
    m_nextDeadline = 0;
    m_busy = false;
    trigger t;
    try {
        sliceConnections(t);
    } catch (...) {
        // Out of memory for the bookkeeping: the next pass comes at once.
        m_busy = true;
    }
    return t;
}

void httpServer_SocketListener::sliceConnections(trigger& t)
{
    t.runAgain = false;
    t.readFds.push_back(m_watch.fd());
    collectDue();
    // Index by index: a slice may retire others, never add to m_due.
    for (size_t i = 0; i < m_due.size(); ++i)
        if (!m_due[i]->retired) drive(*m_due[i]);
    m_due.clear();
    sweep();
    if (!m_deadlines.empty()) noteDeadline(m_deadlines.begin()->first);
    if (!m_again.empty()) m_busy = true;
}

// Who gets a slice: a socket the watch reports, a deadline that has come, a
// wait for an answer (the answer wakes the thread, which cannot tell for whom),
// a turn cut short.
void httpServer_SocketListener::collectDue()
{
    m_readyKeys.clear();
    if (m_watch.takeReady(m_readyKeys)) m_busy = true;
    for (const uint64_t key : m_readyKeys) {
        const auto it = m_byKey.find(key);
        if (it == m_byKey.end()) continue; // gone since it was watched
        markDue(*it->second);
    }
    const int64_t now = steadyMs();
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it) markDue(*it->second);
    for (connectionSlot* s : m_waiters) markDue(*s);
    m_waiters.clear();
    for (connectionSlot* s : m_again) markDue(*s);
    m_again.clear();
}

void httpServer_SocketListener::markDue(connectionSlot& s)
{
    if (s.due || s.retired) return;
    s.due = true;
    m_due.push_back(&s);
}

void httpServer_SocketListener::drive(connectionSlot& s)
{
    s.due = false;
    m_slices.fetch_add(1, std::memory_order_relaxed);
    captureSink sink;
    m_driving = &s;
    const sliceResult r = driveMachine(*s.c, sink, m_limits.m_maxSlicesPerPass);
    m_driving = nullptr;
    if (r == sliceResult::done) {
        retire(s);
        return;
    }
    try {
        if (r == sliceResult::busy) m_again.push_back(&s);
        else watchAfter(s, sink.readFds, sink.writeFds);
        setDeadline(s, (*s.c).deadline());
    } catch (...) {
        // Bookkeeping failed (no memory, no watch): this connection goes, not the server.
        retire(s);
        return;
    }
    notePhase(s);
}

// A connection waits on its own socket alone, or on nothing (an answer).
void httpServer_SocketListener::watchAfter(connectionSlot& s, const std::vector<int>& readFds,
                                           const std::vector<int>& writeFds)
{
    int fd = -1;
    bool other = false;
    for (int f : readFds) other = other || (fd != -1 && f != fd), fd = f;
    for (int f : writeFds) other = other || (fd != -1 && f != fd), fd = f;
    if (other) {
        // Not a shape the watch knows: sliced on every pass instead.
        m_again.push_back(&s);
        return;
    }
    if (s.watched != 0 && fd != s.fd) {
        m_watch.forget(s.fd);
        s.watched = 0;
    }
    if (fd == -1) {
        m_waiters.push_back(&s);
        return;
    }
    s.watched = m_watch.watch(fd, s.watched, !readFds.empty(), !writeFds.empty(), s.key);
    s.fd = fd;
}

// Before the hand-over, while the descriptor is surely still this socket: once
// another thread has it, closing it may leave the kernel's watch behind (a
// duplicate keeps the socket alive), which would wake this thread for ever.
void httpServer_SocketListener::socketGivenAway(int fd) noexcept
{
    connectionSlot* s = m_driving;
    if (!s || s->watched == 0 || s->fd != fd) return;
    m_watch.forget(fd);
    s->watched = 0;
}

void httpServer_SocketListener::setDeadline(connectionSlot& s, int64_t deadline)
{
    if (deadline == s.deadline) return;
    if (s.deadline != 0) m_deadlines.erase({s.deadline, &s});
    s.deadline = 0;
    if (deadline != 0) m_deadlines.insert({deadline, &s});
    s.deadline = deadline;
}

void httpServer_SocketListener::notePhase(connectionSlot& s)
{
    using C = httpServer_Connection;
    const auto state = (*s.c).currentState();
    phase now = phase::other;
    if (isOneOf(state, {&C::initialState, &C::readRequestLineState, &C::readHeaderLineState})) now = phase::head;
    else if (isOneOf(state, {&C::readBodyState, &C::readBodyChunkedState, &C::readBodyChunkedSizeState,
                             &C::readBodyChunkedContentState, &C::readBodyChunkedTrailersState}))
        now = phase::body;
    else if (state == &C::drainBeforeCloseState) now = phase::draining;
    else if (state == &C::sendResponseState) now = phase::sending;
    if (now == s.state) return;
    if (s.state == phase::body) {
        m_bodies.fetch_sub(1, std::memory_order_relaxed);
        if (s.bodySlot) {
            --m_bodySlots;
            --s.holds->second.bodies;
            s.bodySlot = false;
        }
    }
    s.state = now;
    if (now != phase::body) return;
    m_bodies.fetch_add(1, std::memory_order_relaxed);
    // A chunked body may grow to the bound whatever it says first.
    if (state != &C::readBodyState || (*s.c).declaredLength() > m_limits.m_maxSmallBody) takeBodySlot(s);
}

// Over a bound, another body goes: a slow one cannot hold its place against a
// newcomer for its whole time-out.
void httpServer_SocketListener::takeBodySlot(connectionSlot& s)
{
    s.bodySlot = true;
    ++m_bodySlots;
    ++s.holds->second.bodies;
    if (s.holds->second.bodies > m_limits.m_maxBodiesPerPeer)
        if (connectionSlot* v = victim(&s.peer, true, &s)) retire(*v);
    if (m_bodySlots > m_limits.m_maxBodiesAtOnce)
        if (connectionSlot* v = victim(nullptr, true, &s)) retire(*v);
}

evictionView httpServer_SocketListener::viewOf(const connectionSlot& s, bool asBody, int64_t now) const
{
    const httpServer_Connection& c = *s.c;
    evictionView v;
    using stage = evictionView::stage;
    switch (s.state) {
    case phase::head:
    case phase::body: v.what = stage::reading; break;
    case phase::draining: v.what = stage::draining; break;
    case phase::sending:
        v.what = now - c.lastProgress() >= m_limits.m_stalledReplyMs ? stage::stalled : stage::busy;
        break;
    case phase::other: v.what = stage::busy; break;
    }
    v.heardFrom = c.heardFrom();
    v.answeredBefore = c.answeredBefore();
    v.admittedMs = s.admitted;
    v.lastProgressMs = c.lastProgress();
    v.peerHolds = asBody ? s.holds->second.bodies : s.holds->second.connections;
    return v;
}

// The connection to close for a newcomer (of this peer when one is given;
// among the bodies that take a slot when bodies is set); null when every one
// is busy.
httpServer_SocketListener::connectionSlot* httpServer_SocketListener::victim(const std::string* peer, bool bodies,
                                                                            const connectionSlot* newcomer)
{
    m_views.clear();
    m_viewSlots.clear();
    const int64_t now = steadyMs();
    for (auto& s : m_connections) {
        if (s.retired || &s == newcomer || (peer && s.peer != *peer) || (bodies && !s.bodySlot)) continue;
        m_views.push_back(viewOf(s, bodies, now));
        m_viewSlots.push_back(&s);
    }
    const size_t i = chooseEviction(m_views, now, m_limits.m_firstReadGraceMs);
    return i == noEviction ? nullptr : m_viewSlots[i];
}

// Out of every list and count at once; destroyed (socket closed) by sweep,
// before the next look at the watch.
void httpServer_SocketListener::retire(connectionSlot& s) noexcept
{
    if (s.retired) return;
    s.retired = true;
    // Not forgotten by descriptor: a finished connection has closed it already
    // (another thread may have the number now), a given-away one was forgotten
    // before, and closing the socket (sweep) ends its watch.
    s.watched = 0;
    if (s.deadline != 0) m_deadlines.erase({s.deadline, &s});
    s.deadline = 0;
    m_byKey.erase(s.key);
    if (s.state == phase::body) m_bodies.fetch_sub(1, std::memory_order_relaxed);
    if (s.bodySlot) {
        --m_bodySlots;
        --s.holds->second.bodies;
    }
    if (--s.holds->second.connections == 0) m_perPeer.erase(s.holds);
    m_live.fetch_sub(1, std::memory_order_relaxed);
    m_retired.splice(m_retired.end(), m_connections, s.self);
}

void httpServer_SocketListener::sweep() noexcept
{
    if (m_retired.empty()) return;
    const auto gone = [](const connectionSlot* s) { return s->retired; };
    std::erase_if(m_due, gone); // left over only when a slice was cut short by a failure
    std::erase_if(m_waiters, gone);
    std::erase_if(m_again, gone);
    m_retired.clear();
}

// False when the newcomer cannot have a slot: everyone in its way is busy.
bool httpServer_SocketListener::makeRoom(const std::string& peer)
{
    const auto p = m_perPeer.find(peer);
    if (p != m_perPeer.end() && p->second.connections >= m_limits.m_maxConnectionsPerPeer) {
        connectionSlot* v = victim(&peer, false, nullptr);
        if (!v) return false;
        retire(*v);
    }
    if (connectionCount() >= m_limits.m_maxConnections) {
        connectionSlot* v = victim(nullptr, false, nullptr);
        if (!v) return false;
        retire(*v);
    }
    sweep();
    return true;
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
    admit(owned, address);
    return true;
}

// A refused peer, and a peer for whom no slot can be freed, is closed at once
// without a reply. A new connection gets its first slice at once: its request
// may be there already.
void httpServer_SocketListener::admit(socketOps::uniqueSocket& socket, const std::string& address)
{
    if (!admitted(address) || !makeRoom(address)) return;
    const auto it = m_connections.emplace(m_connections.end());
    connectionSlot& s = *it;
    try {
        s.self = it;
        s.peer = address;
        s.key = m_nextKey++;
        s.admitted = steadyMs();
        s.c = connectionPtr(new connectionMachine(socket.get(), *this));
        m_byKey.emplace(s.key, &s);
        s.holds = m_perPeer.try_emplace(address).first;
    } catch (...) {
        m_byKey.erase(s.key);
        m_connections.erase(it);
        throw;
    }
    socket.release();
    ++s.holds->second.connections;
    m_live.fetch_add(1, std::memory_order_relaxed);
    drive(s);
    sweep();
    if (!m_deadlines.empty()) noteDeadline(m_deadlines.begin()->first);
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
