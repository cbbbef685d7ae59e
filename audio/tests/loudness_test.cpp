#include "audio/loudness.h"

#include "audio/tests/support/divergingfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace {

// Interleaved stereo of a sine at the given frequency and amplitude.
std::vector<float> stereoSine(int rate, double seconds, double hz, double amplitude)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    return pcm;
}

float measure(int rate, const std::vector<float>& pcm, unsigned channels)
{
    auto a = replayGainAnalysis::create(rate);
    EXPECT_TRUE(a);
    a->feed(pcm.data(), channels, static_cast<unsigned>(pcm.size() / channels));
    return replayGainAnalysis::finish(std::move(a));
}

// Every root of 1 + a1 z^-1 + ... + aN z^-N inside the unit circle: the
// step-down recursion's reflection coefficients are all below 1 in magnitude.
bool polesInsideUnitCircle(const float* a, int order)
{
    std::vector<double> c(a, a + order);
    for (int m = order; m >= 1; --m) {
        const double k = c[size_t(m - 1)];
        if (!(std::fabs(k) < 1.0)) return false;
        std::vector<double> lower(size_t(m - 1));
        for (int i = 1; i < m; ++i) lower[size_t(i - 1)] = (c[size_t(i - 1)] - k * c[size_t(m - i - 1)]) / (1.0 - k * k);
        c = std::move(lower);
    }
    return true;
}

// |B(z) / A(z)| on the unit circle at hz, for a row of the given order.
double response(const float* b, const float* a, int order, double hz, double rate)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    std::complex<double> num = b[0], den = 1.0, zk = 1.0;
    for (int k = 1; k <= order; ++k) {
        zk *= z;
        num += double(b[k]) * zk;
        den += double(a[k - 1]) * zk;
    }
    return std::abs(num / den);
}

// What the filters of a rate make of a steady sine: every block at the level
// of the filtered sine's mean power, in whole bins.
float sineGainOf(int rate, double hz, double amplitude)
{
    const loudnessFilters::measuredRate* m = loudnessFilters::measuredRateOf(rate);
    const loudnessFilters::filterPair f = loudnessFilters::rowPair(loudnessFilters::rowOf(m->filterRate));
    const double h = response(f.yuleB, f.yuleA, 10, hz, m->filterRate) * response(f.butterB, f.butterA, 2, hz, m->filterRate);
    const double power = amplitude * amplitude * h * h / 2.0;
    return static_cast<float>(std::floor(1000.0 * std::log10(power))) / -100.0f + replayGainAnalysis::referenceLevel;
}

} // namespace

TEST(LoudnessTable, MatchesTheCheckValuesAndHoldsEveryRate)
{
    using namespace loudnessFilters;
    const int r48 = rowOf(48000), r8 = rowOf(8000);
    ASSERT_EQ(r48, 2);
    ASSERT_EQ(r8, 10);
    EXPECT_NEAR(yuleB[r48][0], 0.038576, 5e-7);
    EXPECT_NEAR(yuleA[r48][0], -3.846646, 5e-7);
    EXPECT_NEAR(butterB[r48][0], 0.986212, 5e-7);
    EXPECT_NEAR(butterA[r48][0], -1.972234, 5e-7);
    EXPECT_NEAR(yuleB[r8][0], 0.536488, 5e-7);
    EXPECT_NEAR(yuleA[r8][0], -0.250499, 5e-7);
    const int expected[rowCount] = {96000, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < rowCount; ++i) {
        EXPECT_EQ(rates[i], expected[i]);
        // A high-pass passes nothing at DC: b0 + b1 + b2 = 0 up to rounding, and
        // b1 = -2 b0 for this filter shape; a row in the wrong place would break it.
        EXPECT_NEAR(butterB[i][1], -2.0 * butterB[i][0], 1e-5) << rates[i];
        EXPECT_NEAR(butterB[i][2], butterB[i][0], 1e-6) << rates[i];
    }
    EXPECT_EQ(rowOf(44101), -1);
    EXPECT_EQ(rowOf(88200), -1);

    // Each of the twelve rates goes through a row, halved only at 88200 Hz.
    const int measured[measuredRateCount] = {96000, 88200, 64000, 48000, 44100, 32000,
                                             24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < measuredRateCount; ++i) {
        const measuredRate& m = measuredRates[i];
        EXPECT_EQ(m.rate, measured[i]);
        EXPECT_EQ(m.filterRate * int(m.step), m.rate);
        EXPECT_GE(rowOf(m.filterRate), 0) << m.rate;
        EXPECT_EQ(m.step, m.rate == 88200 ? 2u : 1u) << m.rate;
    }
    EXPECT_EQ(measuredRateOf(88200)->filterRate, 44100);
    EXPECT_EQ(measuredRateOf(192000), nullptr);
}

