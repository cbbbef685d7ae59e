// Any bytes through the ADTS header parser, the sync search and the AAC frame
// step (over a kit that only checks what it is given), fed in pieces whose
// sizes come from the input itself. Every step must make progress or wait,
// and every access unit must be the body of one usable frame.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/decoders/aac.h"

namespace {

class checkingDecoder : public aacKit::decoder {
public:
    int setParameter(int, double) override { return 0; }
    int decode(const aacKit::inputBuffer& in, aacKit::outputBuffer& out) override
    {
        if (in.size() == 0 || in.size() > decaac::maxFrameBytes - 7) __builtin_trap();
        const unsigned channels = 1 + in.data()[0] % 2;
        if (!out.setBlock(channels, 1024, 44100)) return 1;
        return 0;
    }
};

class checkingKit : public aacKit::kit {
public:
    std::unique_ptr<aacKit::decoder> createDecoder(const aacKit::config& c) override
    {
        if (c.sampleRate == 0 || c.audioObjectType < 1 || c.audioObjectType > 4) __builtin_trap();
        return std::make_unique<checkingDecoder>();
    }
};

void checkHeaders(const unsigned char* data, size_t size)
{
    adtsHeader h;
    for (size_t i = 0; i + adtsHeaderBytes <= size; ++i) {
        if (parseAdtsHeader(data + i, h) != 0) continue;
        if (h.syncword != 0xFFF || h.layer != 0 || adtsSampleRate(h) == 0 || h.frame_length > 8191) __builtin_trap();
    }
    const size_t at = findAdtsSync(data, size, 0);
    if (at > size || (at + adtsHeaderBytes <= size && !adtsFrameUsable(data + at, h))) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkHeaders(data, size);
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64 * 37;
    decaac d(std::make_unique<checkingKit>());
    d.setWaitPause(0);
    inputBuffer_t ring(1 << 16);
    unsigned long out = 0;
    const pcmOutput_t sink = [&](int, int channels, const char*, unsigned long bytes) {
        if (bytes == 0 || bytes % (2ul * unsigned(channels))) __builtin_trap();
        out += bytes;
    };
    for (size_t pos = 1; pos < size; pos += piece) {
        const size_t n = piece < size - pos ? piece : size - pos;
        if (ring.write(reinterpret_cast<const char*>(data + pos), unsigned(n)) != n) return 0;
        d.frameStep(ring, sink);
    }
    // Step until the ring is drained or a step waits for bytes that never come.
    for (unsigned left = ring.readAvail(), steps = 0; left; ++steps) {
        if (steps > size + 16) __builtin_trap(); // each step takes at least one byte or waits
        d.frameStep(ring, sink);
        if (ring.readAvail() == left) break;
        left = ring.readAvail();
    }
    return 0;
}
