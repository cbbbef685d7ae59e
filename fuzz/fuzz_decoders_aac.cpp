// Any bytes as an AAC file: refused as a playlist file at its open, and as a
// DJ or relay stream decoded by the AAC decoder kit frame by frame, passing
// on only checked formats in whole frames.
#include "audio/decoders/aac.h"
#include "fuzz/fuzz_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    {
        decaac file;
        if (fuzzDecoders::decodeAll(file, fuzzDecoders::memoryFile(data, size), "fuzz.aac") != 0) __builtin_trap();
    }
    decaac d;
    d.setWaitPause(0);
    inputBuffer_t ring(1 << 16);
    const pcmOutput_t sink = [](int rate, int channels, const char*, unsigned long n) {
        if (!pcmFormatOk(rate, channels) || n == 0 || n % (2u * unsigned(channels)) != 0) __builtin_trap();
    };
    size_t pos = 0;
    for (unsigned long steps = 0;; ++steps) {
        if (steps > 4 * size + 16) __builtin_trap(); // each step takes a byte or waits for more
        if (pos < size) pos += ring.write(reinterpret_cast<const char*>(data + pos), unsigned(size - pos));
        const unsigned before = ring.readAvail();
        d.frameStep(ring, sink);
        if (ring.readAvail() == before && pos == size) break;
    }
    drainQuietLog();
    return 0;
}
