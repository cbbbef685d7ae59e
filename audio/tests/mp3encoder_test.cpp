/*
 * Checks the MP3 encoder in file use, where a caller pushes PCM through demand_process, and in
 * stream use, where a thread takes PCM from a link and fills an encoderBuffer. Output made with
 * LAME is judged by walking it header by header with parseFrame and framesOf. fakeMp3Kit scripts
 * return codes and byte counts instead, so totals, errors and log lines can be compared exactly.
 * The stream tests end their threads through a shared stop flag: setkill(true) comes before join
 * unless an encoder failure has already raised it. The last test covers the factories that pick an
 * encoder by type text.
 */
#include "audio/encoders/mp3.h"

#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "audio/encoders/aac.h"
#include "audio/tests/support/testcodecs.h"

#include "audio/tests/support/codectests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct mpegFrame {
    int sampleRate = 0;
    int bitRate = 0; // bit/s
    bool mono = false;
    int samplesPerChannel = 0;
    // Whole frame in bytes, header included, so adding it to a frame's offset gives the offset of
    // the next header.
    size_t length = 0;
};

// Parses the Layer III frame header at p; false when there is none.
bool parseFrame(const unsigned char* p, size_t size, mpegFrame& f)
{
    static const int mpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int mpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int sampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    // The size test comes first so that the four header bytes can be read. A header starts with
    // eleven set bits, and layer code 1 stands for Layer III.
    if (size < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0 || ((p[1] >> 1) & 3) != 1) return false;
    const int version = (p[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int bitIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    // Version 1 is reserved and bit rate index 0 means free format, which gives no rate to compute
    // a length from. Bit rate index 15 and sample rate index 3 would read past the ends of the
    // tables.
    if (version == 1 || bitIndex == 0 || bitIndex == 15 || rateIndex == 3) return false;
    const int row = version == 3 ? 0 : version == 2 ? 1 : 2;
    f.sampleRate = sampleRates[row][rateIndex];
    // The same index means different rates by version: 9 is 128000 for MPEG-1 but 80000 for MPEG-2
    // and 2.5.
    f.bitRate = (version == 3 ? mpeg1Rates : mpeg2Rates)[bitIndex] * 1000;
    f.mono = (p[3] >> 6) == 3;
    f.samplesPerChannel = version == 3 ? 1152 : 576;
    // For 1152 samples at 128000 bit/s and 44100 Hz this is 144 * 128000 / 44100 = 417 after
    // integer division, or 418 with the padding bit set. Multiplying before dividing keeps the
    // rounding to that one step.
    f.length = static_cast<size_t>(f.samplesPerChannel / 8 * f.bitRate / f.sampleRate + ((p[2] >> 1) & 1));
    return true;
}

// Every frame of a stream that must be nothing but whole frames.
std::vector<mpegFrame> framesOf(const std::vector<char>& stream)
{
    std::vector<mpegFrame> frames;
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data());
    size_t at = 0;
    mpegFrame f;
    // A bad header or a frame cut off by the end stops the walk with at short of the stream size,
    // which the check after the loop reports. The frames found so far are still returned.
    while (at < stream.size() && parseFrame(p + at, stream.size() - at, f) && at + f.length <= stream.size()) {
        frames.push_back(f);
        at += f.length;
    }
    EXPECT_EQ(at, stream.size()) << "stream is not whole frames";
    return frames;
}

std::vector<char> drain(encoderBuffer& b)
{
    // Sized for what is available now, then cut to the count read() returns, so no unfilled bytes
    // reach the parser.
    std::vector<char> out(b.readAvail());
    out.resize(b.read(out.data(), static_cast<unsigned int>(out.size())));
    return out;
}

// Takes every sample offered up to the frame's need; gives bytesPerFrame bytes
// per completed frame and tailBytes at the first flush.
class fakeMp3Kit : public mp3Kit {
public:
    int openResult = 0;
    int prepareResult = 0;
    // Atomic because the encoder thread reads it while a test may hold the kit; encodeCalls is
    // likewise written there and polled from the test thread.
    std::atomic<int> encodeResult{0};
    int bytesPerFrame = 417;
    int tailBytes = 1000;
    std::atomic<int> encodeCalls{0};

    mp3KitLibraryInfo libraryInfo() const override { return {"Fake", "1.0", "test"}; }
    int open(std::unique_ptr<mp3KitInstance>& handle, int, int, int channels, int, int) override
    {
        // A frame is counted in samples over all channels, 2304 for stereo. On failure the handle
        // is left as it was and only the code goes back.
        if (openResult == 0) handle = std::make_unique<instance>(*this, 1152u * static_cast<unsigned>(channels));
        return openResult;
    }

private:
    class instance : public mp3KitInstance {
    public:
        instance(fakeMp3Kit& kit, unsigned frame) : m_kit(kit), m_frame(frame), m_needed(frame) {}
        int prepare(unsigned int& required) override
        {
            required = m_needed;
            return m_kit.prepareResult;
        }
        int encodeFrame(const float*, unsigned int& available, unsigned int& required, int capacity,
                        unsigned char* out, int& outBytes) override
        {
            m_kit.encodeCalls.fetch_add(1);
            outBytes = 0;
            if (m_kit.encodeResult) return m_kit.encodeResult;
            int bytes = 0;
            // No input means a flush: the tail is handed out and zeroed, so a second flush yields
            // 0 bytes until more samples arrive.
            if (available == 0) {
                bytes = m_tail;
                m_tail = 0;
            } else {
                // Takes no more than the current frame still lacks and leaves the rest in
                // available, so the caller has to loop. With 2304 needed and 5000 offered, 2696
                // remain for the next calls.
                const unsigned take = std::min(available, m_needed);
                available -= take;
                m_needed -= take;
                m_tail = m_kit.tailBytes;
                if (m_needed == 0) {
                    m_needed = m_frame;
                    bytes = m_kit.bytesPerFrame;
                }
            }
            required = m_needed;
            outBytes = std::min(bytes, capacity);
            std::memset(out, 0xAB, static_cast<size_t>(outBytes));
            return 0;
        }

    private:
        // A reference, not a copy, so a test can change the kit's results on an open instance. The
        // kit must therefore outlive the encoder and is declared before it.
        fakeMp3Kit& m_kit;
        unsigned m_frame, m_needed;
        int m_tail = 0;
    };
};

// Hands pcm to the link in blocks as the decode thread does.
void play(decoderEncoderLink& link, int rate, int channels, const std::vector<char>& pcm, size_t block)
{
    // block must be above zero or the loop would not advance. The stop flag is tested before each
    // block, so a failed encoder ends the playback early.
    for (size_t at = 0; at < pcm.size() && !iskilled(); at += block) {
        link.setDecodedData(rate, channels, pcm.data() + at, std::min(block, pcm.size() - at));
        link.waitForEncoders();
    }
}

size_t countType(const std::vector<std::string>& records, char type)
{
    size_t n = 0;
    // The first character of a record is its type, as in "E " for errors; each match adds 1.
    for (const auto& r : records) n += r[0] == type;
    return n;
}

// ---- file use with LAME

struct format {
    int rate, channels, bitRate;
};

class mp3FileFormats : public ::testing::TestWithParam<format> {};

TEST_P(mp3FileFormats, framesCarryTheSettingsAndFlushEmitsTheTail)
{
    const format f = GetParam();
    mp3enc enc(false, f.rate, f.channels, f.bitRate, 0, 0);
    enc.setup();
    const std::vector<char> pcm = toneBytes(f.rate, f.channels, 1.0);
    std::vector<char> stream;
    std::vector<char> out(176400);
    // 9000 bytes is not a multiple of a frame's PCM (4608 bytes for 16-bit stereo MPEG-1), so part
    // frames must carry over from one call to the next.
    for (size_t at = 0; at < pcm.size(); at += 9000) {
        const int n = enc.demand_process(pcm.data() + at, static_cast<int>(std::min<size_t>(9000, pcm.size() - at)),
                                         out.data(), static_cast<int>(out.size()));
        stream.insert(stream.end(), out.data(), out.data() + n);
    }
    const size_t beforeFlush = stream.size();
    const int tail = enc.demand_process(nullptr, 0, out.data(), static_cast<int>(out.size()));
    stream.insert(stream.end(), out.data(), out.data() + tail);
    EXPECT_GT(tail, 0);
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), static_cast<int>(out.size())), 0) << "flushed once";

    const std::vector<mpegFrame> frames = framesOf(stream);
    ASSERT_FALSE(frames.empty());
    for (const mpegFrame& m : frames) {
        EXPECT_EQ(m.sampleRate, f.rate);
        EXPECT_EQ(m.bitRate, f.bitRate);
        EXPECT_EQ(m.mono, f.channels == 1);
    }
    // Every input sample came out, and no Xing/Info frame leads the stream.
    EXPECT_GE(frames.size() * static_cast<size_t>(frames[0].samplesPerChannel), pcm.size() / 2 / f.channels);
    // Only the first frame is searched, since a Xing or Info tag sits inside the frame that leads
    // the stream.
    const std::string first(stream.data(), frames[0].length);
    EXPECT_EQ(first.find("Xing"), std::string::npos);
    EXPECT_EQ(first.find("Info"), std::string::npos);
    EXPECT_LT(beforeFlush, stream.size());
}

