// A DJ taking over, measured from outside: build/daemon/cvmixd plays a
// playlist of tones to a loopback Corvane 1 receiver at 128 kbit/s; twenty
// DJs in turn log in over the Corvane 1 DJ protocol, each sending a tone of
// its own for a few seconds, and leave. It prints the time from each login
// to the DJ's first audio at the receiver, minus the audio that the encoder
// buffer held at the login (as the stream logs it), as minimum, median and
// maximum (target: median <= 1 s from the playlist, <= 0.3 s from DJ to DJ).
// Figures only: nothing fails on them.
// DJ_BENCH_VERBOSE=1 prints every takeover.
//
// DJ_BENCH_TAKEOVERS (default 20), DJ_BENCH_SECONDS (default 3),
// DJ_BENCH_GAP (default 2): how many DJs, how long each stays on, and how
// long the playlist plays between two of them, so that every DJ takes over
// from the playlist. DJ_BENCH_GAP=0 hands over from DJ to DJ: what the live
// decoder had taken in of the one before must not delay the next.

#include "core/tests/fixtures/subprocess.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int envCount(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

constexpr double djLevel = 0.5;
double djTone(size_t i) { return 900.0 + 120.0 * static_cast<double>(i); }

struct takeover {
    djonair::clock_t::time_point login;
    size_t receivedAtLogin = 0;
    double bufferedSeconds = 0;
};

std::string config(testproc::tempDir& dir, int serverPort, int djPort, size_t djs)
{
    dir.write("songs.lst", djonair::makeSongs(dir.file(""), {440, 550, 660}, 3.0, 0.3));
    std::string accounts;
    std::string calendar = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
    for (size_t i = 0; i < djs; ++i) {
        const std::string n = std::to_string(i + 1);
        accounts += "djlogin_" + n + "=dj" + n + "\ndjpassword_" + n + "=secret" + n + "\ndjpriority_" + n + "=1\n";
        const std::string one = djonair::calendarLettingIn("dj" + n);
        const size_t from = one.find("<event "), to = one.find("</eventlist>");
        calendar += one.substr(from, to - from);
    }
    dir.write("calendar.xml", calendar + "</eventlist>\n");
    dir.write("d.conf", "logfile=" + dir.file("d.log") + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                        "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                        "\nshuffle=0\nxfade=0\ndjdebug=1\ncorvanedebug=1\ndjport=" + std::to_string(djPort) + "\n" +
                        accounts + "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                        std::to_string(serverPort) +
                        "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
    return dir.file("d.conf");
}

// One DJ: logs in, streams its tone for `seconds` and leaves.
bool runDJ(size_t i, int djPort, double seconds, const std::string& stream, const std::string& log,
           const djonair::air& air, takeover& t)
{
    djtest::djClient dj(djPort + 1);
    t.login = djonair::clock_t::now();
    t.receivedAtLogin = air.audioBytes();
    t.bufferedSeconds = static_cast<double>(djonair::lastBufferedBytes(log)) / djonair::streamBytesPerSecond;
    const std::string n = std::to_string(i + 1);
    if (djtest::corvaneLogin(dj, "dj" + n, "secret" + n) != djtest::corvaneAccepted) return false;
    if (!dj.send("content-type:audio/mpeg\r\n\r\n" + stream)) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return true;
}

} // namespace

