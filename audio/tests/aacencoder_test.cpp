/*
 * Tests the AAC encoder at three levels: how it configures the codec kit, how it turns PCM into
 * ADTS bytes through direct demand_process calls, and how its encoder thread behaves between a
 * decoder link and an output buffer. A scripted kit stands in where exact byte counts or failures
 * are needed. Tests that pass no kit run the encoder's default one, and the streams they produce
 * are split into ADTS frames and decoded with FAAD2. The thread tests share the process-wide stop
 * flag: some raise it to end the thread, others check that a failing encoder leaves it down.
 */
#include "audio/encoders/aac.h"

#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "audio/tests/support/testcodecs.h"

#include "audio/tests/support/codectests.h"

#include <gtest/gtest.h>
#include <neaacdec.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Raw header values, not their meanings: profile is the MPEG-4 audio object type minus one,
// rateIndex points into the standard sampling rate table, and length counts the header as well as
// the payload.
struct adtsFrame {
    int profile, rateIndex, channelConfig;
    size_t length;
};

// Every ADTS frame of a stream that must be nothing but whole frames.
std::vector<adtsFrame> adtsFrames(const std::vector<char>& stream)
{
    std::vector<adtsFrame> frames;
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    size_t at = 0;
    // Seven bytes is the ADTS header without a CRC. The mask 0xF6 demands the low four sync bits
    // and a zero layer field, but ignores the MPEG version bit and the CRC-absent bit, so 0xF0,
    // 0xF1, 0xF8 and 0xF9 all pass.
    while (at + 7 <= stream.size() && p[at] == 0xFF && (p[at + 1] & 0xF6) == 0xF0) {
        const unsigned char* h = p + at;
        // Two fields cross byte borders. The channel configuration takes its top bit from h[2] and
        // its low two from h[3]. The 13-bit length is spread over h[3], h[4] and h[5]: with low
        // bits 0, then 0x2E and 0x7F, it is 46 * 8 + 3 = 371.
        const adtsFrame f{h[2] >> 6, (h[2] >> 2) & 0xF, ((h[2] & 1) << 2) | (h[3] >> 6),
                          static_cast<size_t>(((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5))};
        // A length of 0 would never advance the loop, and one past the end marks a cut-off frame.
        // Either way the position stays short of the stream size, so the check after the loop
        // fails.
        if (f.length < 7 || at + f.length > stream.size()) break;
        frames.push_back(f);
        at += f.length;
    }
    // An empty stream passes here with no frames, so callers that need audio must check for that
    // themselves.
    EXPECT_EQ(at, stream.size()) << "stream is not whole ADTS frames";
    return frames;
}

struct decoded {
    unsigned long rate = 0;
    int channels = 0;
    size_t samples = 0; // all channels
    double rms = 0;
    bool error = false;
};

// A tiny FAAD2 decode of a whole ADTS stream.
decoded decodeAdts(std::vector<char> stream)
{
    // Stays at zero samples with error still false if NeAACDecInit fails, which is why callers
    // check the amount of audio as well as the error flag.
    decoded d;
    std::unique_ptr<void, void (*)(void*)> h(NeAACDecOpen(), [](void* p) { NeAACDecClose(p); });
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h.get());
    cfg->outputFormat = FAAD_FMT_16BIT;
    // Without this FAAD2 assumes hidden SBR in streams of 24 kHz or less and doubles the rate, so
    // 22050 Hz would come back as 44100. The configuration has to be set before NeAACDecInit,
    // which reports the rate.
    cfg->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(h.get(), cfg);
    auto* data = reinterpret_cast<unsigned char*>(stream.data());
    unsigned char channels = 0;
    // Returns the number of bytes to skip before the first frame, or a negative value on failure,
    // which keeps the loop below from running.
    long at = NeAACDecInit(h.get(), data, stream.size(), &d.rate, &channels);
    d.channels = channels;
    double sum = 0;
    while (at >= 0 && static_cast<size_t>(at) < stream.size()) {
        NeAACDecFrameInfo info;
        const auto* pcm =
            static_cast<const int16_t*>(NeAACDecDecode(h.get(), &info, data + at, stream.size() - static_cast<size_t>(at)));
        // A call that consumes nothing would repeat forever at the same offset, so it ends the
        // decode, but counts as an error only if FAAD2 reports one.
        if (info.error || info.bytesconsumed == 0) {
            d.error = info.error != 0;
            break;
        }
        for (unsigned long i = 0; i < info.samples; ++i) sum += double(pcm[i]) * pcm[i];
        d.samples += info.samples;
        at += static_cast<long>(info.bytesconsumed);
    }
    d.rms = d.samples ? std::sqrt(sum / static_cast<double>(d.samples)) : 0;
    return d;
}

