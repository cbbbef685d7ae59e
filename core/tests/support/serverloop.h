#pragma once
// Test support: the thread of a small loopback server. Each pass takes the
// server's lock, asks it which sockets to watch, blocks in poll() until one
// of them is ready or change() wakes it, and hands the ready ones back under
// the lock; every pass ends by notifying the server's condition, so a waiter
// on it sees each step. The server stays the owner of its sockets: it calls
// stop() before it closes them.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

class loopbackServerLoop {
public:
    // Both under the server's lock. watch appends the sockets of this pass
    // after the wake-up's; ready gets them all back, the wake-up first.
    using watchFn = std::function<void(std::vector<pollfd>& fds)>;
    using readyFn = std::function<void(const std::vector<pollfd>& fds)>;

    loopbackServerLoop(std::mutex& lock, std::condition_variable& changed)
        : m_lock(lock), m_changed(changed), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_wake < 0) throw std::runtime_error("loopbackServerLoop: no eventfd");
    }
    ~loopbackServerLoop()
    {
        stop();
        ::close(m_wake);
    }
    loopbackServerLoop(const loopbackServerLoop&) = delete;
    loopbackServerLoop& operator=(const loopbackServerLoop&) = delete;

    void start(watchFn watch, readyFn ready)
    {
        m_watch = std::move(watch);
        m_ready = std::move(ready);
        m_thread = std::thread([this] { run(); });
    }
    // Ends the thread; the server's sockets are its own again.
    void stop()
    {
        if (!m_thread.joinable()) return;
        change([&] { m_quit = true; });
        m_thread.join();
    }
    // f under the server's lock, then a new pass, so the thread watches what f changed.
    template <typename F> void change(F f)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            f();
        }
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }

private:
    void run()
    {
        for (;;) {
            std::vector<pollfd> fds{{m_wake, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> l(m_lock);
                if (m_quit) return;
                m_watch(fds);
            }
            ::poll(fds.data(), fds.size(), -1);
            uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(m_wake, &drained, sizeof drained);
            std::lock_guard<std::mutex> l(m_lock);
            m_ready(fds);
            m_changed.notify_all();
        }
    }

    std::mutex& m_lock;
    std::condition_variable& m_changed;
    const int m_wake;
    bool m_quit = false; // m_lock
    watchFn m_watch;
    readyFn m_ready;
    std::thread m_thread;
};
