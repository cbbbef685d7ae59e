/*
 * Decides with token buckets whether a record goes to the log, and counts what it refuses. A
 * record with a source needs a token from that source's bucket and then one from the shared total;
 * a refusal raises the source's held count, which a later sweep turns into one summary text.
 * Sweeps have no timer: they run inside admit, at most once a second, while flush reports every
 * held count without waiting for its age. Both take the lock, and the helpers change the shared
 * state under it.
 */
#include "core/logthrottle.h"

#include "core/logtext.h"

#include <algorithm>

namespace OVN_logger {

namespace {

const char* sourceName(outsideSource s)
{
    switch (s) {
    case outsideSource::relay: return "relay";
    case outsideSource::djPort: return "DJ port";
    case outsideSource::titlePort: return "title port";
    case outsideSource::policyPort: return "policy port";
    case outsideSource::adminPort: return "admin port";
    case outsideSource::none: break;
    }
    return "outside input";
}

uniString::utf8 summary(const uniString::utf8& who, long held, std::chrono::steady_clock::duration over)
{
    // The cast drops fractions, so a span of 0.4 s would read as 0 s without the lower bound of 1.
    const auto seconds = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(over).count());
    return "[LOGGER] " + who + ": " + std::to_string(held) + " similar records in the last " +
           std::to_string(seconds) + " s";
}

constexpr std::chrono::seconds sweepEvery{1};

} // namespace

outsideRecordLimiter::outsideRecordLimiter() : outsideRecordLimiter(limits()) {}

outsideRecordLimiter::outsideRecordLimiter(const limits& l, clock_t clock) : m_limits(l), m_clock(std::move(clock))
{
    const time_point now = m_clock();
    m_total = {m_limits.totalBurst, now};
    m_nextSweep = now + sweepEvery;
}

bool outsideRecordLimiter::admit(const origin& from, std::vector<uniString::utf8>& summaries)
{
    std::lock_guard<std::mutex> l(m_lock);
    const time_point now = m_clock();
    // Comes before the source test, so the daemon's own records also bring out summaries that are
    // due.
    if (now >= m_nextSweep) {
        summarise(now, false, summaries);
        m_nextSweep = now + sweepEvery;
    }
    if (from.source == outsideSource::none) return true;
    // A record that the total refuses has still spent a token of its own source.
    sourceState& s = stateOf({from.source, from.key}, now);
    s.lastSeen = now;
    // The source's own bucket first: a flood of one peer must not use up the total.
    if (take(s.tokens, m_limits.perSecond, m_limits.burst, now) &&
        take(m_total, m_limits.totalPerSecond, m_limits.totalBurst, now))
        return true;
    // Only the first refusal since the last summary sets the start of the span.
    if (s.held++ == 0) s.heldSince = now;
    return false;
}

void outsideRecordLimiter::flush(std::vector<uniString::utf8>& summaries)
{
    std::lock_guard<std::mutex> l(m_lock);
    summarise(m_clock(), true, summaries);
}

bool outsideRecordLimiter::take(bucket& b, double perSecond, double burst, time_point now) const
{
    const double elapsed = std::chrono::duration<double>(now - b.refilled).count();
    // At 20 a second with a burst of 40, an empty bucket holds 10 tokens after 0.5 s and is full
    // after 2 s.
    if (elapsed > 0) b.tokens = std::min(burst, b.tokens + elapsed * perSecond);
    b.refilled = std::max(b.refilled, now);
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

outsideRecordLimiter::sourceState& outsideRecordLimiter::stateOf(const key_t& key, time_point now)
{
    auto it = m_sources.find(key);
    if (it != m_sources.end()) return it->second;
    if (m_sources.size() >= m_limits.maxSources) {
        // The source heard from longest ago makes room; its held-back count is kept.
        auto oldest = std::min_element(m_sources.begin(), m_sources.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        if (oldest->second.held > 0) {
            if (m_otherHeld == 0) m_otherSince = oldest->second.heldSince;
            m_otherHeld += oldest->second.held;
        }
        m_sources.erase(oldest);
    }
    sourceState fresh;
    // Starting full lets a new source send its whole burst at once, as far as the total allows.
    fresh.tokens = {m_limits.burst, now};
    return m_sources.emplace(key, fresh).first->second;
}

void outsideRecordLimiter::summarise(time_point now, bool all, std::vector<uniString::utf8>& summaries)
{
    const auto due = [&](time_point since) { return all || now - since >= m_limits.summaryAfter; };
    for (auto it = m_sources.begin(); it != m_sources.end();) {
        sourceState& s = it->second;
        if (s.held > 0 && due(s.heldSince)) {
            uniString::utf8 who(sourceName(it->first.first));
            if (!it->first.second.empty()) who += " " + logSafeText(uniString::utf8(it->first.second), 128);
            summaries.push_back(summary(who, s.held, now - s.heldSince));
            s.held = 0;
        }
        // A source that has been quiet for a while is forgotten: its bucket is full again.
        const bool quiet = s.held == 0 && now - s.lastSeen >= m_limits.summaryAfter;
        // With the default limits an empty bucket refills in 40 / 20 = 2 s, well within the 60 s
        // of silence needed here, so a source that returns gets the same full bucket.
        it = quiet ? m_sources.erase(it) : std::next(it);
    }
    if (m_otherHeld > 0 && due(m_otherSince)) {
        summaries.push_back(summary("other outside sources", m_otherHeld, now - m_otherSince));
        m_otherHeld = 0;
    }
}

} // namespace OVN_logger
