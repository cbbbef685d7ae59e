#pragma once
// Which of the bytes a Pelorin connection has handed to its socket are audio,
// so that a title's timing counts only the audio still on its way ahead of it,
// not the title and file frames queued beside that audio. One thread.

#include <cstdint>
#include <deque>
#include <utility>

class plrnAudioAhead {
public:
    // A new connection: nothing sent yet.
    void reset();
    // n more bytes went to the socket; those in [audioBegin, audioEnd) of the
    // n (counted from 0) are audio.
    void sent(uint64_t n, uint64_t audioBegin, uint64_t audioEnd);
    // The audio among the last `queued` bytes sent, which the socket still holds.
    uint64_t queuedAudio(uint64_t queued);

private:
    uint64_t m_sent = 0;
    // [begin, end) on the connection's byte count, oldest first, none empty.
    std::deque<std::pair<uint64_t, uint64_t>> m_audio;
};

// The bytes of [begin, end) that lie in [from, to).
inline uint64_t overlap(uint64_t begin, uint64_t end, uint64_t from, uint64_t to)
{
    const uint64_t b = begin > from ? begin : from;
    const uint64_t e = end < to ? end : to;
    return e > b ? e - b : 0;
}
