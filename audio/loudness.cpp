#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
      m_left(m_blockLength), m_right(m_blockLength), m_yuleB(loudnessFilters::yuleB[row]),
      m_yuleA(loudnessFilters::yuleA[row]), m_butterB(loudnessFilters::butterB[row]),
      m_butterA(loudnessFilters::butterA[row]), m_histogram(histogramBins, 0)
{
    m_in.assign(yuleOrder + m_blockLength, pairF{0.0f, 0.0f});
    m_yule.assign(yuleOrder + m_blockLength, pairF{0.0f, 0.0f});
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

namespace {

// Two lanes, left and right: each lane does what the scalar arithmetic of
// loudnessIIR::Process does, operation for operation, so the results are the
// same to the bit; one instruction serves both sides.
using pairF = float __attribute__((vector_size(8)));
using pairD = double __attribute__((vector_size(16)));

inline pairD widen(pairF v) { return __builtin_convertvector(v, pairD); }
inline pairF narrow(pairD v) { return __builtin_convertvector(v, pairF); }
inline pairF both(float v) { return pairF{v, v}; }

} // namespace

// Both sides in one pass, the newest values in registers and the older ones
// read at fixed offsets: nothing shifts per sample and nothing branches.
void replayGainAnalysis::filterBlock(float* left, float* right, unsigned n)
{
    if (n > m_blockLength) throw std::invalid_argument("replayGainAnalysis::filterBlock: more than a block");
    pairF yb[yuleOrder + 1], ya[yuleOrder], bb[butterOrder + 1], ba[butterOrder];
    for (unsigned k = 0; k <= yuleOrder; ++k) yb[k] = both(m_yuleB[k]);
    for (unsigned k = 0; k < yuleOrder; ++k) ya[k] = both(m_yuleA[k]);
    for (unsigned k = 0; k <= butterOrder; ++k) bb[k] = both(m_butterB[k]);
    for (unsigned k = 0; k < butterOrder; ++k) ba[k] = both(m_butterA[k]);
    const pairD tiny{1e-10, 1e-10};
    pairF* const x = m_in.data() + yuleOrder;
    pairF* const y = m_yule.data() + yuleOrder;
    for (unsigned i = 0; i < n; ++i) x[i] = pairF{left[i], right[i]};
    pairF y1 = y[-1], z1 = m_butter[0], z2 = m_butter[1];
    for (unsigned i = 0; i < n; ++i) {
        const pairF* xp = x + i;
        const pairF* yp = y + i;
        pairD sum = widen(yb[0] * xp[0]) + tiny;
        sum -= widen(ya[0] * y1);
        sum += widen(yb[1] * xp[-1]);
        sum -= widen(ya[1] * yp[-2]);
        sum += widen(yb[2] * xp[-2]);
        sum -= widen(ya[2] * yp[-3]);
        sum += widen(yb[3] * xp[-3]);
        sum -= widen(ya[3] * yp[-4]);
        sum += widen(yb[4] * xp[-4]);
        sum -= widen(ya[4] * yp[-5]);
        sum += widen(yb[5] * xp[-5]);
        sum -= widen(ya[5] * yp[-6]);
        sum += widen(yb[6] * xp[-6]);
        sum -= widen(ya[6] * yp[-7]);
        sum += widen(yb[7] * xp[-7]);
        sum -= widen(ya[7] * yp[-8]);
        sum += widen(yb[8] * xp[-8]);
        sum -= widen(ya[8] * yp[-9]);
        sum += widen(yb[9] * xp[-9]);
        sum -= widen(ya[9] * yp[-10]);
        sum += widen(yb[10] * xp[-10]);
        const pairF y0 = narrow(sum);
        y[i] = y0;
        pairD b = widen(bb[0] * y0) + tiny;
        b -= widen(ba[0] * z1);
        b += widen(bb[1] * y1);
        b -= widen(ba[1] * z2);
        b += widen(bb[2] * yp[-2]);
        const pairF z0 = narrow(b);
        left[i] = z0[0];
        right[i] = z0[1];
        y1 = y0;
        z2 = z1;
        z1 = z0;
    }
    m_butter[0] = z1;
    m_butter[1] = z2;
    // The newest yuleOrder values become the past of the next block.
    std::memmove(m_in.data(), m_in.data() + n, yuleOrder * sizeof(pairF));
    std::memmove(m_yule.data(), m_yule.data() + n, yuleOrder * sizeof(pairF));
}

void replayGainAnalysis::closeBlock()
{
    filterBlock(m_left.data(), m_right.data(), m_blockLength);
    ++m_histogram[blockBin(m_left.data(), m_right.data(), m_blockLength)];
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
