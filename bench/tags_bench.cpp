// Tag reading for a playlist: 10,000 MP3 files of one second each (128 kbit/s
// frames; the tag readers never look at them), a third with an ID3v2.3 tag, a
// third with ID3v2.4 and a 4 KB cover picture, a third with an ID3v1 trailer
// only. Each file is opened, its tags read into its own metadata record (kept,
// as a playlist keeps its songs' records) and closed. Prints the time per file
// and the process's peak resident memory; nothing fails on the figures.
// TAGS_FILES overrides the number of files.
//
// Then one such tag set as a playing song's title (and an untagged song's
// path) distributed to ten Corvane 1 endpoints (loopback receivers in this
// process): the bytes allocated per title, by the distributing call alone and
// by the whole process until every receiver has the title. Every allocation
// of this program is counted.
#include "broadcast/endpointmanager.h"
#include "broadcast/register.h"
#include "broadcast/tests/support/corvaneservercore.h"
#include "config/config.h"
#include "core/logger.h"
#include "engine/run.h"
#include "metadata/id3tags.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> allBytes{0};
thread_local uint64_t threadBytes = 0;

void* counted(std::size_t n)
{
    allBytes.fetch_add(n, std::memory_order_relaxed);
    threadBytes += n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string syncsafe(uint32_t v)
{
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

std::string frame(int version, const std::string& id, const std::string& data)
{
    const uint32_t n = uint32_t(data.size());
    return id + (version == 4 ? syncsafe(n) : be32(n)) + std::string(2, '\0') + data;
}

std::string id3v2(int version, int i)
{
    const std::string n = std::to_string(i);
    std::string body = frame(version, "TIT2", std::string(1, '\0') + "Song number " + n) +
                       frame(version, "TPE1", std::string(1, '\0') + "Artist " + std::to_string(i % 97)) +
                       frame(version, "TALB", std::string(1, '\0') + "Album " + std::to_string(i % 31)) +
                       frame(version, "TRCK", std::string(1, '\0') + std::to_string(i % 12 + 1) + "/12") +
                       frame(version, "TCON", std::string(1, '\0') + "(17)Rock") +
                       frame(version, "COMM", std::string("\0eng\0a comment", 15)) +
                       frame(version, "TXXX", std::string("\0replaygain_track_gain\0-6.50 dB", 31));
    body += version == 3 ? frame(3, "TYER", std::string(1, '\0') + "1999")
                         : frame(4, "TDRC", std::string(1, '\0') + "2011-04-02") +
                               frame(4, "APIC", std::string("\0image/jpeg\0\x03\0", 14) + std::string(4096, '\x5A'));
    body += std::string(512, '\0');
    return std::string("ID3") + char(version) + '\0' + '\0' + syncsafe(uint32_t(body.size())) + body;
}

std::string field(const std::string& s, size_t n) { return (s + std::string(n, '\0')).substr(0, n); }

std::string id3v1(int i)
{
    return "TAG" + field("Song number " + std::to_string(i), 30) + field("Artist", 30) + field("Album", 30) +
           field("1999", 4) + field("comment", 30) + char(17);
}

// One second of MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz.
const std::string& oneSecond()
{
    static const std::string audio = [] {
        std::string frameBytes("\xFF\xFB\x90\x00", 4);
        frameBytes.resize(417, '\0');
        std::string s;
        for (int i = 0; i < 38; ++i) s += frameBytes;
        return s;
    }();
    return audio;
}

struct folder {
    std::filesystem::path path;
    std::vector<std::string> files;
    explicit folder(int count)
    {
        std::string name = (std::filesystem::temp_directory_path() / "cvmixd-tags-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path = name;
        for (int i = 0; i < count; ++i) {
            files.push_back((path / ("song" + std::to_string(i) + ".mp3")).string());
            std::ofstream out(files.back(), std::ios::binary);
            const int kind = i % 3;
            if (kind < 2) out << id3v2(kind == 0 ? 3 : 4, i);
            out << oneSecond();
            if (kind == 2) out << id3v1(i);
        }
    }
    ~folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

double peakRssMB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void BM_PlaylistTags(benchmark::State& state)
{
    const char* env = std::getenv("TAGS_FILES");
    const int count = env ? std::atoi(env) : 10000;
    const folder songs(count);
    const double rssBefore = peakRssMB();
    size_t titles = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::vector<metadata> playlist(songs.files.size());
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < songs.files.size(); ++i) {
            FILE* f = std::fopen(songs.files[i].c_str(), "rb");
            if (!f) throw std::runtime_error("cannot open " + songs.files[i]);
            uint32_t tagSize = 0, tagOffset = 0;
            readID3Tags(songs.files[i], f, tagSize, tagOffset, playlist[i]);
            std::fclose(f);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        titles = 0;
        for (const metadata& m : playlist) titles += !m.nameMissing();
        benchmark::DoNotOptimize(playlist.data());
    }
    state.counters["files"] = double(songs.files.size());
    state.counters["with_title"] = double(titles);
    state.counters["us_per_file"] = seconds * 1e6 / double(state.iterations()) / double(songs.files.size());
    state.counters["peak_rss_MB"] = peakRssMB();
    state.counters["rss_growth_MB"] = peakRssMB() - rssBefore;
}

// An endpoint encoder without a thread or audio: titles alone go out.
class silentEncoder : public abstractEncoder {
public:
    void start() override {}
    int join() override { return 0; }
    encoderBuffer& getBufferReference() override { return m_buffer; }
    int getBitrate() const override { return 128000; }
    void setThreadName(const std::string&) override {}

private:
    encoderBuffer m_buffer;
};

// Ten Corvane 1 endpoints at their receivers, with a logger that never runs
// (its records are dropped after each title).
struct titleAir {
    titleAir()
    {
        globalLogger = &logger;
        gConfig.clearAll();
        for (size_t i = 0; i < std::size(receivers); ++i) {
            auto& r = receivers[i];
            r = std::make_unique<corvaneServerCore>(0);
            config::endpointInfo_t e;
            e.endpointName = "bench" + std::to_string(i);
            e.encoderInfo.encoder = "mp3";
            e.encoderInfo.bitrate = 128000;
            e.encoderInfo.samplerate = 44100;
            e.encoderInfo.channels = 2;
            e.networkInfo.protocol = config::PROTO_CORVANE1;
            e.networkInfo.server = "127.0.0.1";
            e.networkInfo.port = r->port();
            e.networkInfo.password = "secret";
            gConfig.setEndpoint(e);
        }
        manager = std::make_unique<sourceAndEndpointManager>(
            stalls, nullptr, nullptr, run.registrations(),
            [](const config::endpointInfo_t&) { return std::make_unique<silentEncoder>(); });
        manager->init();
    }
    ~titleAir()
    {
        manager.reset();
        globalLogger = nullptr;
        gConfig.clearAll();
    }
    // Waits until every receiver has had n titles.
    bool reached(size_t n)
    {
        for (auto& r : receivers)
            if (!r->waitFor([&] { return r->titlesLocked().size() >= n; })) return false;
        return true;
    }
    void dropLog()
    {
        OVN_logger::message m;
        while (logger.queue().tryGet(m)) {
        }
    }

    OVN_logger::loggerThread_t logger;
    serviceRun run{componentKinds{}};
    broadcastStallManager stalls;
    std::unique_ptr<corvaneServerCore> receivers[10];
    std::unique_ptr<sourceAndEndpointManager> manager;
};

// Argument 1: the song's ID3v2.4 tags with the 4 KB picture; 0: no tags, so
// each endpoint makes the title line from the path by the file-name pattern.
void BM_TitleToTenEndpoints(benchmark::State& state)
{
    const std::string file = id3v2(4, 7) + oneSecond();
    metadata tags;
    uint32_t tagSize = 0, tagOffset = 0;
    if (state.range(0) != 0)
        readID3Tags("bench.mp3", reinterpret_cast<const unsigned char*>(file.data()), file.size(), tagSize, tagOffset,
                    tags);
    titleAir air;
    // The first title opens every title connection once.
    metadataSink::metaEntry first(uniString::utf8("/music/warm-up.mp3"), tags, 0);
    air.manager->distributeMetadata(first, source_t::S_DISK(), false);
    if (!air.reached(1)) throw std::runtime_error("the receivers never had the first title");
    air.dropLog();
    uint64_t distributing = 0, whole = 0;
    size_t titles = 1;
    for (auto _ : state) {
        // As the decode thread builds it: path, tags with the picture, coming titles.
        metadataSink::metaEntry entry(uniString::utf8("/music/Artist - Song " + std::to_string(titles) + ".mp3"),
                                      tags, 0);
        entry.extensionXML = "<extension>\n\t<title seq=\"1\">Next</title>\n</extension>\n";
        const uint64_t allBefore = allBytes.load();
        const uint64_t threadBefore = threadBytes;
        air.manager->distributeMetadata(entry, source_t::S_DISK(), false);
        distributing += threadBytes - threadBefore;
        if (!air.reached(++titles)) throw std::runtime_error("a receiver never had a title");
        whole += allBytes.load() - allBefore;
        air.dropLog();
    }
    const double n = double(state.iterations());
    state.counters["picture_bytes"] = state.range(0) != 0 ? 4096 : 0;
    state.counters["endpoints"] = 10;
    state.counters["bytes_per_title_distribute"] = double(distributing) / n;
    state.counters["bytes_per_title_process"] = double(whole) / n;
}

} // namespace

BENCHMARK(BM_PlaylistTags)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TitleToTenEndpoints)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
