/*
 * Tests the link between the decoding side and the encoders. setDecodedData takes a block of PCM,
 * applies the pending timeShift, reports levels to the VU listener and buffers the audio for each
 * encoder in that encoder's format; encoders take it with encoderDataAvailable, encoderDataPtr and
 * encoderDataConsumed, and waitForEncoders holds the decoding side back until they have. The Link
 * fixture runs encoders in threads and ends them through the global stop flag before the link is
 * destroyed. timeShift, the stop flag, linkdebug and the VU counters are shared by the process, so
 * a value left behind would reach the next test.
 */
#include "audio/link.h"

#include "config/config.h"
#include "core/runflag.h"
#include "audio/tests/support/testcodecs.h"
#include "metadata/metadata.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/wakeups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testcodecs::waitUntil;

namespace {

using threadedEncoder = specific_encoder<testEncoder>;

// Fills the block with samples that depend on frame number and channel, so lost or repeated audio
// shows up in a comparison. For stereo, byte 6 lies in frame 1, channel 1. An odd last byte stays
// 0.
std::vector<char> signal(int channels, unsigned long bytes, uint64_t firstFrame = 0)
{
    std::vector<char> b(bytes);
    const unsigned long frame = 2ul * static_cast<unsigned long>(channels);
    for (unsigned long i = 0; i + 1 < bytes; i += 2) {
        const int16_t s = testcodecs::signalSample(firstFrame + i / frame, static_cast<int>((i % frame) / 2));
        std::memcpy(b.data() + i, &s, 2);
    }
    return b;
}

// Builds the signal from its first frame and cuts it afterwards; a tail generated alone would
// start again at frame 0.
std::vector<char> signalTail(int channels, unsigned long bytes, unsigned long from)
{
    const auto all = signal(channels, bytes);
    return {all.begin() + static_cast<long>(from), all.end()};
}

std::vector<std::string> pieceRecords(const std::vector<std::string>& records)
{
    std::vector<std::string> pieces;
    for (const auto& r : records)
        if (r.find("setDecodedData") != std::string::npos) pieces.push_back(r);
    return pieces;
}

void setLinkDebug(bool on)
{
    const config::optionChanges_t c{{uniString::utf8("linkdebug"), uniString::utf8(on ? "1" : "0")}};
    gConfig.setOptions(c.begin(), c.end());
}

// Pieces seen by the VU listener (one per _setDecodedData).
std::atomic<int> vuCalls{0};
// Atomic because the listener can run in a decoding thread while the test reads from its own.
std::atomic<int> vuLeft{-100};
std::atomic<int> vuRight{-100};
void countVu(int left, int right)
{
    ++vuCalls;
    vuLeft = left;
    vuRight = right;
}

// The audio path with threaded test encoders; stops and joins them before the
// link goes.
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        vuCalls = 0;
        path.link->setVuListener(&countVu);
    }
    void TearDown() override { stopEncoders(); }

    // Links the encoder at once but does not start it. The vector holds pointers, so the returned
    // reference survives further additions, though not stopEncoders.
    threadedEncoder& addEncoder(int sampleRate, int channels)
    {
        encoders.push_back(std::make_unique<threadedEncoder>(true, sampleRate, channels));
        encoders.back()->linkTo(*path.link);
        return *encoders.back();
    }
    void startEncoders()
    {
        for (auto& e : encoders) e->start();
    }
    // The stop flag makes the threads return, and the objects may go only after the join. Clearing
    // the flag at the end lets a test add new encoders and keeps it from stopping later tests.
    void stopEncoders()
    {
        setkill(true);
        for (auto& e : encoders)
            if (e->isRunning()) e->join();
        encoders.clear();
        setkill(false);
    }
    // Hands on the blocks from a thread of its own, as the decode thread does,
    // and waits for the encoders after each.
    void decode(int sampleRate, int channels, const std::vector<char>& data, unsigned long blockBytes)
    {
        for (unsigned long pos = 0; pos < data.size(); pos += blockBytes) {
            // The last block may be shorter: 352,800 bytes in blocks of 4608 end with one of 2592.
            const unsigned long n = std::min<unsigned long>(blockBytes, data.size() - pos);
            path.link->setDecodedData(sampleRate, channels, data.data() + pos, n);
            path.link->waitForEncoders();
        }
    }

    // Declared before the encoders, so it is destroyed after them; an encoder is registered with
    // the link in here.
    audioPath path;
    std::vector<std::unique_ptr<threadedEncoder>> encoders;
};

} // namespace

