// The XML API's getstatus against the real daemon while it plays a playlist to
// a loopback Corvane 1 server: requests per second from 1 and from 8 clients,
// each over its own kept-alive connection, with Basic credentials. Prints
// figures; nothing fails on them.
#include "bench/support/httpexchange.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "core/fdowner.h"
#include "core/runflag.h"
#include "core/socketops.h"
#include "core/tests/support/freeports.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It hands the daemon the bench's own environment.
extern char** environ;

namespace {

// Measuring time for each number of clients, so the two rounds take about six seconds.
constexpr auto runTime = std::chrono::seconds(3);
// Goes into both the daemon's configuration and the request's credentials, which have to agree.
const std::string password = "bench-admin-pw";

// Two seconds of a 16-bit stereo tone at 44.1 kHz.
void writeWav(const std::string& path, double hz)
{
    // 2 s * 44100 = 88200 frames of 4 bytes, 352800 bytes in all.
    const uint32_t frames = 88200, bytes = frames * 4;
    std::ofstream out(path, std::ios::binary);
    // Writes the value as it lies in memory, which is the order WAV wants on a little-endian
    // machine.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // 36 is "WAVE" (4), the format chunk (24) and the data chunk's id and size (8).
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        // The peak of 8000 stays well inside 16 bits. The same value is written twice, once per
        // channel.
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 44100.0));
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v));
    }
}

// Goes up from the bench's own executable: /build/bench/admin_bench leads to /build/daemon/cvmixd.
// It needs Linux's /proc, and the current folder does not matter.
std::string daemonPath()
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "daemon" / "cvmixd").string();
}

// Ties the daemon process to a scope. The destructor asks it to stop and then waits, without a
// time limit, until it has ended, so its files can be deleted afterwards.
class daemonRun {
public:
    daemonRun(const std::string& conf)
    {
        const std::string path = daemonPath();
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(conf.c_str()), nullptr};
        if (posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("admin_bench: cannot start " + path);
    }
    ~daemonRun()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    // When the spawn fails, the constructor throws and the destructor does not run. So kill never
    // gets -1, which would signal every process it may reach.
    pid_t m_pid = -1;
};

std::string credentials()
{
    std::string out;
    const std::string plain = "admin:" + password;
    base64EncodeBytes(plain.data(), plain.size(), out);
    return out;
}

// Content-Length is taken from the body, 18 bytes here. HTTP/1.1 keeps a connection open unless
// told otherwise, so one socket can carry request after request.
std::string statusRequest()
{
    const std::string body = "op=getstatus&seq=1";
    return "POST /api HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic " + credentials() +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

socketOps::uniqueSocket connectTo(int port)
{
    // Owned before connecting, so a refused connection closes the descriptor as the exception
    // passes.
    socketOps::uniqueSocket s(socketOps::createTCPSocketTHROW());
    socketOps::connectTHROW(s.get(), "127.0.0.1", port);
    return s;
}

// Waits until getstatus names a current track: the playlist plays.
bool waitForPlaying(int port)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string reply;
    while (std::chrono::steady_clock::now() < until) {
        try {
            socketOps::uniqueSocket s = connectTo(port);
            // A named track is not enough: the byte count must have left 0 too, so that measuring
            // starts with the endpoint really sending.
            if (httpExchange(s.get(), statusRequest(), reply) && reply.find(".wav</currenttrack>") != std::string::npos &&
                reply.find("<bytessent>0</bytessent>") == std::string::npos)
                return true;
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Each client is a thread that sends its next request once the last reply is in, so the figure is
// the sum over clients that wait for their answers.
double statusPerSecond(int port, int clients)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    const std::string request = statusRequest();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            socketOps::uniqueSocket s = connectTo(port);
            std::string reply;
            while (!stop) {
                // The 12 characters compared are the protocol and the status code.
                if (!httpExchange(s.get(), request, reply) || reply.compare(0, 12, "HTTP/1.1 200") != 0) {
                    ++failed;
                    // After a failure the old connection may be closed or hold half a reply, so
                    // the client goes on with a new one. Failed requests are reported but left out
                    // of the rate.
                    s = connectTo(port);
                    continue;
                }
                ++done;
            }
        });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(runTime);
    stop = true;
    for (auto& t : threads) t.join();
    // Read after the joins, because requests under way when stop was set still count in done.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) std::printf("  (%ld requests failed)\n", failed.load());
    return static_cast<double>(done) / seconds;
}

} // namespace

int main()
{
    char dirName[] = "/tmp/cvmixd-adminbench-XXXXXX";
    if (!::mkdtemp(dirName)) return 1;
    const std::string dir = dirName;
    writeWav(dir + "/a.wav", 440);
    writeWav(dir + "/b.wav", 550);
    // The temporary stream closes at the end of the statement, so the list is complete on disk
    // before the daemon starts.
    std::ofstream(dir + "/songs.lst") << dir << "/a.wav\n" << dir << "/b.wav\n";
    // Made before the configuration, which needs its port, and outside the daemon's scope, so it
    // is there until the daemon has ended.
    fakeCorvaneServer server;
    const int adminPort = testports::freePorts();
    std::ofstream(dir + "/d.conf") << "logfile=" << dir << "/d.log\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                                   << "calendarfile=" << dir << "/calendar.xml\nplaylistfile=" << dir
                                   << "/songs.lst\nadminport=" << adminPort << "\nadminuser=admin\nadminpassword="
                                   << password << "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1="
                                   << server.port()
                                   << "\npassword_1=x\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                                      "channels_1=2\n";
    int rc = 0;
    {
        // The inner block ends the daemon before its folder is removed, also when it never got to
        // play.
        daemonRun daemon(dir + "/d.conf");
        if (!waitForPlaying(adminPort)) {
            std::printf("admin_bench: the daemon did not start playing\n");
            rc = 1;
        } else {
            std::printf("getstatus with a playlist playing (one endpoint sending), kept-alive connections:\n");
            for (int clients : {1, 8})
                std::printf("  %d client%s: %.0f requests/s\n", clients, clients == 1 ? "" : "s",
                            statusPerSecond(adminPort, clients));
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
