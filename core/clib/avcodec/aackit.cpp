/*
 * Encodes interleaved float samples to AAC-LC with libavcodec and returns them as ADTS frames.
 * open() turns a configuration into settings and an opened encoder, which the instance then owns.
 * encode() stages samples through take(); a full frame goes to the codec in send(), drain() queues
 * each packet behind a header, and emit() copies queued frames out. A call with zero samples
 * flushes through finish(), and audio after that opens a fresh encoder. The instance has no lock,
 * so calls on it must not overlap.
 */
#include "core/clib/avcodec/aackit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

struct contextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct frameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct packetFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
using contextPtr = std::unique_ptr<AVCodecContext, contextFree>;
using framePtr = std::unique_ptr<AVFrame, frameFree>;
using packetPtr = std::unique_ptr<AVPacket, packetFree>;

constexpr int kFailure = -1;
constexpr int kAdtsHeader = 7;
constexpr int kAdtsMaxFrame = 8191; // 13-bit frame length

// The position in the table is the index the ADTS header carries, so the order matters: 44100
// gives 4. Other rates give -1, which settingsFrom() refuses.
int sampleRateIndex(int rate)
{
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate) return i;
    return -1;
}

struct channelSetup {
    int adtsConfig = 0; // 0: not supported
    uint64_t mask = 0;
};

// The ADTS value equals the channel count up to 6, but 7 stands for the eight channels of 7.1.
// Code 64 is treated as plain stereo.
channelSetup channelsFor(int code)
{
    switch (code) {
    case 1: return {1, AV_CH_LAYOUT_MONO};
    case 2:
    case 64: return {2, AV_CH_LAYOUT_STEREO};
    case 3: return {3, AV_CH_LAYOUT_SURROUND};
    case 4: return {4, AV_CH_LAYOUT_4POINT0};
    case 5: return {5, AV_CH_LAYOUT_5POINT0_BACK};
    case 6: return {6, AV_CH_LAYOUT_5POINT1_BACK};
    case 7: return {7, AV_CH_LAYOUT_7POINT1};
    default: return {};
    }
}

struct aacSettings {
    int sampleRate = 0;
    int bitRate = 0;
    int rateIndex = -1;
    channelSetup channels;
};

// frameLength includes these 7 bytes and must fit 13 bits, which are split over h[3] to h[5]. For
// 44100 Hz stereo and a length of 371, the header is FF F1 50 80 2E 7F FC: 371 >> 3 is 0x2E, and
// the low bits 3 give 0x60 | 0x1F.
void writeAdtsHeader(unsigned char* h, const aacSettings& s, int frameLength)
{
    const int profile = 1; // AAC-LC, object type 2
    const int cfg = s.channels.adtsConfig;
    h[0] = 0xFF;
    h[1] = 0xF1; // MPEG-4, layer 0, no CRC
    h[2] = static_cast<unsigned char>((profile << 6) | (s.rateIndex << 2) | (cfg >> 2));
    h[3] = static_cast<unsigned char>(((cfg & 3) << 6) | (frameLength >> 11));
    h[4] = static_cast<unsigned char>((frameLength >> 3) & 0xFF);
    h[5] = static_cast<unsigned char>(((frameLength & 7) << 5) | 0x1F); // buffer fullness 0x7FF: variable
    h[6] = 0xFC;
}

// One libavcodec encoder with its frame and packet; all or nothing.
struct avEncoder {
    contextPtr context;
    framePtr frame;
    packetPtr packet;
    int frameSamples = 0; // all channels
};