TEST_F(Link, RegistrationErrorsChangeNothing)
{
    testEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    testEncoder loose(false, 44100, 2);
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { path.link->registerEncoder(nullptr, 44100, 2); }, "registerEncoder Attempt to register null encoder"},
        {[&] { path.link->registerEncoder(&encoder, 32000, 1); }, "registerEncoder Encoder is already registered"},
        {[&] { path.link->unregisterEncoder(nullptr); }, "unregisterEncoder Attempt to unregister null encoder"},
        {[&] { path.link->unregisterEncoder(&loose); }, "unregisterEncoder Encoder is not registered"},
        {[&] { path.link->encoderDataPtr(&loose); }, "encoderDataPtr could not find encoder"},
        {[&] { path.link->encoderDataAvailable(&loose); }, "encoderDataAvailable could not find encoder"},
        {[&] { path.link->encoderDataConsumed(&loose, 0); }, "encoderDataConsumed could not find encoder"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(path.link->encoderCount(), 1u);
    // The first registration (44100 Hz stereo) still stands: the block passes unchanged.
    const auto block = signal(2, 400);
    path.link->setDecodedData(44100, 2, block.data(), block.size());
    // Had the refused second registration (32000 Hz mono) taken hold, the 400 bytes would have
    // shrunk to about 145.
    EXPECT_EQ(path.link->encoderDataAvailable(&encoder), 400u);
}

TEST_F(Link, ConsumingMoreThanHeldIsRefused)
{
    testEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    const auto block = signal(2, 4000);
    path.link->setDecodedData(44100, 2, block.data(), block.size());
    // The pointer moves with what is consumed while the data stays in place: after 1000 and 3000
    // bytes it stands at start + 4000.
    const char* start = path.link->encoderDataPtr(&encoder);
    EXPECT_EQ(std::vector<char>(start, start + 4000), block);
    path.link->encoderDataConsumed(&encoder, 1000);
    EXPECT_FALSE(path.link->allEncodersConsumed());
    path.link->encoderDataConsumed(&encoder, 3000);
    EXPECT_EQ(path.link->encoderDataAvailable(&encoder), 0u);
    EXPECT_EQ(path.link->encoderDataPtr(&encoder), start + 4000);
    try {
        path.link->encoderDataConsumed(&encoder, 1);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        // The brackets hold the bytes asked for and the bytes held. The refused call leaves the
        // pointer where it was.
        EXPECT_STREQ(e.what(), "encoderDataConsumed attempt to consume more data than exists [1 0]");
    }
    EXPECT_EQ(path.link->encoderDataPtr(&encoder), start + 4000);
    EXPECT_TRUE(path.link->allEncodersConsumed());
}

TEST_F(Link, WithoutEncodersTheVuMetersStillMove)
{
    const std::vector<int16_t> full(2000, 32767);
    path.link->setDecodedData(44100, 2, reinterpret_cast<const char*>(full.data()), 4000);
    EXPECT_EQ(vuCalls.load(), 1);
    EXPECT_EQ(vuLeft.load(), 102);
    EXPECT_EQ(vuRight.load(), 102);
    EXPECT_TRUE(path.link->allEncodersConsumed());
    // For mono the listener gets -1 on the right, whereas vuLevels itself returns 0 there, as the
    // table in the next test shows.
    path.link->setDecodedData(44100, 1, reinterpret_cast<const char*>(full.data()), 4000);
    EXPECT_EQ(vuRight.load(), -1); // not stereo
}

