#pragma once
// ReplayGain loudness of one decoded track: the equal-loudness filter, the RMS
// level of 50 ms blocks, a histogram of block levels in 0.01 dB steps and the
// 95th percentile against the 64.82 dB reference. One analysis per track, used
// by one thread at a time; it shares only the constant filter table.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The coefficient table, generated at build time; one row per rate that has
// filters of its own, in the order of rates[]. Every row is stable.
namespace loudnessFilters {
constexpr int rowCount = 11;
extern const int rates[rowCount];
extern const float yuleB[rowCount][11];
extern const float yuleA[rowCount][10];
extern const float butterB[rowCount][3];
extern const float butterA[rowCount][2];
// The row of a rate; -1 for a rate the table does not hold.
int rowOf(int sampleRate);

// One filter pair: a Yule row (b0..b10, a1..a10) and a Butterworth row (b0..b2, a1, a2).
struct filterPair {
    const float* yuleB;
    const float* yuleA;
    const float* butterB;
    const float* butterA;
};
filterPair rowPair(int row);

// How a rate is measured: through the filters of filterRate, taking every
// step-th frame. 88200 Hz, whose published filters are unstable, goes through
// the 44100 Hz pair with every second frame, as the tag tools measure it.
struct measuredRate {
    int rate;
    int filterRate;
    unsigned step;
};
constexpr int measuredRateCount = 12;
extern const measuredRate measuredRates[measuredRateCount];
// Null for a rate that is not measured.
const measuredRate* measuredRateOf(int sampleRate);
} // namespace loudnessFilters

// A direct-form-I IIR filter of the given order; a0 = 1 is not stored. The
// products are single precision, their sum double, in a fixed order. The
// analysis filters whole blocks with the same arithmetic in the same order
// (replayGainAnalysis::filterBlock); this one sample at a time is its reference.
template <int Order> class loudnessIIR {
public:
    void SetCoefficients(const float* b, const float* a)
    {
        m_b = b;
        m_a = a;
    }
    float Process(float x)
    {
        double sum = static_cast<double>(m_b[0] * x) + 1e-10;
        for (int k = 0; k < Order; ++k) {
            sum -= static_cast<double>(m_a[k] * m_y[k]);
            sum += static_cast<double>(m_b[k + 1] * m_x[k]);
        }
        const float y = static_cast<float>(sum);
        for (int k = Order - 1; k > 0; --k) {
            m_x[k] = m_x[k - 1];
            m_y[k] = m_y[k - 1];
        }
        m_x[0] = x;
        m_y[0] = y;
        return y;
    }

private:
    float m_x[Order] = {};
    float m_y[Order] = {};
    const float* m_b = nullptr;
    const float* m_a = nullptr;
};
using YuleIIR = loudnessIIR<10>;
using ButterIIR = loudnessIIR<2>;

class replayGainAnalysis {
public:
    static constexpr unsigned histogramBins = 12000;
    static constexpr float referenceLevel = 64.82f;

    // Null for a rate outside the twelve of loudnessFilters::measuredRates.
    static std::unique_ptr<replayGainAnalysis> create(int sampleRate);
    // Through filters of the caller's instead of the rate's own (a test's, to
    // see a filter that diverges); they must outlive the analysis. Null as create().
    static std::unique_ptr<replayGainAnalysis> createWith(int sampleRate, const loudnessFilters::filterPair& filters);

    // Frames of interleaved samples in 16-bit scale. Mono feeds both sides;
    // past two channels only the first two count. Throws std::invalid_argument
    // for 0 channels. Allocates nothing.
    void feed(const float* samples, unsigned channels, unsigned frames);
    // A block whose energy was not finite (a filter that diverged, samples far
    // beyond any format): it did not count, and no gain can be given. Once
    // set it stays; later blocks are not filtered any more.
    bool failed() const { return m_failed; }
    // The track gain in dB; 0.0 when no block was complete. Leaves the analysis
    // as it is. Throws std::domain_error when failed().
    float result() const;
    // result(), and the analysis is gone.
    static float finish(std::unique_ptr<replayGainAnalysis> analysis);

    // Frames of the input in one 50 ms block.
    unsigned blockLength() const { return m_blockLength * m_step; }
    // Filtered samples per side in one block: blockLength() / step.
    unsigned filteredLength() const { return m_blockLength; }
    const std::vector<uint32_t>& histogram() const { return m_histogram; }
    // The gain of a histogram of histogramBins counters.
    static float gainOf(const std::vector<uint32_t>& histogram);
    // The bin of one filtered block of n samples per side; bin 0 for a block
    // whose energy is not finite (which the analysis never counts).
    static unsigned blockBin(const float* left, const float* right, unsigned n);
    // The sum of the squares of both sides, as blockBin adds them.
    static double blockEnergy(const float* left, const float* right, unsigned n);

    // Filters n samples of each side in place (n at most filteredLength()), the
    // filter state carried on: what a YuleIIR and then a ButterIIR per side
    // give, to the bit, sample by sample. What every complete block goes through.
    void filterBlock(float* left, float* right, unsigned n);

private:
    static constexpr unsigned yuleOrder = 10;
    static constexpr unsigned butterOrder = 2;

    replayGainAnalysis(const loudnessFilters::measuredRate& rate, const loudnessFilters::filterPair& filters);
    void closeBlock();

    unsigned m_blockLength; // filtered samples per side
    unsigned m_step;        // frames of input per filtered sample
    unsigned m_skip = 0;    // frames still to pass over before the next one taken
    unsigned m_fill = 0;
    bool m_failed = false;
    std::vector<float> m_left;
    std::vector<float> m_right;
    // Left and right side by side, one pair per sample.
    using pairF = float __attribute__((vector_size(8)));
    // The filter state: the Yule filter's inputs and its outputs (the
    // Butterworth filter's inputs), each the last yuleOrder pairs in front of
    // room for a block, oldest first, so that the filter reads its past at
    // fixed offsets; and the Butterworth filter's last outputs, newest first.
    std::vector<pairF> m_in;
    std::vector<pairF> m_yule;
    pairF m_butter[butterOrder] = {};

    const float* m_yuleB;
    const float* m_yuleA;
    const float* m_butterB;
    const float* m_butterA;
    std::vector<uint32_t> m_histogram;
};
