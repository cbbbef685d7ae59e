/*
 * Decodes AAC access units with FAAD2 into interleaved 16-bit PCM. Each decoder keeps its
 * configuration packed as a two-byte record, so that it can open a fresh FAAD2 handle when the SBR
 * rate setting changes. decode() hands one access unit to FAAD2, and store() then copies the
 * result into the caller's output buffer or mixes it down to two channels there. The kit gives out
 * a decoder only after its first open has succeeded.
 */
#include "core/clib/faad/faadkit.h"

#include <neaacdec.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace aacKit {

namespace {

struct handleCloser {
    void operator()(void* h) const noexcept { NeAACDecClose(h); }
};
using faadHandle = std::unique_ptr<void, handleCloser>;

// AudioSpecificConfig: 5 bits object type, 4 bits rate index, 4 bits channel
// configuration, then frameLengthFlag 0 (1024 samples) and two zero flags.
std::array<unsigned char, 2> audioSpecificConfig(const config& c)
{
    // Example: type 2, rate index 4 and 2 channels give 0x1000 | 0x0200 | 0x0010 = 0x1210, stored
    // high byte first as 0x12, 0x10. The masks keep an oversized field from spilling into its
    // neighbour.
    const unsigned bits = ((c.audioObjectType & 31) << 11) | ((c.samplingFrequencyIndex & 15) << 7) |
                          ((c.channelConfiguration & 15) << 3);
    return {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits & 0xff)};
}

// Left and right weights of one decoded channel in a stereo downmix.
std::pair<float, float> downmixWeights(unsigned char position)
{
    constexpr float h = 0.70710678f;
    switch (position) {
    case FRONT_CHANNEL_LEFT: return {1.0f, 0.0f};
    case FRONT_CHANNEL_RIGHT: return {0.0f, 1.0f};
    case SIDE_CHANNEL_LEFT:
    case BACK_CHANNEL_LEFT: return {h, 0.0f};
    case SIDE_CHANNEL_RIGHT:
    case BACK_CHANNEL_RIGHT: return {0.0f, h};
    case LFE_CHANNEL: return {0.0f, 0.0f};
    default: return {h, h}; // centre and unknown positions go to both sides
    }
}

// Mixes frames of `channels` interleaved samples to two, scaled so that the
// mix never exceeds full scale.
void downmix(const int16_t* in, unsigned channels, unsigned frames, const unsigned char* positions, int16_t* out)
{
    std::vector<std::pair<float, float>> w(channels);
    float left = 0, right = 0;
    for (unsigned c = 0; c < channels; ++c) {
        w[c] = downmixWeights(positions[c]);
        left += w[c].first;
        right += w[c].second;
    }
    // Dividing by the larger weight sum keeps both sides at the same gain. With front, centre and
    // back pairs plus LFE, each side sums to 1 + 0.707 + 0.707 = 2.414, so the scale is about
    // 0.414. The 1.0 in the max means a quiet layout is never amplified.
    const float scale = 1.0f / std::max({left, right, 1.0f});
    for (unsigned f = 0; f < frames; ++f, in += channels) {
        float l = 0, r = 0;
        for (unsigned c = 0; c < channels; ++c) {
            l += in[c] * w[c].first;
            r += in[c] * w[c].second;
        }
        // Rounding can land just outside the 16-bit range, so the clamp comes before the narrowing
        // cast.
        out[2 * f] = static_cast<int16_t>(std::clamp(std::lround(l * scale), -32768L, 32767L));
        out[2 * f + 1] = static_cast<int16_t>(std::clamp(std::lround(r * scale), -32768L, 32767L));
    }
}

class faadDecoder : public decoder {
public:
    explicit faadDecoder(const config& c) : m_asc(audioSpecificConfig(c)) {}

    bool open() { return reopen(); }

    int setParameter(int parameter, double value) override
    {
        if (parameter == kParamStereoDownmix) {
            // Read by store() for each block, so a change takes effect with the next decode and
            // needs no new handle.
            m_downmix = value != 0.0;
            return 0;
        }
        if (parameter == kParamCoreRateSbr) {
            const bool coreRate = value != 0.0;
            // Reopening discards the decoder's state from earlier access units, so setting the
            // same value again must not cause it.
            if (coreRate == m_coreRateSbr) return 0;
            m_coreRateSbr = coreRate;
            return reopen() ? 0 : 1;
        }
        return 1;
    }

    int decode(const inputBuffer& in, outputBuffer& out) override
    {
        if (!m_handle || in.size() == 0) return 1;
        NeAACDecFrameInfo info{};
        // FAAD2 takes a non-const pointer but does not write through it.
        auto* bytes = const_cast<unsigned char*>(in.data());
        // The PCM stays in memory owned by FAAD2 that the next decode may overwrite, which is why
        // store() copies it out before this call returns.
        const auto* pcm = static_cast<const int16_t*>(NeAACDecDecode(m_handle.get(), &info, bytes, in.size()));
        if (info.error) return info.error;
        if (!pcm || info.samples == 0) {
            out.reset(); // decoded, nothing out yet
            return 0;
        }
        // Guards the division in store(): the sample count covers all channels and must split into
        // whole frames.
        if (info.channels == 0 || info.samples % info.channels) return 2;
        return store(pcm, info, out) ? 0 : 3;
    }

private:
    // Builds the new handle aside and swaps it in only after every step has succeeded; on failure
    // the closer frees the new one and m_handle stays as it was. The configuration has to be set
    // before NeAACDecInit2, which sets the decoder up from it.
    bool reopen()
    {
        faadHandle h(NeAACDecOpen());
        if (!h) return false;
        NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h.get());
        cfg->outputFormat = FAAD_FMT_16BIT;
        cfg->downMatrix = 0; // our own mix handles every layout
        cfg->dontUpSampleImplicitSBR = m_coreRateSbr ? 1 : 0;
        if (!NeAACDecSetConfiguration(h.get(), cfg)) return false;
        // These two results are not kept, because store() takes rate and channel count from each
        // decoded frame.
        unsigned long rate = 0;
        unsigned char channels = 0;
        if (NeAACDecInit2(h.get(), m_asc.data(), m_asc.size(), &rate, &channels) < 0) return false;
        m_handle = std::move(h);
        return true;
    }

    bool store(const int16_t* pcm, const NeAACDecFrameInfo& info, outputBuffer& out) const
    {
        const unsigned channels = info.channels;
        const unsigned frames = info.samples / channels;
        const unsigned outChannels = (m_downmix && channels > 2) ? 2 : channels;
        // Must come before the samples are written, as it checks the room. Stereo with 1024 frames
        // needs 2048 samples; the same stream with SBR doubled to 2048 frames needs 4096 and is
        // refused by a buffer made for the former.
        if (!out.setBlock(outChannels, frames, info.samplerate)) return false;
        if (outChannels == channels)
            std::copy(pcm, pcm + info.samples, out.storage());
        else
            downmix(pcm, channels, frames, info.channel_position, out.storage());
        return true;
    }

    std::array<unsigned char, 2> m_asc;
    faadHandle m_handle;
    bool m_downmix = true;
    bool m_coreRateSbr = false;
};

class faadKit : public kit {
public:
    std::unique_ptr<decoder> createDecoder(const config& c) override
    {
        auto d = std::make_unique<faadDecoder>(c);
        if (!d->open()) return nullptr;
        return d;
    }
};

} // namespace

std::unique_ptr<kit> makeFaadKit() { return std::make_unique<faadKit>(); }

} // namespace aacKit
