#include "broadcast/pacing.h"

#include "core/log.h"

#include <cmath>
#include <utility>

sendPacer::sendPacer(const streamRate& rate, std::string logPrefix, clock_t clock)
    : m_rate(rate), m_logPrefix(std::move(logPrefix)), m_clock(std::move(clock))
{
    reset();
}

void sendPacer::reset()
{
    m_rateStartMs = m_clock();
    m_bytesTaken = 0;
}

uint64_t sendPacer::computeSendCredit(double measuredRate, bool debug)
{
    const uint64_t floor = floorBytes();
    const int64_t now = m_clock();
    if (now < m_rateStartMs) {
        logWarning(m_logPrefix + " error: Timer skew negative!");
        reset();
        return floor;
    }
    const int64_t elapsed = now - m_rateStartMs;
    const double bitsPerSecond = rate(measuredRate);
    const auto raw = static_cast<uint64_t>(static_cast<double>(elapsed) * (bitsPerSecond / 8000.0));
    uint64_t credit = raw > m_bytesTaken ? raw - m_bytesTaken : 0;
    if (credit < floor) return 0;
    const uint64_t cap = creditCap(bitsPerSecond);
    if (credit > cap) {
        // Held still (a stalled machine, a server that took nothing): what lies
        // beyond the cap is forgotten, not sent at many times the rate.
        m_bytesTaken = raw - cap;
        credit = cap;
    }
    if (debug) {
        const uint64_t bps = elapsed > 0 ? raw * 1000 / static_cast<uint64_t>(elapsed) : 0;
        logDebug(m_logPrefix + " delta=" + std::to_string(elapsed) + " raw_credit=" + std::to_string(raw) +
                 " credit=" + std::to_string(credit) + " BPS=" + std::to_string(bps));
    }
    return credit;
}

int64_t sendPacer::msUntilCredit(double measuredRate) const
{
    // The credit first reaches the floor (or, below 24 bit/s, one byte) when
    // the elapsed time is worth bytesTaken + floor: next += chunk duration.
    const uint64_t floor = floorBytes();
    const double due = static_cast<double>(m_bytesTaken + (floor > 0 ? floor : 1));
    const double dueMs = std::ceil(due * 8000.0 / rate(measuredRate));
    const int64_t wait = m_rateStartMs + static_cast<int64_t>(dueMs) - m_clock();
    return wait > 0 ? wait : 1;
}
