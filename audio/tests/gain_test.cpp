/*
 * Checks how 16-bit PCM is scaled on its way from a source to the encoders. A dsp_gain stage
 * multiplies a block by a factor; dspMgr keeps a chain of stages per source, scales copies taken
 * from a pool of blocks and hands the result to a consumer, which is a seenBlock here or a
 * linkOutput that feeds the encoder link. The gains for files are derived from a ReplayGain tag
 * and three options in the shared gConfig, so the tests that change options run in the GainOptions
 * fixture, which sets the values back afterwards.
 */
#include "audio/gain.h"

#include "config/config.h"
#include "audio/tests/support/testcodecs.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using samples_t = std::vector<int16_t>;

void setOption(const char* key, const std::string& value)
{
    const config::optionChanges_t c{{uniString::utf8(key), uniString::utf8(value)}};
    gConfig.setOptions(c.begin(), c.end());
}

// Takes the samples by value and returns the scaled copy; later tests use it as the reference for
// a pass through the link.
samples_t scaled(double dB, samples_t s)
{
    dsp_gain g;
    g.setGain(true, dB);
    g.convertInPlace(44100, 1, reinterpret_cast<char*>(s.data()), s.size() * 2);
    return s;
}

// What a consumer saw of one block.
struct seenBlock {
    const char* pointer = nullptr;
    samples_t samples;
    int calls = 0;
    // The samples are copied out so that they stay valid after the call; the saved pointer serves
    // for comparison and is not read through later.
    void operator()(int, int, const char* pcm, unsigned long bytes)
    {
        pointer = pcm;
        samples.assign(bytes / 2, 0);
        std::memcpy(samples.data(), pcm, bytes);
        ++calls;
    }
};

class GainOptions : public ::testing::Test {
protected:
    // Options live beyond a test. Without this a default gain set here would reach later tests,
    // and the logging test counts on an enhancement of 6 without setting it.
    void TearDown() override
    {
        setOption("applyreplaygain", "0");
        setOption("enhancereplaygain", "6");
        setOption("defaultreplaygain", "0");
        setOption("gaindebug", "0");
    }
};

} // namespace

TEST(DspGain, ScalesTruncatesAndClipsAtFullScale)
{
    dsp_gain g;
    EXPECT_FALSE(g.on());
    g.setGain(true, 6.0);
    // 6 dB is 10^(6/20) = 1.99526. So 20000 would become 39905 and is held at 32767, while 1000
    // gives 1995.26 and loses its fraction.
    EXPECT_NEAR(g.linearFactor(), 1.9953, 1e-4);
    EXPECT_EQ(scaled(6.0, {20000, -20000, 1000, 0, 32767, -32768}),
              (samples_t{32767, -32768, 1995, 0, 32767, -32768}));
    // The factor is 0.50119: 3 becomes 1.5036 and then 1, and -3 becomes -1 rather than -2, so the
    // cut goes towards zero.
    EXPECT_EQ(scaled(-6.0, {-3, 3, 1000}), (samples_t{-1, 1, 501}));
    // A gain far beyond any sample's range (an infinite factor) still clips.
    EXPECT_EQ(scaled(1e6, {1, -1, 0}), (samples_t{32767, -32768, 0}));
    EXPECT_EQ(scaled(-1e6, {32767, -32768}), (samples_t{0, 0}));
}