TEST(LinkVu, LevelsOfTheMeanAbsoluteValue)
{
    // A level is 10 ln(ratio) + 40 stretched by 2.5 and cut to a whole number, with 0 as the
    // floor. Full scale reads 102, a little above the 100 that belongs to a ratio of 1. The
    // absolute value of -32768 no longer fits 16 bits, and the first row makes sure that it still
    // counts as loud.
    const struct {
        int channels;
        std::vector<int16_t> samples;
        int left, right;
    } cases[] = {
        {2, {32767, -32768, 32767, -32768}, 102, 102},
        {2, {0, 0, 0, 0}, 0, 0},
        {2, {29491, 0, -29491, 0}, 99, 0}, // trunc(99.99...)
        {2, {2949, 2949}, 42, 42},          // 10 ln(0.1) + 40 = 16.97 -> 42.4
        {2, {3, 3}, 0, 0},                  // below the scale: 0
        {1, {1000, -1000, 1000}, 15, 0},
        // The mean is a whole number: 29491.5 and 2898.5 count as 29491 and 2898,
        // each just below a step that a fractional mean would reach.
        {2, {29491, 2898, -29492, -2899}, 99, 41},
        {1, {2898, -2899}, 41, 0},
        {1, {2899, -2899}, 42, 0},
        {2, {1, 1, 0, 0}, 0, 0}, // 0.5 is 0
        {2, {32767}, 0, 0},                 // no whole frame
        {1, {}, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that both results are written even when there is no whole frame.
        // The length passed is a count of samples, not bytes.
        int left = -1, right = -1;
        decoderEncoderLink::vuLevels(c.channels, reinterpret_cast<const char*>(c.samples.data()), c.samples.size(),
                                     left, right);
        EXPECT_EQ(left, c.left) << c.samples.size();
        EXPECT_EQ(right, c.right) << c.samples.size();
    }
}

TEST_F(Link, RefusesUnsupportedFormatsAtItsEntry)
{
    testEncoder encoder(true, 44100, 2);
    encoder.linkTo(*path.link);
    const auto block = signal(2, 4000);
    // Values just outside 1 to 2 channels and 8000 to 96000 Hz, and a rate of 0.
    for (const auto& [rate, channels] : {std::pair{44100, 3}, {44100, 0}, {7999, 2}, {96001, 1}, {0, 2}}) {
        try {
            path.link->setDecodedData(rate, channels, block.data(), block.size());
            ADD_FAILURE() << rate << "/" << channels;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "setDecodedData unsupported audio format: " + std::to_string(channels) +
                                                 " channels at " + std::to_string(rate) + " Hz");
        }
    }
    EXPECT_EQ(path.link->encoderDataAvailable(&encoder), 0u);
    EXPECT_EQ(vuCalls.load(), 0);
    path.link->setDecodedData(96000, 1, block.data(), block.size()); // the limits themselves pass
    // With no thread behind this encoder, the buffer has to be emptied by hand, or the next
    // setDecodedData would wait for it.
    path.link->encoderDataConsumed(&encoder, path.link->encoderDataAvailable(&encoder));
    path.link->setDecodedData(8000, 2, block.data(), block.size());
    EXPECT_EQ(vuCalls.load(), 2);
}

