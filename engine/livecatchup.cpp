#include "engine/livecatchup.h"

void liveCatchUp::delivering(clock_t::time_point now)
{
    if (!m_stalled || !m_seenPiece) return;
    m_stalled = false;
    m_debt += std::chrono::duration<double>(now - m_lastPiece).count();
    m_owing = m_debt > 0;
    m_until = now + window;
}

bool liveCatchUp::skipPiece(double seconds, bool inputWaits, clock_t::time_point now)
{
    if (m_owing) {
        // Pieces are whole: one is skipped while at least half of it is owed.
        if (now >= m_until || m_debt < seconds / 2) {
            end();
        } else if (!m_afterWait || inputWaits) {
            // At hand: the decoder did not wait for it, or more waits behind it.
            m_debt -= seconds;
            m_skipped += seconds;
            if (m_debt < seconds / 2) end();
            return true;
        }
    }
    m_lastPiece = now;
    m_seenPiece = true;
    return false;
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
