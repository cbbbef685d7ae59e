// Ring-buffer throughput in 4 KiB blocks: one thread alone, and one writer
// with one reader thread (the encoder-to-broadcaster shape).
#include "core/circularbuffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int blockSize = 4096;

void BM_RingSingleThread(benchmark::State& state)
{
    encoderBuffer ring;
    std::vector<char> in(blockSize, 'x'), out(blockSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.write(in.data(), blockSize));
        benchmark::DoNotOptimize(ring.read(out.data(), blockSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
}
BENCHMARK(BM_RingSingleThread);

// The benchmark thread writes; a reader thread empties the ring meanwhile.
void BM_RingWriterReader(benchmark::State& state)
{
    encoderBuffer ring;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<char> out(blockSize);
        while (!stop.load(std::memory_order_relaxed))
            if (!ring.read(out.data(), blockSize)) std::this_thread::yield();
    });
    std::vector<char> in(blockSize, 'y');
    for (auto _ : state) {
        unsigned int done = 0;
        while (done < blockSize) {
            const unsigned int w = ring.write(in.data() + done, blockSize - done);
            if (!w) std::this_thread::yield();
            done += w;
        }
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blockSize);
}
BENCHMARK(BM_RingWriterReader)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