// A filter with a pole on or outside the unit circle grows without bound and
// turns every block after it into "no signal".
TEST(LoudnessTable, EveryRowIsStable)
{
    using namespace loudnessFilters;
    for (int i = 0; i < rowCount; ++i) {
        EXPECT_TRUE(polesInsideUnitCircle(yuleA[i], 10)) << rates[i] << " Yule";
        EXPECT_TRUE(polesInsideUnitCircle(butterA[i], 2)) << rates[i] << " Butterworth";
    }
    // The check itself: the rows once published for 88200 Hz fail it, and a
    // pole just inside the circle passes.
    EXPECT_FALSE(polesInsideUnitCircle(divergingFilter::yuleA, 10));
    EXPECT_FALSE(polesInsideUnitCircle(divergingFilter::butterA, 2));
    const float justInside[2] = {-1.998f, 0.999f}, justOutside[2] = {-2.0f, 1.001f};
    EXPECT_TRUE(polesInsideUnitCircle(justInside, 2));
    EXPECT_FALSE(polesInsideUnitCircle(justOutside, 2));

    // And in use: a second of full-scale noise at every rate stays measurable.
    uint32_t seed = 99;
    for (const measuredRate& m : measuredRates) {
        std::vector<float> pcm(size_t(m.rate) * 2);
        for (float& v : pcm) {
            seed = seed * 1664525u + 1013904223u;
            v = (seed >> 31) ? 32767.0f : -32768.0f;
        }
        auto a = replayGainAnalysis::create(m.rate);
        a->feed(pcm.data(), 2, unsigned(m.rate));
        EXPECT_FALSE(a->failed()) << m.rate;
        const float gain = a->result();
        EXPECT_GT(gain, -30.0f) << m.rate;
        EXPECT_LT(gain, 0.0f) << m.rate;
    }
}

TEST(LoudnessAnalysis, BlockLengthsAndUnknownRates)
{
    const struct {
        int rate;
        unsigned block;
    } cases[] = {{96000, 4800}, {88200, 4410}, {64000, 3200}, {48000, 2400}, {44100, 2205}, {32000, 1600},
                 {24000, 1200}, {22050, 1103}, {16000, 800},   {12000, 600},  {11025, 551},  {8000, 400}};
    for (const auto& c : cases) {
        auto a = replayGainAnalysis::create(c.rate);
        ASSERT_TRUE(a) << c.rate;
        EXPECT_EQ(a->blockLength(), c.block) << c.rate;
    }
    for (int rate : {0, -44100, 44000, 192000}) EXPECT_FALSE(replayGainAnalysis::create(rate)) << rate;
}

TEST(LoudnessAnalysis, RefusesZeroChannels)
{
    auto a = replayGainAnalysis::create(44100);
    const float pcm[4] = {1, 2, 3, 4};
    EXPECT_THROW(a->feed(pcm, 0, 2), std::invalid_argument);
    EXPECT_FLOAT_EQ(a->result(), 0.0f);
}