std::vector<char> drain(encoderBuffer& b)
{
    std::vector<char> out(b.readAvail());
    // Shrinks the result to what read really delivered, which may be less than was announced.
    out.resize(b.read(out.data(), static_cast<unsigned int>(out.size())));
    return out;
}

// Counts log records by their first character, the severity letter, as in "E [AAC] ...".
size_t countType(const std::vector<std::string>& records, char type)
{
    size_t n = 0;
    for (const auto& r : records) n += r[0] == type;
    return n;
}

// Records what it was opened with; takes up to samplesToFill per call and gives
// bytesPerFrame bytes per completed frame, tailBytes at the first flush.
class fakeAacKit : public aacKit {
public:
    aacKitConfig opened{};
    int openResult = 0;
    int infoResult = 0;
    int frameSamples = 2048;
    int reportedObjectType = 0;
    // Atomic, like encodeCalls, because the encoder thread uses both inside encode while the test
    // thread may set or poll them.
    std::atomic<int> encodeResult{0};
    int bytesPerFrame = 300;
    int tailBytes = 500;
    bool overReport = false; // claims more output than the capacity
    std::atomic<int> encodeCalls{0};

    int open(std::unique_ptr<aacKitInstance>& handle, const aacKitConfig& config) override
    {
        // Recorded before the result is decided, so a refused open leaves its configuration
        // visible too. The handle is filled only on success.
        opened = config;
        if (openResult == 0) handle = std::make_unique<instance>(*this);
        return openResult;
    }

private:
    class instance : public aacKitInstance {
    public:
        // Holds a reference to the kit, so the kit must outlive the encoder. In return a test can
        // change overReport or encodeResult after the open and the next encode call obeys.
        explicit instance(fakeAacKit& kit) : m_kit(kit), m_toFill(kit.frameSamples) {}
        int info(aacKitInfo& info) override
        {
            info.samplesToFill = m_kit.frameSamples;
            info.objectType = m_kit.reportedObjectType;
            return m_kit.infoResult;
        }
        int encode(const float*, int n, int& consumed, int& toFill, unsigned char* out, int capacity,
                   int& outBytes, const void**) override
        {
            m_kit.encodeCalls.fetch_add(1);
            consumed = outBytes = 0;
            // A scripted failure consumes no input and leaves the frame position and the tail as
            // they were.
            if (m_kit.encodeResult) return m_kit.encodeResult;
            int bytes = 0;
            // Zero samples means flush. It hands out the tail once, and later flushes give 0 bytes
            // until new input arms the tail again.
            if (n == 0) {
                bytes = m_tail;
                m_tail = 0;
            } else {
                // Never takes more than completes the current frame, so the caller has to loop.
                // With 2048 to fill, 5000 samples need three calls that take 2048, 2048 and 904,
                // and only the first two give bytes.
                consumed = std::min(n, m_toFill);
                m_toFill -= consumed;
                m_tail = m_kit.tailBytes;
                if (m_toFill == 0) {
                    m_toFill = m_kit.frameSamples;
                    bytes = m_kit.bytesPerFrame;
                }
            }
            toFill = m_toFill;
            // Over-reporting changes only the count. The memset below is clamped to the capacity,
            // so the fake itself never writes past the buffer.
            outBytes = m_kit.overReport ? capacity + 1 : std::min(bytes, capacity);
            std::memset(out, 0x5A, static_cast<size_t>(std::min(outBytes, capacity)));
            return 0;
        }

