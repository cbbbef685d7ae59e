/*
 * Feeds known 16-bit PCM through the streaming resampler and checks the bytes, counters, log
 * records and exceptions that come back. The main check compares its output sample for sample with
 * a slow, direct implementation of the same arithmetic, and the interpolation table and the exact
 * fractions under that arithmetic have their own tests. Further tests cut one stream at different
 * byte offsets and expect identical output, since position, sample history and partial frames must
 * carry over between calls. Signals and cuts come from fixed seeds, so a failure repeats. The
 * configuration is global, so a test that switches an option must switch it back.
 */
#include "audio/resampler.h"

#include "config/config.h"
#include "core/logger.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using pcm_t = std::vector<int16_t>;

// Writes to the global gConfig, so the setting outlasts the calling test until it is set again.
void setDebug(bool on)
{
    const config::optionChanges_t c{{uniString::utf8("resamplerdebug"), uniString::utf8(on ? "1" : "0")}};
    gConfig.setOptions(c.begin(), c.end());
}

// Noise at full scale (both extremes included) over a slow sine.
pcm_t testSignal(size_t samples, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> noise(-9000, 9000);
    pcm_t s(samples);
    for (size_t i = 0; i < samples; ++i) {
        // Sine and noise together reach 33000 either way, beyond 16 bits, and converting an
        // out-of-range double to int16_t is undefined, hence the clamp.
        const double v = 24000 * std::sin(i * 0.013) + noise(gen);
        s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    // Random noise need not hit the two extremes, so they are planted. This needs at least one
    // sample.
    s[0] = 32767;
    if (samples > 1) s[1] = -32768;
    return s;
}

std::vector<char> bytesOf(const pcm_t& s)
{
    std::vector<char> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

// Reads at most the given number of bytes, so a caller with an oversized output buffer passes the
// count that process returned. An odd last byte is dropped.
pcm_t samplesOf(const std::vector<char>& b, size_t bytes = SIZE_MAX)
{
    pcm_t s(std::min(bytes, b.size()) / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// Feeds the stream in pieces that end at the given byte offsets.
std::vector<char> feed(resampler& r, const std::vector<char>& in, const std::vector<size_t>& cuts)
{
    std::vector<char> out, room(1 << 20);
    size_t from = 0;
    // Converts the bytes from the previous cut up to this one. The cuts must ascend, because the
    // unsigned difference would wrap otherwise; two equal cuts simply make an empty call.
    auto piece = [&](size_t to) {
        const unsigned long n = r.process(in.data() + from, to - from, room.data(), room.size());
        out.insert(out.end(), room.begin(), room.begin() + static_cast<long>(n));
        from = to;
    };
    for (size_t c : cuts) piece(c);
    // The remainder goes last, so an empty cut list means one call over the whole input.
    piece(in.size());
    return out;
}

// Returns ascending offsets, possibly with duplicates. A nonzero frameBytes rounds each one down
// to a frame start, so with 4-byte frames 10 becomes 8; zero leaves them at any byte, even inside
// a sample.
std::vector<size_t> randomCuts(size_t bytes, size_t frameBytes, unsigned seed, size_t count)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<size_t> at(0, bytes);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < count; ++i) cuts.push_back(frameBytes ? at(gen) / frameBytes * frameBytes : at(gen));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// The conversion written out plainly: exact fractions, single-precision phase,
// double 0.9, one call over the whole stream.
pcm_t reference(int inRate, int inCh, int outRate, int outCh, const pcm_t& in)
{
    // The coefficients are taken from the table rather than recomputed here; the
    // InterpolationTable tests check their values.
    const auto& table = interpolationTable();
    // The last four samples of each channel, newest at index 3. They start as zeros, so the first
    // outputs fade in from silence.
    int32_t h[2][4] = {};
    // Step is the input frames per output frame, for example 44100/48000. Adding it as a fraction
    // keeps the position exact however long the stream runs.
    fraction<long long> step(inRate), position, phase;
    step /= outRate;
    // Target is how many input frames the next output needs, and taken is how many have entered
    // the history so far.
    long long target = 0, taken = 0;
    bool awaiting = false;
    size_t left = in.size(), next = 0;
    pcm_t out;
    auto K = [&](float f, const int32_t* hist) {
        // The phase lies in [0, 1), so the row stays within 0 to 127. A phase of 40200/48000 is
        // 0.8375, which times 128 is 107.2 and picks row 107.
        const auto& row = table[static_cast<int>(f * 128.0f)];
        int32_t acc = 0;
        for (int k = 0; k < 4; ++k) acc += hist[k] * row[k];
        // The conversion truncates toward zero, but the shift then rounds down, so signs are not
        // symmetric: on row 0, a constant 32767 gives 29489 while -32768 gives -29491.
        return static_cast<int32_t>(static_cast<double>(acc) * 0.9) >> 15;
    };
    while (left > 0) {
        if (!awaiting) {
            position += step;
            target = static_cast<long long>(position);
            phase = position - target;
        }
        awaiting = false;
        // When the rate falls, several frames pass through the history per output: 96000 to 8000
        // takes twelve, of which the last four remain. When it rises, an output may take none.
        while (taken < target) {
            if (left == 0) {
                awaiting = true;
                break;
            }
            ++taken;
            for (auto& ch : h) std::memmove(ch, ch + 1, 3 * sizeof(int32_t));
            h[0][3] = in[next++];
            if (inCh == 2) h[1][3] = in[next++];
            // Counted in samples, so the input must hold whole frames; a stray sample in stereo
            // would wrap the unsigned count.
            left -= static_cast<size_t>(inCh);
        }
        // The input ended before the frame this output needs, so no output is made from an
        // incomplete history.
        if (awaiting) continue;
        const float f = static_cast<float>(phase);
        const int32_t a = K(f, h[0]);
        if (inCh == 1) {
            for (int c = 0; c < outCh; ++c) out.push_back(static_cast<int16_t>(a));
        } else if (outCh == 2) {
            out.push_back(static_cast<int16_t>(a));
            out.push_back(static_cast<int16_t>(K(f, h[1])));
        } else {
            // Each channel is filtered and rounded before averaging, and the division truncates
            // toward zero. Averaging the inputs first could give other values.
            out.push_back(static_cast<int16_t>((a + K(f, h[1])) / 2));
        }
    }
    return out;
}

// ---- the table

TEST(InterpolationTable, ListedRowsComeOutExactly)
{
    const struct {
        int row;
        interpolationRow_t c;
    } cases[] = {
        {0, {3855, 25256, 3999, -343}},   {8, {2795, 25075, 5239, -419}},   {16, {1897, 24591, 6630, -498}},
        {24, {1155, 23819, 8159, -574}},  {32, {561, 22783, 9805, -640}},   {40, {102, 21514, 11541, -688}},
        {48, {-234, 20050, 13332, -706}}, {56, {-467, 18432, 15141, -681}}, {63, {-599, 16926, 16706, -613}},
        {64, {-613, 16706, 16926, -599}}, {127, {-343, 3999, 25256, 3855}},
    };
    for (const auto& c : cases) EXPECT_EQ(interpolationTable()[c.row], c.c) << "row " << c.row;
}

// Row p reversed must equal row 127 - p, so the checks on sums below need only cover the first
// half.
TEST(InterpolationTable, MirrorSymmetricWithFallingRowSums)
{
    const auto& t = interpolationTable();
    auto sum = [&](int p) { return t[p][0] + t[p][1] + t[p][2] + t[p][3]; };
    for (int p = 0; p < 128; ++p) {
        EXPECT_EQ(t[p], (interpolationRow_t{t[127 - p][3], t[127 - p][2], t[127 - p][1], t[127 - p][0]})) << p;
        // Bounds the kernel's 32-bit sum: 34844 times 32768 is 1141768192, which fits. After the
        // 0.9 gain and the shift the result is at most about 31360, so the narrowing to int16_t
        // loses nothing.
        EXPECT_LE(std::abs(t[p][0]) + std::abs(t[p][1]) + std::abs(t[p][2]) + std::abs(t[p][3]), 34844) << p;
    }
    EXPECT_EQ(sum(0), 32767);
    EXPECT_EQ(sum(63), 32420);
    for (int p = 0; p < 63; ++p) EXPECT_GE(sum(p), sum(p + 1)) << p;
    // The sum is the gain for a constant signal: no row may jump out of line.
    for (int p = 1; p < 63; ++p) EXPECT_LE(std::abs(sum(p - 1) - 2 * sum(p) + sum(p + 1)), 2) << p;
}

TEST(InterpolationTable, SmoothKernelMovesFromHistoryOneToTwo)
{
    const auto& t = interpolationTable();
    double lastCentre = 0;
    for (int p = 0; p < 128; ++p) {
        const int peak = p < 64 ? 1 : 2;
        for (int k = 0; k < 4; ++k) {
            if (k != peak) {
                EXPECT_GT(t[p][peak], t[p][k]) << p;
            }
        }
        // The weighted mean tap position, which must rise with the phase so that a later phase
        // reads later in time. Row 0 gives 32225/32767, about 0.98.
        double centre = 0;
        for (int k = 0; k < 4; ++k) centre += k * t[p][k];
        centre /= t[p][0] + t[p][1] + t[p][2] + t[p][3];
        if (p > 0) {
            EXPECT_GT(centre, lastCentre) << p;
        }
        // Stored before the skip below, so that row 1 is still compared with row 0.
        lastCentre = centre;
        // Each tap, followed across all phases, is a smooth curve.
        if (p == 0 || p == 127) continue;
        for (int k = 0; k < 4; ++k) EXPECT_LE(std::abs(t[p - 1][k] - 2 * t[p][k] + t[p + 1][k]), 8) << p << "/" << k;
    }
    EXPECT_GT(t[0][1], t[0][2]);
    EXPECT_LT(t[0][3], 0);
}

// ---- fraction

TEST(Fraction, ExactArithmeticWithoutReduction)
{
    fraction<long long> step(44100);
    step /= 48000;
    // The fraction stays at 44100/48000 and is not reduced to 147/160; the numerators checked
    // below depend on that.
    EXPECT_EQ(step.numerator, 44100);
    EXPECT_EQ(step.denominator, 48000);
    fraction<long long> pos;
    EXPECT_EQ(pos.denominator, 1);
    pos += step; // 0/1 + 44100/48000 goes through the common denominator
    EXPECT_EQ(pos.numerator, 44100);
    EXPECT_EQ(pos.denominator, 48000);
    pos += step;
    EXPECT_EQ(pos.numerator, 88200);
    EXPECT_EQ(static_cast<long long>(pos), 1);
    // Removing the whole part leaves the phase, 88200 - 48000 = 40200 over 48000, the same step
    // reference() takes for each output.
    const fraction<long long> ph = pos - 1;
    EXPECT_EQ(ph.numerator, 40200);
    EXPECT_EQ(ph.denominator, 48000);
    EXPECT_FLOAT_EQ(static_cast<float>(ph), 40200.0f / 48000.0f);
    EXPECT_EQ((fraction<long long>(7) - 3).numerator, 4);
    // -3.5 becomes -3: the conversion truncates toward zero and does not round down.
    EXPECT_EQ(static_cast<long long>(fraction<long long>(-7, 2)), -3);

    fraction<long long> a(1, 3), b(1, 4);
    // Both arguments are rewritten in place and keep their values.
    fraction<long long>::commonDenominator(a, b);
    EXPECT_EQ(a.numerator, 4);
    EXPECT_EQ(a.denominator, 12);
    EXPECT_EQ(b.numerator, 3);
    EXPECT_EQ(b.denominator, 12);
    // Assigning a whole number must also reset the denominator, or the 12 left from above would
    // make this 5/12.
    a = 5;
    EXPECT_EQ(a.numerator, 5);
    EXPECT_EQ(a.denominator, 1);
}

// ---- conversion

struct format_t {
    int inRate, inCh, outRate, outCh;
};
// Covers rising and falling rates and all four channel mappings. The 48000 to 48000 entry changes
// only the channel count, so it still goes through the kernel and its gain.
const format_t conversions[] = {
    {44100, 2, 48000, 2}, {48000, 2, 44100, 2}, {22050, 1, 44100, 2}, {48000, 2, 48000, 1}, {44100, 2, 32000, 1},
    {8000, 1, 96000, 1},  {96000, 2, 8000, 2},  {11025, 2, 44100, 1}, {44100, 1, 44100, 2},
};

TEST(Resampler, MatchesThePlainConversionForEveryChannelMapping)
{
    for (const auto& f : conversions) {
        // Dividing before multiplying by the channel count keeps whole frames: 11025 / 4 * 2 is
        // 5512 samples, or 2756 stereo frames.
        const pcm_t in = testSignal(static_cast<size_t>(f.inRate / 4 * f.inCh), 7);
        resampler r(f.inRate, f.inCh, f.outRate, f.outCh);
        EXPECT_EQ(samplesOf(feed(r, bytesOf(in), {})), reference(f.inRate, f.inCh, f.outRate, f.outCh, in))
            << f.inRate << "/" << f.inCh << "->" << f.outRate << "/" << f.outCh;
    }
}

TEST(Resampler, OutputDoesNotDependOnHowTheInputIsCut)
{
    for (const auto& f : conversions) {
        const std::vector<char> in = bytesOf(testSignal(static_cast<size_t>(f.inRate / 3 * f.inCh), 11));
        resampler whole(f.inRate, f.inCh, f.outRate, f.outCh);
        const std::vector<char> expected = feed(whole, in, {});
        const size_t frame = 2u * static_cast<size_t>(f.inCh);
        for (unsigned seed = 1; seed <= 3; ++seed) {
            resampler framed(f.inRate, f.inCh, f.outRate, f.outCh);
            EXPECT_EQ(feed(framed, in, randomCuts(in.size(), frame, seed, 200)), expected) << "frames " << seed;
            // These cuts can fall inside a sample or a frame, so process has to keep the leftover
            // bytes for the next call.
            resampler odd(f.inRate, f.inCh, f.outRate, f.outCh);
            EXPECT_EQ(feed(odd, in, randomCuts(in.size(), 0, seed + 10, 200)), expected) << "bytes " << seed;
        }
        // Pieces of one, two and three bytes: every frame is put together from carried bytes.
        std::vector<size_t> tiny;
        // The offsets stop short of 3000 and the rest follows as one large piece, so the carried
        // state must also survive the change from tiny calls to a long one.
        for (size_t at = 1; at < 3000; at += 1 + at % 3) tiny.push_back(at);
        resampler bytewise(f.inRate, f.inCh, f.outRate, f.outCh);
        const std::vector<char> got = feed(bytewise, in, tiny);
        EXPECT_EQ(got, expected) << f.inRate << "/" << f.inCh << "->" << f.outRate << "/" << f.outCh;
    }
}

TEST(Resampler, PartialFrameWaitsForItsRest)
{
    resampler r(44100, 2, 48000, 2);
    char out[64];
    const char three[3] = {1, 0, 2};
    EXPECT_EQ(r.process(three, 3, out, 0), 0u); // nothing to convert, nothing read past the 3 bytes
    // Bytes count as given on arrival, even while they wait for the rest of their frame.
    EXPECT_EQ(r.bytesGiven(), 3u);
    const char rest[1] = {0};
    // The fourth byte completes the frame. Position 0.91875 needs no input and 1.8375 needs one
    // frame, so output is due at once.
    EXPECT_GT(r.process(rest, 1, out, sizeof out), 0u);
}

TEST(Resampler, LongStreamKeepsTheExactRate)
{
    resampler r(44100, 2, 48000, 2);
    const std::vector<char> block = bytesOf(testSignal(4608 / 2, 3));
    std::vector<char> out(8192);
    unsigned long total = 0;
    const int blocks = 2000; // about 52 s
    for (int i = 0; i < blocks; ++i) total += r.process(block.data(), block.size(), out.data(), out.size());
    const double expected = static_cast<double>(blocks) * block.size() * 48000.0 / 44100.0;
    // Eight bytes are two stereo frames in about 2.5 million, so even a tiny error in the step,
    // added up over the stream, would show.
    EXPECT_NEAR(static_cast<double>(total), expected, 8.0);
    EXPECT_EQ(total % 4, 0u);
    EXPECT_NEAR(r.secondsProduced(), r.secondsGiven(), 1e-4);
}

TEST(Resampler, ConstantFullScaleGivesTheAttenuatedRowSum)
{
    // Same rate, stereo out: step 1, phase row 0 throughout.
    resampler mono(44100, 1, 44100, 2);
    const std::vector<char> ones = bytesOf(pcm_t(64, 32767));
    std::vector<char> out(1024);
    pcm_t s = samplesOf(out, mono.process(ones.data(), ones.size(), out.data(), out.size()));
    ASSERT_EQ(s.size(), 128u);
    // Read late in the output, once the initial zeros have left the history: 32767 * 32767 * 0.9,
    // shifted right by 15, is 29489.
    EXPECT_EQ(s[120], 29489);
    EXPECT_EQ(s[121], 29489);

    // Doubling the rate alternates phase 0 (row 0) and phase 1/2 (row 64, sum 32420).
    resampler twice(22050, 1, 44100, 1);
    s = samplesOf(out, twice.process(ones.data(), ones.size(), out.data(), out.size()));
    ASSERT_GE(s.size(), 100u);
    EXPECT_EQ(s[0], 0); // the first frame comes before any input is taken in
    // Neighbouring outputs use one phase each; taking the minimum and maximum avoids relying on
    // which comes first.
    EXPECT_EQ(std::min(s[90], s[91]), 29177);
    EXPECT_EQ(std::max(s[90], s[91]), 29489);
}

TEST(Resampler, StereoToMonoTakesTheTruncatedMean)
{
    const struct {
        int16_t left, right, mono;
    } cases[] = {
        {32767, 0, 14744},   // (29489 + 0) / 2
        {-32768, 0, -14745}, // -29491 / 2 truncates toward zero
        {-32768, -32768, -29491},
        {1000, -1000, 0},
    };
    // The last case shows both roundings: 1000 becomes 899 and -1000 becomes -900, and their sum
    // of -1 halves to 0.
    for (const auto& c : cases) {
        resampler r(48000, 2, 48000, 1);
        pcm_t in;
        for (int i = 0; i < 16; ++i) in.insert(in.end(), {c.left, c.right});
        std::vector<char> out(256);
        const std::vector<char> b = bytesOf(in);
        const unsigned long n = r.process(b.data(), b.size(), out.data(), out.size());
        ASSERT_EQ(n, 32u);
        EXPECT_EQ(samplesOf(out)[15], c.mono) << c.left << "," << c.right;
    }
}

TEST(Resampler, MonoIsCopiedToBothChannels)
{
    const pcm_t in = testSignal(2000, 5);
    resampler r(22050, 1, 44100, 2);
    const pcm_t out = samplesOf(feed(r, bytesOf(in), {}));
    ASSERT_GE(out.size(), 7900u);
    // An assertion rather than an expectation, so the first mismatch ends the test instead of
    // reporting thousands.
    for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << i;
}

TEST(Resampler, EqualFormatsPassThroughUnchanged)
{
    // Must exist before the resampler, whose constructor already writes a record. The inner scope
    // then destroys the resampler before the records are read.
    logCapture log;
    const std::vector<char> in = bytesOf(testSignal(20000, 9));
    std::vector<char> expected;
    {
        resampler r(44100, 2, 44100, 2);
        EXPECT_TRUE(r.isPassThrough());
        r.setInput(44100, 2);
        EXPECT_EQ(feed(r, in, randomCuts(in.size(), 0, 4, 50)), in); // odd cuts too: the carry completes them
        EXPECT_EQ(r.bytesProduced(), in.size());
    }
    const auto texts = log.records();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "I [RESAMPLER] Deactivated 44100/2 == 44100/2");
    EXPECT_EQ(texts[1], "I [RESAMPLER] tIn=0.226757 tOut=0.226757 bIn=40000 bOut=40000");
}

TEST(Resampler, NewInputFormatReconfiguresAndResets)
{
    logCapture log;
    resampler r(44100, 2, 48000, 2);
    const std::vector<char> in = bytesOf(testSignal(4000, 2));
    std::vector<char> out(1 << 16);
    r.process(in.data(), in.size(), out.data(), out.size());
    r.setInput(44100, 2); // unchanged: no record, no reset
    // The output format stays 48000/2, so this input format now equals it and conversion switches
    // off.
    r.setInput(48000, 2);
    EXPECT_TRUE(r.isPassThrough());
    r.setInput(44100, 2);
    // After the reset the output starts over as from a new resampler.
    resampler fresh(44100, 2, 48000, 2);
    EXPECT_EQ(feed(r, in, {}), feed(fresh, in, {}));
    const auto texts = log.records();
    // The fresh resampler logs as well, so the fourth record is its own.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "I [RESAMPLER] Resampling 44100/2 == 48000/2");
    EXPECT_EQ(texts[1], "I [RESAMPLER] Deactivated 48000/2 == 48000/2");
    EXPECT_EQ(texts[2], "I [RESAMPLER] Resampling 44100/2 == 48000/2");
}

TEST(Resampler, DebugRecordPerConvertedPiece)
{
    logCapture log;
    setDebug(true);
    {
        resampler r(44100, 2, 48000, 2);
        std::vector<char> in(4608), out(8192);
        r.process(in.data(), 0, out.data(), out.size()); // an empty piece: nothing at all
        const unsigned long n = r.process(in.data(), in.size(), out.data(), out.size());
        // Two records are expected, one from construction and one from the non-empty call; a
        // record for the empty call would make three.
        const auto texts = log.records();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], "D [RESAMPLER] 44100/2->48000/2 4608->" + std::to_string(n));
    }
    setDebug(false);
}

