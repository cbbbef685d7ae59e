// ReplayGain analysis throughput for 44.1 kHz stereo, in seconds of audio per
// CPU second, beside the decode-only cost of an MP3 file of the same audio.
// The MP3 file (60 s of noise, made with sox) is decoded by the daemon's own
// decoder; the analysis is fed the same PCM from memory. Target of the
// analysis alone: 500 s of audio per CPU second. Each figure carries the build
// type as its label, as the figures differ by it. Nothing fails on the figures.
#include "core/fileutil.h"
#include "audio/loudness.h"
#include "audio/decoders/factory.h"
#include "metadata/metadata.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifndef CVMIXD_BUILD_TYPE
#define CVMIXD_BUILD_TYPE "unknown"
#endif

namespace {

const char buildType[] = CVMIXD_BUILD_TYPE;
const int rate = 44100;
const double seconds = 60;

// A folder of its own for the MP3 file, removed with it when the program ends.
class benchFolder {
public:
    benchFolder()
    {
        std::string name = (std::filesystem::temp_directory_path() / "cvmixd-rgbench-XXXXXX").string();
        if (::mkdtemp(name.data())) m_path = name;
    }
    ~benchFolder()
    {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    benchFolder(const benchFolder&) = delete;
    benchFolder& operator=(const benchFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string mp3File()
{
    static const benchFolder folder;
    static const std::string path = [] {
        if (folder.path().empty()) return std::string();
        const std::string p = folder.path() + "/noise.mp3";
        const std::string cmd = "sox -q -n -r 44100 -c 2 '" + p + "' synth 60 pinknoise vol 0.5 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return std::string();
        return p;
    }();
    return path;
}

std::vector<int16_t> decodeAll(const std::string& path)
{
    std::vector<int16_t> pcm;
    auto decoder = decoderFactory().make(uniString::utf8("mp3"));
    metadata tags;
    decoder->diskOpen(fileUtil::openFile(uniString::utf8(path), "rb"), uniString::utf8(path), tags,
                      [&](int, int, const char* p, unsigned long bytes) {
                          const size_t at = pcm.size();
                          pcm.resize(at + bytes / 2);
                          std::memcpy(pcm.data() + at, p, bytes & ~1ul);
                      });
    while (decoder->diskDecode()) {
    }
    return pcm;
}

void BM_DecodeOnlyMp3(benchmark::State& state)
{
    const std::string path = mp3File();
    if (path.empty()) {
        state.SkipWithError("sox could not write an MP3 file");
        return;
    }
    size_t frames = 0;
    for (auto _ : state) {
        const std::vector<int16_t> pcm = decodeAll(path);
        frames = pcm.size() / 2;
        benchmark::DoNotOptimize(pcm.data());
    }
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string("build ") + (buildType[0] ? buildType : "(none)"));
}

void BM_AnalysisOnly(benchmark::State& state)
{
    const std::string path = mp3File();
    std::vector<float> pcm;
    if (!path.empty()) {
        for (int16_t v : decodeAll(path)) pcm.push_back(v);
    } else {
        pcm.assign(static_cast<size_t>(rate * seconds) * 2, 1000.0f);
    }
    const unsigned frames = static_cast<unsigned>(pcm.size() / 2);
    for (auto _ : state) {
        auto analysis = replayGainAnalysis::create(rate);
        // The decoder's pieces are about 1152 frames each.
        for (unsigned at = 0; at < frames; at += 1152)
            analysis->feed(pcm.data() + 2 * at, 2, std::min(1152u, frames - at));
        benchmark::DoNotOptimize(replayGainAnalysis::finish(std::move(analysis)));
    }
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string("build ") + (buildType[0] ? buildType : "(none)"));
}

} // namespace

BENCHMARK(BM_DecodeOnlyMp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalysisOnly)->Unit(benchmark::kMillisecond);
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("build_type", buildType[0] ? buildType : "(none)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
