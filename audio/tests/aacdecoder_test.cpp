/*
 * Tests the AAC decoder in three stages: the ADTS header functions on hand-made bytes, the frame
 * step over a scripted kit that records what it is given, and real decoding of streams that
 * libavcodec encodes at run time. feed() pushes a stream through a ring in pieces and steps the
 * decoder, while a decoded object collects PCM and block formats through its sink. The scripted
 * tests check units, configurations and formats; the real ones compare whole PCM strings between
 * runs that are cut differently, damaged, or routed through a live source and the link.
 */
#include "audio/decoders/aac.h"

#include "audio/decoders/plugins.h"
#include "audio/tests/support/testcodecs.h"
#include "metadata/metadata.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "audio/tests/support/codectests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

// ---- ADTS framing for fixtures

unsigned rateIndex(int rate)
{
    // The position in the list is the header's 4-bit rate index, so the order must stay as it is.
    const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    for (unsigned i = 0; i < 13; ++i)
        if (rates[i] == rate) return i;
    throw std::runtime_error("no ADTS rate index for " + std::to_string(rate));
}

// One AAC-LC ADTS frame around the payload; with crc, two CRC bytes follow the header.
bytes_t adtsFrame(unsigned sfi, unsigned channelConfig, const bytes_t& payload, bool crc = false)
{
    // The length counts header, CRC and payload and is spread over three bytes as 2, 8 and 3 bits.
    // For 364 payload bytes it is 371: 371 >> 11 is 0, 371 >> 3 is 0x2E, and the low bits, 3, make
    // 0x7F together with the 0x1F. It has to fit 13 bits, or it would spill into the channel bits.
    const unsigned length = unsigned(payload.size()) + 7 + (crc ? 2 : 0);
    bytes_t f = {0xFF,
                 static_cast<unsigned char>(crc ? 0xF0 : 0xF1),
                 static_cast<unsigned char>((1 << 6) | (sfi << 2) | (channelConfig >> 2)),
                 static_cast<unsigned char>(((channelConfig & 3) << 6) | (length >> 11)),
                 static_cast<unsigned char>((length >> 3) & 0xFF),
                 static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
                 0xFC};
    // A fixed pair of bytes, not computed from the frame; its use here is to move the payload back
    // by two.
    if (crc) {
        f.push_back(0x12);
        f.push_back(0x34);
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void append(bytes_t& to, const bytes_t& b) { to.insert(to.end(), b.begin(), b.end()); }

// ---- libavcodec's AAC-LC encoder, for fixtures only

struct contextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packetFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct adtsStream {
    bytes_t bytes;
    std::vector<bytes_t> frames;
};

void drainPackets(AVCodecContext* c, AVPacket* p, unsigned sfi, int channels, adtsStream& out)
{
    // Ends on a non-zero return: more input wanted, stream flushed, or an error. The packets hold
    // bare access units, so the ADTS header is put on here. The channel count doubles as the
    // channel configuration, which is the same number for 1 to 6 channels.
    while (avcodec_receive_packet(c, p) == 0) {
        out.frames.push_back(adtsFrame(sfi, unsigned(channels), bytes_t(p->data, p->data + p->size)));
        append(out.bytes, out.frames.back());
        av_packet_unref(p);
    }
}

// A second of 440 Hz tone as an AAC-LC ADTS stream.
adtsStream aacTone(int rate, int channels)
{
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw std::runtime_error("libavcodec has no AAC encoder");
    std::unique_ptr<AVCodecContext, contextFree> c(avcodec_alloc_context3(codec));
    c->sample_rate = rate;
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = 64000 * channels;
    c->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) throw std::runtime_error("cannot open the AAC encoder");
    std::unique_ptr<AVFrame, frameFree> f(av_frame_alloc());
    std::unique_ptr<AVPacket, packetFree> p(av_packet_alloc());
    f->nb_samples = c->frame_size;
    f->format = c->sample_fmt;
    f->sample_rate = rate;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(f.get(), 0) < 0) throw std::runtime_error("av_frame_get_buffer failed");
    adtsStream out;
    const unsigned sfi = rateIndex(rate);
    // The last frame reaches past the second and is filled up with zeros: at 44100 Hz and 1024
    // samples a frame, the 44th holds 68 samples of tone.
    for (int done = 0; done < rate; done += c->frame_size) {
        // The encoder may still hold a reference to the buffers of the round before; this gives
        // the frame its own before they are overwritten.
        av_frame_make_writable(f.get());
        for (int ch = 0; ch < channels; ++ch) {
            auto* s = reinterpret_cast<float*>(f->data[ch]);
            for (int i = 0; i < c->frame_size; ++i) s[i] = done + i < rate ? 0.5f * std::sin(2 * M_PI * 440 * (done + i) / rate) : 0;
        }
        f->pts = done;
        if (avcodec_send_frame(c.get(), f.get()) < 0) throw std::runtime_error("avcodec_send_frame failed");
        drainPackets(c.get(), p.get(), sfi, channels, out);
    }
    // A null frame starts the flush; without it the packets the encoder holds back would be
    // missing from the end of the stream.
    avcodec_send_frame(c.get(), nullptr);
    drainPackets(c.get(), p.get(), sfi, channels, out);
    return out;
}