TEST(LoudnessAnalysis, KnownLevels)
{
    // Silence: every block in bin 0.
    EXPECT_NEAR(measure(44100, std::vector<float>(44100 * 2, 0.0f), 2), 64.82f, 1e-4);
    EXPECT_NEAR(measure(88200, std::vector<float>(88200 * 2, 0.0f), 2), 64.82f, 1e-4);
    // Less than one block: nothing counted.
    EXPECT_FLOAT_EQ(measure(44100, stereoSine(44100, 2204.0 / 44100, 1000, 16384), 2), 0.0f);
    EXPECT_FLOAT_EQ(measure(88200, stereoSine(88200, 4408.0 / 88200, 1000, 16384), 2), 0.0f);
    // Beyond the 16-bit range every block clamps to the top bin.
    EXPECT_NEAR(measure(48000, stereoSine(48000, 1, 1000, 1e9), 2), 64.82f - 119.99f, 1e-3);
}

// A 1 kHz sine at -6 dBFS, ten seconds, at every rate. Each gives what its
// filters' response at 1 kHz gives; where the tag tools filter the same way
// (up to 48 kHz, and 88.2 kHz halved), what `metaflac --add-replay-gain` wrote
// for the same sine. At 96 and 64 kHz the rows are their own and are kept;
// the tag tools halve those rates too and give -8.14 and -8.06 dB there.
TEST(LoudnessAnalysis, TheReferenceSineAtEveryRate)
{
    const float none = std::numeric_limits<float>::quiet_NaN();
    const struct {
        int rate;
        float tagTool;
    } cases[] = {
        {96000, none},  {88200, -8.15f}, {64000, none},   {48000, -8.14f}, {44100, -8.15f}, {32000, -8.06f},
        {24000, -7.80f}, {22050, -7.75f}, {16000, -7.25f}, {12000, -6.96f}, {11025, -6.89f}, {8000, -6.71f},
    };
    ASSERT_EQ(std::size(cases), size_t(loudnessFilters::measuredRateCount));
    const float at44100 = measure(44100, stereoSine(44100, 10, 1000, 16384), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const float gain = measure(c.rate, stereoSine(c.rate, 10, 1000, 16384), 2);
        EXPECT_NEAR(gain, sineGainOf(c.rate, 1000, 16384), 0.015);
        if (!std::isnan(c.tagTool)) {
            EXPECT_NEAR(gain, c.tagTool, 0.015);
        }
    }
    EXPECT_NEAR(at44100, -8.15f, 0.005);
    EXPECT_NEAR(measure(88200, stereoSine(88200, 10, 1000, 16384), 2), at44100, 0.15);
}

// 88.2 kHz is every second frame at 44.1 kHz, to the block, whatever the
// pieces and wherever a piece ends between a frame taken and one skipped.
TEST(LoudnessAnalysis, EightyEightPointTwoIsHalvedToFortyFourPointOne)
{
    uint32_t seed = 7;
    const unsigned frames = 4410 * 9 + 3;
    std::vector<float> pcm(size_t(frames) * 2), halved;
    for (float& v : pcm) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768) * 0.3f;
    }
    for (unsigned i = 0; i < frames; i += 2) halved.insert(halved.end(), {pcm[2 * i], pcm[2 * i + 1]});

    auto at44 = replayGainAnalysis::create(44100);
    at44->feed(halved.data(), 2, unsigned(halved.size() / 2));
    auto whole = replayGainAnalysis::create(88200);
    EXPECT_EQ(whole->blockLength(), 4410u);
    EXPECT_EQ(whole->filteredLength(), 2205u);
    whole->feed(pcm.data(), 2, frames);
    EXPECT_EQ(whole->histogram(), at44->histogram());

    auto pieces = replayGainAnalysis::create(88200);
    unsigned at = 0;
    for (unsigned step = 1; at < frames; step = step * 7 % 3001 + 1) {
        const unsigned n = std::min(step, frames - at);
        pieces->feed(pcm.data() + 2 * at, 2, n);
        at += n;
    }
    EXPECT_EQ(pieces->histogram(), at44->histogram());
    EXPECT_EQ(pieces->result(), at44->result());

    // One frame at a time, mono: the same halving.
    std::vector<float> mono(frames), monoHalved;
    for (unsigned i = 0; i < frames; ++i) mono[i] = pcm[2 * i];
    for (unsigned i = 0; i < frames; i += 2) monoHalved.push_back(mono[i]);
    auto oneByOne = replayGainAnalysis::create(88200);
    for (unsigned i = 0; i < frames; ++i) oneByOne->feed(&mono[i], 1, 1);
    auto monoAt44 = replayGainAnalysis::create(44100);
    monoAt44->feed(monoHalved.data(), 1, unsigned(monoHalved.size()));
    EXPECT_EQ(oneByOne->histogram(), monoAt44->histogram());
}

