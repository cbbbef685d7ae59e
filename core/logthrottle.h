#pragma once
// How many records outside input may make the daemon write. A peer decides
// how often a relay, DJ, title, policy or admin port has something to say;
// between two rotations nothing else bounds what it makes the log grow by.
// Records that name such a source pass at a steady rate with a burst, per
// source and in total; what was held back is summed up in one record later.
// Records of the daemon itself carry no source and always pass.

#include "core/unistring.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace OVN_logger {

enum class outsideSource : uint8_t { none = 0, relay, djPort, titlePort, policyPort, adminPort };

// Where a record's cause came from: the kind of input and the peer address or
// relay URL. No source: the operator's own record.
struct origin {
    outsideSource source = outsideSource::none;
    std::string key;
};

inline origin fromRelay(const std::string& url = {}) { return {outsideSource::relay, url}; }
inline origin fromDJPort(const std::string& peer) { return {outsideSource::djPort, peer}; }
inline origin fromTitlePort(const std::string& peer) { return {outsideSource::titlePort, peer}; }
inline origin fromPolicyPort(const std::string& peer = {}) { return {outsideSource::policyPort, peer}; }
inline origin fromAdminPort(const std::string& peer) { return {outsideSource::adminPort, peer}; }

// Thread-safe; its lock is a leaf.
class outsideRecordLimiter {
public:
    using clock_t = std::function<std::chrono::steady_clock::time_point()>;
    struct limits {
        double perSecond = 20; // steady rate of one source
        double burst = 40;     // records one source may send at once
        double totalPerSecond = 100;
        double totalBurst = 200;
        size_t maxSources = 1024;
        std::chrono::seconds summaryAfter{60}; // how long held-back records are summed up
    };

    outsideRecordLimiter();
    explicit outsideRecordLimiter(const limits& l, clock_t clock = &std::chrono::steady_clock::now);

    // Whether a record of that origin is to be written. Appends to summaries
    // the texts of the summary records that are due, whatever the origin.
    bool admit(const origin& from, std::vector<uniString::utf8>& summaries);
    // The summaries of everything held back so far, due or not.
    void flush(std::vector<uniString::utf8>& summaries);

private:
    using time_point = std::chrono::steady_clock::time_point;
    struct bucket {
        double tokens = 0;
        time_point refilled{};
    };
    struct sourceState {
        bucket tokens;
        time_point lastSeen{};
        long held = 0;
        time_point heldSince{};
    };
    using key_t = std::pair<outsideSource, std::string>;

    // All of these expect m_lock held.
    bool take(bucket& b, double perSecond, double burst, time_point now) const;
    sourceState& stateOf(const key_t& key, time_point now);
    void summarise(time_point now, bool all, std::vector<uniString::utf8>& summaries);

    const limits m_limits;
    const clock_t m_clock;
    std::mutex m_lock; // guards everything below
    std::map<key_t, sourceState> m_sources;
    bucket m_total;
    long m_otherHeld = 0; // of sources that made room for others
    time_point m_otherSince{};
    time_point m_nextSweep{};
};

} // namespace OVN_logger
