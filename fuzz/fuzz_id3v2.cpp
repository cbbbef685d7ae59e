// Any bytes as an MP3 file's tags: the readers never read outside the bytes,
// never report a tag larger than the file, and their result renders.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/quietlog.h"
#include "metadata/id3tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    uint32_t tagSize = 0, tagOffset = 0;
    metadata md;
    const bool found = readID3Tags("fuzz.mp3", data, size, tagSize, tagOffset, md);
    if (!found && (!md.empty() || tagSize || tagOffset)) __builtin_trap();
    if (uint64_t(tagSize) + tagOffset > size) __builtin_trap();
    const metadata copy(md);
    (void)copy.toRadioXML("");
    (void)copy.toSongXML();
    double gain = 0;
    (void)copy.getReplayGain(gain);
    drainQuietLog();
    return 0;
}
