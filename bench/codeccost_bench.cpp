// What the whole daemon costs beyond its codecs: build/daemon/cvmixd plays an
// MP3 playlist to one Corvane 1 MP3 endpoint at 128 kbit/s, LAME quality 2,
// against a loopback receiver in this process. Meanwhile this program's own
// thread does the bare codec work on the same audio, one second of it each
// second: one mpg123 decode and one LAME encode (same bit rate and quality),
// so both run on the machine as it is at that moment. It prints the daemon's
// CPU time per second of air (its threads' run time, /proc/PID/task/*/schedstat)
// against the bare codecs' (this thread's CPU clock), and their ratio (target
// <= 1.03), and the stream thread's wake-ups (context switches) and CPU per
// send. Figures only: nothing fails on them.
//
//     codeccost_bench [--seconds N] [--daemon PATH]
//
// --seconds: the measured span (default 30, after 5 s of warm-up).
#include "bench/support/procthreads.h"
#include "broadcast/tests/support/corvaneservercore.h"
#include "core/tests/support/tempfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <lame/lame.h>
#include <mpg123.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Sets a running daemon's CPU cost against the bare decode and encode of the same song. main hands
// the parsed options to run, which writes one synthetic MP3 that both sides use: the daemon
// through a playlist, bareCodecs from memory. The receiver's audio hook adds up arriving bytes in
// an atomic counter, and that count is the measure of air time. Two snapshots of the daemon's
// threads enclose the loop that does the bare work second by second, and their differences give
// its CPU time and context switches. Failures travel as exceptions to main, and the destructors
// stop the daemon on the way.
extern char** environ;

namespace {

constexpr int bitRate = 128000;
constexpr int quality = 2;
constexpr int sampleRate = 44100;
// 128000 / 8 = 16000 bytes for each second of sound, so 480000 received bytes count as 30 s of
// air.
constexpr double bytesPerAirSecond = bitRate / 8.0;
// 16000 / 3, about 5333 bytes. Sends are not counted anywhere; run derives their number from the
// received bytes with this.
constexpr double bytesPerSend = bitRate / 24.0; // the senders' third of a second
constexpr int warmUpSeconds = 5;
constexpr int songSeconds = 20;

struct options {
    int seconds = 30;
    // Empty until parseOptions fills in the default path.
    std::string daemon;
};

// Every option takes a value, so an argument in last place is refused with the usage text before
// its name is looked at.
options parseOptions(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("usage: codeccost_bench [--seconds N] [--daemon PATH]");
        // Anything below 5, and text that atoi reads as 0, becomes 5 seconds.
        if (a == "--seconds") o.seconds = std::max(5, std::atoi(argv[++i]));
        else if (a == "--daemon") o.daemon = argv[++i];
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.daemon.empty()) {
        // The default is found from this program's own location, not the working directory: a
        // binary at build/bench/codeccost_bench leads to build/daemon/cvmixd.
        const auto exe = std::filesystem::canonical("/proc/self/exe");
        o.daemon = (exe.parent_path().parent_path() / "daemon" / "cvmixd").string();
    }
    if (!std::filesystem::exists(o.daemon)) throw std::runtime_error("no daemon at " + o.daemon);
    return o;
}

// ---- the song: a chord that moves, with a little noise, as 192 kbit/s MP3

struct lameCloser {
    void operator()(lame_global_flags* h) const { lame_close(h); }
};
using lameHandle = std::unique_ptr<lame_global_flags, lameCloser>;

// Opens a constant bit rate stereo encoder for both the song file and the bare work. All settings
// must come before lame_init_params, which puts them into effect. If that fails, the handle closes
// itself as the exception leaves.
lameHandle openLame(int kbps, int q)
{
    lameHandle h(lame_init());
    lame_set_num_channels(h.get(), 2);
    lame_set_in_samplerate(h.get(), sampleRate);
    lame_set_out_samplerate(h.get(), sampleRate);
    lame_set_VBR(h.get(), vbr_off);
    lame_set_brate(h.get(), kbps);
    // No info frame and no ID3 tags, so the output holds audio frames only.
    lame_set_bWriteVbrTag(h.get(), 0);
    lame_set_write_id3tag_automatic(h.get(), 0);
    // A q of 0 leaves LAME's default quality in place; it does not select LAME's quality 0.
    if (q > 0) lame_set_quality(h.get(), q);
    if (lame_init_params(h.get()) < 0) throw std::runtime_error("LAME setup failed");
    return h;
}