TEST_F(Link, PartialFramesAreCarriedToTheNextBlock)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    startEncoders();
    const auto data = signal(2, 12006);
    // Cut at odd places: 4001, 3, 5000, 3002.
    decode(44100, 2, std::vector<char>(data.begin(), data.begin() + 4001), 4001);
    // The first block leaves 1000 frames and one spare byte, which these 3 bytes complete to a
    // frame. The last block holds 750 frames and 2 bytes over, so 12,004 of the 12,006 bytes
    // arrive.
    decode(44100, 2, std::vector<char>(data.begin() + 4001, data.begin() + 4004), 3);
    decode(44100, 2, std::vector<char>(data.begin() + 4004, data.begin() + 9004), 5000);
    decode(44100, 2, std::vector<char>(data.begin() + 9004, data.end()), 3002);
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 12004; }));
    EXPECT_EQ(encoder.received(), std::vector<char>(data.begin(), data.begin() + 12004));
}

TEST_F(Link, PositiveShiftDropsTheComingAudio)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    startEncoders();
    // At 44100 Hz stereo a second is 176,400 bytes, so two seconds take 352,800 of the 400,000 and
    // leave 47,200.
    timeShift = 2.0;
    decode(44100, 2, signal(2, 400000), 400000);
    EXPECT_EQ(timeShift.load(), 0.0);
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 47200; }));
    EXPECT_EQ(encoder.received(), signalTail(2, 400000, 352800));
}

TEST_F(Link, PositiveShiftIsUsedUpOverSmallBlocks)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    startEncoders();
    timeShift = 2.0;
    const unsigned long total = 100 * 4608;
    decode(44100, 2, signal(2, total), 4608);
    EXPECT_EQ(timeShift.load(), 0.0);
    // Each step truncates: 352,796 bytes go in all, and the 76 blocks dropped whole never reach the link buffers.
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == total - 352796; }));
    EXPECT_EQ(encoder.received(), signalTail(2, total, 352796));
    // Of 100 blocks 76 vanish whole (350,208 bytes). The next loses its first 2588 bytes and is
    // passed on with the remaining 2020, followed by 23 full ones: 24 calls of the listener.
    EXPECT_EQ(vuCalls.load(), 24);
}

// The pieces of a shifted block show in debug records only with linkdebug on.
TEST_F(Link, NegativeShiftFollowsTheBlockWithSilenceInOneSecondPieces)
{
    threadedEncoder& encoder = addEncoder(48000, 2);
    startEncoders();
    const auto block = signal(2, 4608);
    unsigned long taken = 0;
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        setLinkDebug(debug);
        logCapture log;
        const int vuBefore = vuCalls.load();
        timeShift = -3.0;
        decode(48000, 2, block, 4608);
        EXPECT_EQ(timeShift.load(), 0.0);
        taken += 4608 + 576000;
        ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == taken; }));
        const auto got = encoder.received();
        // received() grows over both rounds, so the comparison counts back from its end.
        const auto shifted = got.end() - 4608 - 576000;
        EXPECT_EQ(std::vector<char>(shifted, shifted + 4608), block);
        EXPECT_TRUE(std::all_of(shifted + 4608, got.end(), [](char c) { return c == 0; }));
        EXPECT_EQ(vuCalls.load() - vuBefore, 4); // 192,000 x 3 + 4,608
        const std::vector<std::string> records = log.records();
        if (debug) {
            // amt is what is left before a piece goes out: it falls by one second, 192,000 bytes,
            // until the last 4608 remain.
            EXPECT_EQ(pieceRecords(records), (std::vector<std::string>{"D setDecodedData = 0 amt=580608",
                                                                       "D setDecodedData = 0 amt=388608",
                                                                       "D setDecodedData = 0 amt=196608",
                                                                       "D setDecodedData = 0 amt=4608"}));
        } else {
            EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const std::string& r) { return r[0] == 'D'; }));
        }
        // The next block passes unchanged, in one piece, without a record.
        decode(48000, 2, block, 4608);
        taken += 4608;
        EXPECT_EQ(vuCalls.load() - vuBefore, 5);
        EXPECT_TRUE(log.records().empty());
    }
    // linkdebug lives in the global configuration and would otherwise stay on for later tests.
    setLinkDebug(false);
}

