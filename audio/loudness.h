#pragma once
// ReplayGain loudness of one decoded track: the equal-loudness filter, the RMS
// level of 50 ms blocks, a histogram of block levels in 0.01 dB steps and the
// 95th percentile against the 64.82 dB reference. One analysis per track, used
// by one thread at a time; it shares only the constant filter table.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The coefficient table, generated at build time; one row per rate, in the
// order of rates[].
namespace loudnessFilters {
constexpr int rateCount = 12;
extern const int rates[rateCount];
extern const float yuleB[rateCount][11];
extern const float yuleA[rateCount][10];
extern const float butterB[rateCount][3];
extern const float butterA[rateCount][2];
// The row of a rate; -1 for a rate the table does not hold.
int rowOf(int sampleRate);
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

    // Null for a rate outside the twelve of the table.
    static std::unique_ptr<replayGainAnalysis> create(int sampleRate);

    // Frames of interleaved samples in 16-bit scale. Mono feeds both sides;
    // past two channels only the first two count. Throws std::invalid_argument
    // for 0 channels. Allocates nothing.
    void feed(const float* samples, unsigned channels, unsigned frames);
    // The track gain in dB; 0.0 when no block was complete. Leaves the analysis as it is.
    float result() const;
    // result(), and the analysis is gone.
    static float finish(std::unique_ptr<replayGainAnalysis> analysis);

    unsigned blockLength() const { return m_blockLength; }
    const std::vector<uint32_t>& histogram() const { return m_histogram; }
    // The gain of a histogram of histogramBins counters.
    static float gainOf(const std::vector<uint32_t>& histogram);
    // The bin of one filtered block of n samples per side.
    static unsigned blockBin(const float* left, const float* right, unsigned n);

    // Filters n samples of each side in place (n at most blockLength()), the
    // filter state carried on: what a YuleIIR and then a ButterIIR per side
    // give, to the bit, sample by sample. What every complete block goes through.
    void filterBlock(float* left, float* right, unsigned n);

private:
    static constexpr unsigned yuleOrder = 10;
    static constexpr unsigned butterOrder = 2;

    explicit replayGainAnalysis(int row);
    void closeBlock();

    unsigned m_blockLength;
    unsigned m_fill = 0;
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
