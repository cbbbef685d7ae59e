#include "core/clib/lame/mp3kit.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct lameSettings {
    int sampleRate = 0;
    int bitRate = 0;
    int channels = 0;
    int quality = 0;
    int mode = 0;
};

// LAME writes its messages to stderr unless told otherwise.
void silentReport(const char*, va_list) noexcept {}

struct lameCloser {
    void operator()(lame_global_flags* h) const noexcept { lame_close(h); }
};
using lameHandle = std::unique_ptr<lame_global_flags, lameCloser>;

MPEG_mode lameMode(const lameSettings& s)
{
    if (s.channels == 1) return MONO;
    switch (s.mode) {
    case 1: return STEREO;
    case 2: return JOINT_STEREO;
    case 3: return DUAL_CHANNEL;
    default: return NOT_SET;
    }
}

void applySettings(lame_global_flags* h, const lameSettings& s)
{
    lame_set_errorf(h, silentReport);
    lame_set_debugf(h, silentReport);
    lame_set_msgf(h, silentReport);
    lame_set_num_channels(h, s.channels);
    lame_set_in_samplerate(h, s.sampleRate);
    lame_set_out_samplerate(h, s.sampleRate);
    lame_set_VBR(h, vbr_off);
    lame_set_brate(h, s.bitRate / 1000);
    lame_set_bWriteVbrTag(h, 0); // a live stream has no start to come back to
    lame_set_write_id3tag_automatic(h, 0);
    if (s.quality > 0) lame_set_quality(h, std::min(s.quality, 9));
    const MPEG_mode mode = lameMode(s);
    if (mode != NOT_SET) lame_set_mode(h, mode);
}

// Codes as documented in mp3kit.h.
int openLame(const lameSettings& s, lameHandle& out)
{
    if (s.channels != 1 && s.channels != 2) return -2;
    // LAME fills shared tables on its first set-up; encoder threads start together.
    static std::mutex setupLock;
    std::lock_guard<std::mutex> l(setupLock);
    lameHandle h(lame_init());
    if (!h) return -1;
    applySettings(h.get(), s);
    if (lame_init_params(h.get()) < 0) return -3;
    // LAME takes a rate or bit rate that MP3 cannot carry and quietly sends
    // another; the link resamples to the endpoint's rate and the endpoint
    // reports its bit rate, so such a stream would disagree with both.
    if (lame_get_out_samplerate(h.get()) != s.sampleRate || lame_get_brate(h.get()) * 1000 != s.bitRate) return -5;
    out = std::move(h);
    return 0;
}

