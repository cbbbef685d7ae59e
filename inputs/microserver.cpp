/*
 * Runs a TCP server whose connections share one thread. Each pass gives every protocol a slice,
 * collects the socket events and the shortest wait they ask for, sleeps in ppoll() on those
 * sockets, the listening socket and a stop pipe, then accepts at most one newcomer. Other threads
 * steer the loop through an atomic flag and a byte in the pipe; the connection and spell maps
 * belong to the loop's thread and have no lock. Refusals are logged in spells, so that a flood
 * yields few records. microServerWorker puts such a server on a named thread of its own.
 */
#include "inputs/microserver.h"

#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/socketops.h"
#include "core/thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <vector>

// ---- timeSliceResult ----

void microProtocol::timeSliceResult::nextOperationIsSocketRead()
{
    *this = timeSliceResult();
    socketRead = true;
}

void microProtocol::timeSliceResult::nextOperationIsSocketWrite()
{
    *this = timeSliceResult();
    socketWrite = true;
}

void microProtocol::timeSliceResult::nextOperationIsProtocolDelete()
{
    *this = timeSliceResult();
    protocolDelete = true;
}

void microProtocol::timeSliceResult::transitionImmediatelyToNextState()
{
    *this = timeSliceResult();
    // Zero would count as no wait asked and could leave ppoll() without a timeout, so the shortest
    // wait is 1 us.
    timeoutMicroseconds = 1;
}

// ---- microServer ----

namespace {

constexpr long long microsPerSecond = 1000000;

// Adds both parts in 64 bits, since 2148 seconds in microseconds no longer fit an int. Negative
// parts count as 0: -1 s and 500000 us give 500000.
long long waitOf(const microProtocol::timeSliceResult& r)
{
    return static_cast<long long>(std::max(r.timeoutSeconds, 0)) * microsPerSecond +
           std::max(r.timeoutMicroseconds, 0);
}

void closeQuietly(int& fd) noexcept
{
    if (fd != -1) ::close(fd);
    fd = -1;
}

// Spells open at once: one per flooding peer, bounded like the peers' table.
constexpr size_t maxSpells = 256;
const std::string limitSpell = "";
const std::string othersSpell = "*";

std::string shownPeer(const std::string& peer) { return OVN_logger::logSafeText(peer, 64).hideAsString(); }

} // namespace

microServer::microServer(int port, int maxWaitSeconds, const microServerLimits& limits)
    : m_port(port), m_maxWaitSeconds(maxWaitSeconds), m_limits(limits)
{
    listen(port);
    if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // The destructor does not run when a constructor throws, so the listening socket has to be
        // closed here.
        socketOps::closeTCPSocket(m_listenSocket);
        m_stopPipe[0] = m_stopPipe[1] = -1;
        throw std::runtime_error(std::string("microServer") + " error creating stop signal pipe");
    }
}

microServer::~microServer()
{
    wake();
    for (auto& [serial, c] : m_connections) {
        // The protocol goes first, so its destructor runs while the connection's socket is still
        // open.
        c.protocol.reset();
        socketOps::closeTCPSocket(c.fd);
    }
    m_connections.clear();
    socketOps::closeTCPSocket(m_listenSocket);
    closeQuietly(m_stopPipe[0]);
    closeQuietly(m_stopPipe[1]);
}

void microServer::listen(int port)
{
    logInfo("[MICROSERVER] Listening for connection on port " + std::to_string(port));
    try {
        m_listenSocket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        ::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        socketOps::bindTHROW(m_listenSocket, port, "");
        socketOps::listenTHROW(m_listenSocket, 4);
        // checkForNewConnections() tries to accept in every pass, also when only another socket
        // was ready; a blocking listener would hold up all connections there.
        socketOps::setNonblockTHROW(m_listenSocket, true);
        std::string address;
        socketOps::getSockNameTHROW(m_listenSocket, address, m_port);
    } catch (const std::exception& e) {
        socketOps::closeTCPSocket(m_listenSocket);
        throw std::runtime_error("Error opening port " + std::to_string(port) + " because " + e.what());
    }
}

int microServer::operator()()
{
    const killWakeup onKill(&microServer::wakeOnKill, this);
    while (!iskilled() && !m_stopRequested.load()) {
        try {
            pass();
        } catch (const std::exception& e) {
            logError(uniString::utf8("[MICROSERVER] ") + e.what());
        } catch (...) {
            logError("[MICROSERVER] Unknown exception.");
        }
    }
    return 0;
}

void microServer::stop() noexcept
{
    // Set before the byte is written, so the loop that wakes from the byte finds the flag set.
    m_stopRequested = true;
    wake();
}

void microServer::wake() noexcept
{
    if (m_stopPipe[1] == -1) return;
    const char byte = 0;
    // A full pipe already wakes poll, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(m_stopPipe[1], &byte, 1);
}

void microServer::wakeOnKill(void* self) noexcept { static_cast<microServer*>(self)->wake(); }

