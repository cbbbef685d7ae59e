#pragma once
// The one thread of the HTTP server. Each pass slices every listener (which
// slices its connections), then sleeps in one poll() on the descriptors they
// named, a wake-up pipe and the earliest deadline; it never wakes in short
// steps. Other threads add and remove listeners at any time; the wake-up pipe
// ends the wait at once. Destruction stops the thread: every listener finishes
// its open exchanges (requests still queued for the main loop get a 503) for
// at most the shut-down time-out.

#include "admin/httpserver/limits.h"
#include "admin/httpserver/listener.h"
#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/timeslicer.h"
#include "core/socketops.h"
#include "core/sync.h"
#include "core/thread.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    using listenerPtr = refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger>>;

    struct threadConfig {
        int m_shutdownTimeout = 5000000; // microseconds of serving after the stop
        httpServer_Limits m_limits;      // for the listeners that createListener makes
    };

    // Starts the thread. Throws std::runtime_error when the wake-up pipe or the
    // thread cannot be made.
    httpServer_Runner();
    explicit httpServer_Runner(const threadConfig& config);
    ~httpServer_Runner() override;

    // A new listener on address:port (empty address: all interfaces), added
    // and listening. Throws what addListener throws.
    listenerPtr createListener(int port, const std::string& address, const std::list<socketOps::endpoint>& whiteList,
                               const std::list<socketOps::endpoint>& blackList);
    // Opens the listener's socket and serves it. std::logic_error when a
    // listener of the same endpoint exists; the socket's errors pass through.
    void addListener(listenerPtr listener);
    // Closes the listening socket and drops the listener; std::logic_error
    // when it is not served here.
    void removeListener(listenerPtr listener);
    void removeListener(const socketOps::endpoint& e);

    // The thread body.
    void operator()() override;

private:
    // One pass over the listeners and one wait; true when none is left.
    bool pass(int64_t stopDeadline);

    const threadConfig m_config;
    std::shared_ptr<wakePipe> m_waker;
    std::atomic<bool> m_done{false};
    // Held while the listeners are sliced, never across the wait.
    OVN_namespace::mutex m_listenersLock;
    std::vector<listenerPtr> m_listeners;
};