INSTANTIATE_TEST_SUITE_P(lame, mp3FileFormats,
                         ::testing::Values(format{44100, 2, 128000}, format{48000, 1, 64000},
                                           format{32000, 2, 96000}, format{22050, 2, 64000},
                                           format{16000, 1, 32000}));

TEST(mp3enc, audioAfterAFlushStartsAStreamThatStillParses)
{
    mp3enc enc(false, 44100, 2, 128000, 0, 0);
    const std::vector<char> pcm = toneBytes(44100, 2, 0.3);
    std::vector<char> stream, out(176400);
    // Each round sends PCM and then a null flush to the same encoder, without setup() being called
    // first. Both rounds land in one stream, which must parse across the join and hold at least
    // the samples of both.
    for (int round = 0; round < 2; ++round)
        for (const char* data : {pcm.data(), static_cast<const char*>(nullptr)}) {
            const int n = enc.demand_process(data, data ? static_cast<int>(pcm.size()) : 0, out.data(), 176400);
            stream.insert(stream.end(), out.data(), out.data() + n);
        }
    EXPECT_GE(framesOf(stream).size() * 1152, 2 * pcm.size() / 4);
}

TEST(mp3enc, refusedSettingsAndSmallOutputAreErrors)
{
    // A rate or bit rate that MP3 frames cannot carry is refused, not sent as
    // another one behind the link's resampling and the reported bit rate.
    const struct {
        // Six channels fail with code -2, the unsupported rates with -5. Some bit rates are valid
        // only elsewhere: 8000 bit/s exists for MPEG-2 but not at 48000 Hz, where MPEG-1 starts at
        // 32000.
        int rate, channels, bitRate;
        const char* code;
    } refused[] = {{44100, 6, 128000, "-2"}, {96000, 2, 128000, "-5"}, {44100, 2, 100000, "-5"},
                   {44100, 2, 128500, "-5"}, {8000, 1, 96000, "-5"},   {48000, 2, 8000, "-5"},
                   {44100, 2, 0, "-5"}};
    for (const auto& r : refused) {
        mp3enc enc(false, r.rate, r.channels, r.bitRate, 0, 0);
        try {
            enc.setup();
            ADD_FAILURE() << r.rate << "/" << r.bitRate << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("mp3Setup Error opening mp3 encoder instance. code=") + r.code)
                << r.rate << "/" << r.bitRate;
        }
    }

    mp3enc enc(false, 44100, 2, 128000, 0, 0);
    const std::vector<char> pcm = toneBytes(44100, 2, 0.5);
    char out[16]; // smaller than any frame
    try {
        enc.demand_process(pcm.data(), static_cast<int>(pcm.size()), out, sizeof out);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "demand_process Encoding failed");
    }
    try {
        // Four bytes are a single stereo sample pair, far short of a frame, yet having no output
        // room at all is already an error, with a different text from room that is merely too
        // small.
        enc.demand_process(pcm.data(), 4, out, 0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "demand_process output buffer exceeded");
    }
}