// Slices run before the wait, so a connection accepted at the end of one pass gets its first slice
// at the start of the next, whether or not its socket is ready. A stop() or poke() during the
// slices is not lost: its byte stays in the pipe and makes ppoll() return at once.
void microServer::pass()
{
    std::map<int, short> events;
    int waitMicros = runSlices(events);
    // A spell that ends while nothing else happens is summed up in time.
    if (const long long spell = endSpells(); spell > 0 && (waitMicros == 0 || spell < waitMicros))
        waitMicros = static_cast<int>(std::min<long long>(spell, INT_MAX));
    events[m_listenSocket] |= POLLIN;
    events[m_stopPipe[0]] |= POLLIN;
    waitForEvents(events, waitMicros);
    checkForNewConnections();
}

// Runs one slice of every protocol, closes and deletes the finished ones and
// returns the wait of the pass in microseconds (0: none asked). The shortest
// wait asked wins, so a protocol that asks to be called again at once is.
int microServer::runSlices(std::map<int, short>& events)
{
    long long wait = 0;
    std::vector<unsigned long> finished;
    for (auto& [serial, c] : m_connections) {
        // A slice that throws is called again a little later; the others
        // still get theirs.
        microProtocol::timeSliceResult r;
        // Without an answer from the protocol its socket is not watched, so this wait of 100 ms is
        // what brings the slice back.
        r.timeoutMicroseconds = 100000;
        try {
            r = c.protocol->timeSlice(c.fd);
        } catch (const std::exception& e) {
            logError(uniString::utf8("[MICROSERVER] ") + e.what());
        } catch (...) {
            logError("[MICROSERVER] Unknown exception.");
        }
        if (r.protocolDelete) {
            // Only noted here, because erasing the current element would break the loop over the
            // map.
            finished.push_back(serial);
            socketOps::closeTCPSocket(c.fd);
            continue;
        }
        if (r.socketRead) events[c.fd] |= POLLIN;
        if (r.socketWrite) events[c.fd] |= POLLOUT;
        const long long w = waitOf(r);
        // 0 stands for no wait and must not win as the smallest: waits of 0, 500000 and 1 give 1.
        if (w > 0 && (wait == 0 || w < wait)) wait = w;
    }
    for (unsigned long serial : finished) {
        auto it = m_connections.find(serial);
        if (it == m_connections.end())
            throw std::runtime_error("Internal error. Could not delete protocol from main list.");
        m_connections.erase(it);
    }
    // The cap is how the open connections notice their own time limits; with
    // none open only a connection or the stop wakes the server.
    if (m_maxWaitSeconds >= 0 && !m_connections.empty()) {
        const long long cap = m_maxWaitSeconds * microsPerSecond;
        // A cap of 0 becomes 1 us, because 0 would mean a wait without end. With a cap of 5 s, a
        // pass for which nobody asked a wait gets 5000000 us, while a wait of 500000 us stands.
        if (wait == 0 || wait > cap) wait = cap == 0 ? 1 : cap;
    }
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

void microServer::waitForEvents(const std::map<int, short>& events, int waitMicros)
{
    std::vector<pollfd> fds;
    fds.reserve(events.size());
    for (const auto& [fd, ev] : events) fds.push_back(pollfd{fd, ev, 0});
    // 1500000 us become 1 s and 500000000 ns. A wait of 0 passes no timeout, so only a ready
    // descriptor or a signal ends it.
    timespec t{waitMicros / 1000000, static_cast<long>(waitMicros % 1000000) * 1000};
    const int n = ::ppoll(fds.data(), fds.size(), waitMicros > 0 ? &t : nullptr, nullptr);
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
    if (n < 0 && errno != EINTR) throw std::runtime_error("microServer poll failed: " + socketOps::errMsg());
    if (n <= 0) return;
    // Drained so that the next pass blocks again; stop() is seen through the flag.
    for (const pollfd& p : fds) {
        // Which client sockets are ready is not passed on, since the next pass gives every
        // protocol a slice anyway.
        if (p.fd != m_stopPipe[0] || !(p.revents & POLLIN)) continue;
        char drain[64];
        while (::read(m_stopPipe[0], drain, sizeof(drain)) > 0) {
        }
    }
}

void microServer::checkForNewConnections()
{
    std::string peerAddr;
    int peerPort = 0;
    // Takes one connection per pass. Others stay in the listen queue, keep the listening socket
    // readable and so make the next wait return at once.
    socketOps::tSOCKET fd = socketOps::acceptTHROW(m_listenSocket, peerAddr, peerPort, true);
    if (fd == socketOps::cINVALID_SOCKET) return;
    // Closes the socket on each way out before owner.release(): a refusal, an exception or a null
    // protocol.
    socketOps::uniqueSocket owner(fd);
    if (!admit(peerAddr)) return;
    socketOps::setNonblockTHROW(fd, true);
    std::unique_ptr<microProtocol> p = createProtocolObject(peerAddr, peerPort);
    if (!p) throw std::runtime_error(std::string("checkForNewConnections") + " protocol object creation failure");
    m_connections.emplace(m_nextSerial, connection{std::move(p), owner.release(), peerAddr, m_nextSerial});
    ++m_nextSerial;
}

// Refuses a peer at its own bound; at the total bound the oldest connection
// still logging in makes room, so a flood of idle connections cannot lock the
// real clients out.
bool microServer::admit(const std::string& peer)
{
    const size_t fromPeer = static_cast<size_t>(std::count_if(
        m_connections.begin(), m_connections.end(), [&](const auto& e) { return e.second.peer == peer; }));
    const std::string shown = shownPeer(peer);
    // Tested before the total bound, so a peer at its own bound cannot push out someone else's
    // connection. With the default of 8, its ninth connection is refused.
    if (fromPeer >= m_limits.maxPerPeer) {
        refused(peer, peer, "[MICROSERVER] Too many connections from " + shown + ". Connection refused.",
                "[MICROSERVER] Too many connections from " + shown);
        return false;
    }
    if (m_connections.size() < m_limits.maxConnections) return true;
    const std::string limitHead = "[MICROSERVER] Connection limit reached";
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // The map is ordered by serial, so the first match is the oldest. If every connection has
        // been let in, none is dropped and the newcomer is refused.
        if (!it->second.protocol->stillLoggingIn()) continue;
        refused(limitSpell, it->second.peer,
                limitHead + ". Dropping the oldest waiting connection from " + shownPeer(it->second.peer), limitHead);
        it->second.protocol.reset();
        socketOps::closeTCPSocket(it->second.fd);
        m_connections.erase(it);
        return true;
    }
    refused(limitSpell, peer, limitHead + ". Connection from " + shown + " refused.", limitHead);
    return false;
}

