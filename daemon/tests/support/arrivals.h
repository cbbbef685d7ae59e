#pragma once
// When a loopback server received stream bytes, and how many in all by then:
// for the daemon tests that check an endpoint stays on the air at its rate
// while something else goes wrong.

#include "broadcast/tests/support/corvaneservercore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace airtime {

using clock_t = std::chrono::steady_clock;

// Thread-safe: a server's hook adds while the test reads and waits.
class arrivalLog {
public:
    void add(size_t n)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_total += n;
            m_points.emplace_back(clock_t::now(), m_total);
        }
        m_changed.notify_all();
    }

    // Hooks for a Corvane 1 server that count its streams' audio, of every session.
    corvaneServerHooks corvaneHooks()
    {
        corvaneServerHooks h;
        h.keepAudio = false;
        h.audio = [this](size_t, const char*, size_t n) { add(n); };
        return h;
    }

    size_t total() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_total;
    }

    // Waits until bytes arrive later than t; false after timeout.
    bool waitPast(clock_t::time_point t, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, timeout, [&] { return !m_points.empty() && m_points.back().first > t; });
    }

    struct span {
        clock_t::duration longestGap{}; // the longest time without a byte
        size_t bytes = 0;
        double seconds = 0;
    };
    // The arrivals from `from` to `until`; the gaps before the first and
    // after the last one in it count too.
    span between(clock_t::time_point from, clock_t::time_point until) const
    {
        std::lock_guard<std::mutex> l(m_lock);
        span s;
        s.seconds = std::chrono::duration<double>(until - from).count();
        clock_t::time_point last = from;
        size_t before = 0;
        bool counted = false;
        for (const auto& [when, total] : m_points) {
            if (when < from) {
                before = total;
                continue;
            }
            if (when > until) break;
            s.longestGap = std::max(s.longestGap, when - last);
            last = when;
            s.bytes = total - before;
            counted = true;
        }
        s.longestGap = std::max(s.longestGap, until - last);
        if (!counted) s.bytes = 0;
        return s;
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<clock_t::time_point, size_t>> m_points; // guarded by m_lock, as is m_total
    size_t m_total = 0;
};

} // namespace airtime
