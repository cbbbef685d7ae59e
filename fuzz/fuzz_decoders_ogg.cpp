// Any bytes as an Ogg Vorbis file, through libvorbisfile over the file's callbacks.
// libogg drops every page whose checksum is wrong, and a mutation almost always
// breaks it: each whole page gets its checksum mended before the decode, so
// that mutated headers and packets reach the decoder.
#include "audio/decoders/ogg.h"
#include "fuzz/fuzz_decoders.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr size_t pageHeaderBytes = 27;
constexpr size_t checksumAt = 22;

uint32_t oggChecksum(const uint8_t* p, size_t n)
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
size_t pageBytes(const uint8_t* b, size_t left)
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
void mendChecksums(std::vector<uint8_t>& b)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    mendChecksums(file);
    fuzzDecoders::fuzzOne<decogg>(file.data(), file.size(), "fuzz.ogg");
    return 0;
}