TEST_F(Link, MonoShiftBelowTwoFramesIsCleared)
{
    threadedEncoder& encoder = addEncoder(44100, 1);
    startEncoders();
    // One and a half frames either way, too little to drop or insert. The remainder must be
    // cleared and not carried along, and the audio stays whole: two blocks of 1000 bytes arrive.
    for (const double shift : {1.5 / 44100, -1.5 / 44100}) {
        timeShift = shift;
        decode(44100, 1, signal(1, 1000), 1000);
        EXPECT_EQ(timeShift.load(), 0.0) << shift;
    }
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 2000; }));
}

TEST_F(Link, ShiftIsBoundedToAnHour)
{
    logCapture log;
    EXPECT_EQ(setTimeShift(5000), 3600.0);
    EXPECT_EQ(setTimeShift(-1e12), -3600.0);
    EXPECT_EQ(timeShift.load(), -3600.0);
    // The function returns the shift now in force, so a refused value gives back the -3600 from
    // before.
    EXPECT_EQ(setTimeShift(std::numeric_limits<double>::quiet_NaN()), -3600.0); // refused
    EXPECT_EQ(setTimeShift(-20), -20.0);
    EXPECT_EQ(log.texts().size(), 3u);
    // A value stored around the bound is limited where it is consumed, logged once.
    timeShift = 1e300;
    // The 1000 bytes are 500 mono frames, 0.0625 s at 8000 Hz. They count against the limited
    // shift, which leaves 3599.9375.
    path.link->setDecodedData(8000, 1, signal(1, 1000).data(), 1000);
    EXPECT_NEAR(timeShift.load(), 3600.0 - 500.0 / 8000, 1e-9);
    path.link->setDecodedData(8000, 1, signal(1, 1000).data(), 1000);
    auto texts = log.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("out of range") != std::string::npos; }),
              1);
    timeShift = 0.0;
}

TEST_F(Link, DecodeSideWaitsUntilEveryEncoderTookItsPiece)
{
    threadedEncoder& slow = addEncoder(44100, 2);
    threadedEncoder& fast = addEncoder(44100, 2);
    // The stalled encoder takes nothing until it is released, and then 1000 bytes at a time, so
    // its piece is consumed in many steps.
    slow.stall(true);
    slow.setChunk(1000);
    startEncoders();
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        decode(44100, 2, signal(2, 3 * 17640), 17640);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return fast.bytesTaken() == 17640; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(fast.bytesTaken(), 17640u); // the next piece waits for the slow encoder
    slow.stall(false);
    decoder.join();
    EXPECT_TRUE(done.load());
    ASSERT_TRUE(waitUntil([&] { return slow.bytesTaken() == 3 * 17640; }));
    EXPECT_EQ(slow.received(), signal(2, 3 * 17640));
    EXPECT_EQ(fast.received(), signal(2, 3 * 17640));
}

