#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

} // namespace

TEST(LoudnessTable, MatchesTheCheckValuesAndHoldsEveryRate)
{
    using namespace loudnessFilters;
    const int r48 = rowOf(48000), r8 = rowOf(8000);
    ASSERT_EQ(r48, 3);
    ASSERT_EQ(r8, 11);
    EXPECT_NEAR(yuleB[r48][0], 0.038576, 5e-7);
    EXPECT_NEAR(yuleA[r48][0], -3.846646, 5e-7);
    EXPECT_NEAR(butterB[r48][0], 0.986212, 5e-7);
    EXPECT_NEAR(butterA[r48][0], -1.972234, 5e-7);
    EXPECT_NEAR(yuleB[r8][0], 0.536488, 5e-7);
    EXPECT_NEAR(yuleA[r8][0], -0.250499, 5e-7);
    const int expected[rateCount] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < rateCount; ++i) {
        EXPECT_EQ(rates[i], expected[i]);
        // A high-pass passes nothing at DC: b0 + b1 + b2 = 0 up to rounding, and
        // b1 = -2 b0 for this filter shape; a row in the wrong place would break it.
        EXPECT_NEAR(butterB[i][1], -2.0 * butterB[i][0], 1e-5) << rates[i];
        EXPECT_NEAR(butterB[i][2], butterB[i][0], 1e-6) << rates[i];
    }
    EXPECT_EQ(rowOf(44101), -1);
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
    // Less than one block: nothing counted.
    EXPECT_FLOAT_EQ(measure(44100, stereoSine(44100, 2204.0 / 44100, 1000, 16384), 2), 0.0f);
    // The reference sine.
    EXPECT_NEAR(measure(44100, stereoSine(44100, 10, 1000, 16384), 2), -8.15f, 0.005);
    // Beyond the 16-bit range every block clamps to the top bin.
    EXPECT_NEAR(measure(48000, stereoSine(48000, 1, 1000, 1e9), 2), 64.82f - 119.99f, 1e-3);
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
// analysis: same blocks, same bins.
TEST(LoudnessAnalysis, BlockFilterEqualsTheReferenceFiltersBitForBit)
{
    using namespace loudnessFilters;
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(seed >> 16) - 32768);
    };
    for (int row = 0; row < rateCount; ++row) {
        SCOPED_TRACE(rates[row]);
        auto analysis = replayGainAnalysis::create(rates[row]);
        ASSERT_TRUE(analysis);
        YuleIIR yule[2];
        ButterIIR butter[2];
        for (int s = 0; s < 2; ++s) {
            yule[s].SetCoefficients(yuleB[row], yuleA[row]);
            butter[s].SetCoefficients(butterB[row], butterA[row]);
        }
        const unsigned block = analysis->blockLength();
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
            ASSERT_EQ(std::memcmp(left.data(), wantLeft.data(), n * sizeof(float)), 0) << n;
            ASSERT_EQ(std::memcmp(right.data(), wantRight.data(), n * sizeof(float)), 0) << n;
        }
        float tooMany[2] = {};
        EXPECT_THROW(analysis->filterBlock(tooMany, tooMany, block + 1), std::invalid_argument);

        // The analysis' blocks: the reference filters, block by block, into blockBin.
        const unsigned frames = block * 7 + block / 3;
        std::vector<float> pcm(2 * frames);
        for (float& v : pcm) v = noise() * 0.25f;
        for (unsigned i = block * 3; i < block * 4; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.0f; // silence
        auto fed = replayGainAnalysis::create(rates[row]);
        fed->feed(pcm.data(), 2, frames);
        YuleIIR ry[2];
        ButterIIR rb[2];
        for (int s = 0; s < 2; ++s) {
            ry[s].SetCoefficients(yuleB[row], yuleA[row]);
            rb[s].SetCoefficients(butterB[row], butterA[row]);
        }
        std::vector<uint32_t> want(replayGainAnalysis::histogramBins, 0);
        std::vector<float> l(block), r(block);
        for (unsigned b = 0; b + 1 <= frames / block; ++b) {
            for (unsigned i = 0; i < block; ++i) {
                l[i] = rb[0].Process(ry[0].Process(pcm[2 * (b * block + i)]));
                r[i] = rb[1].Process(ry[1].Process(pcm[2 * (b * block + i) + 1]));
            }
            ++want[replayGainAnalysis::blockBin(l.data(), r.data(), block)];
        }
        EXPECT_EQ(fed->histogram(), want);
    }
}
