#pragma once
// A received MP3 stream decoded whole through the project's own mpg123 layer,
// for tests and benchmarks that check what reached a server.

#include "core/clib/mpg123/mp3deckit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mp3stream {

struct decoded {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
    size_t pcmBytes() const { return samples.size() * sizeof(int16_t); }
};

// Decodes until the stream ends or the decoder fails on it.
inline decoded decode(const std::string& bytes)
{
    mp3dec::status_t status = mp3dec::ok;
    auto kit = mp3dec::open(status);
    if (!kit) throw std::runtime_error("mp3stream::decode: no decoder");
    decoded d;
    std::vector<unsigned char> pcm(1 << 16);
    size_t at = 0;
    bool eof = false;
    for (;;) {
        unsigned int room = 0, used = 0, produced = 0;
        kit->inputFreeSpace(room);
        if (at < bytes.size() && room > 0) {
            const auto n = static_cast<unsigned int>(std::min<size_t>(room, bytes.size() - at));
            kit->fill(reinterpret_cast<const unsigned char*>(bytes.data() + at), n, used);
            at += used;
        } else if (at == bytes.size() && !eof) {
            kit->setInputEof();
            eof = true;
        }
        status = kit->decode(pcm.data(), static_cast<unsigned int>(pcm.size()), produced);
        if (mp3dec::failed(status)) break;
        const size_t first = d.samples.size();
        d.samples.resize(first + produced / 2);
        std::memcpy(d.samples.data() + first, pcm.data(), (produced / 2) * 2);
        if (produced == 0 && eof) break;
    }
    if (const auto* info = kit->info()) {
        d.sampleRate = info->sampleRate;
        d.channels = info->channels;
    }
    return d;
}

} // namespace mp3stream
