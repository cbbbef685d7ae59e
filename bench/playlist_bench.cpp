// Playlist manager on a large list: reading a 100,000-line playlist file (every
// entry a file that exists, so each costs one lstat), the resident size after
// reloads and 10,000 song requests with shuffle on. Prints the process's peak
// resident memory at the end.
#include "bench/support/resident.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "playlists/playlistfile.h"
#include "playlists/playlistmgr.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int entries = 100000;
constexpr int perFolder = 1000;
constexpr int requests = 10000;

// Files d000/song000000.mp3 ... and the list main.lst naming them relative to its folder.
struct largeList {
    tempFolder folder{"plbench"};
    std::string list;
    largeList()
    {
        std::ofstream out(folder.path("main.lst"), std::ios::binary);
        out << "#EXTM3U\n";
        for (int i = 0; i < entries; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "d%03d/song%06d.mp3", i / perFolder, i);
            if (i % perFolder == 0) std::filesystem::create_directory(folder.path(std::string(name, 4)));
            std::ofstream(folder.path(name)).flush();
            out << name << "\n";
        }
        list = folder.path("main.lst");
    }
};

largeList& fixture()
{
    static largeList l;
    return l;
}

void setOption(const char* key, const char* value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

long peakRssKiB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_readPlaylistFile(benchmark::State& state)
{
    logCapture quiet;
    const uniString::utf8 path(fixture().list);
    for (auto _ : state) {
        std::deque<songInfo> out;
        readPlaylistFile(path, out);
        if (out.size() != entries) state.SkipWithError("wrong entry count");
        benchmark::DoNotOptimize(out);
    }
    state.counters["lines/s"] = benchmark::Counter(double(entries) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakRSS_MiB"] = double(peakRssKiB()) / 1024.0;
}
BENCHMARK(BM_readPlaylistFile)->Unit(benchmark::kMillisecond);

// A reload: the main playlist read again and queued (entries, play order and cache copies).
void BM_reloadMainPlaylist(benchmark::State& state)
{
    logCapture quiet;
    setOption("shuffle", "1");
    playlistMgr mgr;
    mgr.installMainPlaylist(uniString::utf8(fixture().list), "", "");
    for (auto _ : state) {
        reloadPlaylistFlag = 1;
        benchmark::DoNotOptimize(mgr.getNextSongSet());
    }
    state.counters["peakRSS_MiB"] = double(peakRssKiB()) / 1024.0;
    gConfig.clearAll();
}
BENCHMARK(BM_reloadMainPlaylist)->Unit(benchmark::kMillisecond);


// Reloads as the daemon does them: the list installed on the main thread, then
// read again on a long-lived other thread (the decode thread). The resident
// size after five reloads, against the size after the first load.
void BM_residentAfterFiveReloads(benchmark::State& state)
{
    logCapture quiet;
    setOption("shuffle", "1");
    for (auto _ : state) {
        const long before = residentKiB();
        playlistMgr mgr;
        mgr.installMainPlaylist(uniString::utf8(fixture().list), "", "");
        const long first = residentKiB();
        long afterFive = 0;
        std::thread decode([&] {
            for (int i = 0; i < 5; ++i) {
                reloadPlaylistFlag = 1;
                benchmark::DoNotOptimize(mgr.getNextSongSet());
            }
            afterFive = residentKiB();
        });
        decode.join();
        state.counters["startRSS_MiB"] = double(before) / 1024.0;
        state.counters["firstLoadRSS_MiB"] = double(first) / 1024.0;
        state.counters["fiveReloadsRSS_MiB"] = double(afterFive) / 1024.0;
        state.counters["ratio"] = double(afterFive) / double(first);
    }
    gConfig.clearAll();
}
BENCHMARK(BM_residentAfterFiveReloads)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_select10000Shuffled(benchmark::State& state)
{
    logCapture quiet;
    std::srand(1);
    setOption("shuffle", "1");
    setOption("nextlookahead", "3");
    playlistMgr mgr;
    mgr.installMainPlaylist(uniString::utf8(fixture().list), "", "");
    for (auto _ : state) {
        for (int i = 0; i < requests; ++i) {
            const nextSongSet set = mgr.getNextSongSet();
            if (set.nextSong().empty()) state.SkipWithError("no song");
            benchmark::DoNotOptimize(set);
        }
    }
    state.counters["requests/s"] =
        benchmark::Counter(double(requests) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakRSS_MiB"] = double(peakRssKiB()) / 1024.0;
    gConfig.clearAll();
}
BENCHMARK(BM_select10000Shuffled)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("peak RSS: %.1f MiB\n", double(peakRssKiB()) / 1024.0);
    return 0;
}
