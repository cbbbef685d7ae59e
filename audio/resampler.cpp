/*
 * Converts 16-bit PCM between rates and channel counts by weighing four neighbouring input frames
 * with a table row picked by the fractional position. The table comes from a formula plus a spline
 * correction, half of it computed and half mirrored. configure() splits the rate ratio into whole
 * frames and a remainder and chooses copying or interpolation. process() keeps the totals and
 * calls convertWhole(), which joins frames split between pieces; convert() then steps an integer
 * position, pulls frames into the history and writes an output once enough input is in.
 */
#include "audio/resampler.h"

#include "config/config.h"
#include "core/logger.h"
#include "core/stringutil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---- the interpolation table

namespace {

// The table samples one even low-pass kernel h at x = k - 1 - (p + 1/2) / 128 for
// tap k of row p, so row 127 - p is row p reversed. h is a Gaussian-windowed sinc,
// corrected so that the anchor rows of the kernel in use come out exactly: they
// differ from the sinc by up to 40 / 32768, and a natural cubic spline through those
// differences carries the correction smoothly to the rows between them.
struct anchorRow {
    int row;
    int32_t c[4];
};
// The taps of a row add up to its gain for a constant signal: 3855 + 25256 + 3999 - 343 = 32767 in
// row 0, 32420 in row 63.
constexpr anchorRow anchorRows[] = {
    {0, {3855, 25256, 3999, -343}},   {8, {2795, 25075, 5239, -419}},   {16, {1897, 24591, 6630, -498}},
    {24, {1155, 23819, 8159, -574}},  {32, {561, 22783, 9805, -640}},   {40, {102, 21514, 11541, -688}},
    {48, {-234, 20050, 13332, -706}}, {56, {-467, 18432, 15141, -681}}, {63, {-599, 16926, 16706, -613}},
};

constexpr double cutoff = 0.748;      // of the input Nyquist frequency
constexpr double windowWidth = 1.227; // Gaussian window exp(-(x / width)^2)
constexpr double gain = 1.0305;

double tapPosition(int row, int tap)
{
    // The half step samples the middle of a phase interval, so no tap falls on 0 and the two
    // halves mirror exactly: row 0 starts at -1.0039, row 127 ends at +1.0039.
    return tap - 1 - (row + 0.5) / 128.0;
}

double windowedSinc(double x)
{
    const double arg = std::numbers::pi * cutoff * x;
    const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
    return 32768.0 * gain * cutoff * sinc * std::exp(-(x / windowWidth) * (x / windowWidth));
}

// Natural cubic spline through knots sorted by x (tridiagonal solve for the
// second derivatives, zero at both ends).
class cubicSpline {
public:
    // Needs at least two knots with strictly increasing x, as the spacings are divisors. The body
    // reads the members because the parameters have been moved from.
    cubicSpline(std::vector<double> xs, std::vector<double> ys) : m_x(std::move(xs)), m_y(std::move(ys)), m_m(m_x.size())
    {
        const size_t n = m_x.size();
        std::vector<double> diag(n, 1.0), upper(n, 0.0), rhs(n, 0.0);
        for (size_t i = 1; i + 1 < n; ++i) {
            const double hl = m_x[i] - m_x[i - 1], hr = m_x[i + 1] - m_x[i];
            const double lower = hl / diag[i - 1];
            diag[i] = 2 * (hl + hr) - lower * upper[i - 1];
            upper[i] = hr;
            rhs[i] = 6 * ((m_y[i + 1] - m_y[i]) / hr - (m_y[i] - m_y[i - 1]) / hl) - lower * rhs[i - 1];
        }
        // Runs from n - 2 down to 1; the second derivatives at both ends keep their initial zero.
        for (size_t i = n - 1; i-- > 1;) m_m[i] = (rhs[i] - upper[i] * m_m[i + 1]) / diag[i];
    }