TEST(Resampler, RefusesUnsupportedFormats)
{
    // 7999 and 96001 lie just outside the accepted rates, whose ends 8000 and 96000 are shown to
    // work below.
    const format_t refused[] = {
        {0, 2, 48000, 2}, {44100, 0, 48000, 2}, {44100, 2, 0, 2},     {44100, 2, 48000, 0}, {44100, 6, 48000, 2},
        {44100, 2, 48000, 3}, {7999, 2, 48000, 2}, {44100, 2, 96001, 2}, {-44100, 2, 48000, 2}, {44100, -1, 48000, 2},
    };
    for (const auto& f : refused) {
        try {
            resampler r(f.inRate, f.inCh, f.outRate, f.outCh);
            ADD_FAILURE() << f.inRate << "/" << f.inCh << "->" << f.outRate << "/" << f.outCh << " accepted";
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // check that leaves the rest of the message free.
            EXPECT_EQ(std::string(e.what()).rfind("configure unsupported format ", 0), 0u) << e.what();
        }
    }
    EXPECT_NO_THROW(resampler(8000, 1, 96000, 2));

    // A refused input format leaves the running conversion as it was.
    resampler r(44100, 2, 48000, 2);
    const std::vector<char> in = bytesOf(testSignal(6000, 8));
    std::vector<char> first(in.begin(), in.begin() + 4000), second(in.begin() + 4000, in.end());
    std::vector<char> out = feed(r, first, {});
    // The format must be checked before any state changes: a lost position or history would make
    // the joined output differ from the uninterrupted run.
    EXPECT_THROW(r.setInput(44100, 5), std::runtime_error);
    EXPECT_THROW(r.setInput(200000, 2), std::runtime_error);
    const std::vector<char> more = feed(r, second, {});
    out.insert(out.end(), more.begin(), more.end());
    resampler whole(44100, 2, 48000, 2);
    EXPECT_EQ(out, feed(whole, in, {}));
}