// The decode side sleeps until the last encoder takes its piece, and the decode
// thread's wait for an encoder until one registers: neither polls.
TEST_F(Link, DecodeSideWaitsSleepUntilTheirConditionHolds)
{
    testEncoder first(true, 44100, 2);
    first.linkTo(*path.link);
    const auto block = signal(2, 4000);
    path.link->setDecodedData(44100, 2, block.data(), block.size());
    // Stays at -1 until the wait has returned. Both counts are taken inside the waiting thread, so
    // that they measure its own switches.
    std::atomic<long> switches{-1};
    std::thread decoder([&] {
        const long before = threadContextSwitches();
        path.link->waitForEncoders();
        switches = threadContextSwitches() - before;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 3000 bytes remain, so the wait must go on; the second call below empties the buffer and has
    // to end it within 100 ms.
    path.link->encoderDataConsumed(&first, 1000); // not all of it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(switches.load(), -1);
    const auto start = std::chrono::steady_clock::now();
    path.link->encoderDataConsumed(&first, 3000);
    decoder.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_LE(switches.load(), blockingWaitSwitches + 1); // woken once in between

    path.link->encoderEnded(&first);
    // An int, so that -1 can stand for not yet returned next to the results 0 and 1.
    std::atomic<int> listening{-1};
    std::thread waiter([&] {
        const long before = threadContextSwitches();
        listening = path.link->waitForListeningEncoder();
        switches = threadContextSwitches() - before;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listening.load(), -1) << "an ended encoder does not count";
    {
        testEncoder second(true, 44100, 2);
        // Registering is what wakes the waiter. The join comes while this encoder still exists.
        second.linkTo(*path.link);
        waiter.join();
        EXPECT_EQ(listening.load(), 1);
        EXPECT_LE(switches.load(), blockingWaitSwitches);
        EXPECT_TRUE(path.link->waitForListeningEncoder()); // one runs: no wait
    }
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        setkill(true);
    });
    EXPECT_FALSE(path.link->waitForListeningEncoder());
    stopper.join();
    setkill(false);
}

TEST_F(Link, DeadEncoderNeitherStallsDecodingNorGetsAudio)
{
    logCapture log;
    threadedEncoder& dying = addEncoder(44100, 2);
    threadedEncoder& alive = addEncoder(32000, 2);
    // The thread fails before it has taken 8000 bytes. From then on its unread audio must not hold
    // up waitForEncoders, or the decoding thread would hang.
    dying.failAfter(8000);
    startEncoders();
    const auto data = signal(2, 40 * 4608);
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        decode(44100, 2, data, 4608);
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 10000)) << "decoding stalled";
    decoder.join();
    EXPECT_EQ(path.link->deadEncoderCount(), 1u);
    EXPECT_LT(dying.bytesTaken(), 8000u);
    // The last piece may still be on its way to the live encoder.
    const double expected = data.size() * 32000.0 / 44100.0;
    // 184,320 bytes resampled to 32000 Hz make about 133,747. The result of this wait is not used,
    // as the check after it reports the numbers; 16 bytes are four stereo frames of rounding.
    waitUntil([&] { return std::abs(static_cast<double>(alive.bytesTaken()) - expected) <= 16.0; }, 10000);
    EXPECT_NEAR(static_cast<double>(alive.bytesTaken()), expected, 16.0);
    auto texts = log.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("[LINK] An encoder thread has ended", 0) == 0; }),
              1);
    path.link->encoderEnded(&dying); // again: no second record
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(Link, StopFlagEndsTheWait)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    encoder.stall(true);
    startEncoders();
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        decode(44100, 2, signal(2, 3 * 176400), 3 * 176400); // three pieces of one second
        done = true;
    });
    // The listener has seen the first piece; the second cannot go out while the encoder has not
    // taken the first.
    ASSERT_TRUE(waitUntil([] { return vuCalls.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()); // waiting for the stalled encoder
    const auto start = std::chrono::steady_clock::now();
    setkill(true);
    decoder.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(vuCalls.load(), 1); // the rest of the block was dropped
}

TEST_F(Link, EachEncoderGetsItsOwnRateAndChannels)
{
    const struct {
        int rate, channels;
    } formats[] = {{44100, 2}, {32000, 2}, {44100, 1}, {48000, 1}};
    for (const auto& f : formats) addEncoder(f.rate, f.channels);
    startEncoders();
    const unsigned long total = 2 * 176400;
    decode(44100, 2, signal(2, total), 4608);
    for (size_t i = 0; i < encoders.size(); ++i) {
        // For the four formats this gives 352,800, 256,000, 176,400 and 192,000 bytes. Resampling
        // may end a few frames off, hence the margin of 32 bytes, but the count has to be whole
        // frames.
        const double expected = total * (formats[i].rate / 44100.0) * (formats[i].channels / 2.0);
        ASSERT_TRUE(waitUntil([&] { return std::fabs(encoders[i]->bytesTaken() - expected) <= 32; }))
            << formats[i].rate << "/" << formats[i].channels << ": " << encoders[i]->bytesTaken();
        EXPECT_EQ(encoders[i]->bytesTaken() % (2ul * formats[i].channels), 0u);
    }
    EXPECT_EQ(encoders[0]->received(), signal(2, total)); // equal format: unchanged
}

TEST_F(Link, CrossfaderIsBypassedWhenOffAndDelaysWhenOn)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    startEncoders();
    path.link->startCrossfade(); // off: nothing happens
    decode(44100, 2, signal(2, 88200), 4410);
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 88200; }));
    // Destroys the first encoder, whose reference must not be used from here on; the crossfade is
    // switched on before the next one is added.
    stopEncoders();

    path.link->setUseCrossfade(true); // xfade 1 s: each encoder holds one second back
    threadedEncoder& faded = addEncoder(44100, 2);
    startEncoders();
    decode(44100, 2, signal(2, 3 * 88200), 4410);
    // Starting the fade does not release the second held back: of 264,600 bytes 88,200 arrive,
    // unchanged and merely late.
    path.link->startCrossfade();
    ASSERT_TRUE(waitUntil([&] { return faded.bytesTaken() == 3 * 88200 - 176400; }));
    EXPECT_EQ(faded.received(), signal(2, 3 * 88200 - 176400));
}

