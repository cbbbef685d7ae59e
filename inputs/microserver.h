#pragma once
// Time-sliced TCP servers: one thread runs every connection's state machine
// in turn and never blocks on a client. A protocol object does a bounded
// amount of non-blocking work per slice and says what it waits for next; the
// server waits in poll() until a socket is ready, the shortest wait a
// protocol asked for has passed, stop() is called or the stop flag is set.

#include "core/logthrottle.h"
#include "engine/run.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// One connection's state machine. Used only by its server's thread.
class microProtocol {
public:
    // What one slice asks of the server. A wait of 0 s 0 us sets no wait.
    struct timeSliceResult {
        bool socketRead = false;
        bool socketWrite = false;
        bool protocolDelete = false;
        int timeoutSeconds = 0;
        int timeoutMicroseconds = 0;

        // Each resets every field first, then sets one thing.
        void nextOperationIsSocketRead();
        void nextOperationIsSocketWrite();
        void nextOperationIsProtocolDelete();
        void transitionImmediatelyToNextState(); // a wait of 1 us
    };

    virtual ~microProtocol() = default;
    // fd is the connection's non-blocking socket; the protocol never closes
    // it. Would-block on fd means nothing has arrived or left yet: the server
    // also calls a protocol whose socket is not ready.
    virtual timeSliceResult timeSlice(int fd) = 0;
    // true while the peer has not yet been let in; at the server's total bound
    // the oldest such connection gives way to a newcomer.
    virtual bool stillLoggingIn() const { return true; }
};

// Connection bounds of one server, and how its refusals are logged.
struct microServerLimits {
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;

    size_t maxConnections = 64;
    size_t maxPerPeer = 8; // by peer address
    // The kind of port its records name, with the peer that caused them.
    OVN_logger::outsideSource logAs = OVN_logger::outsideSource::djPort;
    // Refusals of one peer, or at the total bound, within this time of the
    // first are one spell: the first is logged, the rest summed up at its end.
    std::chrono::seconds refusalSpell{60};
    clock_t clock = &std::chrono::steady_clock::now;

    microServerLimits loggedAs(OVN_logger::outsideSource source) const
    {
        microServerLimits l = *this;
        l.logAs = source;
        return l;
    }
};

class microServer {
public:
    // Listens on port (0: any free port, see port()) on all interfaces.
    // maxWaitSeconds caps the wait of a pass while connections are open
    // (-1: no cap); with none open the server sleeps until one arrives.
    // Throws std::runtime_error "Error opening port <port> because <cause>"
    // or "microServer error creating stop signal pipe".
    microServer(int port, int maxWaitSeconds, const microServerLimits& limits = {});
    // Deletes the protocols (their destructors run here) and closes every
    // socket. The thread running operator() must have ended.
    virtual ~microServer();
    microServer(const microServer&) = delete;
    microServer& operator=(const microServer&) = delete;

    // The pass loop; returns 0 once stop() was called or the stop flag is set.
    int operator()();
    // Thread-safe; ends a wait in progress at once.
    void stop() noexcept;
    // Ends the wait in progress, so every protocol gets its next slice at
    // once. Thread-safe and never blocks.
    void poke() noexcept { wake(); }
    // The port actually bound.
    int port() const { return m_port; }
    // How often the pass loop's wait has returned. Thread-safe.
    uint64_t wakeups() const noexcept { return m_wakeups.load(std::memory_order_relaxed); }

protected:
    // A new protocol for an accepted connection; null is an error.
    virtual std::unique_ptr<microProtocol> createProtocolObject(const std::string& peerAddr, int peerPort) = 0;

private:
    struct connection {
        std::unique_ptr<microProtocol> protocol;
        int fd = -1;
        std::string peer;
        unsigned long serial = 0; // accept order
    };

    // One kind of refusal, for one peer or at the total bound.
    struct refusalSpell {
        std::chrono::steady_clock::time_point began;
        unsigned long more = 0; // refusals after the first
        std::string summaryHead; // "... from <peer>" or "Connection limit reached"
        std::string peer;
    };

    void listen(int port);
    void pass();
    // Logs the first refusal of a spell, counts the rest.
    void refused(const std::string& key, const std::string& peer, const std::string& record,
                 const std::string& summaryHead);
    // Ends the spells that are over; returns the wait until the next ends
    // (0: none open).
    long long endSpells();
    void endSpell(const refusalSpell& spell);
    int runSlices(std::map<int, short>& events);
    void waitForEvents(const std::map<int, short>& events, int waitMicros);
    void checkForNewConnections();
    bool admit(const std::string& peer);
    void wake() noexcept;
    static void wakeOnKill(void* self) noexcept;

    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint64_t> m_wakeups{0};
    int m_stopPipe[2] = {-1, -1};
    std::map<unsigned long, connection> m_connections; // by accept order: oldest first
    unsigned long m_nextSerial = 0;
    int m_port = 0;
    int m_listenSocket = -1;
    const int m_maxWaitSeconds; // -1: no cap
    const microServerLimits m_limits;
    // By peer address, "" for the total bound and "*" for the peers beyond
    // the map's bound.
    std::map<std::string, refusalSpell> m_spells;
};

// A listener as a service component: start() binds the server and runs it
// on a named thread; stop() wakes it; join() waits for the thread; the
// destructor deletes the server and its connections.
class microServerWorker : public serviceWorker {
public:
    using serverFactory = std::function<std::unique_ptr<microServer>()>;
    microServerWorker(std::string threadName, serverFactory make);
    ~microServerWorker() override;
    void start() override;
    void stop() noexcept override;
    void join() noexcept override;
    // The bound port once started, else 0.
    int port() const { return m_server ? m_server->port() : 0; }

private:
    class runner;
    std::string m_threadName;
    serverFactory m_make;
    std::unique_ptr<microServer> m_server;
    std::unique_ptr<runner> m_thread;
};
