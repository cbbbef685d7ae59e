#pragma once
// Format of a compressed audio stream read from its first frame header in
// memory: MPEG audio (layers I-III, MPEG-1, 2 and 2.5) and AAC ADTS or ADIF.
// Stateless and thread-safe; no file access.

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

// Big-endian bit reader over a byte array, most significant bit first.
// Every read throws std::runtime_error "Inadequate header bits" when it runs
// past the end.
template <typename It> class bitstream {
public:
    bitstream(It data, unsigned long length) : m_bytesLeft(length), m_next(data) {}

    // n bits into out, shifted in from the right; bits beyond out's width fall off the top.
    template <typename T>
        requires std::is_integral_v<T>
    void get(unsigned long n, T& out)
    {
        out = 0;
        for (unsigned long i = 0; i < n; ++i) out = static_cast<T>((out << 1) | nextBit());
    }
    // n raw bits packed eight to a byte, first bit highest; a last partial byte
    // holds its bits in its low end. Writes (n + 7) / 8 bytes.
    void get(unsigned long n, void* out)
    {
        auto* dst = static_cast<unsigned char*>(out);
        const unsigned long whole = n / 8, rest = n % 8;
        for (unsigned long i = 0; i < whole; ++i) get(8, dst[i]);
        if (rest) get(rest, dst[whole]);
    }

private:
    unsigned char nextBit()
    {
        if (m_bitsLeft == 0) _nextByte();
        const unsigned char bit = m_current >> 7;
        m_current = static_cast<unsigned char>(m_current << 1);
        --m_bitsLeft;
        return bit;
    }
    void _nextByte()
    {
        if (m_bytesLeft == 0) throw std::runtime_error("Inadequate header bits");
        m_current = *m_next;
        ++m_next;
        --m_bytesLeft;
        m_bitsLeft = 8;
    }

    unsigned long m_bytesLeft;
    It m_next;
    uint32_t m_bitsLeft = 0;
    unsigned char m_current = 0;
};

struct audioHeaderInfo {
    uint32_t sampleRate = 0; // Hz
    uint32_t channels = 0;
    uint32_t bitRate = 0; // bit/s
    bool valid = false;   // the other fields mean something only when true
};

// Only the first sync position is judged; a bad header there is not valid even
// when a good frame follows. Never throws.
audioHeaderInfo probeMpegAudioHeader(const unsigned char* data, unsigned long length);

// (raw data blocks, bytes) of the chain of ADTS frames from the first sync. A
// last frame running past the end counts whole; a chain that breaks after its
// first frame gives 0 blocks and the bytes counted before the break. Never throws.
std::pair<int, int> countAdtsFrames(const unsigned char* data, unsigned long length);

// ADTS or ADIF, whichever comes first. An ADIF header cut short inside its
// fields throws std::runtime_error "Inadequate header bits".
audioHeaderInfo probeAacHeader(const unsigned char* data, unsigned long length);
