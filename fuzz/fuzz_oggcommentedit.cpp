// Any bytes as an Ogg file through the Vorbis comment editor, as the Ogg
// ReplayGain writer uses it: open, replace the gain comment, write. Each whole
// page gets its checksum mended first (libogg drops a page whose checksum is
// wrong, and a mutation almost always breaks it). What the editor wrote must
// open again with the comments and the vendor it was given.
#include "core/clib/vorbis/commentedit.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// The bytes, then as many zero bytes as zeros says.
struct memoryIn {
    const uint8_t* data;
    size_t size;
    size_t zeros = 0;
    size_t at = 0;
};

size_t readMemory(void* buffer, size_t size, size_t count, void* in)
{
    auto* m = static_cast<memoryIn*>(in);
    size_t n = std::min(size * count, m->size - std::min(m->at, m->size));
    if (n) std::memcpy(buffer, m->data + m->at, n);
    const size_t zeros = std::min(size * count - n, m->size + m->zeros - m->at - n);
    std::memset(static_cast<uint8_t*>(buffer) + n, 0, zeros);
    n += zeros;
    m->at += n;
    return size ? n / size : 0;
}

size_t writeMemory(const void* buffer, size_t size, size_t count, void* out)
{
    auto* s = static_cast<std::string*>(out);
    s->append(static_cast<const char*>(buffer), size * count);
    return count;
}

struct state {
    vcedit_state* s = vcedit_new_state();
    ~state() { vcedit_clear(s); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    mendChecksums(file);
    std::vector<std::string> comments;
    std::string vendor, written;
    {
        state edit;
        memoryIn in{file.data(), file.size()};
        if (!edit.s || vcedit_open_io(edit.s, &in, readMemory, writeMemory) != 0) return 0;
        std::vector<std::string>* c = vcedit_comments(edit.s);
        if (!c) __builtin_trap();
        vcedit_remove_comments(*c, "REPLAYGAIN_TRACK_GAIN");
        c->push_back("REPLAYGAIN_TRACK_GAIN=-7.35 db");
        comments = *c;
        vendor = *vcedit_vendor(edit.s);
        if (vcedit_write(edit.s, &written) != 0) return 0;
    }
    // The open reads a chunk before it takes each beginning-of-stream page, so
    // a short file ends before its headers: zeros after it keep the reads
    // coming without adding a page.
    state again;
    memoryIn in{reinterpret_cast<const uint8_t*>(written.data()), written.size(), 4096 * (written.size() / 27 + 2)};
    if (!again.s) return 0;
    if (vcedit_open_io(again.s, &in, readMemory, writeMemory) != 0) __builtin_trap();
    if (*vcedit_comments(again.s) != comments || *vcedit_vendor(again.s) != vendor) __builtin_trap();
    return 0;
}
