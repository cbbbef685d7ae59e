#pragma once
// The MP3 encoder of an endpoint ("mp3" / "mpeg"). Linked, its thread body takes
// PCM from the link, fills the output buffer and keeps the buffer's measured bit
// rate; bare, a caller drives it through setup() and demand_process(). The codec
// is an mp3Kit (LAME unless a test gives another); the kit must outlive the
// encoder. After start() only the encoder's own thread touches it until join().

#include "core/circularbuffer.h"
#include "core/clib/lame/mp3kit.h"
#include "audio/encoders/encoder.h"

#include <cstdint>
#include <memory>
#include <string>

class mp3enc : public encoderBase {
public:
    static constexpr int outputBufferBytes = 262144;
    static constexpr unsigned int floatBufferSamples = 65536;
    static constexpr int scratchBytes = 65536;
    static constexpr unsigned long maxLoadBytes = 65536;
    // More PCM than this before the measured bit rate is stored.
    static constexpr uint64_t measureAfterBytes = 1000000;

    // Throws what encoderBase throws when linked; opens nothing.
    mp3enc(bool linked, int sampleRate, int channels, int bitRate, int quality, int mode,
           mp3Kit& kit = lameMp3Kit());
    // Logs the totals when PCM was consumed; closes the instance.
    ~mp3enc() override;

    // Opens the instance once. Throws std::runtime_error "mp3Setup Error opening mp3
    // encoder instance. code=N" or "mp3Setup Error initializing mp3 encoder instance.".
    void setup() override { mp3Setup(); }
    // Opens the instance when needed. Throws std::runtime_error "demand_process
    // Encoding failed" or "demand_process output buffer exceeded".
    int demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity) override;
    virtual encoderBuffer& getBufferReference() { return m_circBuff; }
    virtual int getBitrate() const { return m_bitRate; }

    // Thread body of a linked encoder. Any error is logged, sets the global stop
    // flag and ends the thread.
    void operator()();

    // Whether the kit opens an instance with these settings, as setup() would;
    // the instance is closed again. Logs nothing; thread-safe.
    static bool opens(int sampleRate, int channels, int bitRate, int quality, int mode, mp3Kit& kit = lameMp3Kit());

    const std::string& logPrefix() const { return m_prefix; }

private:
    struct mp3enc_impl;
    struct streamState;

    void mp3Setup();
    bool step(streamState& s);
    bool load(streamState& s);
    void encode(streamState& s);
    void measureBitrate();
    void debugStep(const streamState& s) const;
    void convert(const char* pcm, unsigned int samples);
    int flushInto(char* out, int outCapacity);
    bool encodeChunk(unsigned int samples, char*& out, int& capacity, bool lastChunk, int& total);
    void logTotals() const;

    std::unique_ptr<mp3enc_impl> m_impl;
    unsigned int m_samplesRequired = 0;
    encoderBuffer m_circBuff;
    int m_sampleRate;
    int m_channels;
    int m_bitRate;
    int m_quality;
    int m_mode;
    std::string m_prefix;
    std::unique_ptr<float[]> m_floats;
    uint64_t m_totalPcmBytes = 0;
    uint64_t m_totalMp3Bytes = 0;
};