int openEncoder(const aacSettings& s, avEncoder& out)
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); }); // failures come back as codes
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return kFailure;
    // Built in a local and moved out only at the end, so a failure frees the parts and leaves the
    // caller's encoder as it was.
    avEncoder e;
    e.context.reset(avcodec_alloc_context3(codec));
    e.frame.reset(av_frame_alloc());
    e.packet.reset(av_packet_alloc());
    if (!e.context || !e.frame || !e.packet) return kFailure;
    AVCodecContext* c = e.context.get();
    // Planar float, one plane per channel; this is why take() has to separate the interleaved
    // input.
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = s.sampleRate;
    c->bit_rate = s.bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    if (av_channel_layout_from_mask(&c->ch_layout, s.channels.mask) < 0) return kFailure;
    // frame_size is known only once the codec is open, and the frame buffer below is sized from
    // it.
    if (avcodec_open2(c, codec, nullptr) < 0 || c->frame_size <= 0) return kFailure;
    AVFrame* f = e.frame.get();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = s.sampleRate;
    f->nb_samples = c->frame_size;
    if (av_channel_layout_copy(&f->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(f, 0) < 0) return kFailure;
    e.frameSamples = c->frame_size * c->ch_layout.nb_channels;
    out = std::move(e);
    return 0;
}

class avcodecInstance final : public aacKitInstance {
public:
    avcodecInstance(avEncoder e, const aacSettings& s) : m_enc(std::move(e)), m_settings(s) {}
    int info(aacKitInfo& info) override
    {
        info.samplesToFill = m_enc.frameSamples;
        info.objectType = 2;
        return 0;
    }
    int encode(const float* samples, int sampleCount, int& consumed, int& samplesToFill, unsigned char* out,
               int outCapacity, int& outBytes, const void** auInfo) override;

private:
    int take(const float* samples, int count);
    int send(int frames);
    int finish();
    int drain();
    int emit(unsigned char* out, int outCapacity);

    avEncoder m_enc;
    aacSettings m_settings;
    int m_staged = 0; // samples of the current frame, all channels
    int64_t m_pts = 0;
    bool m_holdsAudio = false; // something taken since the last flush
    bool m_ended = false;      // the codec was told the stream ended
    // Frames that did not fit the caller's output stay here for a later encode().
    std::deque<std::vector<unsigned char>> m_pending; // whole ADTS frames
};

// count must not exceed what the current frame still lacks; encode() sees to that. Position at is
// counted over all channels: in stereo, at = 5 lands in plane 1, sample 2.
int avcodecInstance::take(const float* samples, int count)
{
    AVFrame* f = m_enc.frame.get();
    if (m_staged == 0 && av_frame_make_writable(f) < 0) return kFailure; // the codec may still hold it
    const int ch = f->ch_layout.nb_channels;
    for (int i = 0; i < count; ++i) {
        const int at = m_staged + i;
        reinterpret_cast<float*>(f->extended_data[at % ch])[at / ch] = samples[i];
    }
    m_staged += count;
    m_holdsAudio = true;
    return m_staged == m_enc.frameSamples ? send(m_staged / ch) : 0;
}

// Submits the staged frame, which may be shorter than usual at the end of the stream. Timestamps
// count samples per channel. Draining after every frame empties the codec, so that it can accept
// the next one.
int avcodecInstance::send(int frames)
{
    AVFrame* f = m_enc.frame.get();
    f->nb_samples = frames;
    f->pts = m_pts;
    m_pts += frames;
    m_staged = 0;
    if (avcodec_send_frame(m_enc.context.get(), f) < 0) return kFailure;
    return drain();
}

int avcodecInstance::drain()
{
    AVPacket* p = m_enc.packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(m_enc.context.get(), p);
        // Neither is an error: the codec wants more input, or has given out everything after a
        // flush.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return kFailure;
        const int length = p->size + kAdtsHeader;
        // The header counts towards the limit, so a packet may have at most 8191 - 7 = 8184 bytes;
        // a longer one is not queued.
        if (length <= kAdtsMaxFrame) {
            std::vector<unsigned char> frame(static_cast<size_t>(length));
            writeAdtsHeader(frame.data(), m_settings, length);
            std::memcpy(frame.data() + kAdtsHeader, p->data, static_cast<size_t>(p->size));
            m_pending.push_back(std::move(frame));
        }
        av_packet_unref(p);
    }
}