    private:
        fakeAacKit& m_kit;
        int m_toFill;
        int m_tail = 0;
    };
};

// ---- set-up against the scripted kit

TEST(aacenc, objectTypeAndChannelModeFollowBitRateAndChannels)
{
    // Object types 29, 5 and 2 are HE-AACv2, HE-AAC and AAC-LC. The stereo rows sit on both sides
    // of the borders at 41000 and 81000 bit/s. Mode 64 is expected for stereo at type 29, while
    // mono keeps mode 1. Eight channels map to mode 7, and counts of 0, 7 and 9 map to mode 0.
    const struct {
        int bitRate, channels, objectType, channelMode;
    } cases[] = {
        {32000, 2, 29, 64}, {40999, 2, 29, 64}, {41000, 2, 5, 2},  {64000, 2, 5, 2}, {80999, 2, 5, 2},
        {81000, 2, 2, 2},   {128000, 2, 2, 2},  {32000, 1, 29, 1}, {96000, 1, 2, 1}, {128000, 3, 2, 3},
        {128000, 6, 2, 6},  {128000, 7, 2, 0},  {128000, 8, 2, 7}, {128000, 9, 2, 0}, {128000, 0, 2, 0},
    };
    for (const auto& c : cases) {
        fakeAacKit kit;
        aacenc enc(false, 48000, c.channels, c.bitRate, kit);
        enc.setup();
        const aacKitConfig expected{c.objectType, c.bitRate, 0, 2, c.channelMode, 48000, 2, 0, 1024, 0};
        EXPECT_EQ(kit.opened, expected) << c.bitRate << " bit/s, " << c.channels << " channels";
    }
}

TEST(aacenc, setupOpensOnceAndEveryFailureIsTheOpenError)
{
    fakeAacKit kit;
    aacenc enc(false, 44100, 2, 128000, kit);
    enc.setup();
    // Wiping the record makes a second open visible: it would fill the configuration in again.
    kit.opened = {};
    enc.setup();
    EXPECT_EQ(kit.opened, aacKitConfig{}) << "opened once";

    // The three rounds fail the open call, fail the info call, and report a frame of 0 samples,
    // which could never be filled. All must surface as the same message.
    for (int failing = 0; failing < 3; ++failing) {
        fakeAacKit bad;
        bad.openResult = failing == 0;
        bad.infoResult = failing == 1;
        if (failing == 2) bad.frameSamples = 0;
        aacenc broken(false, 44100, 2, 128000, bad);
        try {
            broken.setup();
            ADD_FAILURE() << "no error " << failing;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[AAC] Error opening AAC encoder instance");
        }
    }
}

TEST(aacenc, theLibraryRefusesWhatAdtsCannotCarry)
{
    // ADTS has only a 3-bit channel configuration and a fixed rate table. Value 7 means eight
    // channels, so seven have no code of their own, and 11000 Hz is not in the table, though 11025
    // is.
    for (const auto& [rate, channels] : {std::pair{44100, 7}, std::pair{44100, 0}, std::pair{11000, 2}}) {
        aacenc enc(false, rate, channels, 128000);
        EXPECT_THROW(enc.setup(), std::runtime_error) << rate << " Hz, " << channels << " channels";
    }
    aacenc eight(false, 48000, 8, 320000);
    EXPECT_NO_THROW(eight.setup());
}