// A block whose energy is not finite never counts, and no gain comes out.
TEST(LoudnessAnalysis, ABlockThatIsNotFiniteFailsTheMeasurement)
{
    const std::vector<float> sine = stereoSine(44100, 1, 1000, 16384);

    // A filter that diverges: the first blocks count, then it overflows.
    auto diverging = replayGainAnalysis::createWith(44100, divergingFilter::pair);
    ASSERT_TRUE(diverging);
    diverging->feed(sine.data(), 2, 44100);
    EXPECT_TRUE(diverging->failed());
    uint32_t counted = 0;
    for (uint32_t n : diverging->histogram()) counted += n;
    EXPECT_LT(counted, 20u);
    EXPECT_THROW(diverging->result(), std::domain_error);
    EXPECT_THROW(replayGainAnalysis::finish(std::move(diverging)), std::domain_error);

    // Samples whose squares overflow, and a NaN among them.
    for (float bad : {1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> pcm = sine;
        pcm[2 * 3000] = bad;
        auto a = replayGainAnalysis::create(44100);
        a->feed(pcm.data(), 2, 44100);
        EXPECT_TRUE(a->failed()) << bad;
        EXPECT_EQ(a->histogram()[0], 0u) << bad; // not read as silence
        EXPECT_THROW(a->result(), std::domain_error) << bad;
    }
    EXPECT_FALSE(replayGainAnalysis::createWith(44101, divergingFilter::pair));
}

TEST(LoudnessAnalysis, HistogramPercentile)
{
    const struct {
        std::vector<std::pair<unsigned, uint32_t>> bins;
        float gain;
    } cases[] = {
        {{}, 0.0f},
        {{{4000, 20}}, 24.82f},
        {{{4000, 19}, {9000, 1}}, -25.18f},
        {{{4000, 18}, {9000, 2}}, -25.18f},
        {{{4000, 21}, {9000, 1}}, 24.82f}, // ceil(1.1) = 2 blocks above: bin 9000 holds only one
        {{{0, 5}}, 64.82f},
        {{{11999, 1}}, 64.82f - 119.99f},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> h(replayGainAnalysis::histogramBins, 0);
        for (auto [bin, count] : c.bins) h[bin] = count;
        EXPECT_NEAR(replayGainAnalysis::gainOf(h), c.gain, 1e-4) << c.bins.size();
    }
}

TEST(LoudnessAnalysis, FeedingInPiecesMonoAndExtraChannels)
{
    const int rate = 22050;
    const std::vector<float> stereo = stereoSine(rate, 3, 440, 9000);
    const size_t frames = stereo.size() / 2;

    auto whole = replayGainAnalysis::create(rate);
    whole->feed(stereo.data(), 2, static_cast<unsigned>(frames));

    auto pieces = replayGainAnalysis::create(rate);
    size_t at = 0;
    for (unsigned step = 1; at < frames; step = step * 3 % 2000 + 1) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(step, frames - at));
        pieces->feed(stereo.data() + 2 * at, 2, n);
        at += n;
    }
    EXPECT_EQ(pieces->histogram(), whole->histogram());

    std::vector<float> mono(frames), quad(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        mono[i] = stereo[2 * i];
        quad[4 * i] = quad[4 * i + 1] = stereo[2 * i];
        quad[4 * i + 2] = quad[4 * i + 3] = 30000.0f; // loud, and must not count
    }
    auto m = replayGainAnalysis::create(rate);
    m->feed(mono.data(), 1, static_cast<unsigned>(frames));
    EXPECT_EQ(m->histogram(), whole->histogram());
    auto q = replayGainAnalysis::create(rate);
    q->feed(quad.data(), 4, static_cast<unsigned>(frames));
    EXPECT_EQ(q->histogram(), whole->histogram());
    EXPECT_EQ(whole->result(), m->result());
}