TEST(Resampler, OutputLimitRaisesAndKeepsTheWrittenFrames)
{
    const std::vector<char> in = bytesOf(testSignal(400, 6)); // 200 stereo frames
    resampler sized(44100, 2, 48000, 2);
    std::vector<char> out(4096);
    const unsigned long need = sized.process(in.data(), in.size(), out.data(), out.size());

    resampler r(44100, 2, 48000, 2);
    // One stereo output frame too small, so the error comes only at the last frame and all earlier
    // ones must already be in the buffer.
    std::vector<char> small(need - 4);
    try {
        r.process(in.data(), in.size(), small.data(), small.size());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "_resampler output limit exceeded");
    }
    EXPECT_TRUE(std::equal(small.begin(), small.end(), out.begin()));
    // After the error the produced count leaves out the frames that were written, while the given
    // count includes the whole input.
    EXPECT_EQ(r.bytesProduced(), 0u);
    EXPECT_EQ(r.bytesGiven(), in.size());

    resampler same(48000, 1, 48000, 1);
    EXPECT_THROW(
        {
            try {
                // Pass-through has its own limit check and message. The capacity passed is 6,
                // whatever the real size of the buffer, and the rethrow lets the outer check see
                // the exception.
                same.process(in.data(), 8, small.data(), 6);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "_nullFunc output limit exceeded");
                throw;
            }
        },
        std::runtime_error);
}

} // namespace