// ---- file use with a scripted kit

TEST(mp3enc, fileUseLoopsOverFramesAndReportsKitFailures)
{
    fakeMp3Kit kit;
    logCapture log;
    mp3enc enc(false, 44100, 2, 128000, 0, 0, kit);
    enc.setup();
    EXPECT_EQ(log.texts(), std::vector<std::string>{enc.logPrefix() + " Fake MP3 Encoder V1.0 (build test)"});
    std::vector<char> pcm(2 * 2304 * 10 + 100); // ten frames and a part
    std::vector<char> out(176400);
    // The 100 spare bytes are 50 samples, which complete no frame, so ten frames of 417 bytes come
    // out and the rest waits for the flush.
    EXPECT_EQ(enc.demand_process(pcm.data(), static_cast<int>(pcm.size()), out.data(), 176400), 10 * 417);
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), 176400), 1000);
    EXPECT_EQ(enc.demand_process(nullptr, 0, out.data(), 176400), 0);

    try { // two of three frames fill the block
        // The first two frames use up all 834 bytes, so the third finds no room left.
        enc.demand_process(pcm.data(), 2 * 2304 * 3, out.data(), 2 * 417);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "demand_process output buffer exceeded");
    }

    // Changes the result on the kit that enc already uses, so the failure strikes in the middle of
    // its work.
    kit.encodeResult = 3;
    try {
        enc.demand_process(pcm.data(), 400, out.data(), 176400);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "demand_process Encoding failed");
    }

    fakeMp3Kit refusing;
    refusing.prepareResult = 1;
    mp3enc notReady(false, 44100, 2, 128000, 0, 0, refusing);
    EXPECT_THROW(notReady.setup(), std::runtime_error);
}

