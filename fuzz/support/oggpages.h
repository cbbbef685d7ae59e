#pragma once
// Fuzz support: mends the checksum of every whole Ogg page. libogg drops every
// page whose checksum is wrong, and a mutation almost always breaks it, so
// without this mutated headers and packets never reach the code under test.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace oggPages {

constexpr size_t pageHeaderBytes = 27;
constexpr size_t checksumAt = 22;

inline uint32_t oggChecksum(const uint8_t* p, size_t n)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

// The length of the whole page at b, or 0 when it runs past the end.
inline size_t pageBytes(const uint8_t* b, size_t left)
{
    if (left < pageHeaderBytes || std::memcmp(b, "OggS", 4) != 0) return 0;
    const size_t segments = b[26];
    if (left < pageHeaderBytes + segments) return 0;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += b[pageHeaderBytes + i];
    const size_t total = pageHeaderBytes + segments + body;
    return total <= left ? total : 0;
}

// Pages are searched for as libogg does after a loss of sync: bytes between
// them, and a page cut short, stay as they are.
inline void mendChecksums(std::vector<uint8_t>& b)
{
    for (size_t at = 0; at + pageHeaderBytes <= b.size();) {
        const size_t n = pageBytes(b.data() + at, b.size() - at);
        if (n == 0) {
            ++at;
            continue;
        }
        uint8_t* page = b.data() + at;
        std::memset(page + checksumAt, 0, 4);
        const uint32_t crc = oggChecksum(page, n);
        for (int i = 0; i < 4; ++i) page[checksumAt + i] = uint8_t(crc >> (8 * i));
        at += n;
    }
}

} // namespace oggPages
