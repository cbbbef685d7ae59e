// The daemon on the air, measured from outside: build/daemon/cvmixd plays one
// playlist of WAV files to ten Corvane 1 MP3 endpoints at 128 kbit/s (44.1 kHz
// stereo), then to one, against loopback receivers in this process. It prints
// the daemon's CPU seconds (user + sys, /proc/PID/stat) per endpoint-minute of
// air, per second of audio, and its peak RSS (VmHWM), beside the bare work of
// the same MP3 encode (libmp3lame on the WAV samples, one thread), and whether
// the targets hold. Then it measures the title lag at a receiver (title
// request against the first byte of its song's audio) without cross-fade,
// with songs too short to fade and with songs that fade, and prints its
// minimum, median and maximum (target: within 0.5 s either way). Figures
// only: nothing fails on them.
//
// BROADCAST_BENCH_SECONDS (default 30): the measured time of each run, after a
// few seconds of warm-up. BROADCAST_BENCH_MULTIPLIER (default 1): the daemon's
// timemultiplier; above 1 the senders pace faster than real time, so the same
// air takes less wall time (the figure per second of audio stays comparable).

#include "broadcast/tests/support/corvaneservercore.h"
#include "core/tests/support/tempfolder.h"
#include "daemon/tests/support/titlelag.h"

#include <lame/lame.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int bitRate = 128000;
constexpr double bytesPerAirSecond = bitRate / 8.0;
constexpr int warmUpSeconds = 4;

int envCount(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

void run(const std::string& cmd)
{
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("run: failed: " + cmd);
}

// Three ten-second files of different signals (the encoder's work depends on it).
std::vector<std::string> makeMedia(const tempFolder& dir)
{
    const std::vector<std::string> synth{"pinknoise vol 0.2", "sine 440 vol 0.3", "square 220 vol 0.1"};
    std::vector<std::string> files;
    std::ofstream list(dir.path("bench.lst"));
    for (size_t i = 0; i < synth.size(); ++i) {
        files.push_back(dir.path("s" + std::to_string(i) + ".wav"));
        run("sox -n -r 44100 -c 2 -b 16 " + files.back() + " synth 10 " + synth[i]);
        list << files.back() << "\n";
    }
    return files;
}

// CPU seconds of the bare MP3 encode per second of audio.
double bareCpuPerAudioSecond(const std::vector<std::string>& files)
{
    std::vector<std::vector<short>> pcm;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // sox writes a plain 44-byte header.
        pcm.emplace_back(reinterpret_cast<const short*>(bytes.data() + 44),
                         reinterpret_cast<const short*>(bytes.data() + bytes.size()));
    }
    std::unique_ptr<lame_global_flags, int (*)(lame_global_flags*)> h(lame_init(), lame_close);
    lame_set_num_channels(h.get(), 2);
    lame_set_in_samplerate(h.get(), 44100);
    lame_set_out_samplerate(h.get(), 44100);
    lame_set_VBR(h.get(), vbr_off);
    lame_set_brate(h.get(), bitRate / 1000);
    lame_set_bWriteVbrTag(h.get(), 0);
    lame_set_write_id3tag_automatic(h.get(), 0);
    if (lame_init_params(h.get()) < 0) throw std::runtime_error("bareCpuPerAudioSecond: LAME setup failed");
    std::vector<unsigned char> out(1 << 20);
    constexpr int block = 4608; // frames per call, about what the daemon's link hands over
    double frames = 0;
    const std::clock_t start = std::clock();
    for (int pass = 0; pass < 5; ++pass)
        for (const auto& p : pcm)
            for (size_t at = 0; at + 2 * block <= p.size(); at += 2 * block) {
                if (lame_encode_buffer_interleaved(h.get(), const_cast<short*>(p.data() + at), block, out.data(),
                                                   static_cast<int>(out.size())) < 0)
                    throw std::runtime_error("bareCpuPerAudioSecond: LAME failed");
                frames += block;
            }
    return double(std::clock() - start) / CLOCKS_PER_SEC / (frames / 44100.0);
}

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double peakRssMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct receiver {
    std::atomic<uint64_t> bytes{0};
    std::unique_ptr<corvaneServerCore> server;
};