// The block filter gives what the sample-at-a-time filters give, to the bit,
// at every rate and whatever the pieces it is handed, and so does the whole
// analysis: same blocks, same bins. Both stay finite (two filters that
// diverge alike would agree too).
TEST(LoudnessAnalysis, BlockFilterEqualsTheReferenceFiltersBitForBit)
{
    using namespace loudnessFilters;
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768);
    };
    auto allFinite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    for (const measuredRate& m : measuredRates) {
        SCOPED_TRACE(m.rate);
        const filterPair f = rowPair(rowOf(m.filterRate));
        auto analysis = replayGainAnalysis::create(m.rate);
        ASSERT_TRUE(analysis);
        YuleIIR yule[2];
        ButterIIR butter[2];
        for (int s = 0; s < 2; ++s) {
            yule[s].SetCoefficients(f.yuleB, f.yuleA);
            butter[s].SetCoefficients(f.butterB, f.butterA);
        }
        const unsigned block = analysis->filteredLength();
        // Pieces shorter than the filter's memory, and whole blocks; quiet and loud stretches.
        for (unsigned n : {1u, 3u, 9u, 10u, 11u, block, 7u, block - 1, 2u}) {
            std::vector<float> left(n), right(n);
            for (unsigned i = 0; i < n; ++i) {
                const float scale = (i / 64) % 3 == 0 ? 1.0f / 4096 : 1.0f;
                left[i] = noise() * scale;
                right[i] = noise();
            }
            std::vector<float> wantLeft(n), wantRight(n);
            for (unsigned i = 0; i < n; ++i) {
                wantLeft[i] = butter[0].Process(yule[0].Process(left[i]));
                wantRight[i] = butter[1].Process(yule[1].Process(right[i]));
            }
            analysis->filterBlock(left.data(), right.data(), n);
            ASSERT_TRUE(allFinite(wantLeft) && allFinite(wantRight)) << n;
            ASSERT_EQ(std::memcmp(left.data(), wantLeft.data(), n * sizeof(float)), 0) << n;
            ASSERT_EQ(std::memcmp(right.data(), wantRight.data(), n * sizeof(float)), 0) << n;
        }
        float tooMany[2] = {};
        EXPECT_THROW(analysis->filterBlock(tooMany, tooMany, block + 1), std::invalid_argument);

        // The analysis' blocks: every step-th frame through the reference
        // filters, block by block, into blockBin.
        const unsigned frames = analysis->blockLength() * 7 + analysis->blockLength() / 3;
        std::vector<float> pcm(2 * frames);
        for (float& v : pcm) v = noise() * 0.25f;
        for (unsigned i = analysis->blockLength() * 3; i < analysis->blockLength() * 4; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = 0.0f; // silence
        auto fed = replayGainAnalysis::create(m.rate);
        fed->feed(pcm.data(), 2, frames);
        YuleIIR ry[2];
        ButterIIR rb[2];
        for (int s = 0; s < 2; ++s) {
            ry[s].SetCoefficients(f.yuleB, f.yuleA);
            rb[s].SetCoefficients(f.butterB, f.butterA);
        }
        std::vector<uint32_t> want(replayGainAnalysis::histogramBins, 0);
        std::vector<float> l(block), r(block);
        for (unsigned b = 0; b + 1 <= frames / analysis->blockLength(); ++b) {
            for (unsigned i = 0; i < block; ++i) {
                const size_t frame = (size_t(b) * block + i) * m.step;
                l[i] = rb[0].Process(ry[0].Process(pcm[2 * frame]));
                r[i] = rb[1].Process(ry[1].Process(pcm[2 * frame + 1]));
            }
            ASSERT_TRUE(allFinite(l) && allFinite(r)) << b;
            ++want[replayGainAnalysis::blockBin(l.data(), r.data(), block)];
        }
        EXPECT_EQ(fed->histogram(), want);
        EXPECT_FALSE(fed->failed());
    }
}
