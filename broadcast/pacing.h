#pragma once
// The send pacing of the stream senders: a sender may take from its encoder
// buffer what the time since the period began is worth at the stream's
// measured bit rate, less what it took already, and takes nothing until a
// third of a second's worth has built up. Time is the scaled steady clock.
// The credit never exceeds creditSeconds of audio: a sender that fell further
// behind forgets the rest. One sender thread owns a pacer.

#include "broadcast/streamrate.h"

#include <cstdint>
#include <functional>
#include <string>

class sendPacer {
public:
    using clock_t = std::function<int64_t()>; // milliseconds
    // The most credit a sender keeps, in seconds of audio.
    static constexpr int creditSeconds = 3;

    // rate: the endpoint's configured one, used until the encoder has
    // measured its own. logPrefix heads the pacer's log records.
    sendPacer(const streamRate& rate, std::string logPrefix, clock_t clock);

    // A new period from now, nothing taken.
    void reset();
    // The bytes that may be taken now: 0 below the floor, and at most
    // creditSeconds of audio, the rest forgotten. measuredRate: the
    // encoder buffer's bit rate, negative while unmeasured. debug: log the
    // credit record.
    uint64_t computeSendCredit(double measuredRate, bool debug);
    void taken(uint64_t n) { m_bytesTaken += n; }
    // Milliseconds until computeSendCredit can grant something (at least 1).
    int64_t msUntilCredit(double measuredRate) const;
    // The most one take may load: one second of audio.
    uint64_t maxTake() const { return static_cast<uint64_t>(m_rate.bytesPerSecond()); }

private:
    // An unmeasured (negative) or zero rate would stop the stream: the configured one then.
    double rate(double measuredRate) const
    {
        return measuredRate > 0 ? measuredRate : static_cast<double>(m_rate.bitsPerSecond());
    }
    uint64_t floorBytes() const { return static_cast<uint64_t>(m_rate.bytesPerThirdSecond()); }
    // At least the floor, so that a grant is never withheld for the cap's sake.
    uint64_t creditCap(double bitsPerSecond) const
    {
        const auto cap = static_cast<uint64_t>(bitsPerSecond / 8.0 * creditSeconds);
        return cap > floorBytes() ? cap : floorBytes();
    }

    const streamRate m_rate;
    const std::string m_logPrefix;
    const clock_t m_clock;
    int64_t m_rateStartMs = 0;
    uint64_t m_bytesTaken = 0;
};