int main()
{
    try {
        const auto djs = static_cast<size_t>(envCount("DJ_BENCH_TAKEOVERS", 20));
        const double seconds = envCount("DJ_BENCH_SECONDS", 3);
        const char* gapText = std::getenv("DJ_BENCH_GAP");
        const double gap = gapText ? std::atof(gapText) : 2.0;
        const auto exe = std::filesystem::canonical("/proc/self/exe");
        const std::string daemon = (exe.parent_path().parent_path() / "daemon" / "cvmixd").string();
        if (!std::filesystem::exists(daemon)) throw std::runtime_error("no daemon at " + daemon);
        testproc::tempDir dir;
        const std::string log = dir.file("d.log");
        std::vector<std::string> streams;
        for (size_t i = 0; i < djs; ++i)
            streams.push_back(djonair::makeToneMp3(dir.file("dj" + std::to_string(i) + ".mp3"), seconds + 2, djTone(i),
                                                   djLevel));
        djonair::air air;
        corvaneServerCore server(0, air.hooks());
        const int djPort = djonair::freeDJPortPair();
        testproc::childProcess child({daemon, config(dir, server.port(), djPort, djs)});
        const std::string lastEnabled = "DJ `dj" + std::to_string(djs) + "' enabled";
        if (!testproc::waitUntil([&] { return testproc::fileContains(log, lastEnabled); }, std::chrono::seconds(30)) ||
            !server.waitFor([&] { return air.audioBytes() >= 64000; }, std::chrono::seconds(30)))
            throw std::runtime_error("the daemon did not come on the air:\n" +
                                     testproc::readFile(log).substr(0, 20000));

        std::vector<takeover> takeovers(djs);
        for (size_t i = 0; i < djs; ++i) {
            if (!runDJ(i, djPort, seconds, streams[i], log, air, takeovers[i]))
                std::printf("  warning: DJ %zu was not let in\n", i + 1);
            std::this_thread::sleep_for(std::chrono::duration<double>(gap));
        }
        // Everything buffered reaches the receiver, then two seconds more.
        const size_t end = air.audioBytes() + static_cast<size_t>(20 * djonair::streamBytesPerSecond);
        server.waitFor([&] { return air.audioBytes() >= end; }, std::chrono::seconds(60));
        ::kill(child.pid(), SIGTERM);
        child.wait(std::chrono::seconds(15));

        const std::vector<float> mono = djonair::decodeMono(air.audio());
        std::vector<double> delays;
        std::vector<double> held;
        for (size_t i = 0; i < djs; ++i) {
            const takeover& t = takeovers[i];
            const auto loginFrame = static_cast<size_t>(static_cast<double>(t.receivedAtLogin) * djonair::sampleRate /
                                                        djonair::streamBytesPerSecond);
            const long starts = djonair::toneStart(mono, loginFrame, djTone(i), djLevel);
            if (starts < 0) {
                std::printf("  warning: DJ %zu never reached the receiver\n", i + 1);
                continue;
            }
            const auto onAir = air.arrivalOf(djonair::offsetOfFrame(starts));
            if (std::getenv("DJ_BENCH_VERBOSE")) {
                long toneEnd = starts;
                while (toneEnd + 2205 <= static_cast<long>(mono.size()) &&
                       djonair::toneLevel(mono, static_cast<size_t>(toneEnd), djTone(i)) >= 0.25 * djLevel)
                    toneEnd += 441;
                std::printf("  DJ %zu: on the air %.3f s after the login for %.3f s; %.3f s buffered at the login\n",
                            i + 1, std::chrono::duration<double>(onAir - t.login).count(),
                            static_cast<double>(toneEnd - starts) / djonair::sampleRate, t.bufferedSeconds);
            }
            delays.push_back(std::chrono::duration<double>(onAir - t.login).count() - t.bufferedSeconds);
            held.push_back(t.bufferedSeconds);
        }
        std::sort(delays.begin(), delays.end());
        std::sort(held.begin(), held.end());
        if (delays.empty()) throw std::runtime_error("no DJ reached the receiver; see " + log);
        const double median = delays[delays.size() / 2];
        const double target = gap > 0 ? 1.0 : 0.3;
        std::printf("dj_bench: %zu takeovers of %zu, each DJ on for %.0f s, %.1f s of playlist between them; encoder "
                    "buffer at the login %.2f-%.2f s\n",
                    delays.size(), djs, seconds, gap, held.front(), held.back());
        std::printf("  login to the DJ's first audio at the receiver, beyond the buffered audio: min %.3f s, median "
                    "%.3f s, max %.3f s (target: median <= %.1f s): %s\n",
                    delays.front(), median, delays.back(), target, median <= target ? "met" : "NOT met");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dj_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