TEST(DspGain, GainThatIsNotANumberSwitchesTheStageOff)
{
    logCapture log;
    dsp_gain g;
    // The request says on, but a gain that is not a number overrides it: the stage stays off at 0
    // dB and leaves one log record.
    g.setGain(true, std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(g.on());
    EXPECT_EQ(g.gain(), 0.0);
    EXPECT_EQ(log.records().size(), 1u);
}

TEST(DspGain, OddByteCountIsRefusedAndChangesNothing)
{
    dsp_gain g;
    g.setGain(true, 6.0);
    // One and a half samples. The first holds 10 and would read 19 after 6 dB, so the unchanged
    // byte shows that the size is checked before scaling starts.
    char block[3] = {10, 0, 7};
    try {
        g.convertInPlace(44100, 1, block, 3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "convertInPlace can only except 16 bit values");
    }
    EXPECT_EQ(block[0], 10);
    int rate = 0, channels = 0;
    unsigned long out = 0;
    // With a null output buffer the throw has to come before the first write.
    EXPECT_THROW(g.convert(44100, 1, block, 3, rate, channels, nullptr, out), std::runtime_error);
}

TEST(DspMgr, ChainWithEveryStageOffPassesTheCallersBlockWithoutCopy)
{
    dspMgr dsp;
    dsp.addGainStages();
    const samples_t in{1, 2, 3, 4};
    seenBlock seen;
    dsp.applyDisk(44100, 2, reinterpret_cast<const char*>(in.data()), 8, seen);
    EXPECT_EQ(seen.pointer, reinterpret_cast<const char*>(in.data()));
    EXPECT_EQ(dsp.poolSizes(), (std::vector<unsigned long>{100000, 100000}));
}

TEST(DspMgr, ChainOnScalesACopyAndLeavesTheInputAlone)
{
    dspMgr dsp;
    dsp.addGainStages();
    dsp.djReplayGain(6.0);
    const samples_t in{1000, -20000};
    seenBlock seen;
    dsp.applyDJ(44100, 2, reinterpret_cast<const char*>(in.data()), 4, seen);
    EXPECT_NE(seen.pointer, reinterpret_cast<const char*>(in.data()));
    EXPECT_EQ(seen.samples, (samples_t{1995, -32768}));
    EXPECT_EQ(in[0], 1000);
    // The other chains are untouched by the DJ gain.
    seenBlock disk;
    dsp.applyDisk(44100, 2, reinterpret_cast<const char*>(in.data()), 4, disk);
    EXPECT_EQ(disk.samples, in);
}

TEST(DspMgr, PoolGrowsToTheLargestBlockAndKeepsTheBlocks)
{
    dspMgr dsp;
    dsp.addGainStages();
    dsp.captureReplayGain(-3.0);
    std::vector<char> big(150000, 0), small(100000, 0);
    seenBlock seen;
    dsp.applyCapture(44100, 2, big.data(), big.size(), seen);
    // A block of 150,000 bytes does not fit the initial size, so two larger ones join the pool and
    // the old ones stay. The smaller second block is served without further growth.
    EXPECT_EQ(dsp.poolSizes(), (std::vector<unsigned long>{100000, 100000, 150000, 150000}));
    dsp.applyCapture(44100, 2, small.data(), small.size(), seen);
    EXPECT_EQ(dsp.poolSizes(), (std::vector<unsigned long>{100000, 100000, 150000, 150000}));
    EXPECT_EQ(seen.calls, 2);
}

TEST(DspMgr, FailingConsumerReleasesTheMutexAndTheBlocks)
{
    dspMgr dsp;
    dsp.addGainStages();
    dsp.relayReplayGain(2.0);
    const samples_t in{1, 2};
    auto failing = [](int, int, const char*, unsigned long) { throw std::runtime_error("consumer failed"); };
    EXPECT_THROW(dsp.applyRelay(44100, 2, reinterpret_cast<const char*>(in.data()), 4, failing), std::runtime_error);
    seenBlock seen;
    dsp.applyRelay(44100, 2, reinterpret_cast<const char*>(in.data()), 4, seen); // would deadlock if still held
    EXPECT_EQ(seen.calls, 1);
    // Still the two blocks of the start: the failed pass returned what it had borrowed, and the
    // second pass did not make the pool grow.
    EXPECT_EQ(dsp.poolSizes().size(), 2u);
}

// While a pass waits in the link for the encoders, the gain stages are free:
// a change of gain from the main loop returns at once, and the waiting pass
// goes on with the audio it had already scaled.
TEST(DspMgr, GainChangeDoesNotWaitForTheLink)
{
    audioPath path;
    // This encoder has no thread; the test takes its audio by hand, so the link stays full for as
    // long as the test wants.
    testEncoder encoder(true, 44100, 1);
    encoder.linkTo(*path.link);
    path.dsp->djReplayGain(-6.0);
    const samples_t in(100, 20000);
    const char* pcm = reinterpret_cast<const char*>(in.data());
    const linkOutput djToLink(*path.dsp, *path.link, &dspMgr::applyDJ);
    djToLink(44100, 1, pcm, 200); // the first piece waits in the link buffer
    std::atomic<bool> passed{false};
    std::thread decoder([&] {
        djToLink(44100, 1, pcm, 200); // blocks until the encoder takes the first
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into the link's wait
    std::atomic<bool> changed{false};
    std::thread control([&] {
        path.dsp->djReplayGain(-12.0);
        changed = true;
    });
    EXPECT_TRUE(testcodecs::waitUntil([&] { return changed.load(); }, 100));
    EXPECT_FALSE(passed.load()) << "the pass still waits for the encoder";

    // Copies the data before reporting it as consumed, because consuming frees the link buffer and
    // lets the waiting pass refill it.
    const auto take = [&] {
        const char* data = nullptr;
        const unsigned long n = path.link->encoderDataAvailable(&encoder);
        data = path.link->encoderDataPtr(&encoder);
        samples_t got(n / 2);
        std::memcpy(got.data(), data, n);
        path.link->encoderDataConsumed(&encoder, n);
        return got;
    };
    // 20000 at -6 dB is 10023. This first take empties the buffer and so releases the decoder
    // thread, which must be joined before the second take can count on its piece.
    EXPECT_EQ(take(), scaled(-6.0, in));
    decoder.join();
    control.join();
    EXPECT_EQ(path.dsp->djGain(), std::make_pair(true, -12.0));
    EXPECT_EQ(take(), scaled(-6.0, in)) << "scaled before the change";
    djToLink(44100, 1, pcm, 200);
    EXPECT_EQ(take(), scaled(-12.0, in));
}

TEST(DspMgr, LiveGainsZeroMeansOff)
{
    dspMgr dsp;
    dsp.addGainStages();
    dsp.djReplayGain(4.5);
    EXPECT_EQ(dsp.djGain(), std::make_pair(true, 4.5));
    dsp.djReplayGain(0.0);
    EXPECT_EQ(dsp.djGain(), std::make_pair(false, 0.0));
    dsp.captureReplayGain(-2.0);
    EXPECT_EQ(dsp.captureGain(), std::make_pair(true, -2.0));
    EXPECT_EQ(dsp.relayGain(), std::make_pair(false, 0.0));
}

TEST(DspMgr, MissingGainStagesAreRefused)
{
    // No addGainStages call here, so the setters have no stage to act on and throw logic_error.
    dspMgr dsp;
    const struct {
        void (dspMgr::*op)(double);
        const char* text;
    } cases[] = {
        {&dspMgr::djReplayGain, "djReplayGain DJ gain dsp does not exist"},
        {&dspMgr::captureReplayGain, "captureReplayGain capture gain dsp does not exist"},
        {&dspMgr::relayReplayGain, "relayReplayGain relay gain dsp does not exist"},
    };
    for (const auto& c : cases) {
        try {
            (dsp.*c.op)(1.0);
            ADD_FAILURE() << c.text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    try {
        dsp.diskFileReplayGain(true, -8.5);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "replayGain gain dsp does not exist");
    }
}

TEST_F(GainOptions, ReplayGainDecisionTable)
{
    // The tag wins when applyreplaygain is 1 and the file has one: -8.5 + 6 = -2.5. Otherwise a
    // nonzero default applies, without the enhancement, so -4 stays -4.0 with 6 configured; a
    // default of 0 switches the stage off.
    const struct {
        const char* apply;
        const char* enhance;
        const char* defaultDb;
        bool found;
        double tag;
        bool on;
        double gain;
    } cases[] = {
        {"0", "6", "0", true, -8.5, false, 0.0},  // the tag is ignored
        {"0", "6", "0", false, 0.0, false, 0.0},
        {"0", "6", "-3", true, -8.5, true, -3.0}, // default for every file
        {"0", "6", "-3", false, 0.0, true, -3.0},
        {"1", "6", "0", true, -8.5, true, -2.5},  // tag plus enhancement
        {"1", "0", "0", true, -8.5, true, -8.5},
        {"1", "6", "0", false, 0.0, false, 0.0},  // no tag, no default
        {"1", "6", "-4", false, 0.0, true, -4.0}, // no tag: the default
    };
    // One manager serves the whole table, so a row has to replace the state of the row before, as
    // when the seventh switches off the gain of -8.5 left by the sixth.
    dspMgr dsp;
    dsp.addGainStages();
    for (const auto& c : cases) {
        setOption("applyreplaygain", c.apply);
        setOption("enhancereplaygain", c.enhance);
        setOption("defaultreplaygain", c.defaultDb);
        dsp.diskFileReplayGain(c.found, c.tag);
        dsp.specialFileReplayGain(c.found, c.tag);
        const std::string where = std::string(c.apply) + "/" + c.enhance + "/" + c.defaultDb + "/" +
                                  std::to_string(c.found);
        EXPECT_EQ(dsp.diskGain(), std::make_pair(c.on, c.gain)) << where;
        EXPECT_EQ(dsp.specialFileGain(), std::make_pair(c.on, c.gain)) << where;
    }
}

TEST_F(GainOptions, TaggedFilePlaysAtTagPlusEnhancementAndIsLoggedWithGainDebug)
{
    setOption("applyreplaygain", "1");
    setOption("gaindebug", "1");
    audioPath path;
    logCapture log;
    path.dsp->diskFileReplayGain(true, -8.5);
    // texts() hands over what came in since the previous call, so each comparison sees a single
    // line.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[REPLAYGAIN] found in file. Set to -2.5"}));
    setOption("applyreplaygain", "0");
    path.dsp->diskFileReplayGain(true, -8.5);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[REPLAYGAIN] no gain adjust"}));
    setOption("defaultreplaygain", "-1.5");
    path.dsp->diskFileReplayGain(false, 0.0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[REPLAYGAIN] using default value of -1.5"}));
}

TEST_F(GainOptions, DiskPassReachesTheLinkScaled)
{
    setOption("applyreplaygain", "1");
    audioPath path;
    testEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    path.dsp->diskFileReplayGain(true, -8.5); // -2.5 dB: factor 0.7499
    const samples_t in{10000, -10000, 4000, 0};
    linkOutput(*path.dsp, *path.link, &dspMgr::applyDisk)(44100, 2, reinterpret_cast<const char*>(in.data()), 8);
    ASSERT_EQ(path.link->encoderDataAvailable(&encoder), 8u);
    samples_t out(4);
    std::memcpy(out.data(), path.link->encoderDataPtr(&encoder), 8);
    // Fractions are cut here too: 7498.9 becomes 7498 and 2999.6 becomes 2999. Rate and channels
    // match the encoder, so the link adds no change of its own.
    EXPECT_EQ(out, (samples_t{7498, -7498, 2999, 0}));
}