// ---- a scripted kit

struct kitScript {
    unsigned channels = 0;  // of each decoded block; 0: the record's
    unsigned rate = 0;      // 0: the record's
    unsigned samples = 1024;
    int decodeStatus = 0;
    int createFailures = 0; // this many creations fail first
    // Filled in by the fakes for the test to check; a creation that fails is recorded too.
    std::vector<aacKit::config> created;
    std::vector<std::pair<int, double>> parameters;
    std::vector<bytes_t> units;
};

class fakeDecoder : public aacKit::decoder {
public:
    // Holds the script by reference, shared with the kit and the test, so the script must be
    // declared before the decoder that uses it.
    fakeDecoder(kitScript& s, const aacKit::config& c) : m_s(s), m_c(c) {}
    int setParameter(int p, double v) override
    {
        m_s.parameters.emplace_back(p, v);
        return 0;
    }
    // Each sample is the unit's first byte, so tests can tell blocks apart.
    int decode(const aacKit::inputBuffer& in, aacKit::outputBuffer& out) override
    {
        // Recorded before the status is returned, so that units the script lets fail are counted
        // as well.
        m_s.units.emplace_back(in.data(), in.data() + in.size());
        if (m_s.decodeStatus) return m_s.decodeStatus;
        const unsigned ch = m_s.channels ? m_s.channels : m_c.channels;
        if (!out.setBlock(ch, m_s.samples, m_s.rate ? m_s.rate : m_c.sampleRate)) return 3;
        std::fill(out.storage(), out.storage() + ch * m_s.samples, int16_t(in.size() ? in.data()[0] : 0));
        return 0;
    }

private:
    kitScript& m_s;
    aacKit::config m_c;
};

class fakeKit : public aacKit::kit {
public:
    explicit fakeKit(kitScript& s) : m_s(s) {}
    std::unique_ptr<aacKit::decoder> createDecoder(const aacKit::config& c) override
    {
        m_s.created.push_back(c);
        if (m_s.createFailures > 0) {
            --m_s.createFailures;
            return nullptr;
        }
        return std::make_unique<fakeDecoder>(m_s, c);
    }

private:
    kitScript& m_s;
};

struct decoded {
    std::string pcm;
    std::vector<std::pair<int, int>> formats; // per block
    bool wholeFrames = true;

