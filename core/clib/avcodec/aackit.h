#pragma once
// The AAC encoding kit as the AAC encoder drives it, and its implementation on
// libavcodec's native AAC encoder. Sample counts count the samples of all
// channels; samples are interleaved floats in [-1, 1]. An instance belongs to
// one thread at a time; the kit object itself may be used from any thread.

#include <array>
#include <cstdint>
#include <memory>

// Object type, bit rate, 0, 2, channel-mode code, sample rate, 2, 0, 1024, 0.
using aacKitConfig = std::array<int32_t, 10>;

struct aacKitInfo {
    int samplesToFill = 0; // what the first frame takes
    int objectType = 0;    // the audio object type really encoded
};

// One open encoder instance; destroying it closes it.
class aacKitInstance {
public:
    virtual ~aacKitInstance() = default;
    virtual int info(aacKitInfo& info) = 0; // 0 on success
    // Consumes at most sampleCount samples (never more than samplesToFill held
    // on entry) and reports them in consumed; samplesToFill becomes what the
    // next frame takes, never more than at open. Writes whole ADTS frames, at
    // most outCapacity bytes, to out (count in outBytes); frames that do not fit
    // come out of later calls. With 0 samples it emits the audio it still holds
    // (the codec is flushed once) and 0 bytes once it holds none. auInfo, when
    // given, is set to null: there is no access-unit information. 0 on success.
    virtual int encode(const float* samples, int sampleCount, int& consumed, int& samplesToFill, unsigned char* out,
                       int outCapacity, int& outBytes, const void** auInfo) = 0;
};

class aacKit {
public:
    virtual ~aacKit() = default;
    // 0 with handle set; any other value is a failure and handle stays null.
    virtual int open(std::unique_ptr<aacKitInstance>& handle, const aacKitConfig& config) = 0;
};

// The process's kit on libavcodec. It encodes AAC-LC only: object types 5 and
// 29 are encoded as AAC-LC at the configured bit rate (info tells which type
// was used). Channel-mode codes: 1 mono, 2 and 64 stereo, 3 to 6 that many
// channels, 7 eight channels (7.1); 0 and other codes fail. The sample rate
// must be one that ADTS can name (7350 to 96000 Hz).
aacKit& avcodecAacKit();