TEST(mp3enc, prefixAndTotalsLine)
{
    logCapture log;
    fakeMp3Kit kit;
    {
        // The inner scope destroys the encoder while the log is still capturing, so a totals line
        // written at destruction would be seen.
        mp3enc never(false, 44100, 2, 128000, 0, 0, kit);
        const std::string p = never.logPrefix();
        EXPECT_EQ(p.rfind("[MP3ENC] ", 0), 0u);
        EXPECT_EQ(p.substr(p.size() - 15), "/44100/2/128000");
    }
    EXPECT_TRUE(log.texts().empty()) << "no statistics without PCM";
}

// ---- the thread body

TEST(mp3encThread, measuredBitRateAfterAMillionBytes)
{
    audioPath path;
    fakeMp3Kit kit;
    logCapture log;
    auto enc = std::make_unique<specific_encoder<mp3enc>>(true, 44100, 2, 128000, 0, 0, kit);
    enc->linkTo(*path.link);
    encoderBuffer& out = enc->getBufferReference();
    enc->start();

    const std::vector<char> first(2304 * 2 * 200); // 921,600 bytes: not yet measured
    // Blocks of 176400 bytes do not line up with the 4608 byte frames, so the thread has to join
    // samples across blocks to reach exactly 200 frames.
    play(*path.link, 44100, 2, first, 176400);
    ASSERT_TRUE(testcodecs::waitUntil([&] { return out.readAvail() == 200u * 417; }));
    // A negative value means that no measurement exists yet.
    EXPECT_LT(out.measuredBitrate(), 0.0);

    const std::vector<char> second(2304 * 2 * 100);
    play(*path.link, 44100, 2, second, 176400);
    ASSERT_TRUE(testcodecs::waitUntil([&] { return out.readAvail() == 300u * 417; }));
    // 417 bytes for every 1152 frames at 44.1 kHz.
    EXPECT_NEAR(out.measuredBitrate(), 417.0 * 8 * 44100 / 1152, 1e-6);
    // getBitrate() stays at the configured rate, even though the measured one is about 127706.
    EXPECT_EQ(enc->getBitrate(), 128000);

    setkill(true);
    EXPECT_EQ(enc->join(), 0);
    // Fetched before reset() destroys the encoder; the log is read afterwards so that the totals
    // line is in it.
    const std::string prefix = enc->logPrefix();
    enc.reset();
    const std::vector<std::string> texts = log.texts();
    // A missing line gives the index texts.size(). With the strict order checked below, the final
    // comparison proves that all three lines are present.
    const auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    const auto setupLine = at(prefix + " MP3 setup complete");
    const auto exitLine = at(prefix + " Exiting encoder thread");
    // 300 frames take 300 * 4608 = 1382400 bytes in and give 300 * 417 = 125100 out. That PCM
    // lasts about 7.837 s, hence 127706 bit/s and 15963 bytes/s.
    const auto totalsLine = at(prefix + " bIn=1382400 bOut=125100 bps=127706 Bps=15963");
    EXPECT_LT(setupLine, exitLine);
    EXPECT_LT(exitLine, totalsLine);
    EXPECT_LT(totalsLine, static_cast<long>(texts.size()));
}

