#pragma once
// The AAC decoder kit: a decoder made from a configuration record that takes one
// raw access unit at a time, with the kit's input and output buffer objects.
// makeFaadKit (faadkit.h) is the real kit; tests script their own. Objects are
// used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace aacKit {

// From an ADTS header.
struct config {
    unsigned audioObjectType = 0; // ADTS profile + 1 (2: AAC-LC)
    unsigned samplingFrequencyIndex = 0;
    unsigned sampleRate = 0;
    unsigned channelConfiguration = 0;
    unsigned channels = 0;
    unsigned samplesPerFrame = 1024;
};

// setParameter: 1.0 mixes more than two decoded channels down to two (default on).
constexpr int kParamStereoDownmix = 1022;
// setParameter: 1.0 decodes SBR at the core rate; 0.0 (default) gives the
// decoder's own, doubled rate.
constexpr int kParamCoreRateSbr = 1019;

class inputBuffer {
public:
    void reset() { m_bytes.clear(); }
    void add(const unsigned char* data, size_t count) { m_bytes.insert(m_bytes.end(), data, data + count); }
    const unsigned char* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

private:
    std::vector<unsigned char> m_bytes;
};

// Interleaved signed 16-bit PCM of one decoded access unit.
class outputBuffer {
public:
    outputBuffer(unsigned channels, unsigned samplesPerChannel, unsigned sampleRate)
        : m_pcm(size_t(channels) * samplesPerChannel), m_sampleRate(sampleRate)
    {
    }
    void reset() { m_channels = m_samplesPerChannel = 0; }
    // Each gives status 0 and the value once a block was decoded, nonzero before.
    int channels(unsigned& value) const { return property(m_channels, value); }
    int samplesPerChannel(unsigned& value) const { return property(m_samplesPerChannel, value); }
    int sampleRate(unsigned& value) const { return property(m_channels ? m_sampleRate : 0, value); }
    const int16_t* pcm() const { return m_pcm.data(); }

    // For decoders: room in samples of all channels, and the block just written.
    size_t capacity() const { return m_pcm.size(); }
    int16_t* storage() { return m_pcm.data(); }
    // false (and nothing kept) when the block does not fit.
    bool setBlock(unsigned channels, unsigned samplesPerChannel, unsigned sampleRate);

private:
    static int property(unsigned v, unsigned& value)
    {
        value = v;
        return v ? 0 : 1;
    }
    std::vector<int16_t> m_pcm;
    unsigned m_sampleRate = 0;
    unsigned m_channels = 0;
    unsigned m_samplesPerChannel = 0;
};

class decoder {
public:
    virtual ~decoder() = default;
    // 0 when the parameter was taken.
    virtual int setParameter(int parameter, double value) = 0;
    // 0 when one access unit was decoded into out (possibly no samples yet).
    virtual int decode(const inputBuffer& in, outputBuffer& out) = 0;
};

class kit {
public:
    virtual ~kit() = default;
    std::unique_ptr<inputBuffer> createInputBuffer() { return std::make_unique<inputBuffer>(); }
    // null when the record cannot be decoded.
    virtual std::unique_ptr<decoder> createDecoder(const config& c) = 0;
    // null for a zero or oversized shape.
    std::unique_ptr<outputBuffer> createOutputBuffer(unsigned channels, unsigned samplesPerChannel, unsigned sampleRate);
};

inline bool outputBuffer::setBlock(unsigned channels, unsigned samplesPerChannel, unsigned sampleRate)
{
    if (size_t(channels) * samplesPerChannel > m_pcm.size()) {
        reset();
        return false;
    }
    m_channels = channels;
    m_samplesPerChannel = samplesPerChannel;
    m_sampleRate = sampleRate;
    return true;
}

inline std::unique_ptr<outputBuffer> kit::createOutputBuffer(unsigned channels, unsigned samplesPerChannel,
                                                             unsigned sampleRate)
{
    if (!channels || !samplesPerChannel || !sampleRate || channels > 8 || samplesPerChannel > 8192) return nullptr;
    return std::make_unique<outputBuffer>(channels, samplesPerChannel, sampleRate);
}

} // namespace aacKit