    double operator()(double x) const
    {
        // The outer knots are left out of the search, so i stays within 0 to n - 2. On a knot one
        // weight is 1, the other 0 and the cubic terms vanish, which gives back the knot's own y.
        const auto it = std::upper_bound(m_x.begin() + 1, m_x.end() - 1, x);
        const size_t i = static_cast<size_t>(it - m_x.begin()) - 1;
        const double h = m_x[i + 1] - m_x[i];
        const double a = (m_x[i + 1] - x) / h, b = (x - m_x[i]) / h;
        return a * m_y[i] + b * m_y[i + 1] + ((a * a * a - a) * m_m[i] + (b * b * b - b) * m_m[i + 1]) * h * h / 6;
    }

private:
    // The order of declaration matters: m_m takes its size from m_x, which must be initialised
    // first.
    std::vector<double> m_x, m_y, m_m;
};

// Nine rows of four taps, entered at x and at -x because the kernel is even, make 72 knots. With
// rows below 64 no two of them coincide, which the spline relies on.
cubicSpline correction()
{
    std::vector<std::pair<double, double>> knots;
    for (const auto& r : anchorRows) {
        for (int k = 0; k < 4; ++k) {
            const double x = tapPosition(r.row, k);
            knots.emplace_back(x, r.c[k] - windowedSinc(x));
            knots.emplace_back(-x, r.c[k] - windowedSinc(x));
        }
    }
    std::sort(knots.begin(), knots.end());
    std::vector<double> xs, ys;
    for (const auto& [x, y] : knots) {
        xs.push_back(x);
        ys.push_back(y);
    }
    return cubicSpline(std::move(xs), std::move(ys));
}

// Rounds the taps so that the row sum is the rounded sum of the exact taps: the
// sum is the row's gain for a constant signal and must fall smoothly with the phase.
interpolationRow_t roundRow(const double (&exact)[4])
{
    interpolationRow_t row{};
    double sum = 0;
    long long roundedSum = 0;
    for (int k = 0; k < 4; ++k) {
        row[k] = static_cast<int32_t>(std::lround(exact[k]));
        sum += exact[k];
        roundedSum += row[k];
    }
    const long long target = std::llround(sum);
    // The miss is at most 2. Each turn moves the tap with the largest error in the needed
    // direction: {0.4, 0.4, 0.4, 0.4} rounds to zeros, the target is 2, and the row becomes {1, 1,
    // 0, 0}, ties going to the lower tap.
    for (long long miss = target - roundedSum; miss != 0; miss += miss > 0 ? -1 : 1) {
        const int dir = miss > 0 ? 1 : -1;
        int best = 0;
        for (int k = 1; k < 4; ++k)
            if ((exact[k] - row[k]) * dir > (exact[best] - row[best]) * dir) best = k;
        row[best] += dir;
    }
    return row;
}

interpolationTable_t buildTable()
{
    const cubicSpline fix = correction();
    interpolationTable_t table{};
    for (int p = 0; p < 64; ++p) {
        double exact[4];
        for (int k = 0; k < 4; ++k) {
            const double x = tapPosition(p, k);
            exact[k] = windowedSinc(x) + fix(x);
        }
        table[p] = roundRow(exact);
        std::reverse_copy(table[p].begin(), table[p].end(), table[127 - p].begin());
    }
    return table;
}

} // namespace

const interpolationTable_t& interpolationTable()
{
    static const interpolationTable_t table = buildTable();
    return table;
}

// ---- resampler