TEST(aacenc, heAacRatesWarnOnceThatTheyAreEncodedAsAacLc)
{
    const struct {
        int bitRate;
        const char* warning;
    } cases[] = {{32000, "W [AAC] HE-AACv2 is not available, encoding AAC-LC at 32000 bit/s"},
                 {64000, "W [AAC] HE-AAC is not available, encoding AAC-LC at 64000 bit/s"},
                 {128000, nullptr}};
    for (const auto& c : cases) {
        logCapture log;
        aacenc enc(false, 44100, 2, c.bitRate);
        // Set up twice on purpose: the comparison with a single record fails if the second call
        // warns again.
        enc.setup();
        enc.setup();
        const std::vector<std::string> records = log.records();
        if (c.warning)
            EXPECT_EQ(records, std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(records.empty());
    }
}

// ---- file use

TEST(aacenc, fileUseFramesAndFlushesThroughTheKit)
{
    fakeAacKit kit;
    aacenc enc(false, 44100, 2, 128000, kit);
    enc.setup();
    // Samples are 16-bit, so this is 10260 samples: five frames of 2048 and 20 left over. The five
    // frames give 1500 bytes, and the leftover comes out only through the flush.
    std::vector<char> pcm(2 * 2048 * 5 + 40);
    std::vector<char> out(176400);
    EXPECT_EQ(enc.demand_process(pcm.data(), static_cast<int>(pcm.size()), out.data(), 176400), 5 * 300);
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), 176400), 500);
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), 176400), 0);

    const auto errorOf = [&](const char* data, int bytes, int capacity) {
        try {
            enc.demand_process(data, bytes, out.data(), capacity);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(errorOf(pcm.data(), 400, 0), "demand_process output buffer overflow");
    // Two frames of 300 bytes fill the 600 while input for a third is still waiting.
    EXPECT_EQ(errorOf(pcm.data(), 2 * 2048 * 3, 600), "demand_process output buffer overflow");
    // A kit that claims more bytes than it was offered has its own message, without the word
    // "output", to tell it from a caller's buffer that is too small.
    kit.overReport = true;
    EXPECT_EQ(errorOf(pcm.data(), 400, 1000), "demand_process buffer overflow");
    EXPECT_EQ(errorOf(nullptr, 0, 1000), "demand_process buffer overflow");
    kit.overReport = false;
    kit.encodeResult = 4;
    EXPECT_EQ(errorOf(pcm.data(), 400, 1000), "demand_process encoding failure");
    EXPECT_EQ(errorOf(nullptr, 0, 1000), "demand_process encoding failure") << "a failed flush is no success";
}

TEST(aacenc, audioAfterAFlushStartsAStreamThatStillDecodes)
{
    aacenc enc(false, 44100, 2, 128000);
    const std::vector<char> pcm = toneBytes(44100, 2, 0.3);
    std::vector<char> stream, out(176400);
    // Each round encodes the tone and then flushes with a null pointer and 0 bytes, all on one
    // encoder. There is no setup() call, so demand_process has to manage without it.
    for (int round = 0; round < 2; ++round)
        for (const char* data : {pcm.data(), static_cast<const char*>(nullptr)}) {
            const int n = enc.demand_process(data, data ? static_cast<int>(pcm.size()) : 0, out.data(), 176400);
            stream.insert(stream.end(), out.data(), out.data() + n);
        }
    EXPECT_FALSE(adtsFrames(stream).empty());
    const decoded d = decodeAdts(stream);
    EXPECT_FALSE(d.error);
    // Two rounds of pcm.size() / 2 samples each, so audio lost after the first flush would show up
    // as a shortfall.
    EXPECT_GE(d.samples, 2 * pcm.size() / 2);
}

struct format {
    int rate, channels, bitRate, rateIndex;
};

class aacFileFormats : public ::testing::TestWithParam<format> {};

TEST_P(aacFileFormats, adtsHeadersCarryTheSettingsAndTheStreamDecodes)
{
    const format f = GetParam();
    aacenc enc(false, f.rate, f.channels, f.bitRate);
    enc.setup();
    const std::vector<char> pcm = toneBytes(f.rate, f.channels, 1.0);
    std::vector<char> stream;
    std::vector<char> out(176400);
    // 7000 bytes is no multiple of a coded frame (4096 bytes in stereo, 2048 in mono), so partial
    // frames must carry over between calls. It does divide by 4, which keeps stereo sample pairs
    // whole.
    for (size_t at = 0; at < pcm.size(); at += 7000) {
        const int n = enc.demand_process(pcm.data() + at, static_cast<int>(std::min<size_t>(7000, pcm.size() - at)),
                                         out.data(), static_cast<int>(out.size()));
        stream.insert(stream.end(), out.data(), out.data() + n);
    }
    const int tail = enc.demand_process(nullptr, 0, out.data(), static_cast<int>(out.size()));
    EXPECT_GT(tail, 0);
    stream.insert(stream.end(), out.data(), out.data() + tail);
    // A second flush must add nothing, or the tail would be written twice.
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), static_cast<int>(out.size())), 0);

    const std::vector<adtsFrame> frames = adtsFrames(stream);
    ASSERT_FALSE(frames.empty());
    for (const adtsFrame& a : frames) {
        ASSERT_EQ(a.profile, 1) << "AAC-LC";
        ASSERT_EQ(a.rateIndex, f.rateIndex);
        ASSERT_EQ(a.channelConfig, f.channels);
    }
    const decoded d = decodeAdts(stream);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.rate, static_cast<unsigned long>(f.rate));
    // FAAD2 plays mono as stereo: it cannot rule out parametric stereo.
    EXPECT_EQ(d.channels, std::max(f.channels, 2));
    ASSERT_GT(d.channels, 0);
    const size_t inputFrames = pcm.size() / 2 / static_cast<size_t>(f.channels);
    const size_t decodedFrames = d.samples / static_cast<size_t>(d.channels);
    EXPECT_GE(decodedFrames, inputFrames) << "the flush emits the tail";
    // Leaves room for encoder delay and the padding of the last frame: at most three frames of
    // 1024, so 44100 input frames may decode to no more than 47172.
    EXPECT_LE(decodedFrames, inputFrames + 3 * 1024);
    // A sine with a peak of 12000 has an RMS of about 8485. The tolerance of 1800 absorbs the
    // silence around the tone: 3072 extra frames at 16 kHz would lower it to about 7770.
    EXPECT_NEAR(d.rms, 12000 / std::sqrt(2.0), 12000 * 0.15);
}