// Length of the Layer III frame whose header starts at p, or 0 when p holds none.
size_t frameLength(const unsigned char* p, size_t available)
{
    static const int mpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int mpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int sampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return 0;
    const int version = (p[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int bitIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return 0;
    const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
    const int kbps = (version == 3 ? mpeg1Rates : mpeg2Rates)[bitIndex];
    const int perKbit = version == 3 ? 144000 : 72000;
    return static_cast<size_t>(perKbit * kbps / sampleRates[row][rateIndex] + ((p[2] >> 1) & 1));
}

// Bytes of the whole frames at the front of data that fit in limit. LAME hands
// out its bitstream as it forms, so the last frame may still be incomplete.
size_t wholeFrames(const std::vector<unsigned char>& data, size_t limit)
{
    size_t at = 0;
    while (at < data.size()) {
        const size_t n = frameLength(data.data() + at, data.size() - at);
        if (n == 0) return std::min(data.size(), limit); // not ours to judge: pass it on
        if (at + n > data.size() || at + n > limit) break;
        at += n;
    }
    return at;
}

class lameInstance final : public mp3KitInstance {
public:
    lameInstance(lameHandle h, const lameSettings& s);
    int prepare(unsigned int& samplesRequired) override;
    int encodeFrame(const float* samples, unsigned int& samplesAvailable, unsigned int& samplesRequired,
                    int outCapacity, unsigned char* out, int& outBytes) override;

private:
    int feed(const float* samples, unsigned int count);
    int flush();
    int restart();
    int emit(int outCapacity, unsigned char* out);

    lameHandle m_handle;
    lameSettings m_settings;
    unsigned int m_frameSamples;     // one MP3 frame, all channels
    unsigned int m_needed;           // samples the current frame still needs
    std::vector<float> m_stage;      // a partial sample frame waits here
    std::vector<unsigned char> m_mp3; // LAME's output for one call
    std::vector<unsigned char> m_pending;
    bool m_holdsAudio = false;       // something fed since the last flush
    bool m_flushed = false;          // LAME ends its stream at a flush
};

lameInstance::lameInstance(lameHandle h, const lameSettings& s)
    : m_handle(std::move(h)), m_settings(s),
      m_frameSamples(static_cast<unsigned int>(lame_get_framesize(m_handle.get()) * s.channels)),
      m_needed(m_frameSamples)
{
    // LAME's worst case for n samples per channel is 1.25 n + 7200 bytes.
    m_mp3.resize(static_cast<size_t>(m_frameSamples) * 2 + 7200 + 16384);
    m_stage.reserve(m_frameSamples + 2);
}

int lameInstance::prepare(unsigned int& samplesRequired)
{
    samplesRequired = m_needed;
    return 0;
}

int lameInstance::restart()
{
    lameHandle fresh;
    const int rc = openLame(m_settings, fresh);
    if (rc != 0) return rc;
    m_handle = std::move(fresh);
    m_needed = m_frameSamples;
    m_flushed = false;
    return 0;
}

int lameInstance::feed(const float* samples, unsigned int count)
{
    m_stage.insert(m_stage.end(), samples, samples + count);
    const unsigned int ch = static_cast<unsigned int>(m_settings.channels);
    const int frames = static_cast<int>(m_stage.size() / ch);
    if (frames == 0) return 0;
    const int size = static_cast<int>(m_mp3.size());
    const int n = ch == 2 ? lame_encode_buffer_interleaved_ieee_float(m_handle.get(), m_stage.data(), frames,
                                                                       m_mp3.data(), size)
                          : lame_encode_buffer_ieee_float(m_handle.get(), m_stage.data(), m_stage.data(), frames,
                                                          m_mp3.data(), size);
    if (n < 0) return n;
    m_stage.erase(m_stage.begin(), m_stage.begin() + static_cast<long>(frames * ch));
    m_pending.insert(m_pending.end(), m_mp3.data(), m_mp3.data() + n);
    return 0;
}

int lameInstance::flush()
{
    m_stage.clear(); // less than one sample of every channel: nothing to play
    const int n = lame_encode_flush(m_handle.get(), m_mp3.data(), static_cast<int>(m_mp3.size()));
    if (n < 0) return n;
    m_pending.insert(m_pending.end(), m_mp3.data(), m_mp3.data() + n);
    m_holdsAudio = false;
    m_flushed = true;
    m_needed = m_frameSamples;
    return 0;
}

int lameInstance::emit(int outCapacity, unsigned char* out)
{
    const size_t n = wholeFrames(m_pending, static_cast<size_t>(std::max(outCapacity, 0)));
    if (n) std::memcpy(out, m_pending.data(), n);
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(n));
    return static_cast<int>(n);
}

int lameInstance::encodeFrame(const float* samples, unsigned int& samplesAvailable, unsigned int& samplesRequired,
                              int outCapacity, unsigned char* out, int& outBytes)
{
    outBytes = 0;
    int rc = 0;
    if (samplesAvailable == 0) {
        if (m_holdsAudio) rc = flush();
    } else {
        if (m_flushed) rc = restart(); // audio after the end starts a new stream
        const unsigned int take = std::min(samplesAvailable, m_needed);
        if (rc == 0) rc = feed(samples, take);
        if (rc == 0) {
            samplesAvailable -= take;
            m_needed -= take;
            if (m_needed == 0) m_needed = m_frameSamples;
            m_holdsAudio = true;
        }
    }
    samplesRequired = m_needed;
    if (rc != 0) return rc;
    outBytes = emit(outCapacity, out);
    if (outBytes == 0 && wholeFrames(m_pending, m_pending.size()) > 0) return -4; // a frame never fits
    return 0;
}

class lameKit final : public mp3Kit {
public:
    mp3KitLibraryInfo libraryInfo() const override
    {
        return {"LAME", get_lame_version(), get_lame_os_bitness()};
    }
    int open(std::unique_ptr<mp3KitInstance>& handle, int sampleRate, int bitRate, int channels, int quality,
             int mode) override
    {
        const lameSettings s{sampleRate, bitRate, channels, quality, mode};
        lameHandle h;
        const int rc = openLame(s, h);
        if (rc != 0) return rc;
        handle = std::make_unique<lameInstance>(std::move(h), s);
        return 0;
    }
};

} // namespace

mp3Kit& lameMp3Kit()
{
    static lameKit kit;
    return kit;
}
