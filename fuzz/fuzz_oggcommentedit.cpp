// Any bytes as an Ogg file through the Vorbis comment editor, as the Ogg
// ReplayGain writer uses it: open, replace the gain comment, write. Each whole
// page gets its checksum mended first (libogg drops a page whose checksum is
// wrong, and a mutation almost always breaks it). What the editor wrote must
// open again with the comments and the vendor it was given.
#include "core/clib/vorbis/commentedit.h"
#include "fuzz/support/oggpages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
    oggPages::mendChecksums(file);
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
