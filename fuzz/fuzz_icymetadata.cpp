// Any bytes as the body of a relayed ICY stream: the first byte sets the size
// of the pieces they arrive in, the next two the metadata interval. Every
// audio byte is handed on once and in order, nothing is held past a block,
// and every title is well-formed UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/unistring.h"
#include "inputs/icymetadata.h"

namespace {

void mustBeUtf8(const uniString::utf8& text)
{
    try {
        text.validate(false);
    } catch (const uniString::badUnicodeData&) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const size_t piece = data[0] % 64 + 1;
    const int interval = ((data[1] << 8) | data[2]) % 300;
    const uint8_t* body = data + 3;
    const size_t n = size - 3;

    if (auto title = icyStreamTitle(body, n)) mustBeUtf8(*title);

    icyDemuxer demux(interval);
    std::string audio;
    size_t titles = 0;
    for (size_t at = 0; at < n; at += piece) {
        const size_t take = std::min(piece, n - at);
        demux.feed(
            body + at, take,
            [&](const unsigned char* p, size_t count) {
                if (p < body + at || p + count > body + at + take) std::abort();
                audio.append(reinterpret_cast<const char*>(p), count);
            },
            [&](const uniString::utf8& title) {
                mustBeUtf8(title);
                ++titles;
            });
    }
    if (audio.size() > n) std::abort();
    // Without metadata blocks the audio is the whole body.
    if (interval == 0 && audio != std::string(reinterpret_cast<const char*>(body), n)) std::abort();
    // With them, the first interval is all audio.
    if (interval > 0) {
        const size_t head = std::min(n, static_cast<size_t>(interval));
        if (audio.compare(0, head, reinterpret_cast<const char*>(body), head) != 0) std::abort();
    }
    // A block takes at least 17 bytes of the body.
    if (interval > 0 && titles > n / 17) std::abort();
    return 0;
}
