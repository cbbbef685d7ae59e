#pragma once
// Test support for a live source on the air, timed from the listener's side:
// a loopback Corvane 1 server that notes when each piece of the stream came
// and, like a streaming server, drops a source that has sent nothing for a
// while; and a DJ that sends its stream at its bit rate, as an encoder does,
// with a stall of its uplink when asked.

#include "broadcast/tests/support/corvaneservercore.h"
#include "inputs/tests/support/djclient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace liveair {

using clock_t = std::chrono::steady_clock;
using seconds_t = std::chrono::duration<double>;

// Thread-safe. Make it before the server and hand it the server with watch().
class receiver {
public:
    explicit receiver(std::chrono::milliseconds dropAfter = std::chrono::seconds(10)) : m_dropAfter(dropAfter) {}
    ~receiver()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_ending = true;
        }
        m_changed.notify_all();
        if (m_watchdog.joinable()) m_watchdog.join();
    }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    corvaneServerHooks hooks()
    {
        corvaneServerHooks h;
        h.keepAudio = false;
        // Every session: a source dropped and taken again streams on.
        h.audio = [this](size_t, const char*, size_t n) {
            {
                std::lock_guard<std::mutex> l(m_lock);
                m_bytes += n;
                m_arrivals.push_back(clock_t::now());
                m_lastSeen = m_arrivals.back();
            }
            m_changed.notify_all();
        };
        return h;
    }
    // Drops the source (the server closes every connection and listens again)
    // once it has sent nothing for dropAfter.
    void watch(corvaneServerCore& server)
    {
        m_watchdog = std::thread([this, &server] {
            std::unique_lock<std::mutex> l(m_lock);
            while (!m_ending) {
                if (m_arrivals.empty()) {
                    m_changed.wait(l);
                    continue;
                }
                const auto due = m_lastSeen + m_dropAfter;
                if (clock_t::now() < due) {
                    m_changed.wait_until(l, due);
                    continue;
                }
                ++m_drops;
                m_lastSeen = clock_t::now(); // the next drop is due a whole spell later
                l.unlock();
                server.down();
                server.up();
                l.lock();
            }
        });
    }

    size_t bytes() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_bytes;
    }
    int drops() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_drops;
    }
    // The longest the listener waited for a byte between from and to.
    seconds_t longestWait(clock_t::time_point from, clock_t::time_point to) const
    {
        std::lock_guard<std::mutex> l(m_lock);
        clock_t::time_point last = from;
        seconds_t longest{0};
        for (const auto& at : m_arrivals) {
            if (at <= from) continue;
            if (at > to) break;
            longest = std::max(longest, seconds_t(at - last));
            last = at;
        }
        return std::max(longest, seconds_t(to - last));
    }

private:
    const std::chrono::milliseconds m_dropAfter;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<clock_t::time_point> m_arrivals;
    clock_t::time_point m_lastSeen{};
    size_t m_bytes = 0;
    int m_drops = 0;
    bool m_ending = false;
    std::thread m_watchdog;
};

// Sends `stream` over the DJ connection at bytesPerSecond in tenths of a
// second, pausing for stallFor once stallAt of it has gone out (the uplink
// stalls; the connection stays). After the stall it goes on where it stopped,
// later by the stall; with burst, it sends what the stall held back at once and
// keeps its schedule, as a client that buffers through a hiccup does. Joins on
// destruction; stop() ends it early.
class pacedDJ {
public:
    pacedDJ(djtest::djClient& dj, std::string stream, double bytesPerSecond, seconds_t stallAt = seconds_t(-1),
            seconds_t stallFor = seconds_t(0), bool burst = false)
    {
        m_startedAt = clock_t::now();
        m_thread = std::thread([this, &dj, stream = std::move(stream), bytesPerSecond, stallAt, stallFor, burst] {
            const size_t chunk = static_cast<size_t>(bytesPerSecond / 10);
            auto next = m_startedAt;
            size_t sent = 0;
            bool stalled = false;
            std::unique_lock<std::mutex> l(m_lock);
            while (!m_stop && sent < stream.size()) {
                if (!stalled && stallAt.count() >= 0 && seconds_t(sent / bytesPerSecond) >= stallAt) {
                    stalled = true;
                    m_stalledAt = clock_t::now();
                    const auto resume = next + std::chrono::duration_cast<clock_t::duration>(stallFor);
                    if (!burst) next = resume;
                    m_resumedAt = resume;
                    if (m_wake.wait_until(l, resume, [this] { return m_stop; })) break;
                }
                if (m_wake.wait_until(l, next, [this] { return m_stop; })) break;
                l.unlock();
                const size_t n = std::min(chunk, stream.size() - sent);
                const bool ok = dj.send(stream.substr(sent, n));
                l.lock();
                if (!ok) break;
                sent += n;
                m_sentSeconds = static_cast<double>(sent) / bytesPerSecond;
                next += std::chrono::milliseconds(100);
            }
        });
    }
    ~pacedDJ() { stop(); }
    pacedDJ(const pacedDJ&) = delete;
    pacedDJ& operator=(const pacedDJ&) = delete;

    void stop()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // Seconds of the stream sent so far.
    double sentSeconds() const { return m_sentSeconds.load(); }
    // When its first tenth went out: second s of the stream is due at startedAt + s.
    clock_t::time_point startedAt() const { return m_startedAt; }
    // When the stall began and when it is (or was) to end; epoch before it began.
    clock_t::time_point stalledAt() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_stalledAt;
    }
    clock_t::time_point resumedAt() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_resumedAt;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<double> m_sentSeconds{0};
    clock_t::time_point m_startedAt{};
    clock_t::time_point m_stalledAt{};
    clock_t::time_point m_resumedAt{};
    std::thread m_thread;
};

} // namespace liveair
