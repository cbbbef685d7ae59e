#include "audio/crossfader.h"

#include "core/logger.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<char>;

bytes_t counting(size_t samples, int16_t first = 0)
{
    bytes_t b(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const int16_t v = static_cast<int16_t>(first + static_cast<int16_t>(i % 20000));
        std::memcpy(b.data() + 2 * i, &v, 2);
    }
    return b;
}

bytes_t constant(size_t samples, int16_t v)
{
    bytes_t b(samples * 2);
    for (size_t i = 0; i < samples; ++i) std::memcpy(b.data() + 2 * i, &v, 2);
    return b;
}

int16_t sample(const bytes_t& b, size_t i)
{
    int16_t v;
    std::memcpy(&v, b.data() + 2 * i, 2);
    return v;
}

bytes_t run(crossfader& x, const bytes_t& in, unsigned long room = 1 << 20)
{
    bytes_t out(room);
    out.resize(x.process(in.data(), in.size(), out.data(), room));
    return out;
}

// One second of 44100 Hz stereo.
constexpr size_t second = 176400;

TEST(Crossfader, HoldsBackTheDelayThenPassesTheInputDelayed)
{
    crossfader x(1, 44100, 2);
    EXPECT_EQ(x.delayBytes(), 176400);
    const bytes_t in = counting(second / 2 + 2000);
    EXPECT_TRUE(run(x, bytes_t(in.begin(), in.begin() + second)).empty());
    const bytes_t out = run(x, bytes_t(in.begin() + second, in.end()));
    EXPECT_EQ(out, bytes_t(in.begin(), in.begin() + 4000));
    EXPECT_EQ(x.heldBytes(), second);
}

TEST(Crossfader, TheNextAudioWaitsBehindTheRingUntilAFadeStarts)
{
    crossfader x(2, 44100, 2);
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 0.0);
    run(x, constant(second / 2, 20000)); // one second
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 1.0) << "the ring is filling";
    run(x, constant(second * 2, 20000));
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 2.0);
    // Without a fade new audio comes out only after the 2 s the ring holds.
    bytes_t out = run(x, constant(second / 4, -10000));
    ASSERT_EQ(out.size(), second / 2);
    EXPECT_EQ(sample(out, out.size() / 2 - 1), 20000);
    // A fade mixes it in at once: it waits behind nothing.
    x.startFade();
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 0.0);
    out = run(x, constant(second / 4, -10000));
    ASSERT_EQ(out.size(), second / 2);
    EXPECT_LT(sample(out, out.size() / 2 - 1), 20000) << "the new audio is in the output";
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 0.0) << "what is left of the ring is faded out, not waited behind";
}

TEST(Crossfader, FadeWithFullRingRampsOverTheWholeDelay)
{
    crossfader x(1, 44100, 2);
    run(x, constant(second / 2, 20000));
    x.startFade();
    EXPECT_EQ(x.fadeRemaining(), second);
    // The fade goes on across calls cut at odd frame counts.
    const bytes_t fresh = constant(second / 2, -10000);
    bytes_t mixed;
    for (size_t at = 0; at < fresh.size();) {
        const size_t n = std::min<size_t>(4 * 1237, fresh.size() - at);
        const bytes_t part = run(x, bytes_t(fresh.begin() + static_cast<long>(at), fresh.begin() + static_cast<long>(at + n)));
        mixed.insert(mixed.end(), part.begin(), part.end());
        at += n;
    }
    ASSERT_EQ(mixed.size(), second);
    const double H = second / 2;
    for (size_t i : {size_t{0}, size_t{1}, size_t{2473}, size_t{2474}, size_t{44100}, size_t{88199}}) {
        const double w = (H - static_cast<double>(i)) * (1.0 / H);
        EXPECT_EQ(sample(mixed, i), static_cast<int16_t>(20000 * w + -10000 * (1.0 - w))) << i;
    }
    EXPECT_EQ(sample(mixed, 0), 20000);
    EXPECT_EQ(x.fadeRemaining(), 0u);
    EXPECT_EQ(x.heldBytes(), 0u);
    // The ring refills from the new audio before anything comes out again.
    const bytes_t after = counting(second / 2 + 100, 7);
    EXPECT_TRUE(run(x, bytes_t(after.begin(), after.begin() + second)).empty());
    EXPECT_EQ(run(x, bytes_t(after.begin() + second, after.end())), bytes_t(after.begin(), after.begin() + 200));
}

