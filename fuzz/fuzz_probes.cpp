// Any bytes: the header probes give a format from their tables or not valid,
// and the frame counter stays within the chain it walks. Only an ADIF header
// cut short may throw, with "Inadequate header bits".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "audio/decoders/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const audioHeaderInfo mpeg = probeMpegAudioHeader(data, size);
    if (mpeg.valid && (mpeg.channels < 1 || mpeg.channels > 2 || mpeg.sampleRate < 8000 || mpeg.sampleRate > 48000 ||
                       mpeg.bitRate < 8000 || mpeg.bitRate > 448000))
        __builtin_trap();

    const auto [blocks, bytes] = countAdtsFrames(data, size);
    if (blocks < 0 || bytes < 0 || blocks > int(size) || bytes > int(size) + 8191) __builtin_trap();

    try {
        const audioHeaderInfo aac = probeAacHeader(data, size);
        if (aac.valid && (aac.sampleRate < 7350 || aac.sampleRate > 96000)) __builtin_trap();
    } catch (const std::runtime_error& e) {
        if (std::strcmp(e.what(), "Inadequate header bits") != 0) __builtin_trap();
    }
    return 0;
}
