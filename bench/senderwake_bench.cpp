// How often one paced stream thread wakes: a Corvane 1 sender at 128 kbit/s
// (three sends a second) streams to a loopback receiver in this process from
// an encoder buffer that a feeder keeps full. It prints the returns of the
// sender's waits (its wake signal's count), its context switches and its CPU
// time, per second and per send (target: a few wake-ups per send). Figures
// only: nothing fails on them.
//
//     senderwake_bench [--seconds N]   (default 10, after 2 s of warm-up)
#include "broadcast/corvanestream.h"
#include "broadcast/senderthread.h"
#include "broadcast/tests/support/corvaneservercore.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int bitRate = 128000;
constexpr double bytesPerSend = bitRate / 24.0;

// The sender whose waits are counted, and the thread it runs on.
class countedStream : public corvaneStream {
public:
    using corvaneStream::corvaneStream;
    int operator()()
    {
        tid = static_cast<long>(::syscall(SYS_gettid));
        return corvaneStream::operator()();
    }
    uint64_t wakeups() { return wake().wakeups(); }
    std::atomic<long> tid{0};
};

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct threadReading {
    uint64_t wakeups = 0;
    long switches = 0;
    double cpu = 0; // s
};

threadReading read(countedStream& s)
{
    threadReading r;
    r.wakeups = s.wakeups();
    const std::string task = "/proc/self/task/" + std::to_string(s.tid.load());
    const std::string status = readText(task + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        const size_t at = status.find(key);
        if (at != std::string::npos) r.switches += std::atol(status.c_str() + at + std::strlen(key));
    }
    r.cpu = std::strtod(readText(task + "/schedstat").c_str(), nullptr) / 1e9;
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const int seconds = argc == 3 && std::string(argv[1]) == "--seconds" ? std::max(2, std::atoi(argv[2])) : 10;
        std::atomic<uint64_t> aired{0};
        corvaneServerHooks hooks;
        hooks.keepAudio = false;
        hooks.audio = [&](size_t, const char*, size_t n) { aired += n; };
        corvaneServerCore receiver(0, hooks);
        broadcastStallManager stalls;
        encoderBuffer buffer;
        std::atomic<bool> feeding{true};
        // About what an encoder writes: a few frames at a time, a little ahead.
        std::thread feeder([&] {
            const std::vector<char> frames(1672, '\x55');
            while (feeding) {
                while (buffer.writeSpace() > frames.size() && buffer.readAvail() < 64000)
                    buffer.write(frames.data(), static_cast<unsigned int>(frames.size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        senderThread<countedStream> sender("127.0.0.1", receiver.port(), "bench", streamRate(bitRate), "mp3", buffer,
                                           stalls);
        sender.setName("stream1");
        sender.start();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (aired == 0 || sender.tid == 0) throw std::runtime_error("the sender does not stream");
        const threadReading r0 = read(sender);
        const uint64_t a0 = aired;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const threadReading r1 = read(sender);
        const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double sends = double(aired - a0) / bytesPerSend;
        sender.stop();
        if (sender.isRunning()) sender.join();
        feeding = false;
        feeder.join();

        const double wakeups = double(r1.wakeups - r0.wakeups);
        const double switches = double(r1.switches - r0.switches);
        std::printf("senderwake_bench: one Corvane 1 stream thread at %d kbit/s, %.1f s, %.0f sends\n",
                    bitRate / 1000, span, sends);
        std::printf("  wait returns     %8.1f per second, %6.2f per send (target: a few per send): %s\n",
                    wakeups / span, wakeups / sends, wakeups / sends <= 4 ? "met" : "NOT met");
        std::printf("  context switches %8.1f per second, %6.2f per send\n", switches / span, switches / sends);
        std::printf("  CPU              %8.3f ms per second, %6.3f ms per send\n", (r1.cpu - r0.cpu) * 1000 / span,
                    (r1.cpu - r0.cpu) * 1000 / sends);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "senderwake_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