// Returns interleaved left and right samples, 2 * 44100 * 20 = 1764000 of them. The noise starts
// from a fixed seed, so each run encodes the same song.
std::vector<short> songPcm()
{
    std::vector<short> pcm(static_cast<size_t>(2 * sampleRate * songSeconds));
    uint32_t noise = 12345;
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const double t = double(i) / sampleRate;
        // The root rises three semitones every two seconds and drops an octave every eight: 110 Hz
        // at t = 0, about 131 at 2 s, 156 at 4 s, 185 at 6 s. At 8 s the exponent is 4 * 3 / 12 -
        // 1 = 0, so it is back at 110 Hz.
        const double root = 110.0 * std::pow(2.0, std::floor(t / 2.0) * 3 / 12.0 - std::floor(t / 8.0));
        double v = 0;
        for (const double ratio : {1.0, 1.25, 1.5, 2.0, 3.0})
            v += std::sin(2 * M_PI * root * ratio * t) * (0.5 + 0.5 * std::sin(2 * M_PI * t * ratio / 3.0)) / ratio;
        // Unsigned arithmetic wraps at 32 bits, which this generator relies on. The next line
        // takes the upper 24 bits and scales them to between -0.025 and +0.025.
        noise = noise * 1664525u + 1013904223u;
        const double n = (double(noise >> 8) / double(1u << 24) - 0.5) * 0.05;
        const double left = 0.15 * v + n, right = 0.15 * v * (0.8 + 0.2 * std::sin(t)) - n;
        // The partials' weights 1 / ratio add up to 3.3, so a channel stays within about 0.15 *
        // 3.3 + 0.025 = 0.52. The clamp only matters if the levels above are raised; without it a
        // larger value would not fit a short.
        pcm[2 * i] = static_cast<short>(std::lround(std::clamp(left, -1.0, 1.0) * 32000));
        pcm[2 * i + 1] = static_cast<short>(std::lround(std::clamp(right, -1.0, 1.0) * 32000));
    }
    return pcm;
}

void writeSong(const std::string& path)
{
    const std::vector<short> pcm = songPcm();
    lameHandle h = openLame(192, 0);
    // LAME's worst case is 1.25 bytes per frame plus 7200. pcm.size() is two samples per frame, so
    // this leaves room to encode the whole song in one call.
    std::vector<unsigned char> out(pcm.size() + 7200);
    const int frames = static_cast<int>(pcm.size() / 2);
    int n = lame_encode_buffer_interleaved(h.get(), const_cast<short*>(pcm.data()), frames, out.data(),
                                           static_cast<int>(out.size()));
    if (n < 0) throw std::runtime_error("writeSong: LAME failed");
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), n);
    // LAME still holds the end of the song back at this point. The buffer can be used again
    // because its first contents are already written.
    n = lame_encode_flush(h.get(), out.data(), static_cast<int>(out.size()));
    file.write(reinterpret_cast<const char*>(out.data()), std::max(n, 0));
    if (!file.flush()) throw std::runtime_error("writeSong: cannot write " + path);
}

// ---- the bare codecs: mpg123 decodes the song, LAME encodes what it gives