// Looks for an open spell under key and only counts the refusal if there is one. A spell past its
// time is summed up and replaced by a new one. Ten refusals of one peer within a spell give one
// record at once and "9 more refused or dropped" at its end.
void microServer::refused(const std::string& key, const std::string& peer, const std::string& record,
                          const std::string& summaryHead)
{
    const auto now = m_limits.clock();
    auto it = m_spells.find(key);
    if (it != m_spells.end() && now - it->second.began < m_limits.refusalSpell) {
        ++it->second.more;
        return;
    }
    if (it != m_spells.end()) {
        endSpell(it->second);
        m_spells.erase(it);
    }
    // With 256 spells open, further peers share one. The recursion is one level deep because
    // othersSpell passes this test; the two shared keys can bring the map to 258 entries.
    if (key != limitSpell && key != othersSpell && m_spells.size() >= maxSpells) {
        refused(othersSpell, peer, "[MICROSERVER] Too many connections from many peers. Connections refused.",
                "[MICROSERVER] Too many connections from many peers");
        return;
    }
    logWarning(record, OVN_logger::origin{m_limits.logAs, peer});
    m_spells.emplace(key, refusalSpell{now, 0, summaryHead, peer});
}

void microServer::endSpell(const refusalSpell& spell)
{
    if (spell.more == 0) return;
    logWarning(spell.summaryHead + ": " + std::to_string(spell.more) + " more refused or dropped",
               OVN_logger::origin{m_limits.logAs, spell.peer});
}

long long microServer::endSpells()
{
    const auto now = m_limits.clock();
    long long next = 0;
    for (auto it = m_spells.begin(); it != m_spells.end();) {
        const auto left = it->second.began + m_limits.refusalSpell - now;
        if (left <= std::chrono::steady_clock::duration::zero()) {
            endSpell(it->second);
            it = m_spells.erase(it);
            continue;
        }
        // Rounded up, because a rest below 1 us would otherwise become 0, which tells pass() that
        // no spell is open.
        const long long micros = std::chrono::ceil<std::chrono::microseconds>(left).count();
        if (next == 0 || micros < next) next = micros;
        ++it;
    }
    return next;
}

// ---- microServerWorker ----

class microServerWorker::runner : public Tthread<vthread_stub> {
public:
    explicit runner(microServer& server) : m_server(server) {}
    void operator()() override { m_server(); }

private:
    microServer& m_server;
};

microServerWorker::microServerWorker(std::string threadName, serverFactory make)
    : m_threadName(std::move(threadName)), m_make(std::move(make))
{
}

microServerWorker::~microServerWorker()
{
    // The runner holds the server by reference, so the thread must have ended and the runner be
    // gone before the server is deleted.
    stop();
    join();
    m_thread.reset();
    m_server.reset();
}

void microServerWorker::start()
{
    // A microServer binds its port in its constructor, so a failure to open the port is thrown to
    // the caller of start(), before there is a thread.
    m_server = m_make();
    m_thread = std::make_unique<runner>(*m_server);
    m_thread->setName(m_threadName);
    m_thread->start();
}

void microServerWorker::stop() noexcept
{
    if (m_server) m_server->stop();
}

void microServerWorker::join() noexcept
{
    if (m_thread && m_thread->isRunning()) m_thread->join();
}
