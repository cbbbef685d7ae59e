/*
 * Works out a replay gain from the loudness of 50 ms blocks. feed collects samples, thinned out at
 * a halved rate, and closeBlock sends each full block through two recursive filters, then counts
 * it in a histogram of levels. result reads the gain from the loud end of that histogram. Filter
 * state and histogram build up over the object's life, so pieces must be fed in playing order and
 * each object serves one analysis.
 */
#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

int loudnessFilters::rowOf(int sampleRate)
{
    for (int i = 0; i < rowCount; ++i)
        if (rates[i] == sampleRate) return i;
    return -1;
}

// Does no range check, so the -1 that rowOf returns for an unknown rate must not get here.
loudnessFilters::filterPair loudnessFilters::rowPair(int row)
{
    return {yuleB[row], yuleA[row], butterB[row], butterA[row]};
}

// Columns are input rate, rate of the filters used, and step. 88200 Hz keeps every second frame
// and runs the 44100 Hz filters. Each filter rate listed must be one that rowOf finds.
const loudnessFilters::measuredRate loudnessFilters::measuredRates[measuredRateCount] = {
    {96000, 96000, 1}, {88200, 44100, 2}, {64000, 64000, 1}, {48000, 48000, 1}, {44100, 44100, 1}, {32000, 32000, 1},
    {24000, 24000, 1}, {22050, 22050, 1}, {16000, 16000, 1}, {12000, 12000, 1}, {11025, 11025, 1}, {8000, 8000, 1},
};

const loudnessFilters::measuredRate* loudnessFilters::measuredRateOf(int sampleRate)
{
    for (const measuredRate& r : measuredRates)
        if (r.rate == sampleRate) return &r;
    return nullptr;
}

std::unique_ptr<replayGainAnalysis> replayGainAnalysis::create(int sampleRate)
{
    const loudnessFilters::measuredRate* rate = loudnessFilters::measuredRateOf(sampleRate);
    // A null result means the rate cannot be measured; finish accepts it and returns 0.
    if (!rate) return nullptr;
    return createWith(sampleRate, loudnessFilters::rowPair(loudnessFilters::rowOf(rate->filterRate)));
}

std::unique_ptr<replayGainAnalysis> replayGainAnalysis::createWith(int sampleRate,
                                                                   const loudnessFilters::filterPair& filters)
{
    const loudnessFilters::measuredRate* rate = loudnessFilters::measuredRateOf(sampleRate);
    if (!rate) return nullptr;
    return std::unique_ptr<replayGainAnalysis>(new replayGainAnalysis(*rate, filters));
}

// The block is 50 ms of the input: at a halved rate half as many samples go
// through the filters.
replayGainAnalysis::replayGainAnalysis(const loudnessFilters::measuredRate& rate,
                                       const loudnessFilters::filterPair& filters)
    : m_blockLength(static_cast<unsigned>((rate.rate + 10) / 20) / rate.step), m_step(rate.step),
      m_left(m_blockLength), m_right(m_blockLength), m_yuleB(filters.yuleB), m_yuleA(filters.yuleA),
      m_butterB(filters.butterB), m_butterA(filters.butterA), m_histogram(histogramBins, 0)
{
    // The leading yuleOrder zeros stand for the past of the first sample, so filterBlock can read
    // back to yp[-10] without a special case. The block length is rounded: 22050 Hz gives 22060 /
    // 20 = 1103, and 88200 Hz gives 4410 / 2 = 2205.
    m_in.assign(yuleOrder + m_blockLength, pairF{0.0f, 0.0f});
    m_yule.assign(yuleOrder + m_blockLength, pairF{0.0f, 0.0f});
}

void replayGainAnalysis::feed(const float* samples, unsigned channels, unsigned frames)
{
    if (channels == 0) throw std::invalid_argument("replayGainAnalysis::feed: 0 channels");
    // Mono is copied to both sides; beyond two channels only the first two are measured.
    const unsigned second = channels == 1 ? 0 : 1;
    const size_t stride = size_t(m_step) * channels;
    while (frames) {
        // Halving carries over from one piece to the next: the frame taken
        // next may lie in a later piece.
        if (m_skip) {
            const unsigned pass = std::min(frames, m_skip);
            samples += size_t(pass) * channels;
            frames -= pass;
            m_skip -= pass;
            continue;
        }
        // Limited by the room left in the block and by the frames on offer. With a step of 2 and 5
        // frames, (5 - 1) / 2 + 1 = 3 are taken: 0, 2 and 4.
        const unsigned take = std::min(m_blockLength - m_fill, (frames - 1) / m_step + 1);
        float* left = m_left.data() + m_fill;
        float* right = m_right.data() + m_fill;
        for (unsigned i = 0; i < take; ++i) {
            const float* frame = samples + i * stride;
            left[i] = frame[0];
            right[i] = frame[second];
        }
        // Up to the last frame taken; those between it and the next to take are skipped.
        const unsigned spanned = (take - 1) * m_step + 1;
        samples += size_t(spanned) * channels;
        frames -= spanned;
        // In that example all 5 frames are used up and 1 is still to skip, so the next piece loses
        // its first frame.
        m_skip = m_step - 1;
        m_fill += take;
        // A block left partly filled at the end of the input is never counted.
        if (m_fill == m_blockLength) closeBlock();
    }
}

namespace {

// Two lanes, left and right: each lane does what the scalar arithmetic of
// loudnessIIR::Process does, operation for operation, so the results are the
// same to the bit; one instruction serves both sides.
using pairF = float __attribute__((vector_size(8)));
using pairD = double __attribute__((vector_size(16)));

// Products are formed in float and summed in double. Moving the conversion or reordering the sums
// would change the rounding.
inline pairD widen(pairF v) { return __builtin_convertvector(v, pairD); }
inline pairF narrow(pairD v) { return __builtin_convertvector(v, pairF); }
inline pairF both(float v) { return pairF{v, v}; }

} // namespace

