/*
 * Records which bytes given to a socket are audio, as ranges on one running count that merge when
 * they touch, and measures how much of them lies in the tail still queued.
 */
#include "broadcast/plrnaudioahead.h"

#include <algorithm>

void plrnAudioAhead::reset()
{
    m_sent = 0;
    m_audio.clear();
}

void plrnAudioAhead::sent(uint64_t n, uint64_t audioBegin, uint64_t audioEnd)
{
    const uint64_t begin = m_sent + std::min(audioBegin, n);
    const uint64_t end = m_sent + std::min(audioEnd, n);
    m_sent += n;
    if (end <= begin) return;
    if (!m_audio.empty() && m_audio.back().second == begin) m_audio.back().second = end;
    else m_audio.emplace_back(begin, end);
}

uint64_t plrnAudioAhead::queuedAudio(uint64_t queued)
{
    // With m_sent 1000 and 300 queued, from is 700, and a range [600, 800) counts 100.
    const uint64_t from = m_sent - std::min(queued, m_sent);
    // What the peer has taken is gone for good.
    while (!m_audio.empty() && m_audio.front().second <= from) m_audio.pop_front();
    uint64_t audio = 0;
    for (const auto& [begin, end] : m_audio) audio += overlap(begin, end, from, m_sent);
    return audio;
}
