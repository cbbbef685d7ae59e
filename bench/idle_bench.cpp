// What the daemon costs while it has nothing to send: CPU seconds per minute
// and wake-ups (context switches of all its threads) per second.
//
// Runs build/daemon/cvmixd (next to this program's own build folder) in the
// foreground on a temporary copy of the demo configuration: one MP3 endpoint
// that nothing sends to yet, a one-track playlist, an empty calendar, and the
// admin interface and both DJ listeners (with the DJ title web server) on
// free ports. After a settling time it reads, for every
// thread, the voluntary and involuntary context switches from
// /proc/PID/task/TID/status and the run time from its schedstat, waits the
// measured span, reads them again, stops the daemon with SIGTERM and prints
// the figures with the busiest threads.
//
//     idle_bench [--seconds N] [--settle N] [--daemon PATH]
//
// --seconds: the measured span (default 30); --settle: seconds between start
// and the first reading (default 3); --daemon: the program to run.

#include "bench/support/procthreads.h"
#include "core/tests/support/freeports.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    int seconds = 30;
    int settle = 3;
    std::string daemon;
};

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// <build>/bench/idle_bench -> <build>/daemon/cvmixd
std::string defaultDaemon()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("defaultDaemon: cannot read /proc/self/exe");
    self[n] = '\0';
    return folderOf(folderOf(self)) + "/daemon/cvmixd";
}

int positive(const char* name, const char* text)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v <= 0 || v > 86400) throw std::runtime_error(std::string(name) + ": not a positive number of seconds");
    return int(v);
}

options parseOptions(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) throw std::runtime_error("usage: idle_bench [--seconds N] [--settle N] [--daemon PATH]");
        if (a == "--seconds") o.seconds = positive("--seconds", argv[++i]);
        else if (a == "--settle") o.settle = positive("--settle", argv[++i]);
        else if (a == "--daemon") o.daemon = argv[++i];
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.daemon.empty()) o.daemon = defaultDaemon();
    return o;
}

// ---- the temporary run folder

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("writeFile: cannot write " + path);
}

void put16(std::string& s, unsigned v)
{
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}

void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Two seconds of a quiet 440 Hz tone, 44.1 kHz stereo 16-bit.
std::string toneWav()
{
    constexpr unsigned rate = 44100, frames = 2 * rate;
    std::string pcm;
    for (unsigned i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440.0 * i / rate));
        put16(pcm, uint16_t(v));
        put16(pcm, uint16_t(v));
    }
    std::string wav = "RIFF";
    put32(wav, uint32_t(36 + pcm.size()));
    wav += "WAVEfmt ";
    put32(wav, 16);
    put16(wav, 1);
    put16(wav, 2);
    put32(wav, rate);
    put32(wav, rate * 4);
    put16(wav, 4);
    put16(wav, 16);
    wav += "data";
    put32(wav, uint32_t(pcm.size()));
    return wav + pcm;
}

// The demo configuration with every path inside the folder, and the DJ
// listeners and the admin interface open.
class runFolder {
public:
    runFolder()
    {
        char pattern[] = "/tmp/idle_bench.XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("runFolder: mkdtemp failed");
        m_path = pattern;
        writeFile(file("tone.wav"), toneWav());
        writeFile(file("demo.lst"), file("tone.wav") + "\n");
        writeFile(file("calendar.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n");
        std::ostringstream conf;
        conf << "log=1\nlogfile=" << file("cvmixd.log") << "\nscreenlog=1\n"
             << "configrewrite=0\ncalendarrewrite=0\n"
             << "endpointname_1=demo\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" << testports::freePorts()
             << "\npassword_1=idle-bench\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
             << "adminport=" << testports::freePorts() << "\nadminuser=admin\nadminpassword=idle-bench\n"
             << "djport=" << testports::freePorts(2) << "\ndjport2=" << testports::freePorts() << "\n"
             << "playlistfile=" << file("demo.lst") << "\ncalendarfile=" << file("calendar.xml")
             << "\nshuffle=1\nxfade=2\n";
        writeFile(file("cvmixd.conf"), conf.str());
    }
    ~runFolder()
    {
        if (DIR* d = ::opendir(m_path.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ::unlink(file(e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(m_path.c_str());
    }
    runFolder(const runFolder&) = delete;
    runFolder& operator=(const runFolder&) = delete;
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// ---- the daemon process

class daemonProcess {
public:
    daemonProcess(const std::string& program, const std::string& config, const std::string& folder)
    {
        if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("daemonProcess: no program " + program);
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("daemonProcess: fork failed");
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (::chdir(folder.c_str()) != 0) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "run", config.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~daemonProcess() { stop(); }
    daemonProcess(const daemonProcess&) = delete;
    daemonProcess& operator=(const daemonProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running()
    {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
        m_pid = -1;
        return false;
    }
    // SIGTERM, then SIGKILL after ten seconds.
    void stop()
    {
        if (!running()) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!running()) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// ---- readings from /proc (bench/support/procthreads.h)

using procThreads::readText;
using procThreads::readThreads;
using procThreads::statusField;
using procThreads::threadReading;

long rssKiB(pid_t pid)
{
    return statusField(readText("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

// A thread that started in the span counts from zero; one that ended in it is lost.
struct spanFigures {
    double cpu = 0;
    long switches = 0;
    int ended = 0;
    std::vector<std::pair<long, threadReading>> perThread; // busiest first
};

spanFigures difference(const std::map<long, threadReading>& before, const std::map<long, threadReading>& after)
{
    spanFigures f;
    for (const auto& [tid, now] : after) {
        const auto then = before.find(tid);
        threadReading d = now;
        if (then != before.end()) {
            d.switches -= then->second.switches;
            d.cpu -= then->second.cpu;
        }
        f.cpu += d.cpu;
        f.switches += d.switches;
        f.perThread.emplace_back(tid, d);
    }
    for (const auto& [tid, then] : before) f.ended += after.count(tid) == 0;
    std::sort(f.perThread.begin(), f.perThread.end(),
              [](const auto& a, const auto& b) { return a.second.switches > b.second.switches; });
    return f;
}

int run(const options& o)
{
    const runFolder folder;
    daemonProcess daemon(o.daemon, folder.file("cvmixd.conf"), folder.file(""));
    std::this_thread::sleep_for(std::chrono::seconds(o.settle));
    if (!daemon.running())
        throw std::runtime_error("the daemon ended at start-up; its log:\n" + readText(folder.file("cvmixd.log")));
    const auto before = readThreads(daemon.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const auto after = readThreads(daemon.pid());
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss = rssKiB(daemon.pid());
    daemon.stop();

    const spanFigures f = difference(before, after);
    const double cpuPerMinute = f.cpu * 60.0 / span;
    const double wakeups = double(f.switches) / span;
    std::printf("idle cvmixd, %zu threads, over %.1f s:\n", after.size(), span);
    std::printf("  CPU        %.4f s per minute (target <= 0.05)\n", cpuPerMinute);
    std::printf("  wake-ups   %.1f per second (target <= 20)\n", wakeups);
    std::printf("  RSS        %.1f MiB\n", double(rss) / 1024.0);
    if (f.ended) std::printf("  (%d threads ended during the span; their counts are lost)\n", f.ended);
    std::printf("  per thread (switches/s, CPU ms/min):\n");
    for (const auto& [tid, t] : f.perThread)
        std::printf("    %-16s %7ld %8.2f %8.3f\n", t.name.c_str(), tid, double(t.switches) / span,
                    t.cpu * 60000.0 / span);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_bench: %s\n", e.what());
        return 1;
    }
}
