#include "engine/livecatchup.h"

void liveCatchUp::delivering(clock_t::time_point now)
{
    m_debt += m_bridged;
    m_bridged = 0;
    if (m_debt <= 0) return;
    m_owing = true;
    m_until = now + window;
}

bool liveCatchUp::skipPiece(double seconds, unsigned long waitingBytes, clock_t::time_point now)
{
    m_audioSeconds += seconds;
    if (!m_owing) return false;
    // Pieces are whole: one is skipped while at least half of it is owed.
    if (now >= m_until || m_debt < seconds / 2) {
        end();
        return false;
    }
    if (m_audioSeconds < rateAfterSeconds || m_inputBytes <= 0) return false;
    const double bytesPerSecond = m_inputBytes / m_audioSeconds;
    if (static_cast<double>(waitingBytes) / bytesPerSecond <= marginSeconds) return false;
    m_debt -= seconds;
    m_skipped += seconds;
    if (m_debt < seconds / 2) end();
    return true;
}

void liveCatchUp::end()
{
    m_owing = false;
    m_debt = 0;
    m_report += m_skipped;
    m_skipped = 0;
}

double liveCatchUp::takeSkipped()
{
    const double r = m_report;
    m_report = 0;
    return r;
}
