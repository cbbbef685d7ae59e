/*
 * Delays 16-bit PCM through a ring and, after startFade, blends the ring's content into the audio
 * that follows. Input enters through process, which rebuilds frames cut between calls, or directly
 * through mix. While a fade runs, mix gives the data to fadeStep; what remains after it goes to
 * delayLine, which waits for a full ring, or to heldDelay, which keeps the current fill. These
 * steps share the ring and fadeBytes, which must not exceed what the ring holds.
 */
#include "audio/crossfader.h"

#include "core/logger.h"
#include "core/stringutil.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Copies the bytes because a char buffer need not be aligned for int16_t.
int16_t sampleAt(const char* p)
{
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putSample(char* p, int16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

} // namespace

crossfader::crossfader(int xfadeSeconds_, int sampleRate_, int channels_)
{
    init(xfadeSeconds_, sampleRate_, channels_);
}

// Logs the totals of process as seconds; the factor 0.5 stands for two bytes per sample, so 192000
// bytes at 48000 Hz stereo are 1 second. Exceptions are swallowed because one leaving a destructor
// would end the program.
crossfader::~crossfader()
{
    const auto seconds = [this](uint64_t bytes) {
        return stringUtil::tos(static_cast<double>(bytes) / sampleRate / channels * 0.5);
    };
    try {
        if (globalLogger)
            globalLogger->postMessage(
                OVN_logger::message::makeInfo("[CROSSFADER] in=" + seconds(bytesIn) + " out=" + seconds(bytesOut)));
    } catch (...) {
    }
}

int crossfader::checkedRingBytes(int xfadeSeconds_, int sampleRate_, int channels_)
{
    if (channels_ < 1 || channels_ > 2 || sampleRate_ < 8000 || sampleRate_ > 96000)
        throw std::runtime_error("init unsupported format " + stringUtil::tos(sampleRate_) + "/" +
                                 stringUtil::tos(channels_) + " (1 or 2 channels at 8000 to 96000 Hz)");
    // The format check above keeps this from being 0 and small enough for an int. At 48000 Hz
    // stereo it is 192000, so the longest delay accepted is 11184 s.
    const int perSecond = 2 * sampleRate_ * channels_;
    if (xfadeSeconds_ < 0 || xfadeSeconds_ > INT_MAX / perSecond)
        throw std::runtime_error("init unsupported cross-fade length of " + stringUtil::tos(xfadeSeconds_) + " s");
    return xfadeSeconds_ * perSecond;
}

// The size is checked before any member changes. The real-time switch and the byte totals survive
// a new init.
void crossfader::init(int xfadeSeconds_, int sampleRate_, int channels_)
{
    const int bytes = checkedRingBytes(xfadeSeconds_, sampleRate_, channels_);
    ring.reset(static_cast<unsigned long>(bytes));
    xfadeSeconds = xfadeSeconds_;
    sampleRate = sampleRate_;
    channels = channels_;
    ringBytes = bytes;
    fadeBytes = 0;
    carryBytes = 0;
}

double crossfader::delaySeconds() const
{
    const unsigned long held = ring.readAvail();
    const unsigned long ahead = held > fadeBytes ? held - fadeBytes : 0;
    return static_cast<double>(ahead) / (2.0 * sampleRate * channels);
}

void crossfader::startFade()
{
    // A ring that is only partly filled gives a shorter fade.
    fadeBytes = std::min(static_cast<unsigned long>(ringBytes), ring.readAvail());
}

unsigned long crossfader::process(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    const unsigned long frame = frameBytes();
    bytesIn += inBytes;
    unsigned long n = 0;
    // Completes the frame left over from the last call first. In stereo, 6 bytes give one frame
    // and carry 2; the next call's first 2 bytes finish that frame, which is mixed before the
    // rest.
    if (carryBytes) {
        const unsigned long take = std::min(frame - carryBytes, inBytes);
        if (take) std::memcpy(carry + carryBytes, in, take);
        carryBytes += take;
        in += take;
        inBytes -= take;
        // The input was too short to finish the frame, so it all sits in carry.
        if (carryBytes < frame) return 0;
        carryBytes = 0;
        n = mix(carry, frame, out, outCapacity);
    }
    const unsigned long whole = inBytes - inBytes % frame;
    n += mix(in, whole, out + n, outCapacity - n);
    carryBytes = inBytes - whole;
    if (carryBytes) std::memcpy(carry, in + whole, carryBytes);
    bytesOut += n;
    return n;
}

unsigned long crossfader::mix(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    const unsigned long frame = frameBytes();
    inBytes -= inBytes % frame;
    outCapacity -= outCapacity % frame;
    // No delay is set, so there is nothing to hold or fade and audio passes straight through.
    if (ringBytes == 0) {
        const unsigned long n = std::min(inBytes, outCapacity);
        if (n) std::memcpy(out, in, n);
        return n;
    }
    fadeBytes = std::min(fadeBytes, ring.readAvail());
    unsigned long produced = 0;
    if (fadeBytes > 0) {
        produced = fadeStep(in, inBytes, out, outCapacity);
        // The fade never asks for more than the ring holds, so bytes left here mean that input or
        // output room has run out.
        if (fadeBytes > 0) return produced;
        in += produced;
        out += produced;
        inBytes -= produced;
        outCapacity -= produced;
    }
    return produced + (realTime ? heldDelay(in, inBytes, out, outCapacity) : delayLine(in, inBytes, out, outCapacity));
}

// The old audio's weight falls by 1 / (ringBytes / 2) per 16-bit sample and
// carries on from call to call, because it starts from what is left of the fade.
unsigned long crossfader::fadeStep(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    const unsigned long n = std::min({outCapacity, fadeBytes, ring.readAvail(), inBytes});
    // The old audio goes into out first and is then blended there in place, so in and out must not
    // overlap.
    ring.readTHROW(out, n);
    const unsigned long left = fadeBytes / 2;
    const double slope = 1.0 / static_cast<double>(ringBytes / 2);
    for (unsigned long i = 0; i < n / 2; ++i) {
        // With 8 ring bytes the slope is 1/4, and a full fade weighs the old samples 1, 0.75, 0.5
        // and 0.25. With only 4 bytes held it starts at 0.5.
        const double w = static_cast<double>(left - i) * slope;
        const double v = sampleAt(out + 2 * i) * w + sampleAt(in + 2 * i) * (1.0 - w);
        const long mixed = std::clamp(static_cast<long>(v), -32768L, 32767L);
        putSample(out + 2 * i, static_cast<int16_t>(mixed));
    }
    fadeBytes -= n;
    return n;
}

unsigned long crossfader::delayLine(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    unsigned long produced = 0;
    while (inBytes > 0 && outCapacity > 0) {
        // Output comes only from a full ring. With 8 ring bytes, 6 held and 4 coming in, the first
        // pass stores 2 and the second reads 2 and stores the last 2, so 2 bytes come out.
        if (ring.full()) {
            const unsigned long k = std::min({outCapacity, ring.readAvail(), inBytes});
            ring.readTHROW(out, k);
            out += k;
            outCapacity -= k;
            produced += k;
        }
        const unsigned long w = std::min(inBytes, ring.writeSpace());
        ring.writeTHROW(in, static_cast<unsigned int>(w));
        in += w;
        inBytes -= w;
    }
    return produced;
}

// As much comes out as goes in: the ring's oldest bytes, replaced by the input,
// or the input itself once the ring is empty.
unsigned long crossfader::heldDelay(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    const unsigned long n = std::min(inBytes, outCapacity);
    const unsigned long fromRing = std::min(n, ring.readAvail());
    if (fromRing) {
        // Reading first frees the room that the same number of input bytes then takes, so the fill
        // stays constant.
        ring.readTHROW(out, fromRing);
        ring.writeTHROW(in, static_cast<unsigned int>(fromRing));
    }
    if (n > fromRing) std::memcpy(out + fromRing, in + fromRing, n - fromRing);
    return n;
}
