#pragma once
// An endpoint's configured stream rate and the byte counts derived from it.
// Every count rounds down, as the wire texts and the pacing always did.

#include <cstdint>

class streamRate {
public:
    explicit streamRate(int bitsPerSecond) : m_bits(bitsPerSecond) {}

    int bitsPerSecond() const { return m_bits; }
    // Whole bytes of one second.
    int bytesPerSecond() const { return m_bits / 8; }
    // Whole bytes of `seconds` seconds, from the whole bytes of one.
    int64_t bytesIn(int seconds) const { return int64_t{bytesPerSecond()} * seconds; }
    // Whole bytes of a third of a second: what a sender waits for before it takes audio.
    int bytesPerThirdSecond() const { return m_bits / 24; }

private:
    int m_bits;
};
