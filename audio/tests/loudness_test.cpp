#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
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