class bareCodecs {
public:
    // Reads the whole MP3 into memory first, so that run spends no time on file access.
    explicit bareCodecs(const std::string& song) : m_encoder(openLame(bitRate / 1000, quality))
    {
        std::ifstream in(song, std::ios::binary);
        m_mp3.assign(std::istreambuf_iterator<char>(in), {});
        int err = MPG123_OK;
        m_decoder = mpg123_new(nullptr, &err);
        if (!m_decoder) throw std::runtime_error("mpg123_new failed");
        mpg123_param(m_decoder, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        // Clears the accepted formats so that only the one set next remains: 44.1 kHz, stereo, 16
        // bits. The 4 bytes per frame used in run and the encoder's input layout depend on it.
        mpg123_format_none(m_decoder);
        mpg123_format(m_decoder, sampleRate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        restart();
        m_pcm.resize(4608 * 4);
        // 65536 bytes, well above the 1.25 * 4608 + 7200 = 12960 that one full block can need.
        m_out.resize(1 << 16);
    }
    ~bareCodecs() { mpg123_delete(m_decoder); }
    bareCodecs(const bareCodecs&) = delete;
    bareCodecs& operator=(const bareCodecs&) = delete;

    // Decodes and encodes `seconds` of audio, the song over again as needed.
    void run(double seconds)
    {
        // Counted in frames, not samples: one second is 44100. Decoder and encoder keep their
        // state between calls, so the next call goes on where this one stopped.
        double left = seconds * sampleRate;
        while (left > 0) {
            size_t done = 0;
            const int r = mpg123_read(m_decoder, m_pcm.data(), m_pcm.size(), &done);
            // In feed mode the end of the song shows as "need more" with nothing decoded. If some
            // bytes did come with it, they are encoded first and the restart waits for the next
            // read.
            if (r == MPG123_DONE || (r == MPG123_NEED_MORE && done == 0)) {
                restart();
                continue;
            }
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT && r != MPG123_NEED_MORE)
                throw std::runtime_error(std::string("mpg123: ") + mpg123_plain_strerror(r));
            const int frames = static_cast<int>(done / 4);
            // A read that only announces a new format can deliver no audio; the next read goes on
            // from there.
            if (frames == 0) continue;
            if (lame_encode_buffer_interleaved(m_encoder.get(), reinterpret_cast<short*>(m_pcm.data()), frames,
                                               m_out.data(), static_cast<int>(m_out.size())) < 0)
                throw std::runtime_error("LAME encode failed");
            left -= frames;
        }
    }

private:
    // Rewinds by opening a fresh feed and handing it the whole song again. The constructor uses it
    // for the first start too. The encoder is left alone, so its stream runs on across the seam.
    void restart()
    {
        mpg123_close(m_decoder);
        if (mpg123_open_feed(m_decoder) != MPG123_OK ||
            mpg123_feed(m_decoder, m_mp3.data(), m_mp3.size()) != MPG123_OK)
            throw std::runtime_error("mpg123: cannot open the song");
    }

    std::vector<unsigned char> m_mp3;
    mpg123_handle* m_decoder = nullptr;
    lameHandle m_encoder;
    std::vector<unsigned char> m_pcm;
    std::vector<unsigned char> m_out;
};

// CPU time of the calling thread alone: sleeping and the work of other threads in this process do
// not count.
double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ---- the daemon, read from /proc (bench/support/procthreads.h)

using procThreads::readThreads;
using procThreads::threadReading;

pid_t spawnDaemon(const std::string& daemon, const std::string& conf)
{
    std::vector<char*> argv{const_cast<char*>(daemon.c_str()), const_cast<char*>("run"),
                            const_cast<char*>(conf.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keeps the daemon's standard output out of the printed figures; its standard error is still
    // inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, daemon.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so rc is tested and not errno.
    if (rc != 0) throw std::runtime_error("cannot start " + daemon);
    return pid;
}

// Owns the child process. The destructor asks it to end and blocks until it has, so no process is
// left behind when run throws. Copying is ruled out because two owners would signal and reap the
// same pid.
class daemonRun {
public:
    daemonRun(const std::string& daemon, const std::string& conf) : m_pid(spawnDaemon(daemon, conf)) {}
    ~daemonRun()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    daemonRun(const daemonRun&) = delete;
    daemonRun& operator=(const daemonRun&) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

int run(const options& o)
{
    tempFolder dir("ccbench");
    const std::string song = dir.path("song.mp3");
    writeSong(song);
    std::ofstream(dir.path("bench.lst")) << song << "\n";
    std::ofstream(dir.path("calendar.xml")) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";

    // Declared before the receiver, whose hook refers to it, so it outlives the receiver. It is
    // atomic because the count is read here while audio arrives.
    std::atomic<uint64_t> aired{0};
    corvaneServerHooks hooks;
    hooks.keepAudio = false;
    hooks.audio = [&](size_t, const char*, size_t n) { aired += n; };
    // Must exist before the configuration is written, since its port goes into that file.
    corvaneServerCore receiver(0, hooks);
    std::ofstream(dir.path("bench.conf"))
        << "logfile=" << dir.path("bench.log") << "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
        << "calendarfile=" << dir.path("calendar.xml") << "\nplaylistfile=" << dir.path("bench.lst")
        << "\nshuffle=0\nxfade=0\ncalculatereplaygain=0\n"
        << "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" << receiver.port()
        << "\npassword_1=bench\nencoder_1=mp3\nbitrate_1=" << bitRate << "\nmp3quality_1=" << quality
        << "\nsamplerate_1=" << sampleRate << "\nchannels_1=2\n";

    bareCodecs bare(song);
    bare.run(1.0); // its tables and buffers are set up before the count

    // Declared after the folder and the receiver, so it is destroyed first: the daemon has exited
    // before either of them goes away.
    daemonRun daemon(o.daemon, dir.path("bench.conf"));
    std::this_thread::sleep_for(std::chrono::seconds(warmUpSeconds));
    if (aired == 0) throw std::runtime_error("nothing on the air after the warm-up; see " + dir.path("bench.log"));
    const auto before = readThreads(daemon.pid());
    const uint64_t aired0 = aired;
    const auto start = std::chrono::steady_clock::now();
    double bareCpu = 0, bareSeconds = 0;
    for (int s = 1; s <= o.seconds; ++s) {
        const double c0 = threadCpuSeconds();
        bare.run(1.0);
        bareCpu += threadCpuSeconds() - c0;
        bareSeconds += 1.0;
        // Waits for a point counted from the start, so delays do not add up. If one second's work
        // overruns, the wait returns at once and the loop catches up.
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
    }
    const auto after = readThreads(daemon.pid());
    const double airSeconds = double(aired - aired0) / bytesPerAirSecond;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    double daemonCpu = 0;
    threadReading stream;
    std::vector<std::pair<double, std::string>> perThread;
    for (const auto& [tid, now] : after) {
        const auto then = before.find(tid);
        // A thread missing from the first snapshot began during the span, so its whole reading
        // counts.
        const double cpu = now.cpu - (then == before.end() ? 0 : then->second.cpu);
        const long switches = now.switches - (then == before.end() ? 0 : then->second.switches);
        daemonCpu += cpu;
        perThread.emplace_back(cpu, now.name);
        // If no thread has this name, stream keeps its empty name and the stream line is not
        // printed.
        if (now.name == "stream1") stream = {.name = now.name, .switches = switches, .cpu = cpu};
    }
    // Sorting through reverse iterators puts the largest CPU time first.
    std::sort(perThread.rbegin(), perThread.rend());
    // Divides by seconds of audio received, not by elapsed time, so a daemon that sends ahead of
    // or behind the clock is still charged per second of sound.
    const double daemonPerSecond = daemonCpu / airSeconds;
    const double barePerSecond = bareCpu / bareSeconds;
    const double ratio = daemonPerSecond / barePerSecond;
    // Thirty seconds of air, 480000 bytes, make 90 sends.
    const double sends = double(aired - aired0) / bytesPerSend;

    std::printf("codeccost_bench: one MP3 endpoint, %d kbit/s, LAME quality %d, %.1f s measured, %.1f s of air\n",
                bitRate / 1000, quality, span, airSeconds);
    std::printf("  bare codecs (mpg123 decode + LAME encode): CPU %.4f s per second of audio\n", barePerSecond);
    std::printf("  whole daemon:                              CPU %.4f s per second of air\n", daemonPerSecond);
    std::printf("  daemon / bare codecs: %.3f (target <= 1.03): %s\n", ratio, ratio <= 1.03 ? "met" : "NOT met");
    if (!stream.name.empty() && sends > 0)
        std::printf("  stream thread: %.2f wake-ups per send, %.3f ms CPU per send (%.0f sends)\n",
                    double(stream.switches) / sends, stream.cpu * 1000.0 / sends, sends);
    std::printf("  busiest threads (CPU ms per second of air):");
    for (size_t i = 0; i < perThread.size() && i < 6; ++i)
        std::printf(" %s %.2f", perThread[i].second.c_str(), perThread[i].first * 1000.0 / airSeconds);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        // Only an exception leads to exit code 1; a missed target is printed and still returns 0.
        std::fprintf(stderr, "codeccost_bench: %s\n", e.what());
        return 1;
    }
}