namespace {

constexpr int minRate = 8000;
constexpr int maxRate = 96000;
// Turns a phase numerator n < outRate into floor(n * 128 / outRate) exactly: the
// multiplier's error stays below 1 / outRate for every rate up to maxRate. At these
// rates that is also the row that trunc((float) n / (float) outRate * 128) gives.
constexpr int rowShift = 40;

void post(const OVN_logger::message& m)
{
    if (globalLogger) globalLogger->postMessage(m);
}

std::string formatText(int rate, int channels)
{
    return stringUtil::tos(rate) + "/" + stringUtil::tos(channels);
}

int16_t sampleAt(const char* p)
{
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putSample(char* p, int32_t v)
{
    const int16_t s = static_cast<int16_t>(v);
    std::memcpy(p, &s, sizeof s);
}

// acc stays within +-2^31 (abs row sum 34844 times 32768); the 0.9 keeps the
// result inside the 16-bit range.
inline int32_t kernel(const interpolationRow_t& row, int32_t h0, int32_t h1, int32_t h2, int32_t h3)
{
    const int32_t acc = h0 * row[0] + h1 * row[1] + h2 * row[2] + h3 * row[3];
    // A constant 32767 on row 0 gives acc 1073676289, scaled 966308660, and 29489 after the shift.
    // The shift rounds down, so a scaled -1 gives -1, not 0.
    return static_cast<int32_t>(static_cast<double>(acc) * 0.9) >> 15;
}

} // namespace

resampler::resampler(int inRate_, int inChannels_, int outRate_, int outChannels_)
{
    interpolationTable(); // built now rather than inside the first piece
    configure(inRate_, inChannels_, outRate_, outChannels_);
}

resampler::~resampler()
{
    // Building or posting the text can throw, and an exception leaving a destructor would end the
    // program.
    try {
        post(OVN_logger::message::makeInfo("[RESAMPLER] tIn=" + stringUtil::tos(secondsIn) +
                                           " tOut=" + stringUtil::tos(secondsOut) + " bIn=" + stringUtil::tos(bytesIn) +
                                           " bOut=" + stringUtil::tos(bytesOut)));
    } catch (...) {
    }
}

bool resampler::formatSupported(int rate, int channels)
{
    return channels >= 1 && channels <= 2 && rate >= minRate && rate <= maxRate;
}

void resampler::checkFormat(int rate, int channels)
{
    if (!formatSupported(rate, channels))
        throw std::runtime_error("configure unsupported format " + formatText(rate, channels) +
                                 " (1 or 2 channels at 8000 to 96000 Hz)");
}

void resampler::configure(int inRate_, int inChannels_, int outRate_, int outChannels_)
{
    checkFormat(inRate_, inChannels_);
    checkFormat(outRate_, outChannels_);
    // An unchanged format keeps history and carry, so the stream goes on without a break. The
    // rates start at 0, which checkFormat() rejects, so the constructor's call gets past this line
    // and sets method.
    if (inRate_ == inRate && inChannels_ == inChannels && outRate_ == outRate && outChannels_ == outChannels) return;
    const bool same = inRate_ == outRate_ && inChannels_ == outChannels_;
    // Posted before the members are assigned: should it throw, the old configuration is still
    // whole.
    post(OVN_logger::message::makeInfo(std::string("[RESAMPLER] ") + (same ? "Deactivated " : "Resampling ") +
                                       formatText(inRate_, inChannels_) + " == " +
                                       formatText(outRate_, outChannels_)));
    method = same ? &resampler::_nullFunc : &resampler::_resampler;
    inRate = inRate_;
    inChannels = inChannels_;
    outRate = outRate_;
    outChannels = outChannels_;
    step = inRate;
    step /= outRate;
    stepWhole = inRate / outRate;
    stepRest = inRate % outRate;
    // The + 1 makes up for the truncated division. At 48000 Hz the quotient is 2932031007; phase
    // 24000 times that falls just short of 64 << 40 and would give row 63, while 2932031008 gives
    // row 64.
    rowMultiplier = (uint64_t{128} << rowShift) / static_cast<uint64_t>(outRate) + 1;
    reset();
}

void resampler::setInput(int inRate_, int inChannels_)
{
    if (inRate_ != inRate || inChannels_ != inChannels) configure(inRate_, inChannels_, outRate, outChannels);
}

// Starts the stream anew with silence as history and without the carried bytes; the format and the
// byte and second totals stay.
void resampler::reset()
{
    awaitingInput = false;
    targetFrame = framesTaken = 0;
    position = 0;
    phase = 0;
    std::memset(history, 0, sizeof history);
    carryBytes = 0;
}

unsigned long resampler::process(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    // Counted before the conversion, so a piece that throws is in the input totals but not in the
    // output totals.
    bytesIn += inBytes;
    secondsIn += static_cast<double>(inBytes) / inChannels * 0.5 / inRate;
    const unsigned long n = convertWhole(in, inBytes, out, outCapacity);
    secondsOut += static_cast<double>(n) / outChannels * 0.5 / outRate;
    bytesOut += n;
    if (inBytes && !isPassThrough()) debugRecord(inBytes, n);
    return n;
}

// Completes a carried partial frame first, then converts the whole frames that
// follow and keeps the tail for the next call.
unsigned long resampler::convertWhole(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    const unsigned int frameBytes = 2u * static_cast<unsigned int>(inChannels);
    unsigned long written = 0;
    // A stereo frame has 4 bytes: with 3 carried and 6 new, 1 completes the frame, 4 are converted
    // directly and 1 is carried on.
    if (carryBytes) {
        const unsigned long take = std::min<unsigned long>(frameBytes - carryBytes, inBytes);
        if (take) std::memcpy(carry + carryBytes, in, take);
        carryBytes += static_cast<unsigned int>(take);
        in += take;
        inBytes -= take;
        if (carryBytes < frameBytes) return 0;
        // Emptied before the conversion, so that a frame whose output does not fit is not
        // converted again by the next call.
        carryBytes = 0;
        written = (this->*method)(reinterpret_cast<const char*>(carry), frameBytes, out, outCapacity);
    }
    const unsigned long whole = inBytes - inBytes % frameBytes;
    written += (this->*method)(in, whole, out + written, outCapacity - written);
    // Set after the conversion: when that throws, carryBytes is still 0 and the tail is dropped
    // with the rest.
    carryBytes = static_cast<unsigned int>(inBytes - whole);
    if (carryBytes) std::memcpy(carry, in + whole, carryBytes);
    return written;
}

unsigned long resampler::_nullFunc(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    if (outCapacity < inBytes) throw std::runtime_error("_nullFunc output limit exceeded");
    if (inBytes) std::memcpy(out, in, inBytes);
    return inBytes;
}

unsigned long resampler::_resampler(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity)
{
    if (inBytes == 0) return 0;
    const unsigned long samples = inBytes / 2, room = outCapacity / 2;
    if (inChannels == 1)
        return outChannels == 1 ? convert<1, 1>(in, samples, out, room) : convert<1, 2>(in, samples, out, room);
    return outChannels == 1 ? convert<2, 1>(in, samples, out, room) : convert<2, 2>(in, samples, out, room);
}

// The hot loop: state lives in locals and goes back to the members on every exit.
template <int IC, int OC>
unsigned long resampler::convert(const char* in, unsigned long samples, char* out, unsigned long room)
{
    const interpolationTable_t& table = interpolationTable();
    int32_t a0 = history[0][0], a1 = history[0][1], a2 = history[0][2], a3 = history[0][3];
    int32_t b0 = history[1][0], b1 = history[1][1], b2 = history[1][2], b3 = history[1][3];
    // target is the number of input frames the current output needs, rest / den the fraction
    // beyond it, with rest below den; taken catches up with target.
    long long target = targetFrame, taken = framesTaken;
    long long rest = phase.numerator; // over outRate once the position has moved
    const long long den = outRate;
    bool waiting = awaitingInput;
    unsigned long left = samples, written = 0;

    auto save = [&] {
        history[0][0] = a0, history[0][1] = a1, history[0][2] = a2, history[0][3] = a3;
        history[1][0] = b0, history[1][1] = b1, history[1][2] = b2, history[1][3] = b3;
        targetFrame = target;
        framesTaken = taken;
        position = fraction<long long>(target * den + rest, den);
        phase = fraction<long long>(rest, den);
        awaitingInput = waiting;
    };

    // The loop ends with the input. Outputs that would need no further frame are made at the start
    // of the next piece.
    while (left > 0) {
        if (!waiting) {
            // After a reset at 44100 to 48000 Hz, rest becomes 44100 and no frame is taken; then
            // 88200 - 48000 = 40200 with target 1, and one is. Both summands are below den, so one
            // subtraction is enough.
            target += stepWhole;
            rest += stepRest;
            if (rest >= den) {
                rest -= den;
                ++target;
            }
        }
        waiting = false;
        while (taken < target) {
            // Input ended between the step and its output. The flag is saved, so the next call
            // fetches the missing frames without stepping again, which would skip an output.
            if (left == 0) {
                waiting = true;
                break;
            }
            ++taken;
            // Oldest to newest. The output point lies between a1 and a2 (row 0 weighs a1 most,
            // with 25256), so it is one to two frames behind the newest input.
            a0 = a1, a1 = a2, a2 = a3, a3 = sampleAt(in);
            if constexpr (IC == 2) b0 = b1, b1 = b2, b2 = b3, b3 = sampleAt(in + 2);
            in += 2 * IC;
            left -= IC;
        }
        if (waiting) continue;
        // save() keeps the step and the frames taken for it, so the next call goes on with the
        // following position; this output is lost.
        if (written + OC > room) {
            save();
            throw std::runtime_error("_resampler output limit exceeded");
        }
        const interpolationRow_t& row = table[(static_cast<uint64_t>(rest) * rowMultiplier) >> rowShift];
        const int32_t first = kernel(row, a0, a1, a2, a3);
        if constexpr (IC == 1 && OC == 1) {
            putSample(out, first);
        } else if constexpr (IC == 1) {
            putSample(out, first);
            putSample(out + 2, first);
        } else if constexpr (OC == 2) {
            putSample(out, first);
            putSample(out + 2, kernel(row, b0, b1, b2, b3));
        } else {
            // Each side is filtered first; the mean of two 16-bit results fits again and is
            // truncated toward zero.
            putSample(out, (first + kernel(row, b0, b1, b2, b3)) / 2);
        }
        out += 2 * OC;
        written += OC;
    }
    save();
    return written * 2;
}

void resampler::debugRecord(unsigned long inBytes, unsigned long outBytes) const
{
    if (!gConfig.resamplerDebug()) return;
    post(OVN_logger::message::makeDebug("[RESAMPLER] " + formatText(inRate, inChannels) + "->" +
                                        formatText(outRate, outChannels) + " " + stringUtil::tos(inBytes) + "->" +
                                        stringUtil::tos(outBytes)));
}