int avcodecInstance::finish()
{
    const int ch = m_enc.frame->ch_layout.nb_channels;
    const int frames = m_staged / ch; // a partial sample of every channel is dropped
    if (frames > 0 && send(frames) != 0) return kFailure;
    // send() did not run if less than one sample per channel was staged, so the remainder is
    // discarded here.
    m_staged = 0;
    m_holdsAudio = false;
    m_ended = true;
    // The null frame starts the flush; afterwards this codec context takes no more audio, hence
    // m_ended.
    if (avcodec_send_frame(m_enc.context.get(), nullptr) < 0) return kFailure;
    return drain();
}

// Copies whole frames only, in order, and stops at the first that does not fit. With room for 700
// bytes and two frames of 371, one is copied and the other waits.
int avcodecInstance::emit(unsigned char* out, int outCapacity)
{
    int written = 0;
    while (!m_pending.empty() && static_cast<int>(m_pending.front().size()) <= outCapacity - written) {
        std::memcpy(out + written, m_pending.front().data(), m_pending.front().size());
        written += static_cast<int>(m_pending.front().size());
        m_pending.pop_front();
    }
    return written;
}

// Takes at most the rest of one frame, so the caller repeats with what was not consumed. With 2048
// samples per frame, 1500 staged and 1000 offered, 548 are consumed, the frame is sent and
// samplesToFill is 2048 again.
int avcodecInstance::encode(const float* samples, int sampleCount, int& consumed, int& samplesToFill,
                            unsigned char* out, int outCapacity, int& outBytes, const void** auInfo)
{
    consumed = 0;
    outBytes = 0;
    if (auInfo) *auInfo = nullptr;
    int rc = sampleCount < 0 ? kFailure : 0;
    if (rc == 0 && sampleCount == 0) {
        // Once flushed, further empty calls skip this and only collect what is still queued.
        if (m_holdsAudio) rc = finish();
    } else if (rc == 0) {
        if (m_ended) { // audio after the end starts a new stream
            rc = openEncoder(m_settings, m_enc);
            // A failed reopening keeps the flag set, so the next call with audio tries again.
            m_ended = rc != 0;
            m_pts = 0;
        }
        const int n = std::min(sampleCount, m_enc.frameSamples - m_staged);
        if (rc == 0) rc = take(samples, n);
        if (rc == 0) consumed = n;
    }
    samplesToFill = m_enc.frameSamples - m_staged;
    // outBytes and consumed are still 0 here, and frames already queued stay for a later call.
    if (rc != 0) return rc;
    outBytes = emit(out, outCapacity);
    return 0;
}

// Object types 5 and 29 pass, but the type is not kept: the encoder is set to AAC-LC and info()
// reports 2 in every case. When this returns false, s may be partly filled.
bool settingsFrom(const aacKitConfig& c, aacSettings& s)
{
    const int objectType = c[0];
    if (objectType != 2 && objectType != 5 && objectType != 29) return false;
    s.bitRate = c[1];
    s.sampleRate = c[5];
    s.rateIndex = sampleRateIndex(s.sampleRate);
    s.channels = channelsFor(c[4]);
    return s.bitRate > 0 && s.rateIndex >= 0 && s.channels.adtsConfig != 0;
}

class avcodecKit final : public aacKit {
public:
    int open(std::unique_ptr<aacKitInstance>& handle, const aacKitConfig& config) override
    {
        aacSettings s;
        if (!settingsFrom(config, s)) return kFailure;
        avEncoder e;
        const int rc = openEncoder(s, e);
        if (rc != 0) return rc;
        // handle is replaced only once the encoder is open; on failure it keeps what it held.
        handle = std::make_unique<avcodecInstance>(std::move(e), s);
        return 0;
    }
};

} // namespace

aacKit& avcodecAacKit()
{
    // Constructed on first use, which C++ makes thread-safe; the kit has no fields, so all callers
    // can share it.
    static avcodecKit kit;
    return kit;
}