// The last number is the ADTS rate index. The 32000 bit/s stereo row lies in the HE-AACv2 range,
// yet must still come out as plain AAC-LC at the full rate.
INSTANTIATE_TEST_SUITE_P(avcodec, aacFileFormats,
                         ::testing::Values(format{44100, 2, 128000, 4}, format{48000, 1, 96000, 3},
                                           format{22050, 2, 96000, 7}, format{32000, 2, 32000, 5},
                                           format{16000, 1, 48000, 8}));

// ---- the thread body

void play(decoderEncoderLink& link, int rate, int channels, const std::vector<char>& pcm, size_t block)
{
    // Offers one block at a time and waits for the encoders before the next. The stop flag is
    // checked between blocks so that playback ends early once it is raised.
    for (size_t at = 0; at < pcm.size() && !iskilled(); at += block) {
        link.setDecodedData(rate, channels, pcm.data() + at, std::min(block, pcm.size() - at));
        link.waitForEncoders();
    }
}

TEST(aacencThread, streamsDecodableAdtsAndNeverMeasuresTheBitRate)
{
    audioPath path;
    config::endpointInfo_t endpoint;
    endpoint.encoderInfo = {"aacp", 128000, 44100, 2, 0, 0};
    logCapture log;
    std::unique_ptr<abstractEncoder> enc = createStreamEncoder(endpoint, *path.link);
    ASSERT_TRUE(enc);
    enc->start();
    // Two seconds of tone in blocks of 44100 bytes, a quarter of a second each.
    play(*path.link, 44100, 2, toneBytes(44100, 2, 2.0), 44100);
    encoderBuffer& out = enc->getBufferReference();
    // The last frames are written: at least 1.8 s at the bit rate (the check below decides).
    testcodecs::waitUntil([&] { return out.readAvail() >= 128000 / 8 * 18 / 10; });
    setkill(true);
    EXPECT_EQ(enc->join(), 0);
    // Read only after join, when the encoder thread can no longer add to the buffer.
    const std::vector<char> stream = drain(out);
    for (const adtsFrame& a : adtsFrames(stream)) ASSERT_EQ(a.rateIndex, 4);
    const decoded d = decodeAdts(stream);
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.channels, 2);
    EXPECT_GE(d.samples, static_cast<size_t>(1.8 * 44100 * 2));
    // Negative means that no bit rate was measured.
    EXPECT_LT(out.measuredBitrate(), 0.0);
    const std::vector<std::string> texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[AAC] AAC setup complete"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[AAC] Exiting encoder thread"), texts.end());
}