struct figures {
    double cpuPerEndpointMinute = 0;
    double cpuPerAudioSecond = 0; // whole daemon, all endpoints together
    double rssMb = 0;
    double airSeconds = 0;
};

figures measure(const tempFolder& dir, const std::string& daemon, int endpoints, int seconds, int multiplier)
{
    std::vector<std::unique_ptr<receiver>> rx;
    std::string conf = "logfile=" + dir.path("bench.log") + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                       "calendarfile=" + dir.path("calendar.xml") + "\nplaylistfile=" + dir.path("bench.lst") +
                       "\nshuffle=0\ntimemultiplier=" + std::to_string(multiplier) + "\n";
    for (int i = 1; i <= endpoints; ++i) {
        auto r = std::make_unique<receiver>();
        corvaneServerHooks h;
        h.keepAudio = false;
        h.audio = [counter = &r->bytes](size_t, const char*, size_t n) { *counter += n; };
        r->server = std::make_unique<corvaneServerCore>(0, h);
        const std::string n = std::to_string(i);
        conf += "outprotocol_" + n + "=1\nserverip_" + n + "=127.0.0.1\nserverport_" + n + "=" +
                std::to_string(r->server->port()) + "\npassword_" + n + "=bench\nencoder_" + n + "=mp3\nbitrate_" + n +
                "=" + std::to_string(bitRate) + "\nsamplerate_" + n + "=44100\nchannels_" + n + "=2\n";
        rx.push_back(std::move(r));
    }
    std::ofstream(dir.path("bench.conf")) << conf;

    const std::string confPath = dir.path("bench.conf");
    std::vector<char*> argv{const_cast<char*>(daemon.c_str()), const_cast<char*>("run"),
                            const_cast<char*>(confPath.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, daemon.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("measure: cannot start " + daemon);
    const auto total = [&] {
        uint64_t n = 0;
        for (const auto& r : rx) n += r->bytes;
        return n;
    };
    ::sleep(warmUpSeconds);
    const double cpu0 = processCpuSeconds(pid);
    const uint64_t bytes0 = total();
    ::sleep(static_cast<unsigned>(seconds));
    figures f;
    f.airSeconds = double(total() - bytes0) / bytesPerAirSecond;
    const double cpu = processCpuSeconds(pid) - cpu0;
    f.rssMb = peakRssMb(pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const auto& r : rx)
        if (r->bytes == 0) std::printf("  warning: an endpoint received nothing (see %s)\n", dir.path("bench.log").c_str());
    f.cpuPerEndpointMinute = f.airSeconds > 0 ? cpu / (f.airSeconds / 60.0) : 0;
    f.cpuPerAudioSecond = f.airSeconds > 0 ? cpu / (f.airSeconds / endpoints) : 0;
    return f;
}

pid_t spawnDaemon(const std::string& daemon, const std::string& confPath)
{
    std::vector<char*> argv{const_cast<char*>(daemon.c_str()), const_cast<char*>("run"),
                            const_cast<char*>(confPath.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, daemon.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("spawnDaemon: cannot start " + daemon);
    return pid;
}

// One endpoint playing `songs` level-coded tones; the lag of every title after the first.
std::vector<double> titleLags(const tempFolder& dir, const std::string& daemon, const std::string& crossfade,
                              size_t songs, double songSeconds)
{
    titlelag::air air;
    corvaneServerCore server(0, air.hooks());
    std::ofstream(dir.path("lag.lst")) << titlelag::makeSongs(dir.path(""), songs, songSeconds);
    std::ofstream(dir.path("lag.conf"))
        << "logfile=" + dir.path("lag.log") + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\ncalendarfile=" +
               dir.path("calendar.xml") + "\nplaylistfile=" + dir.path("lag.lst") + "\nshuffle=0\n" + crossfade +
               "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
               "\npassword_1=bench\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n";
    const pid_t pid = spawnDaemon(daemon, dir.path("lag.conf"));
    // Every song's title, then two seconds more of air.
    server.waitFor([&] { return air.titleCount() >= songs; }, std::chrono::seconds(30 + static_cast<int>(songs * songSeconds)));
    const size_t aired = air.audioBytes();
    server.waitFor([&] { return air.audioBytes() >= aired + 32000; }, std::chrono::seconds(20));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string fault;
    std::vector<double> lags = air.lags(fault);
    if (!fault.empty()) std::printf("  warning: %s\n", fault.c_str());
    return lags;
}

void printLags(const char* name, const std::vector<double>& lags)
{
    double lo = 0, median = 0, hi = 0;
    titlelag::minMedianMax(lags, lo, median, hi);
    const bool met = !lags.empty() && lo > -0.5 && hi < 0.5;
    std::printf("  title lag, %-22s %2zu titles: min %+.3f s, median %+.3f s, max %+.3f s (target within 0.5 s): %s\n",
                name, lags.size(), lo, median, hi, met ? "met" : "NOT met");
}

void print(const char* name, const figures& f)
{
    std::printf("  %-13s %6.1f s of air, CPU %.3f s per endpoint-minute (%.4f s per second of audio,"
                " whole daemon), peak RSS %.1f MB\n",
                name, f.airSeconds, f.cpuPerEndpointMinute, f.cpuPerAudioSecond, f.rssMb);
}

} // namespace

int main()
{
    try {
        const int seconds = envCount("BROADCAST_BENCH_SECONDS", 30);
        const int multiplier = envCount("BROADCAST_BENCH_MULTIPLIER", 1);
        const auto exe = std::filesystem::canonical("/proc/self/exe");
        const std::string daemon = (exe.parent_path().parent_path() / "daemon" / "cvmixd").string();
        if (!std::filesystem::exists(daemon)) throw std::runtime_error("no daemon at " + daemon);
        tempFolder dir("bbench");
        const auto files = makeMedia(dir);
        const double bare = bareCpuPerAudioSecond(files);
        std::printf("broadcast_bench: %d s measured per run after %d s warm-up, timemultiplier %d\n", seconds,
                    warmUpSeconds, multiplier);
        std::printf("  bare MP3 encode (128 kbit/s, 44.1 kHz stereo): CPU %.4f s per second of audio\n", bare);
        const figures one = measure(dir, daemon, 1, seconds, multiplier);
        print("one endpoint", one);
        const figures ten = measure(dir, daemon, 10, seconds, multiplier);
        print("ten endpoints", ten);
        const double oneRatio = one.cpuPerAudioSecond / bare;
        const double tenRatio = ten.cpuPerEndpointMinute / one.cpuPerEndpointMinute;
        std::printf("  one endpoint / bare encode: %.3f (target <= 1.15): %s\n", oneRatio, oneRatio <= 1.15 ? "met" : "NOT met");
        std::printf("  ten endpoints / (10 x one), per endpoint-minute: %.3f (target <= 1.1): %s\n", tenRatio,
                    tenRatio <= 1.1 ? "met" : "NOT met");
        std::printf("  peak RSS one endpoint %.1f MB (target <= 40 MB): %s; ten endpoints %.1f MB\n", one.rssMb,
                    one.rssMb <= 40 ? "met" : "NOT met", ten.rssMb);
        // Songs of three seconds; six-second ones where they fade (two of them fading).
        const auto songs = static_cast<size_t>(std::max(6, seconds / 3));
        printLags("no cross-fade", titleLags(dir, daemon, "xfade=0\n", songs, 3.0));
        printLags("songs too short to fade", titleLags(dir, daemon, "xfade=2\nxfadethreshold=10\n", songs, 3.0));
        printLags("songs that fade", titleLags(dir, daemon, "xfade=2\nxfadethreshold=2\n", songs / 2 + 1, 6.0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "broadcast_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
