/*
 * Streams VU levels to HTTP clients, one thread per connection, under a registry that bounds how
 * many run at once. startStream clears out finished streams, makes room at a bound, then starts a
 * stream that writes its head and a frame per period until the client goes or it is stopped.
 * Streams leave the registry's list under its lock but are joined after its release, by way of a
 * local list.
 */
#include "admin/vustream.h"

#include "core/buffer.h"
#include "core/fdowner.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/thread.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

const std::string streamHead = "HTTP/1.1 200 OK\r\nContent-Type: misc/cv-vu\r\n\r\n";
const std::string badPeriodReply = "HTTP/1.1 400 Bad Request\r\nContent-Length:0\r\n\r\n";
constexpr unsigned char frameMarker = 0xA5;

// A closed or reset connection; bytes the client sent are left unread.
bool peerGone(int fd)
{
    // The peek leaves the byte queued, so a client that has sent something still counts as
    // connected. A result of 0 is an orderly close.
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One try: the socket is closed right after, whether the reply went or not.
void refusePeriod(int fd)
{
    (void)::send(fd, badPeriodReply.data(), badPeriodReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// An address that cannot be read becomes the empty string, so such clients are counted together as
// one peer.
std::string peerOf(int fd)
{
    std::string address;
    int port = 0;
    return socketOps::getPeerName(fd, address, port) == 0 ? address : std::string();
}

} // namespace

class vuStreamRegistry::stream : public Tthread<vthread_stub> {
public:
    // The start serial is read before the thread exists, so levels that arrive ahead of its first
    // turn still count as new.
    stream(const vuLevelBoard& levels, int periodMs, socketOps::tSOCKET socket, std::string peer)
        : m_levels(levels), m_period(periodMs), m_socket(socket), m_peer(std::move(peer)),
          m_startSerial(levels.load().serial)
    {
        setName("vu stream");
    }
    // The thread must end before the members it uses go.
    ~stream() override
    {
        stop();
        if (isRunning()) join();
    }

    const std::string& peer() const { return m_peer; }
    bool ended() const { return m_ended.load(); }
    bool stopping() const { return m_stopping.load(); }

    // Does not wait for the thread to end, and may be called twice. m_running changes under m_lock
    // so that a thread about to wait cannot miss the wake-up.
    void stop()
    {
        m_stopping = true;
        {
            stackLock l(m_lock);
            m_running = false;
        }
        m_wake.notifyAll();
    }

    void operator()() override
    {
        try {
            run();
        } catch (const std::exception& e) {
            logError(uniString::utf8("[VUMETERSTREAM] ") + e.what());
        } catch (...) {
            logError("[VUMETERSTREAM] Unknown exception");
        }
        // The connection goes now, not when the stream is reaped.
        m_socket.reset();
        // Set last: whoever sees ended() finds the connection already closed.
        m_ended = true;
    }

private:
    void run()
    {
        m_out.writeTHROW(streamHead, true);
        bool levelsArrived = false;
        auto next = std::chrono::steady_clock::now();
        while (!iskilled()) {
            // Unsent bytes go first, over several turns if need be, so a new frame is built only
            // once the last has left entirely.
            if (m_out.readAvail()) {
                if (m_out.send(m_socket.get()) < 0) return socketError();
                continue;
            }
            m_out.clear();
            const auto now = std::chrono::steady_clock::now();
            // Missed beats are dropped: with a period of 100, a last beat at 1000 and now at 1250,
            // the next is 1250 and not 1100, so a late stream sends no burst.
            next = std::max(next + m_period, now);
            if (!waitUntil(next)) return;
            // Asked each period because a stream without levels sends nothing, and would not learn
            // from send() that its client left.
            if (peerGone(m_socket.get())) return socketError();
            const vuLevelBoard::reading r = m_levels.load();
            levelsArrived = levelsArrived || r.serial != m_startSerial;
            if (levelsArrived) putFrame(r);
        }
    }

    void putFrame(const vuLevelBoard::reading& r)
    {
        // A marker alone is never sent. With left 40 and right -1 the frame is two bytes, A5 28.
        if (r.left < 0 && r.right < 0) return;
        char frame[3];
        unsigned long n = 0;
        frame[n++] = static_cast<char>(frameMarker);
        if (r.left >= 0) frame[n++] = static_cast<char>(r.left);
        if (r.right >= 0) frame[n++] = static_cast<char>(r.right);
        m_out.writeTHROW(frame, n, true);
    }

    // false once the stream is stopped or the daemon stops.
    bool waitUntil(std::chrono::steady_clock::time_point deadline)
    {
        stackLock l(m_lock);
        while (m_running && !iskilled())
            if (!m_wake.waitUntil(m_lock, deadline)) break;
        return m_running && !iskilled();
    }

    void socketError() { logWarning("[VUMETERSTREAM] Socket error"); }

    const vuLevelBoard& m_levels;
    const std::chrono::milliseconds m_period;
    fdOwner m_socket;
    const std::string m_peer;
    const uint32_t m_startSerial;
    buffer<char, nullLock> m_out{1024}; // the stream's own thread only
    OVN_namespace::mutex m_lock;        // guards m_running
    killableCondition m_wake;
    bool m_running = true;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_ended{false};
};

vuStreamRegistry::vuStreamRegistry(const vuLevelBoard& levels, limits bounds) : m_levels(levels), m_limits(bounds)
{
}

vuStreamRegistry::~vuStreamRegistry() { stopStreams(); }

bool vuStreamRegistry::startStream(int periodMs, socketOps::tSOCKET socket)
{
    if (socket == socketOps::cINVALID_SOCKET) return false;
    fdOwner client(socket);
    // A blocking socket would hold the stream's thread in send() behind a client that does not read.
    socketOps::setNonblock(client.get(), true);
    // Declared outside the locked block so that, even when start() throws, these streams are
    // joined after the registry's lock is released.
    streamList gone;
    bool started = false;
    {
        stackLock l(m_lock);
        reapLocked(gone);
        if (m_accepting && periodMs <= 0) refusePeriod(client.get());
        if (m_accepting && periodMs > 0) {
            std::string peer = peerOf(client.get());
            makeRoomLocked(peer, gone);
            auto s = std::make_unique<stream>(m_levels, periodMs, client.release(), std::move(peer));
            s->start();
            m_streams.push_back(std::move(s));
            started = true;
        }
    }
    joinAll(gone);
    return started;
}

void vuStreamRegistry::acceptStreams()
{
    stackLock l(m_lock);
    m_accepting = true;
}

void vuStreamRegistry::stopStreams()
{
    streamList gone;
    {
        stackLock l(m_lock);
        // Refusing new streams and emptying the list under one lock leaves no gap for a late
        // stream.
        m_accepting = false;
        gone.splice(gone.end(), m_streams);
    }
    // All are told to stop before the first join, so they wind down together.
    for (auto& s : gone) s->stop();
    joinAll(gone);
}

size_t vuStreamRegistry::streamCount()
{
    stackLock l(m_lock);
    size_t n = 0;
    for (const auto& s : m_streams) n += s->ended() ? 0 : 1;
    return n;
}

void vuStreamRegistry::reapLocked(streamList& gone)
{
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        // The iterator moves on before the splice, which carries this node into the other list.
        auto here = it++;
        if ((*here)->ended() || (*here)->stopping()) gone.splice(gone.end(), m_streams, here);
    }
}

void vuStreamRegistry::makeRoomLocked(const std::string& peer, streamList& gone)
{
    size_t fromPeer = 0;
    auto oldestOfPeer = m_streams.end();
    for (auto it = m_streams.begin(); it != m_streams.end(); ++it) {
        if ((*it)->peer() != peer) continue;
        if (fromPeer++ == 0) oldestOfPeer = it;
    }
    auto victim = m_streams.end();
    // The peer's bound is tested first, so a busy address displaces its own oldest stream and not
    // another's. With 8 per peer, the ninth request stops the first; one removal is enough because
    // each call adds one stream.
    if (fromPeer >= m_limits.perPeer) victim = oldestOfPeer;
    else if (m_streams.size() >= m_limits.total) victim = m_streams.begin();
    if (victim == m_streams.end()) return;
    (*victim)->stop();
    gone.splice(gone.end(), m_streams, victim);
}

void vuStreamRegistry::joinAll(streamList& gone) noexcept
{
    for (auto& s : gone)
        if (s->isRunning()) s->join();
    gone.clear();
}

vuStreamRegistry& vuMeterStream::registry()
{
    static vuStreamRegistry streams(processVuLevels());
    return streams;
}

bool vuMeterStream::startStream(int periodMs, socketOps::tSOCKET socket)
{
    return registry().startStream(periodMs, socket);
}

void vuMeterStream::acceptStreams() { registry().acceptStreams(); }
void vuMeterStream::stopAll() { registry().stopStreams(); }