TEST_F(Link, DecodersFeedTheEncodersThroughTheirGainStage)
{
    threadedEncoder& encoder = addEncoder(44100, 2);
    startEncoders();
    // Five blocks of 4410 bytes. The test decoder reports their sum, 22050 bytes, as length, and
    // 22050 / 176,400 gives 0.125 s.
    testDecoder disk(44100, 2, 4410, 5, testDecoder::DISK);
    metadata tags;
    const auto [length, seconds] = disk.diskOpen(nullptr, "x.test", tags, pcmOutput_t(linkOutput(*path.dsp, *path.link, &dspMgr::applyDisk)));
    EXPECT_EQ(length, 22050u);
    EXPECT_DOUBLE_EQ(seconds, 0.125);
    while (disk.diskDecode()) path.link->waitForEncoders();
    path.link->waitForEncoders();
    EXPECT_EQ(disk.blocksDone(), 5u);
    EXPECT_THROW(disk.djDecode(), std::runtime_error);

    inputBuffer_t ring(1 << 16);
    // Set for the DJ chain alone; the disk audio compared below went through its own chain
    // unscaled.
    path.dsp->djReplayGain(-6.0);
    const std::vector<int16_t> live(1000, 20000);
    // The ring is filled before the decoder reads, so the first djDecode finds 2000 bytes and the
    // second an empty ring.
    ring.write(reinterpret_cast<const char*>(live.data()), 2000);
    testDecoder dj(44100, 2, 4410, 0, testDecoder::DJ);
    dj.setLiveSource(sourceKind::dj, {&ring, pcmOutput_t(linkOutput(*path.dsp, *path.link, &dspMgr::applyDJ))});
    dj.djDecode();
    dj.djDecode(); // empty ring: it waits for the writer, nothing passed on
    path.link->waitForEncoders();
    EXPECT_FALSE(dj.djFinalize());

    // 4,410-byte blocks are not whole stereo frames: the last half frame stays with the decoder.
    ASSERT_TRUE(waitUntil([&] { return encoder.bytesTaken() == 22048 + 2000; }));
    // 5512 whole frames make 22048 bytes. The 2 bytes left over must not shift the DJ samples,
    // which start right at that point and read 10023 (20000 x 0.50119, fraction cut).
    const auto got = encoder.received();
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 22048), signal(2, 22048));
    std::vector<int16_t> djPart(1000);
    std::memcpy(djPart.data(), got.data() + 22048, 2000);
    EXPECT_EQ(djPart, std::vector<int16_t>(1000, 10023)); // -6 dB on the DJ chain
}
