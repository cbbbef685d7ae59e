#pragma once
// The AAC encoder of an endpoint ("aac" / "aacp"). The audio object type follows
// the bit rate: up to 40 kbit/s HE-AACv2 (29), up to 80 kbit/s HE-AAC (5), else
// AAC-LC (2). Linked, its thread body takes PCM from the link and fills the
// output buffer; bare, a caller drives it through setup() and demand_process().
// The codec is an aacKit (libavcodec unless a test gives another); the kit must
// outlive the encoder. After start() only the encoder's own thread touches it
// until join().

#include "core/circularbuffer.h"
#include "core/clib/avcodec/aackit.h"
#include "audio/encoders/encoder.h"

#include <memory>

class aacenc : public encoderBase {
public:
    static constexpr int outputBufferBytes = 262144;
    static constexpr int scratchBytes = 65535;
    static constexpr unsigned long maxStepBytes = 61440;
    // Failed encode calls in a row that end the thread.
    static constexpr int maxFailuresInARow = 50;

    // Throws what encoderBase throws when linked; opens nothing.
    aacenc(bool linked, int sampleRate, int channels, int bitRate, aacKit& kit = avcodecAacKit());
    ~aacenc() override;

    // Opens the instance once. Throws std::runtime_error "[AAC] Error opening AAC
    // encoder instance".
    void setup() override { aacSetup(); }
    // Opens the instance when needed. Throws std::runtime_error "demand_process"
    // followed by " output buffer overflow", " buffer overflow" or " encoding failure".
    int demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity) override;
    virtual encoderBuffer& getBufferReference() { return m_circBuff; }
    virtual int getBitrate() const { return m_bitRate; }

    // Thread body of a linked encoder. Errors are logged and end the thread; the
    // global stop flag is left alone.
    void operator()();

    static int objectTypeFor(int bitRate);
    static int channelModeFor(int channels, int objectType);
    // What setup() asks the kit to open.
    static aacKitConfig kitConfig(int sampleRate, int channels, int bitRate);
    // Whether the kit opens an instance with these settings, as setup() would;
    // the instance is closed again. Logs nothing; thread-safe.
    static bool opens(int sampleRate, int channels, int bitRate, aacKit& kit = avcodecAacKit());

private:
    struct aacenc_impl;

    void aacSetup();
    bool step(unsigned char* scratch, int& failures);
    void convert(const char* pcm, int samples);
    int stepLimit() const;
    int flushInto(char* out, int outCapacity);

    std::unique_ptr<aacenc_impl> m_impl;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    encoderBuffer m_circBuff;
    std::unique_ptr<float[]> m_floats;
    int m_floatCount = 0;    // size of m_floats
    int m_samplesToFill = 0; // what the kit takes for its next frame
};