    // The returned function keeps this object's address, so the object must stay in place while
    // the sink is in use.
    pcmOutput_t sink()
    {
        return [this](int r, int c, const char* p, unsigned long n) {
            formats.emplace_back(r, c);
            if (c <= 0 || n % (2ul * unsigned(c))) wholeFrames = false;
            pcm.append(p, n);
        };
    }
    unsigned long frames() const
    {
        // Uses the channel count of the last block, so the result is right for a stream whose
        // count does not change.
        return formats.empty() ? 0 : pcm.size() / (2ul * unsigned(formats.back().second));
    }
};

// Writes the stream into the ring `piece` bytes at a time with a frame step
// after each piece, then steps until the ring is drained (or stalls).
void feed(decaac& d, const bytes_t& stream, size_t piece, const pcmOutput_t& out)
{
    // With no pause, steps that find too little input cost no waiting time; a stream cut into
    // single bytes makes a great many of them.
    d.setWaitPause(0);
    inputBuffer_t ring(1 << 20);
    // piece must be above 0, or the loop would not advance. A failed assertion inside leaves
    // feed() but not the test that called it.
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
        const size_t n = std::min(piece, stream.size() - pos);
        ASSERT_EQ(ring.write(reinterpret_cast<const char*>(stream.data() + pos), unsigned(n)), n);
        d.frameStep(ring, out);
    }
    // One step per piece can leave frames behind, so stepping goes on as long as the ring shrinks;
    // the counter is a second bound.
    for (unsigned left = ring.readAvail(), i = 0; left && i < 100000; ++i) {
        d.frameStep(ring, out);
        if (ring.readAvail() == left) break; // waits for bytes that never come
        left = ring.readAvail();
    }
}

int peak(const std::string& pcm)
{
    int p = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, pcm.data() + i, 2);
        // Widened before abs, so that -32768 counts as 32768.
        p = std::max(p, std::abs(int(v)));
    }
    return p;
}

bytes_t payload(unsigned n, unsigned char first)
{
    // The filler 0x55 cannot start a sync word, so headers are found where the tests put them. The
    // first byte is a tag that tells the units apart.
    bytes_t p(n, 0x55);
    if (n) p[0] = first;
    return p;
}

} // namespace

// ---- headers

TEST(AacDecoder, ParsesTheFieldsOfAnAdtsHeader)
{
    // 0x50 holds profile 1 and rate index 4, 0x80 the low channel bits, 2. The length is 0x2E << 3
    // = 368 plus the top three bits of 0x7F, 3, which makes 371.
    const unsigned char b[] = {0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC};
    adtsHeader h;
    ASSERT_EQ(parseAdtsHeader(b, h), 0);
    EXPECT_EQ(h.syncword, 0xFFFu);
    EXPECT_EQ(h.layer, 0u);
    EXPECT_EQ(h.id, 0u);
    EXPECT_EQ(h.protection_absent, 1u);
    EXPECT_EQ(h.profile, 1u);
    EXPECT_EQ(h.sampling_frequency_index, 4u);
    EXPECT_EQ(h.channel_configuration, 2u);
    EXPECT_EQ(h.frame_length, 371u);
    EXPECT_EQ(h.adts_buffer_fullness, 0x7FFu);
    EXPECT_EQ(h.number_of_raw_data_blocks_in_frame, 0u);
    EXPECT_EQ(adtsSampleRate(h), 44100u);
    EXPECT_EQ(adtsChannelCount(h), 2u);
    EXPECT_EQ(adtsHeaderSize(h), 7u);
}

