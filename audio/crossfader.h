#pragma once
// Delay line and cross-fade of interleaved signed 16-bit PCM at one encoder's
// format: it holds back the last xfadeSeconds of audio; a fade mixes that tail
// with as much new audio along one linear ramp. A partial input frame is carried
// to the next call, so the output never depends on how the stream was cut.
//
// A source that comes in real time (a DJ, a relay, capture) refills the ring
// no faster than it plays, so waiting for the ring to fill again after a fade
// would leave the encoders without audio for the whole delay. While such a
// source plays, the delay line keeps what the ring holds and never waits to
// fill: a fade into it shortens the delay instead of leaving a gap.
//
// Not thread-safe: used only by the decode thread under the link's mutex.

#include "core/circularbuffer.h"
#include "core/sync.h"

#include <cstdint>

class crossfader {
public:
    // Formats: 1 or 2 channels at 8000 to 96000 Hz; xfadeSeconds from 0 (no delay,
    // audio passes unchanged) while the delay fits in an int. Throws
    // std::runtime_error otherwise.
    crossfader(int xfadeSeconds, int sampleRate, int channels);
    ~crossfader();
    crossfader(const crossfader&) = delete;
    crossfader& operator=(const crossfader&) = delete;

    // Empties the ring at the new size and ends any fade; throws as the constructor
    // and then changes nothing.
    void init(int xfadeSeconds, int sampleRate, int channels);
    // Mixes the held-back tail with the audio that follows; nothing when empty.
    void startFade();
    // On: the audio comes in real time (see above). Off: the ring fills to the
    // whole delay again before anything comes out, as for a file.
    void setRealTime(bool on) { realTime = on; }

    // Works on the whole frames of in and of outCapacity only (a trailing partial
    // frame is ignored); input that finds no output room is dropped. Returns the
    // bytes written to out.
    unsigned long mix(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    // mix, carrying a trailing partial input frame into the next call, plus totals.
    unsigned long process(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);

    unsigned long heldBytes() const { return ring.readAvail(); }
    unsigned long fadeRemaining() const { return fadeBytes; }
    int delayBytes() const { return ringBytes; }
    // How long the audio given next waits behind what the ring holds: none
    // once a fade has started, since the fade mixes the new audio in at once.
    double delaySeconds() const;

private:
    static int checkedRingBytes(int xfadeSeconds, int sampleRate, int channels);
    unsigned long frameBytes() const { return 2ul * static_cast<unsigned long>(channels); }
    unsigned long fadeStep(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    unsigned long delayLine(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    unsigned long heldDelay(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);

    int sampleRate = 0;
    int channels = 0;
    int xfadeSeconds = 0;
    int ringBytes = 0;
    slowerCircularBuffer<char, nullLock> ring{0};
    unsigned long fadeBytes = 0;
    bool realTime = false;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    char carry[4] = {};
    unsigned long carryBytes = 0;
};