// Both sides in one pass, the newest values in registers and the older ones
// read at fixed offsets: nothing shifts per sample and nothing branches.
void replayGainAnalysis::filterBlock(float* left, float* right, unsigned n)
{
    // m_in and m_yule have room for one block behind the history, so a larger n would write past
    // their end.
    if (n > m_blockLength) throw std::invalid_argument("replayGainAnalysis::filterBlock: more than a block");
    pairF yb[yuleOrder + 1], ya[yuleOrder], bb[butterOrder + 1], ba[butterOrder];
    for (unsigned k = 0; k <= yuleOrder; ++k) yb[k] = both(m_yuleB[k]);
    for (unsigned k = 0; k < yuleOrder; ++k) ya[k] = both(m_yuleA[k]);
    for (unsigned k = 0; k <= butterOrder; ++k) bb[k] = both(m_butterB[k]);
    for (unsigned k = 0; k < butterOrder; ++k) ba[k] = both(m_butterA[k]);
    // Keeps the outputs from decaying into subnormal numbers during silence, where arithmetic can
    // be very slow.
    const pairD tiny{1e-10, 1e-10};
    pairF* const x = m_in.data() + yuleOrder;
    pairF* const y = m_yule.data() + yuleOrder;
    for (unsigned i = 0; i < n; ++i) x[i] = pairF{left[i], right[i]};
    // Newest first: y1 is the first filter's last output, z1 and z2 are the second filter's last
    // two. They carry on from the block before.
    pairF y1 = y[-1], z1 = m_butter[0], z2 = m_butter[1];
    for (unsigned i = 0; i < n; ++i) {
        const pairF* xp = x + i;
        const pairF* yp = y + i;
        pairD sum = widen(yb[0] * xp[0]) + tiny;
        // y1 holds the value of yp[-1], which is why the stored outputs are read from yp[-2] on.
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
        // z2 has to take the old z1 before z1 is replaced.
        z2 = z1;
        z1 = z0;
    }
    m_butter[0] = z1;
    m_butter[1] = z2;
    // The newest yuleOrder values become the past of the next block.
    std::memmove(m_in.data(), m_in.data() + n, yuleOrder * sizeof(pairF));
    // memmove, because source and target overlap when n is smaller than yuleOrder.
    std::memmove(m_yule.data(), m_yule.data() + n, yuleOrder * sizeof(pairF));
}

// A filter that diverged stays so: its state holds infinities or NaN, and
// every later block would be as lost as this one.
void replayGainAnalysis::closeBlock()
{
    // Reset even after a failure, so that feed keeps finding room and can run through the rest of
    // the input.
    m_fill = 0;
    if (m_failed) return;
    filterBlock(m_left.data(), m_right.data(), m_blockLength);
    // One NaN or infinite sample makes the sum non-finite, so this single test covers the whole
    // block.
    if (!std::isfinite(blockEnergy(m_left.data(), m_right.data(), m_blockLength))) {
        m_failed = true;
        return;
    }
    ++m_histogram[blockBin(m_left.data(), m_right.data(), m_blockLength)];
}

double replayGainAnalysis::blockEnergy(const float* left, const float* right, unsigned n)
{
    double sumLeft = 0.0;
    double sumRight = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        sumLeft += static_cast<double>(left[i] * left[i]);
        sumRight += static_cast<double>(right[i] * right[i]);
    }
    return sumLeft + sumRight;
}

unsigned replayGainAnalysis::blockBin(const float* left, const float* right, unsigned n)
{
    // The mean square of both sides in hundredths of a decibel: a constant 1000 on each side gives
    // 1e6 and so level 6000. The 1e-37 keeps the logarithm finite for silence, which ends in bin
    // 0.
    const double level = 1000.0 * std::log10(blockEnergy(left, right, n) / n * 0.5 + 1e-37);
    // Out-of-range levels are settled before the cast, which would be undefined for them; the
    // negation catches NaN as well.
    if (!(level >= 0.0)) return 0;
    if (level >= histogramBins) return histogramBins - 1;
    return static_cast<unsigned>(level);
}

float replayGainAnalysis::gainOf(const std::vector<uint32_t>& histogram)
{
    uint32_t total = 0;
    for (uint32_t count : histogram) total += count;
    if (total == 0) return 0.0f;
    // The loudest twentieth of the blocks, rounded up, so at least 1. Empty bins therefore cannot
    // stop the walk.
    uint32_t remaining = static_cast<uint32_t>(std::ceil(total * 0.05));
    unsigned bin = static_cast<unsigned>(histogram.size());
    while (bin-- > 0) {
        // Example: 50 blocks give 3. With one block in bin 7000, one in 6800 and many in 6500,
        // remaining goes 3, 2, 1 and the walk stops at 6500, for a gain of referenceLevel - 65.
        if (histogram[bin] >= remaining) break;
        remaining -= histogram[bin];
    }
    if (bin >= histogram.size()) bin = 0; // unreachable with total > 0; keeps the walk bounded
    return static_cast<float>(bin) / -100.0f + referenceLevel;
}

float replayGainAnalysis::result() const
{
    // A failed analysis throws, which keeps it apart from the 0 returned when no block was
    // completed.
    if (m_failed) throw std::domain_error("replayGainAnalysis: a block's energy is not finite; no gain");
    return gainOf(m_histogram);
}

// Takes ownership, so the analysis is destroyed even when result throws.
float replayGainAnalysis::finish(std::unique_ptr<replayGainAnalysis> analysis)
{
    return analysis ? analysis->result() : 0.0f;
}