TEST(mp3encThread, lameStreamHasItsFramesAndRate)
{
    audioPath path;
    config::endpointInfo_t endpoint;
    endpoint.encoderInfo = {"mpeg", 128000, 44100, 2, 0, 0};
    std::unique_ptr<abstractEncoder> enc = createStreamEncoder(endpoint, *path.link);
    ASSERT_TRUE(enc);
    enc->start();
    // 6.5 s of 16-bit stereo is 1146600 bytes, enough to pass the million needed for a
    // measurement. The wait below asks for 6.4 s of output at 16000 bytes/s, as the encoder holds
    // some audio back.
    play(*path.link, 44100, 2, toneBytes(44100, 2, 6.5), 176400);
    encoderBuffer& out = enc->getBufferReference();
    ASSERT_TRUE(testcodecs::waitUntil([&] { return out.readAvail() >= 6.4 * 16000; }));
    setkill(true);
    enc->join();
    // Drained only after join, when the thread can no longer add to the buffer.
    for (const mpegFrame& f : framesOf(drain(out))) {
        ASSERT_EQ(f.bitRate, 128000);
        ASSERT_EQ(f.sampleRate, 44100);
    }
    EXPECT_NEAR(out.measuredBitrate(), 128000, 128000 * 0.02);
}

TEST(mp3encThread, aKitFailureIsLoggedOnceStopsTheDaemonAndLeavesTheLinkWait)
{
    audioPath path;
    fakeMp3Kit kit;
    kit.encodeResult = 5;
    logCapture log;
    auto enc = std::make_unique<specific_encoder<mp3enc>>(true, 44100, 2, 128000, 0, 0, kit);
    enc->linkTo(*path.link);
    enc->start();
    const std::vector<char> pcm(176400);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    ASSERT_TRUE(testcodecs::waitUntil([&] { return iskilled(); }));
    enc->join();
    // The block holds over 38 frames of PCM, so a count of 1 shows that the thread gave up at the
    // first failure.
    EXPECT_EQ(kit.encodeCalls.load(), 1);
    EXPECT_EQ(path.link->deadEncoderCount(), 1u);
    const std::vector<std::string> records = log.records();
    EXPECT_EQ(countType(records, 'E'), 1u);
    EXPECT_NE(std::find(records.begin(), records.end(), "E " + enc->logPrefix() + " operator() Encoding failed"),
              records.end());
}

TEST(mp3encThread, anOpenFailureEndsTheThreadWithItsCode)
{
    audioPath path;
    fakeMp3Kit kit;
    kit.openResult = 7;
    logCapture log;
    auto enc = std::make_unique<specific_encoder<mp3enc>>(true, 44100, 2, 128000, 0, 0, kit);
    enc->linkTo(*path.link);
    enc->start();
    // No setkill is needed here: the failed open ends the thread by itself and raises the stop
    // flag.
    enc->join();
    EXPECT_TRUE(iskilled());
    const std::vector<std::string> records = log.records();
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "E " + enc->logPrefix() + " mp3Setup Error opening mp3 encoder instance. code=7"),
              records.end());
}

