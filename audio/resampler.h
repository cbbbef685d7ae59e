#pragma once
// Sample-rate and channel conversion of interleaved signed 16-bit PCM: a 4-tap,
// 128-phase polyphase interpolator in Q15 stepping through the input at an exact
// rational rate. History, position and any partial input frame carry across
// pieces, so the output never depends on how the stream was cut.
//
// Not thread-safe: one resampler belongs to one link record and is used only
// under the link's mutex.

#include <array>
#include <cstdint>

// An exact rational number; never reduced.
template <typename T> class fraction {
public:
    fraction() : numerator(0), denominator(1) {}
    fraction(const T& x) : numerator(x), denominator(1) {}
    fraction(const T& num, const T& den) : numerator(num), denominator(den) {}
    fraction(const fraction&) = default;
    fraction& operator=(const fraction&) = default;
    fraction& operator=(const T& x)
    {
        numerator = x;
        denominator = 1;
        return *this;
    }

    // Scales the denominator; the numerator stays.
    fraction& operator/=(const T& x)
    {
        denominator *= x;
        return *this;
    }
    // Brings both to the product of their denominators.
    static void commonDenominator(fraction& a, fraction& b)
    {
        const T aDen = a.denominator, bDen = b.denominator;
        a.numerator *= bDen;
        a.denominator *= bDen;
        b.numerator *= aDen;
        b.denominator *= aDen;
    }
    fraction& operator+=(const fraction& other)
    {
        if (denominator != other.denominator) {
            fraction o(other);
            commonDenominator(*this, o);
            numerator += o.numerator;
        } else {
            numerator += other.numerator;
        }
        return *this;
    }
    fraction operator-(const T& x) const
    {
        if (denominator == 1) return fraction(numerator - x, 1);
        return fraction(numerator - x * denominator, denominator);
    }
    // Integer division, truncating toward zero.
    explicit operator T() const { return numerator / denominator; }
    explicit operator float() const { return static_cast<float>(numerator) / static_cast<float>(denominator); }

    T numerator;
    T denominator;
};

// Row p serves fractional positions in [p/128, (p+1)/128); coefficient k weighs
// history value k (0 oldest). Built on first use, then constant; thread-safe.
using interpolationRow_t = std::array<int32_t, 4>;
using interpolationTable_t = std::array<interpolationRow_t, 128>;
const interpolationTable_t& interpolationTable();

class resampler {
public:
    // Formats: 1 or 2 channels at 8000 to 96000 Hz. Every operation that takes a
    // format throws std::runtime_error for any other and then changes nothing.
    resampler(int inRate, int inChannels, int outRate, int outChannels);
    ~resampler();
    resampler(const resampler&) = delete;
    resampler& operator=(const resampler&) = delete;

    // Whether every operation takes the format.
    static bool formatSupported(int rate, int channels);

    // A new format resets history, position and any carried partial frame.
    void configure(int inRate, int inChannels, int outRate, int outChannels);
    // Reconfigures only when the input format differs from the current one.
    void setInput(int inRate, int inChannels);
    void reset();

    // Converts the whole input frames of in (after any partial frame carried from
    // the previous call); a trailing partial frame is kept for the next call.
    // Returns the bytes written to out. Throws std::runtime_error "<method> output
    // limit exceeded" when outCapacity is too small: the frames written until then
    // stay in out, the rest of the piece is dropped.
    unsigned long process(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);

    bool isPassThrough() const { return method == &resampler::_nullFunc; }
    double secondsGiven() const { return secondsIn; }
    double secondsProduced() const { return secondsOut; }
    uint64_t bytesGiven() const { return bytesIn; }
    uint64_t bytesProduced() const { return bytesOut; }

private:
    using method_t = unsigned long (resampler::*)(const char*, unsigned long, char*, unsigned long);

    static void checkFormat(int rate, int channels);
    unsigned long convertWhole(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    unsigned long _nullFunc(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    unsigned long _resampler(const char* in, unsigned long inBytes, char* out, unsigned long outCapacity);
    template <int IC, int OC> unsigned long convert(const char* in, unsigned long samples, char* out, unsigned long room);
    void debugRecord(unsigned long inBytes, unsigned long outBytes) const;

    int32_t history[2][4] = {};
    int inRate = 0, outRate = 0;
    int inChannels = 0, outChannels = 0;
    double secondsIn = 0, secondsOut = 0;
    uint64_t bytesIn = 0, bytesOut = 0;
    fraction<long long> step;
    long long targetFrame = 0;
    long long framesTaken = 0;
    fraction<long long> position;
    fraction<long long> phase;
    bool awaitingInput = false;
    method_t method = nullptr;

    // step split into whole frames and a remainder over outRate, and the
    // multiplier that turns a phase numerator into its table row.
    long long stepWhole = 0;
    long long stepRest = 0;
    uint64_t rowMultiplier = 0;
    // Bytes of an input frame that a piece ended inside of.
    unsigned char carry[4] = {};
    unsigned int carryBytes = 0;
};