TEST(Crossfader, FadeOfAPartlyFilledRingStartsLowerAndTruncates)
{
    const struct {
        int16_t oldValue, newValue, mixed;
    } cases[] = {{3, 0, 1}, {-3, 0, -1}, {0, 3, 1}, {32767, 32767, 32767}, {-32768, -32768, -32768}};
    for (const auto& c : cases) {
        crossfader x(1, 44100, 2);
        run(x, constant(second / 4, c.oldValue)); // half a second held
        x.startFade();
        EXPECT_EQ(x.fadeRemaining(), second / 2);
        const bytes_t out = run(x, constant(8, c.newValue));
        ASSERT_EQ(out.size(), 16u);
        EXPECT_EQ(sample(out, 0), c.mixed) << c.oldValue << " with " << c.newValue; // w = 0.5
    }
}

TEST(Crossfader, StartFadeNeedsHeldAudioAndIsIdleDuringAFade)
{
    crossfader x(1, 48000, 1);
    x.startFade();
    EXPECT_EQ(x.fadeRemaining(), 0u);
    run(x, constant(1000, 5));
    x.startFade();
    EXPECT_EQ(x.fadeRemaining(), 2000u);
    run(x, constant(300, 5));
    x.startFade();
    EXPECT_EQ(x.fadeRemaining(), 1400u);
    EXPECT_EQ(x.heldBytes(), 1400u);
}

TEST(Crossfader, OutputRoomIsNeverExceeded)
{
    crossfader x(1, 8000, 2);
    const bytes_t in = counting(16000 + 1000);
    run(x, in);
    // Ring full: 4000 bytes due, room for 1001, so 1000 (whole frames) come out.
    bytes_t out(1001);
    EXPECT_EQ(x.process(in.data(), 4000, out.data(), out.size()), 1000u);
    x.startFade();
    EXPECT_EQ(x.process(in.data(), 4000, out.data(), 6), 4u);
    EXPECT_EQ(x.fadeRemaining(), 32000u - 4);
}

TEST(Crossfader, OutputDoesNotDependOnHowTheInputIsCut)
{
    const bytes_t a = counting(30000, -9000), b = counting(50000, 3000);
    auto stream = [&](const std::vector<size_t>& cutsA, const std::vector<size_t>& cutsB) {
        crossfader x(1, 11025, 2);
        bytes_t out;
        auto pieces = [&](const bytes_t& in, const std::vector<size_t>& cuts) {
            size_t from = 0;
            for (size_t to : cuts) {
                const bytes_t part = run(x, bytes_t(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to)));
                out.insert(out.end(), part.begin(), part.end());
                from = to;
            }
        };
        pieces(a, cutsA);
        x.startFade();
        pieces(b, cutsB);
        return out;
    };
    // Cuts inside frames too; the fade starts after the whole of a, so a ends on a frame.
    auto cuts = [](size_t size, unsigned seed) {
        std::mt19937 gen(seed);
        std::vector<size_t> c;
        for (int i = 0; i < 150; ++i) c.push_back(std::uniform_int_distribution<size_t>(0, size)(gen));
        c.push_back(size);
        std::sort(c.begin(), c.end());
        return c;
    };
    const bytes_t whole = stream({a.size()}, {b.size()});
    ASSERT_EQ(whole.size(), a.size() + b.size() - 2 * 44100);
    for (unsigned seed = 1; seed <= 4; ++seed) EXPECT_EQ(stream(cuts(a.size(), seed), cuts(b.size(), seed + 9)), whole) << seed;
}