TEST(AacDecoder, RejectsHeadersThatCannotBeUsed)
{
    // The rows change one byte of a good header: the first two break the sync word, 0xF3 sets a
    // layer bit, and 0x7C, 0x78 and 0x74 carry the rate indices 15, 14 and 13, which have no rate.
    const struct {
        unsigned char b[7];
        int code;
    } cases[] = {
        {{0xFE, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, adtsBadSyncword},
        {{0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, adtsBadSyncword},
        {{0xFF, 0xF3, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, adtsBadLayer},
        {{0xFF, 0xF1, 0x7C, 0x80, 0x2E, 0x7F, 0xFC}, adtsRateIndex15},
        {{0xFF, 0xF1, 0x78, 0x80, 0x2E, 0x7F, 0xFC}, adtsRateIndex14},
        {{0xFF, 0xF1, 0x74, 0x80, 0x2E, 0x7F, 0xFC}, adtsRateIndex13},
    };
    for (const auto& c : cases) {
        adtsHeader h;
        EXPECT_EQ(parseAdtsHeader(c.b, h), c.code);
    }
    // Parsed, but too short to hold an access unit.
    const unsigned char tiny[] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}; // frame_length 7
    adtsHeader h;
    EXPECT_EQ(parseAdtsHeader(tiny, h), 0);
    EXPECT_FALSE(adtsFrameUsable(tiny, h));
}

TEST(AacDecoder, RatesAndChannelCountsOfTheHeader)
{
    const unsigned rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    adtsHeader h;
    for (unsigned i = 0; i < 13; ++i) {
        h.sampling_frequency_index = i;
        EXPECT_EQ(adtsSampleRate(h), rates[i]);
    }
    for (unsigned c = 0; c < 7; ++c) {
        h.channel_configuration = c;
        EXPECT_EQ(adtsChannelCount(h), c);
    }
    // Up to 6 the configuration is the channel count itself; 7 stands for 7.1, which is eight
    // channels.
    h.channel_configuration = 7;
    EXPECT_EQ(adtsChannelCount(h), 8u);
}

TEST(AacDecoder, FindsTheNextUsableHeader)
{
    // Three false starts come before the frame at 5: at 1 the byte after 0xFF 0xF1 gives rate
    // index 15, and at 3 and 4 the 0xFF is followed by a byte with layer bits set.
    bytes_t data = {0x00, 0xFF, 0xF1, 0xFF, 0xFF};
    append(data, adtsFrame(4, 2, payload(20, 1)));
    EXPECT_EQ(findAdtsSync(data.data(), data.size(), 0), 5u);
    // Started past the header, the search is to end at 32 - 6 = 26: the last six bytes are too few
    // for a seven-byte header but may be the beginning of one.
    EXPECT_EQ(findAdtsSync(data.data(), data.size(), 6), data.size() - 6);
    const bytes_t noise = {0xFF, 0xF1, 0x50};
    EXPECT_EQ(findAdtsSync(noise.data(), noise.size(), 1), 1u);
}

// ---- the frame step over a scripted kit

TEST(AacDecoder, TakesOnlyWholeFramesOutOfTheRing)
{
    kitScript s;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    const pcmOutput_t sink = out.sink();
    inputBuffer_t ring(1 << 16);
    // 371 bytes in all, sent as 6, 180 and 185: short of a header, then a header with half its
    // frame, then the rest. The first two steps must leave the ring as it is, which the checks for
    // 6 and 186 show.
    const bytes_t frame = adtsFrame(4, 2, payload(364, 9));
    ring.write(reinterpret_cast<const char*>(frame.data()), 6);
    d.frameStep(ring, sink);
    EXPECT_EQ(ring.readAvail(), 6u);
    ring.write(reinterpret_cast<const char*>(frame.data()) + 6, 180);
    d.frameStep(ring, sink);
    EXPECT_EQ(ring.readAvail(), 186u);
    EXPECT_TRUE(s.units.empty());
    ring.write(reinterpret_cast<const char*>(frame.data()) + 186, unsigned(frame.size() - 186));
    d.frameStep(ring, sink);
    EXPECT_EQ(ring.readAvail(), 0u);
    ASSERT_EQ(s.units.size(), 1u);
    EXPECT_EQ(s.units[0], bytes_t(frame.begin() + 7, frame.end()));
    EXPECT_EQ(out.pcm.size(), 4096u);
    ASSERT_EQ(out.formats.size(), 1u);
    EXPECT_EQ(out.formats[0], std::make_pair(44100, 2));
    ASSERT_EQ(s.created.size(), 1u);
    EXPECT_EQ(s.created[0].audioObjectType, 2u);
    EXPECT_EQ(s.created[0].sampleRate, 44100u);
    EXPECT_EQ(s.created[0].channels, 2u);
    const std::vector<std::pair<int, double>> params = {{aacKit::kParamStereoDownmix, 1.0},
                                                        {aacKit::kParamCoreRateSbr, 0.0}};
    EXPECT_EQ(s.parameters, params);
}

TEST(AacDecoder, TheAccessUnitLeavesOutTheCrc)
{
    kitScript s;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    // With the CRC the payload starts at byte 9; a unit taken from byte 7 on would begin with 0x12
    // 0x34 and fail the comparison.
    const bytes_t frame = adtsFrame(3, 1, payload(100, 4), true);
    feed(d, frame, frame.size(), out.sink());
    ASSERT_EQ(s.units.size(), 1u);
    EXPECT_EQ(s.units[0], payload(100, 4));
    EXPECT_EQ(out.formats.at(0), std::make_pair(48000, 1));
}

TEST(AacDecoder, SkipsGarbageUpToTheNextFrame)
{
    // The seed is fixed, so the garbage is the same in each run; its first byte is set to 0xFF to
    // look like the start of a sync word.
    std::mt19937 random(7);
    bytes_t garbage(3000);
    for (auto& b : garbage) b = static_cast<unsigned char>(random());
    garbage[0] = 0xFF;
    // Inside skipped bytes, a chance header whose frame would swallow the real frame after it.
    bytes_t lure = {0x00, 0xFF, 0xF1, 0x50, 0x80, 0x40, 0x1F, 0xFC, 0x01};
    // The lure's length field says 0x40 << 3 = 512, while the next real frame has 211 bytes, so
    // believing it would cost frames 4 and 5 and part of 6.
    const struct {
        const char* what;
        bytes_t between;
    } cases[] = {
        {"random bytes", garbage},
        {"runs of 0xFF", bytes_t(50, 0xFF)},
        {"a chance header", lure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t stream = {0x12, 0x34}; // joined mid-frame
        for (unsigned char i = 1; i <= 6; ++i) {
            append(stream, adtsFrame(4, 2, payload(200 + i, i)));
            if (i == 3) append(stream, c.between);
        }
        kitScript s;
        decaac d(std::make_unique<fakeKit>(s));
        decoded out;
        // The shortest frame has 208 bytes, so pieces of 97 spread each frame over several steps.
        feed(d, stream, 97, out.sink());
        std::vector<unsigned char> firsts;
        for (const auto& u : s.units) firsts.push_back(u.empty() ? 0 : u[0]);
        EXPECT_EQ(firsts, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
        // The two bytes at the front and the inserted ones, nothing more: 2 + 9 = 11 for the
        // chance header.
        EXPECT_EQ(d.skippedBytes(), 2 + c.between.size());
        EXPECT_TRUE(out.wholeFrames);
    }
}

TEST(AacDecoder, BlocksGoOnWithTheDecodersOwnRateAndChannels)
{
    // HE-AACv2 as a mono 22050 Hz header: SBR doubles the rate, parametric stereo gives two channels.
    kitScript s;
    s.rate = 44100;
    s.channels = 2;
    s.samples = 2048;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    bytes_t stream;
    for (unsigned char i = 1; i <= 3; ++i) append(stream, adtsFrame(7, 1, payload(150, i)));
    feed(d, stream, stream.size(), out.sink());
    ASSERT_EQ(out.formats.size(), 3u);
    for (const auto& f : out.formats) EXPECT_EQ(f, std::make_pair(44100, 2));
    EXPECT_EQ(out.pcm.size(), 3u * 2048 * 2 * 2);
    // The decoder is created with the header's rate, not with the rate its blocks come out at.
    EXPECT_EQ(s.created.at(0).sampleRate, 22050u);
}

TEST(AacDecoder, ANewStreamFormatGetsANewDecoder)
{
    kitScript s;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    bytes_t stream;
    append(stream, adtsFrame(4, 2, payload(100, 1)));
    append(stream, adtsFrame(4, 2, payload(100, 2)));
    // Rate index 3 with one channel is the change that must bring a second creation; the two
    // frames before it share one decoder.
    append(stream, adtsFrame(3, 1, payload(100, 3)));
    feed(d, stream, stream.size(), out.sink());
    ASSERT_EQ(s.created.size(), 2u);
    EXPECT_EQ(s.created[1].sampleRate, 48000u);
    const std::vector<std::pair<int, int>> formats = {{44100, 2}, {44100, 2}, {48000, 1}};
    EXPECT_EQ(out.formats, formats);
}

TEST(AacDecoder, FramesThatCannotBeDecodedAreDroppedAndPlayGoesOn)
{
    bytes_t stream;
    for (unsigned char i = 1; i <= 3; ++i) append(stream, adtsFrame(4, 2, payload(100, i)));
    {
        kitScript s;
        // Frame 1 is lost with the failed creation, frame 2 brings the second attempt, and frames
        // 2 and 3 come out: two creations, two blocks.
        s.createFailures = 1;
        decaac d(std::make_unique<fakeKit>(s));
        decoded out;
        feed(d, stream, stream.size(), out.sink());
        EXPECT_EQ(s.created.size(), 2u);
        EXPECT_EQ(out.formats.size(), 2u);
    }
    {
        kitScript s;
        // A failing decode must not stop the stepping: the three units still reach the decoder,
        // and none of them gives PCM.
        s.decodeStatus = 5;
        decaac d(std::make_unique<fakeKit>(s));
        decoded out;
        feed(d, stream, stream.size(), out.sink());
        EXPECT_EQ(s.units.size(), 3u);
        EXPECT_TRUE(out.pcm.empty());
    }
}

TEST(AacDecoder, AnUnsupportedDecodedFormatIsDroppedWithOneError)
{
    kitScript s;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    bytes_t stream;
    for (unsigned char i = 1; i <= 4; ++i) append(stream, adtsFrame(12, 2, payload(100, i))); // 7350 Hz
    // Set up before the feeding, so that it sees the messages. Four dropped frames must leave one
    // record, not four.
    logCapture log;
    feed(d, stream, stream.size(), out.sink());
    EXPECT_EQ(s.units.size(), 4u);
    EXPECT_TRUE(out.pcm.empty());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "E [AAC DECODE] decaac unsupported audio format: 2 channels at 7350 Hz, frames dropped");
}

TEST(AacDecoder, WaitingForInputCostsAPauseNotABusyLoop)
{
    kitScript s;
    decaac d(std::make_unique<fakeKit>(s));
    decoded out;
    const pcmOutput_t sink = out.sink();
    inputBuffer_t ring(1 << 16);
    // setWaitPause() is not called here, so the default pause applies to both steps: one finds an
    // empty ring, the other three bytes of a header. The check is a lower bound, since a loaded
    // machine can stretch the waits.
    const auto start = std::chrono::steady_clock::now();
    d.frameStep(ring, sink);
    ring.write("\xFF\xF1\x50", 3);
    d.frameStep(ring, sink);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_EQ(ring.readAvail(), 3u);
}

TEST(AacDecoder, OnlyDjAndRelaySourcesAreServed)
{
    decaac d;
    metadata tags;
    expectRefusals({
        // A playlist entry is refused at its open, before it is announced as playing.
        {[&] { d.diskOpen(nullptr, "x.aac", tags, pcmOutput_t()); },
         "x.aac: AAC decoder cannot be used for a disk source"},
        {[&] { d.diskDecode(); }, "AAC decoder cannot be used for a disk source"},
        {[&] { d.captureDecode(); }, "AAC decoder cannot be used for a capture source"},
        {[&] { d.captureFinalize(); }, "AAC decoder cannot be used for a capture source"},
    });
    EXPECT_FALSE(d.djFinalize());
    EXPECT_FALSE(d.relayFinalize());
    d.setLiveSource(sourceKind::dj, {nullptr, [](int, int, const char*, unsigned long) {}}); // no ring yet
    EXPECT_THROW(d.djDecode(), std::logic_error);
}

// ---- FAAD2 on streams made by libavcodec

TEST(AacDecoder, DecodesAacLcStreamsFedInSmallPieces)
{
    // The decoder reckons with parametric stereo (two channels from mono) and,
    // at 24 kHz and below, with SBR (twice the rate); what it gives goes on.
    // 5.1 is mixed down to two channels.
    const struct {
        int rate, channels, outRate, outChannels;
    } cases[] = {{44100, 2, 44100, 2}, {44100, 1, 44100, 2}, {48000, 2, 48000, 2}, {22050, 1, 44100, 2},
                 {44100, 6, 44100, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const adtsStream stream = aacTone(c.rate, c.channels);
        ASSERT_GT(stream.frames.size(), 10u);
        // 2 for 22050 Hz, where the rate is doubled, otherwise 1. It scales the upper bound below,
        // which allows 1024 samples per channel for an ADTS frame.
        const unsigned long factor = unsigned(c.outRate / c.rate);
        std::string whole;
        // The uncut stream comes first, because its PCM is the reference for the smaller cuts.
        // Each cut gets a new decoder, as decoding state carries over from frame to frame.
        for (size_t piece : {stream.bytes.size(), size_t(1), size_t(97), size_t(1000)}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            decaac d;
            decoded out;
            feed(d, stream.bytes, piece, out.sink());
            EXPECT_TRUE(out.wholeFrames);
            ASSERT_FALSE(out.formats.empty());
            for (const auto& f : out.formats) EXPECT_EQ(f, std::make_pair(c.outRate, c.outChannels));
            EXPECT_GE(out.frames(), unsigned(c.outRate));
            EXPECT_LE(out.frames(), stream.frames.size() * 1024 * factor);
            EXPECT_EQ(d.skippedBytes(), 0u);
            // The tone has half amplitude, about 16384, so 8000 leaves room for coding loss and
            // mixing but still rules out silence.
            EXPECT_GT(peak(out.pcm), 8000) << "no tone in the output";
            if (whole.empty())
                whole = out.pcm;
            else
                EXPECT_TRUE(out.pcm == whole) << "the PCM depends on how the stream was cut";
        }
    }
}

TEST(AacDecoder, ResynchronisesAfterGarbageBetweenRealFrames)
{
    const adtsStream stream = aacTone(44100, 2);
    decaac clean;
    decoded reference;
    feed(clean, stream.bytes, 500, reference.sink());
    std::mt19937 random(11);
    bytes_t damaged;
    size_t garbage = 0;
    for (size_t i = 0; i < stream.frames.size(); ++i) {
        append(damaged, stream.frames[i]);
        // Garbage of 1 to 700 bytes follows the frames with index 4, 14, 24 and so on, but not the
        // last two, so at least two real frames come after it.
        if (i % 10 == 4 && i + 2 < stream.frames.size()) {
            bytes_t g(1 + random() % 700);
            for (auto& b : g) b = static_cast<unsigned char>(random());
            g[0] = 0xFF;
            append(damaged, g);
            garbage += g.size();
        }
    }
    decaac d;
    decoded out;
    feed(d, damaged, 500, out.sink());
    // An equal count means that no real frame was thrown away with the garbage; equal PCM means
    // that the same frames were decoded in the same order.
    EXPECT_EQ(d.skippedBytes(), garbage);
    EXPECT_TRUE(out.pcm == reference.pcm);
}

TEST(AacDecoder, DjAndRelayDecodeTheHandedRingIntoTheHandedStage)
{
    const adtsStream stream = aacTone(44100, 2);
    decaac reference;
    decoded expected;
    feed(reference, stream.bytes, 400, expected.sink());
    ASSERT_FALSE(expected.pcm.empty());
    const decoyRings decoys;
    const struct {
        sourceKind kind;
        void (abstractDecoder::*decode)();
        bool (abstractDecoder::*finalize)();
        void (abstractDecoder::*otherDecode)(); // a source it was not handed
    } cases[] = {
        {sourceKind::dj, &abstractDecoder::djDecode, &abstractDecoder::djFinalize, &abstractDecoder::relayDecode},
        {sourceKind::relay, &abstractDecoder::relayDecode, &abstractDecoder::relayFinalize, &abstractDecoder::djDecode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        decaac d;
        d.setWaitPause(0);
        inputBuffer_t ring(1 << 20);
        decoded out;
        d.setLiveSource(c.kind, {&ring, out.sink()});
        EXPECT_THROW((d.*c.otherDecode)(), std::logic_error);
        // The whole stream goes in at once here, while the reference was fed in pieces of 400
        // bytes; the PCM has to be the same.
        ring.write(reinterpret_cast<const char*>(stream.bytes.data()), unsigned(stream.bytes.size()));
        for (unsigned left = ring.readAvail(), i = 0; left && i < 100000; ++i) {
            (d.*c.decode)();
            if (ring.readAvail() == left) break; // waits for bytes that never come
            left = ring.readAvail();
        }
        EXPECT_FALSE((d.*c.finalize)());
        EXPECT_TRUE(out.pcm == expected.pcm);
    }
    EXPECT_TRUE(decoys.untouched());
}

TEST(AacDecoder, DjAndRelayStreamsReachTheLink)
{
    const adtsStream stream = aacTone(44100, 2);
    decaac reference;
    decoded expected;
    feed(reference, stream.bytes, 400, expected.sink());

    audioPath path;
    // The encoder's format is that of the decoded stream, so the received bytes can be compared
    // directly with the decoder's PCM.
    testEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    inputBuffer_t dj(1 << 20), relay(1 << 20);
    struct route {
        inputBuffer_t& ring;
        sourceKind kind;
        linkOutput::pass_t pass;
        std::function<void(decaac&)> step;
    } routes[] = {{dj, sourceKind::dj, &dspMgr::applyDJ, [](decaac& d) { d.djDecode(); }},
                  {relay, sourceKind::relay, &dspMgr::applyRelay, [](decaac& d) { d.relayDecode(); }}};
    // The routes share the path and the encoder but not the decoder. received starts empty for
    // each, so bytes left over from the DJ route would show up in the relay comparison.
    for (auto& r : routes) {
        decaac d;
        d.setWaitPause(0);
        d.setLiveSource(r.kind, {&r.ring, pcmOutput_t(linkOutput(*path.dsp, *path.link, r.pass))});
        std::string received;
        // Copies the bytes before reporting them as consumed, after which the pointer is no longer
        // relied on.
        auto take = [&] {
            const unsigned long n = path.link->encoderDataAvailable(&encoder);
            received.append(path.link->encoderDataPtr(&encoder), n);
            path.link->encoderDataConsumed(&encoder, n);
        };
        for (size_t pos = 0; pos < stream.bytes.size(); pos += 400) {
            const size_t n = std::min<size_t>(400, stream.bytes.size() - pos);
            r.ring.write(reinterpret_cast<const char*>(stream.bytes.data() + pos), unsigned(n));
            r.step(d);
            take();
        }
        // Decodes the frames still in the ring after the last piece; the bound ends the loop if a
        // partial frame stays behind.
        for (int i = 0; r.ring.readAvail() && i < 1000; ++i) {
            r.step(d);
            take();
        }
        EXPECT_TRUE(received == expected.pcm);
    }
}
