// The admin HTTP server under load over loopback: requests per second for a
// small reply over keep-alive from 16 clients (answered by a main-loop thread,
// and by the server thread alone), and the resident memory that 1,000 idle
// kept-alive connections cost. Prints figures; nothing fails on them.
#include "admin/httpserver/runner.h"
#include "core/socketops.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int clientCount = 16;
constexpr int idleCount = 1000;
constexpr auto runTime = std::chrono::seconds(2);

long residentKiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

socketOps::uniqueSocket connectTo(int port)
{
    socketOps::uniqueSocket s(socketOps::createTCPSocketTHROW());
    socketOps::connectTHROW(s.get(), "127.0.0.1", port);
    return s;
}

// One request and its whole reply on a blocking socket; false on any failure.
bool exchange(int fd, const std::string& request, std::string& buffer)
{
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buffer.clear();
    char chunk[4096];
    for (;;) {
        const size_t head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t at = buffer.find("Content-Length:");
            const size_t length = at < head ? std::strtoul(buffer.c_str() + at + 15, nullptr, 10) : 0;
            if (buffer.size() >= head + 4 + length) return true;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

double requestsPerSecond(int port, const std::string& path)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> clients;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < clientCount; ++i)
        clients.emplace_back([&] {
            socketOps::uniqueSocket s = connectTo(port);
            std::string buffer;
            long mine = 0;
            while (!stop.load(std::memory_order_relaxed) && exchange(s.get(), request, buffer)) ++mine;
            done += mine;
        });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(runTime);
    stop = true;
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(done.load()) / seconds;
}

// Answers queued requests the way the main loop does, until told to stop.
class mainLoop {
public:
    explicit mainLoop(httpServer_SocketListener& l) : m_l(l), m_thread([this] { run(); }) {}
    ~mainLoop()
    {
        m_stop = true;
        m_l.getRequestQueueEvent().set();
        m_thread.join();
    }

private:
    void run()
    {
        while (!m_stop) {
            m_l.getRequestQueueEvent().wait();
            while (auto r = m_l.getRequestQueueEntry())
                r->simpleResponse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><seq>1</seq></response>\n",
                                  "text/xml");
        }
    }
    httpServer_SocketListener& m_l;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

int main()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    httpServer_Runner::threadConfig config;
    config.m_limits.m_maxConnections = 4 * idleCount;
    httpServer_Runner runner(config);
    const auto listener = runner.createListener(0, "127.0.0.1", {}, {});
    (*listener).addEventDrivenUrl("/api", 1);
    (*listener).addLiteralUrl("/literal", "text/xml", "<response><seq>1</seq></response>\n");
    socketOps::endpoint bound;
    (*listener).getBoundEndpoint(bound);

    {
        mainLoop loop(*listener);
        std::printf("keep-alive, %d clients, answered by a main-loop thread: %.0f requests/s\n", clientCount,
                    requestsPerSecond(bound.port, "/api"));
    }
    std::printf("keep-alive, %d clients, literal reply on the server thread: %.0f requests/s\n", clientCount,
                requestsPerSecond(bound.port, "/literal"));

    if (files.rlim_cur < 2 * idleCount + 64) {
        std::printf("idle connections: skipped, descriptor limit %lu too low\n",
                    static_cast<unsigned long>(files.rlim_cur));
        return 0;
    }
    const long before = residentKiB();
    std::vector<socketOps::uniqueSocket> idle;
    std::string buffer;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(connectTo(bound.port));
        // One exchange each, so that every connection has been through a whole request.
        if (!exchange(idle.back().get(), "GET /literal HTTP/1.1\r\n\r\n", buffer)) {
            std::printf("idle connections: connection %d failed\n", i);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = residentKiB();
    std::printf("%d idle kept-alive connections: resident memory +%ld KiB (%.1f KiB each; both ends in this process, "
                "kernel buffers not counted)\n",
                idleCount, after - before, static_cast<double>(after - before) / idleCount);
    return 0;
}
