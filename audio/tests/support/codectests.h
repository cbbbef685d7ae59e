#pragma once
// Test support shared by the codec tests: a generated tone, a collector of a
// decoder's PCM output, the check that an operation refuses with its text, and
// decoy live rings.

#include "audio/decoders/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// Interleaved 16-bit little-endian tones, a different pitch per channel.
inline std::vector<char> toneBytes(int rate, int channels, double seconds)
{
    const auto frames = static_cast<size_t>(rate * seconds);
    std::vector<char> pcm(frames * static_cast<size_t>(channels) * 2);
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * (440.0 + 110 * c) * f / rate));
            const size_t at = (f * static_cast<size_t>(channels) + static_cast<size_t>(c)) * 2;
            pcm[at] = static_cast<char>(v & 0xFF);
            pcm[at + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
    return pcm;
}

// Everything a decoder hands to its output, with what the blocks looked like.
struct pcmCapture {
    std::string pcm;
    int rate = 0;
    int channels = 0;
    bool sameFormat = true;
    bool wholeFrames = true;
    unsigned long blocks = 0;
    unsigned long largestBlock = 0;

    pcmOutput_t sink()
    {
        return [this](int r, int c, const char* p, unsigned long n) {
            if (blocks++ && (r != rate || c != channels)) sameFormat = false;
            rate = r;
            channels = c;
            if (c <= 0 || n % (2ul * unsigned(c))) wholeFrames = false;
            largestBlock = std::max(largestBlock, n);
            pcm.append(p, n);
        };
    }
    unsigned long frames() const { return channels ? pcm.size() / (2ul * unsigned(channels)) : 0; }
};

struct refusal {
    std::function<void()> op;
    std::string text;
};

// Each operation must throw std::runtime_error with exactly its text.
inline void expectRefusals(const std::vector<refusal>& cases)
{
    for (const auto& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

// While it lives, the three global live rings are decoys holding bytes that no
// decoder may read: a decoder reads only the ring it was handed.
class decoyRings {
public:
    static constexpr unsigned bytes = 4096;

    decoyRings()
    {
        const std::vector<char> junk(bytes, '\x55');
        for (inputBuffer_t* r : {&m_dj, &m_relay, &m_capture}) r->write(junk.data(), bytes);
        gDjInputBuffer = &m_dj;
        gRelayInputBuffer = &m_relay;
        gCaptureInputBuffer = &m_capture;
    }
    ~decoyRings()
    {
        gDjInputBuffer = m_saved[0];
        gRelayInputBuffer = m_saved[1];
        gCaptureInputBuffer = m_saved[2];
    }
    decoyRings(const decoyRings&) = delete;
    decoyRings& operator=(const decoyRings&) = delete;

    bool untouched() const
    {
        return m_dj.readAvail() == bytes && m_relay.readAvail() == bytes && m_capture.readAvail() == bytes;
    }

private:
    inputBuffer_t* const m_saved[3] = {gDjInputBuffer, gRelayInputBuffer, gCaptureInputBuffer};
    inputBuffer_t m_dj{1 << 14};
    inputBuffer_t m_relay{1 << 14};
    inputBuffer_t m_capture{1 << 14};
};