TEST(mp3encThread, aStopWhileWaitingForPcmEndsTheThread)
{
    audioPath path;
    fakeMp3Kit kit;
    auto enc = std::make_unique<specific_encoder<mp3enc>>(true, 44100, 2, 128000, 0, 0, kit);
    enc->linkTo(*path.link);
    enc->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // into the wait for PCM
    setkill(true);
    EXPECT_EQ(enc->join(), 0);
    EXPECT_EQ(kit.encodeCalls.load(), 0) << "no step encodes silence of its own";
}

TEST(mp3encThread, aFullOutputBufferWaitEndsOnTheStopFlag)
{
    audioPath path;
    fakeMp3Kit kit;
    kit.bytesPerFrame = 60000; // five frames fill the buffer
    auto enc = std::make_unique<specific_encoder<mp3enc>>(true, 44100, 2, 128000, 0, 0, kit);
    enc->linkTo(*path.link);
    enc->start();
    const std::vector<char> pcm(2304 * 2 * 8);
    path.link->setDecodedData(44100, 2, pcm.data(), pcm.size());
    encoderBuffer& out = enc->getBufferReference();
    // Four frames make 240000 bytes. The fifth call to the kit shows that another frame has been
    // produced, and since it does not fit, the thread is left waiting for room when the stop
    // comes.
    ASSERT_TRUE(testcodecs::waitUntil([&] { return out.readAvail() == 4u * 60000; }));
    ASSERT_TRUE(testcodecs::waitUntil([&] { return kit.encodeCalls.load() >= 5; }));
    setkill(true);
    EXPECT_EQ(enc->join(), 0);
    EXPECT_EQ(out.readAvail(), 4u * 60000) << "the waiting frame is dropped";
}

// ---- factories

TEST(streamAndFileEncoderFactories, chooseByExactTypeText)
{
    audioPath path;
    config::endpointInfo_t e;
    e.encoderInfo = {"", 96000, 44100, 2, 0, 0};
    const struct {
        const char* type;
        bool mp3, aac;
    } cases[] = {{"mp3", true, false}, {"mpeg", true, false}, {"aac", false, true}, {"aacp", false, true},
                 {"MP3", false, false}, {"AAC", false, false}, {"", false, false}, {"ogg", false, false}};
    for (const auto& c : cases) {
        e.encoderInfo.encoder = c.type;
        std::unique_ptr<encoderBase> file = createFileEncoder(e);
        // dynamic_cast of a null pointer gives null, so a type text the factory refuses meets both
        // false expectations.
        EXPECT_EQ(dynamic_cast<mp3enc*>(file.get()) != nullptr, c.mp3) << c.type;
        EXPECT_EQ(dynamic_cast<aacenc*>(file.get()) != nullptr, c.aac) << c.type;
        if (file) {
            EXPECT_FALSE(file->isLinked());
        }
        std::unique_ptr<abstractEncoder> stream = createStreamEncoder(e, *path.link);
        EXPECT_EQ(stream != nullptr, c.mp3 || c.aac) << c.type;
        if (stream) {
            EXPECT_EQ(stream->getBitrate(), 96000);
        }
    }
    EXPECT_EQ(path.link->encoderCount(), 0u) << "each stream encoder unregistered when it went";

    e.encoderInfo.encoder = "mp3";
    // Both encoders are declared after path, so they are destroyed first and can still unregister
    // from its link.
    auto a = createStreamEncoder(e, *path.link);
    auto b = createStreamEncoder(e, *path.link);
    EXPECT_EQ(path.link->encoderCount(), 2u);
    EXPECT_NE(&a->getBufferReference(), &b->getBufferReference());
    a->start();
    EXPECT_THROW(a->start(), std::runtime_error);
    // The encoder started above has no PCM coming, so the flag is what lets join return.
    setkill(true);
    a->join();
}

} // namespace