TEST(aacencThread, aKitThatKeepsFailingEndsTheThreadWithOneRecord)
{
    audioPath path;
    fakeAacKit kit;
    kit.encodeResult = 2;
    logCapture log;
    auto enc = std::make_unique<specific_encoder<aacenc>>(true, 44100, 2, 128000, kit);
    enc->linkTo(*path.link);
    enc->start();
    const std::vector<char> pcm(176400);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    // The thread has to give up by itself, as nothing raises the stop flag here. Waiting for the
    // dead count first makes sure that waitForEncoders below meets an encoder already marked dead.
    ASSERT_TRUE(testcodecs::waitUntil([&] { return path.link->deadEncoderCount() == 1; }));
    path.link->waitForEncoders(); // the dead encoder no longer holds the decode side
    EXPECT_FALSE(iskilled());
    EXPECT_EQ(enc->join(), 0);
    // An exact count: the thread neither gives up early nor calls the kit again after the limit.
    EXPECT_EQ(kit.encodeCalls.load(), aacenc::maxFailuresInARow);
    const std::vector<std::string> records = log.records();
    EXPECT_EQ(countType(records, 'E'), 1u);
    EXPECT_NE(std::find(records.begin(), records.end(), "E [AAC] Encoding failed 50 times in a row"), records.end());
    EXPECT_NE(std::find(records.begin(), records.end(), "I [AAC] Exiting encoder thread"), records.end());
}

TEST(aacencThread, anOpenFailureIsLoggedAndLeavesTheStopFlag)
{
    audioPath path;
    logCapture log;
    fakeAacKit kit;
    kit.openResult = 3;
    auto enc = std::make_unique<specific_encoder<aacenc>>(true, 44100, 2, 128000, kit);
    enc->linkTo(*path.link);
    enc->start();
    // Returns without any PCM or stop flag, because the failed open alone ends the thread.
    EXPECT_EQ(enc->join(), 0);
    EXPECT_FALSE(iskilled());
    EXPECT_EQ(path.link->deadEncoderCount(), 1u);
    const std::vector<std::string> records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(), "E [AAC] Error opening AAC encoder instance"),
              records.end());
}

TEST(aacencThread, waitsEndOnTheStopFlag)
{
    audioPath path;
    fakeAacKit kit;
    kit.frameSamples = 2048;
    kit.bytesPerFrame = 60000; // four frames fill the output buffer
    auto enc = std::make_unique<specific_encoder<aacenc>>(true, 44100, 2, 128000, kit);
    enc->linkTo(*path.link);
    enc->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // waiting for PCM
    EXPECT_EQ(kit.encodeCalls.load(), 0);
    // 12288 samples, six frames of 2048, so input is still left when the output buffer is full.
    const std::vector<char> pcm(2048 * 2 * 6);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    encoderBuffer& out = enc->getBufferReference();
    // The fifth call comes after the fourth frame was stored. Its own 60000 bytes do not fit, so
    // the count stays at 240000 and the thread waits for room.
    ASSERT_TRUE(testcodecs::waitUntil([&] { return kit.encodeCalls.load() >= 5; }));
    EXPECT_EQ(out.readAvail(), 4u * 60000);
    setkill(true);
    EXPECT_EQ(enc->join(), 0);
    // Nobody read from the buffer, so the stop must end that wait and drop the pending frame
    // instead of writing it in part.
    EXPECT_EQ(out.readAvail(), 4u * 60000);
}

} // namespace
