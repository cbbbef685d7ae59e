#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

int loudnessFilters::rowOf(int sampleRate)
{
    for (int i = 0; i < rateCount; ++i)
        if (rates[i] == sampleRate) return i;
    return -1;
}

std::unique_ptr<replayGainAnalysis> replayGainAnalysis::create(int sampleRate)
{
    const int row = loudnessFilters::rowOf(sampleRate);
    if (row < 0) return nullptr;
    return std::unique_ptr<replayGainAnalysis>(new replayGainAnalysis(row));
}

replayGainAnalysis::replayGainAnalysis(int row)
    : m_blockLength(static_cast<unsigned>((loudnessFilters::rates[row] + 10) / 20)),
      m_left(m_blockLength), m_right(m_blockLength), m_histogram(histogramBins, 0)
{
    using namespace loudnessFilters;
    m_yuleLeft.SetCoefficients(yuleB[row], yuleA[row]);
    m_yuleRight.SetCoefficients(yuleB[row], yuleA[row]);
    m_butterLeft.SetCoefficients(butterB[row], butterA[row]);
    m_butterRight.SetCoefficients(butterB[row], butterA[row]);
}

void replayGainAnalysis::feed(const float* samples, unsigned channels, unsigned frames)
{
    if (channels == 0) throw std::invalid_argument("replayGainAnalysis::feed: 0 channels");
    while (frames) {
        const unsigned take = std::min(frames, m_blockLength - m_fill);
        float* left = m_left.data() + m_fill;
        float* right = m_right.data() + m_fill;
        const unsigned second = channels == 1 ? 0 : 1;
        for (unsigned i = 0; i < take; ++i, samples += channels) {
            left[i] = samples[0];
            right[i] = samples[second];
        }
        frames -= take;
        m_fill += take;
        if (m_fill == m_blockLength) closeBlock();
    }
}

void replayGainAnalysis::closeBlock()
{
    // Both sides in one loop: their filter chains are independent, so the
    // processor overlaps them.
    float* left = m_left.data();
    float* right = m_right.data();
    for (unsigned i = 0; i < m_blockLength; ++i) {
        const float l = m_yuleLeft.Process(left[i]);
        const float r = m_yuleRight.Process(right[i]);
        left[i] = m_butterLeft.Process(l);
        right[i] = m_butterRight.Process(r);
    }
    ++m_histogram[blockBin(left, right, m_blockLength)];
    m_fill = 0;
}

unsigned replayGainAnalysis::blockBin(const float* left, const float* right, unsigned n)
{
    double sumLeft = 0.0;
    double sumRight = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        sumLeft += static_cast<double>(left[i] * left[i]);
        sumRight += static_cast<double>(right[i] * right[i]);
    }
    const double level = 1000.0 * std::log10((sumLeft + sumRight) / n * 0.5 + 1e-37);
    if (!(level >= 0.0)) return 0;
    if (level >= histogramBins) return histogramBins - 1;
    return static_cast<unsigned>(level);
}

float replayGainAnalysis::gainOf(const std::vector<uint32_t>& histogram)
{
    uint32_t total = 0;
    for (uint32_t count : histogram) total += count;
    if (total == 0) return 0.0f;
    uint32_t remaining = static_cast<uint32_t>(std::ceil(total * 0.05));
    unsigned bin = static_cast<unsigned>(histogram.size());
    while (bin-- > 0) {
        if (histogram[bin] >= remaining) break;
        remaining -= histogram[bin];
    }
    if (bin >= histogram.size()) bin = 0; // unreachable with total > 0; keeps the walk bounded
    return static_cast<float>(bin) / -100.0f + referenceLevel;
}

float replayGainAnalysis::result() const { return gainOf(m_histogram); }

float replayGainAnalysis::finish(std::unique_ptr<replayGainAnalysis> analysis)
{
    return analysis ? analysis->result() : 0.0f;
}
