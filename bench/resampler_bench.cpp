// Resampler throughput on stereo 16-bit PCM in decoder-sized pieces, beside
// libsoxr's quick (cubic) setting on the same input. The "frames/s" counter is
// input frames converted per second.
#include "audio/resampler.h"

#include <benchmark/benchmark.h>

#ifdef CVMIXD_HAVE_SOXR
#include <soxr.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times two stereo 16-bit rate converters on the same generated signal, in both directions between
// 44100 and 48000 Hz. Each benchmark builds its input and converter before the timed loop, so only
// conversion is measured, and the converter's state carries on from one iteration to the next.
// Both walk the input in whole pieces and report through the same counter, which keeps their
// figures comparable.
constexpr size_t pieceFrames = 1152; // one MP3 frame's worth, as the decoders hand it on
constexpr size_t streamSeconds = 4;

// The fixed seed gives both benchmarks identical samples for a given rate. Sine plus noise peaks
// at 20000 + 2000 = 22000, so the cast to int16_t cannot overflow.
std::vector<int16_t> stereoSignal(int rate)
{
    const size_t frames = static_cast<size_t>(rate) * streamSeconds;
    std::vector<int16_t> s(frames * 2);
    std::mt19937 gen(1);
    std::uniform_int_distribution<int> noise(-2000, 2000);
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<int16_t>(20000 * std::sin(i * 0.031) + noise(gen));
        s[2 * i + 1] = static_cast<int16_t>(20000 * std::sin(i * 0.017) + noise(gen));
    }
    return s;
}

void setCounters(benchmark::State& state, size_t frames)
{
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Resampler(benchmark::State& state)
{
    const int inRate = static_cast<int>(state.range(0)), outRate = static_cast<int>(state.range(1));
    const std::vector<int16_t> in = stereoSignal(inRate);
    // Room for 2304 stereo frames, twice a piece; 1152 frames going from 44100 to 48000 Hz become
    // about 1254.
    std::vector<char> out(pieceFrames * 4 * 2);
    resampler r(inRate, 2, outRate, 2);
    const char* bytes = reinterpret_cast<const char*>(in.data());
    const size_t pieceBytes = pieceFrames * 4;
    for (auto _ : state) {
        for (size_t at = 0; at + pieceBytes <= in.size() * 2; at += pieceBytes)
            benchmark::DoNotOptimize(r.process(bytes + at, pieceBytes, out.data(), out.size()));
        benchmark::ClobberMemory();
    }
    // Counts only the whole pieces converted: at 44100 Hz, 176400 frames hold 153 pieces, so
    // 176256 frames count and the last 144 are never fed.
    setCounters(state, in.size() / 2 / pieceFrames * pieceFrames);
}
BENCHMARK(BM_Resampler)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);

#ifdef CVMIXD_HAVE_SOXR
void BM_SoxrQuick(benchmark::State& state)
{
    const int inRate = static_cast<int>(state.range(0)), outRate = static_cast<int>(state.range(1));
    const std::vector<int16_t> in = stereoSignal(inRate);
    std::vector<int16_t> out(pieceFrames * 2 * 2);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(inRate, outRate, 2, &error, &io, &quality, nullptr);
    if (error) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state) {
        // Here the offset counts samples, two per frame, while soxr_process takes its lengths in
        // frames per channel.
        for (size_t at = 0; at + pieceFrames * 2 <= in.size(); at += pieceFrames * 2) {
            size_t done = 0, produced = 0;
            soxr_process(soxr, in.data() + at, pieceFrames, &done, out.data(), out.size() / 2, &produced);
            benchmark::DoNotOptimize(produced);
        }
        benchmark::ClobberMemory();
    }
    soxr_delete(soxr);
    setCounters(state, in.size() / 2 / pieceFrames * pieceFrames);
}
BENCHMARK(BM_SoxrQuick)->Args({44100, 48000})->Args({48000, 44100})->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