// A live source arrives in real time, piece by piece: every piece it gives must
// come out again at once, through the fade and after it, or the encoders starve
// for the whole delay while the ring would refill.
TEST(Crossfader, ARealTimeSourceKeepsTheOutputFlowingThroughAndAfterAFade)
{
    constexpr size_t rate = 8000;                     // mono: 2 bytes a frame
    crossfader x(3, rate, 1);
    run(x, counting(3 * rate + rate / 2, 1000));      // a file: the ring fills, half a second comes out
    ASSERT_EQ(x.heldBytes(), 3 * rate * 2);
    x.setRealTime(true);
    x.startFade();
    const bytes_t live = constant(rate / 100, -7000); // 10 ms pieces
    bytes_t all;
    for (size_t piece = 0; piece < 800; ++piece) {    // 8 s, well past the 3 s fade
        const bytes_t out = run(x, live);
        ASSERT_EQ(out.size(), live.size()) << "piece " << piece << ": the output stopped";
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(x.fadeRemaining(), 0u);
    EXPECT_EQ(x.heldBytes(), 0u);
    EXPECT_DOUBLE_EQ(x.delaySeconds(), 0.0);
    // The held tail faded into the live audio, which then passes unchanged.
    EXPECT_NE(sample(all, 0), -7000);
    EXPECT_EQ(sample(all, all.size() / 2 - 1), -7000);
    EXPECT_EQ(sample(all, 3 * rate), -7000);

    // Back to a file: the ring fills to the whole delay again, so that the
    // next song can fade.
    x.setRealTime(false);
    EXPECT_TRUE(run(x, counting(3 * rate)).empty());
    EXPECT_EQ(x.heldBytes(), 3 * rate * 2);
    EXPECT_EQ(run(x, counting(100)).size(), 200u);
}

// A live source that starts with a full ring and no fade keeps the whole delay:
// nothing is lost or doubled, the output is the input three seconds later.
TEST(Crossfader, ARealTimeSourceWithoutAFadeKeepsTheDelay)
{
    constexpr size_t rate = 8000;
    crossfader x(3, rate, 1);
    const bytes_t in = counting(6 * rate);
    run(x, bytes_t(in.begin(), in.begin() + 3 * rate * 2));
    x.setRealTime(true);
    bytes_t out;
    for (size_t at = 3 * rate * 2; at < in.size(); at += 160) {
        const bytes_t o = run(x, bytes_t(in.begin() + long(at), in.begin() + long(at + 160)));
        EXPECT_EQ(o.size(), 160u);
        out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_EQ(out, bytes_t(in.begin(), in.begin() + 3 * rate * 2));
    EXPECT_EQ(x.heldBytes(), 3 * rate * 2);
}

TEST(Crossfader, ZeroDelayPassesAudioThrough)
{
    crossfader x(0, 44100, 2);
    const bytes_t in = counting(1001); // the odd last byte pair waits for its frame
    const bytes_t out = run(x, in);
    EXPECT_EQ(out, bytes_t(in.begin(), in.begin() + 2000));
    x.startFade();
    EXPECT_EQ(x.fadeRemaining(), 0u);
}

TEST(Crossfader, RefusesUnsupportedFormatsAndLengths)
{
    const struct {
        int seconds, rate, channels;
    } refused[] = {{1, 44100, 0}, {1, 44100, 3}, {1, 0, 2}, {1, 7999, 2}, {1, 96001, 1}, {-1, 44100, 2}, {100000, 96000, 2}};
    for (const auto& r : refused) {
        try {
            crossfader x(r.seconds, r.rate, r.channels);
            ADD_FAILURE() << r.seconds << " s " << r.rate << "/" << r.channels << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("init unsupported ", 0), 0u) << e.what();
        }
    }
    crossfader x(1, 8000, 1);
    run(x, constant(100, 1));
    EXPECT_THROW(x.init(1, 8000, 7), std::runtime_error);
    EXPECT_EQ(x.heldBytes(), 200u);
    x.init(2, 8000, 1);
    EXPECT_EQ(x.heldBytes(), 0u);
    EXPECT_EQ(x.delayBytes(), 32000);
}

TEST(Crossfader, LogsItsTotalsInSeconds)
{
    logCapture log;
    {
        crossfader x(1, 48000, 2);
        const bytes_t oneSecond = counting(96000);
        for (int i = 0; i < 10; ++i) run(x, oneSecond);
    }
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "[CROSSFADER] in=10 out=9");
}

} // namespace
