// The decode thread's cost of the VU meters: the link's time per 100 ms block
// of decoded stereo audio (levels measured and handed to the VU streams), with
// no /vu.bin client, with 50 clients that read their frames, and with 50 that
// never read (their streams are dropped once their sockets fill). The block's
// real-time margin is its 100 ms over the time the link took; the streams must
// not lower it.
//
//     vu_bench [Google Benchmark options]
//
// Counters: margin (blocks of real time per block of link time), frames (VU
// frames the reading clients got per second).

#include "admin/vulevels.h"
#include "admin/vustream.h"
#include "audio/link.h"
#include "core/fdowner.h"
#include "core/socketops.h"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int rate = 44100, blockFrames = rate / 10;

std::vector<int16_t> toneBlock()
{
    std::vector<int16_t> pcm(2 * blockFrames);
    for (int i = 0; i < blockFrames; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * M_PI * 440.0 * i / rate)));
    return pcm;
}

// The client ends of the streams; one thread reads them all when they read.
class vuClients {
public:
    vuClients(vuStreamRegistry& streams, int count, int periodMs, bool reading) : m_wake(::eventfd(0, EFD_CLOEXEC))
    {
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
            socketOps::setNonblockTHROW(fds[1], true);
            m_ends.emplace_back(fds[0]);
            streams.startStream(periodMs, fds[1]);
        }
        if (reading) m_reader = std::thread([this] { read(); });
    }
    ~vuClients()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof one);
        if (m_reader.joinable()) m_reader.join();
    }
    uint64_t frames() const { return m_frames; }

private:
    void read()
    {
        std::vector<pollfd> fds{{m_wake.get(), POLLIN, 0}};
        for (const fdOwner& e : m_ends) fds.push_back({e.get(), POLLIN, 0});
        char chunk[4096];
        while (::poll(fds.data(), fds.size(), -1) > 0 && !fds[0].revents)
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) {
                    const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                    if (n > 0) m_frames += static_cast<uint64_t>(std::count(chunk, chunk + n, '\xA5'));
                }
    }

    fdOwner m_wake;
    std::vector<fdOwner> m_ends;
    std::atomic<uint64_t> m_frames{0};
    std::thread m_reader;
};

void linkBlockWithVuClients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const int periodMs = static_cast<int>(state.range(1));
    const bool reading = state.range(2) != 0;
    vuStreamRegistry streams(processVuLevels(), {64, 64});
    auto link = std::make_unique<decoderEncoderLink>();
    link->setVuListener(&vuLevelsListener);
    const std::vector<int16_t> pcm = toneBlock();
    vuClients watching(streams, clients, periodMs, reading);
    const uint64_t before = watching.frames();
    const auto begun = std::chrono::steady_clock::now();
    for (auto _ : state)
        link->setDecodedData(rate, 2, reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const double perBlock = seconds / static_cast<double>(state.iterations());
    state.counters["margin"] = 0.1 / perBlock;
    state.counters["frames"] = static_cast<double>(watching.frames() - before) / seconds;
    state.counters["streams"] = static_cast<double>(streams.streamCount());
}

} // namespace

BENCHMARK(linkBlockWithVuClients)
    ->ArgNames({"clients", "period", "reading"})
    ->Args({0, 100, 1})
    ->Args({50, 100, 1})
    ->Args({50, 1, 1})
    ->Args({50, 1, 0})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
