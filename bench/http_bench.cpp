// The admin HTTP server under load over loopback: requests per second and the
// server thread's CPU time per request for a small reply over keep-alive from
// 16 clients (answered by a main-loop thread, and by the server thread alone),
// beside 0, 250 and 1,000 idle kept-alive connections; the resident memory
// those idle connections cost; and the heap that the worst case of the default
// limits holds (every slot reading a head, the most bodies at once). Prints
// figures; nothing fails on them.
#include "bench/support/httpexchange.h"
#include "bench/support/resident.h"
#include "admin/httpserver/runner.h"
#include "core/socketops.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int clientCount = 16;
constexpr int idleSteps[] = {0, 250, 1000};
constexpr int idleCount = 1000;
constexpr auto runTime = std::chrono::seconds(2);


// Heap bytes in use (small blocks and mapped ones).
long heapKiB()
{
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Nanoseconds of CPU that the named thread of this process has used; -1 if
// it is not found.
long long threadCpuNs(const char* name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    long long ns = -1;
    while (const dirent* d = ::readdir(tasks)) {
        if (d->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + d->d_name;
        char comm[64] = {};
        if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
            if (!std::fgets(comm, sizeof(comm), f)) comm[0] = 0;
            std::fclose(f);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) != 0) continue;
        if (FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
            if (std::fscanf(f, "%lld", &ns) != 1) ns = -1;
            std::fclose(f);
        }
        break;
    }
    ::closedir(tasks);
    return ns;
}

socketOps::uniqueSocket connectTo(int port, const std::string& from = "")
{
    socketOps::uniqueSocket s(socketOps::createTCPSocketTHROW());
    if (!from.empty()) socketOps::bindTHROW(s.get(), 0, from);
    socketOps::connectTHROW(s.get(), "127.0.0.1", port);
    return s;
}

bool sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct loadFigures {
    double perSecond = 0;
    double serverCpuUsPerRequest = 0;
};

loadFigures underLoad(int port, const std::string& path)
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
            while (!stop.load(std::memory_order_relaxed) && httpExchange(s.get(), request, buffer)) ++mine;
            done += mine;
        });
    const auto start = std::chrono::steady_clock::now();
    const long long cpuBefore = threadCpuNs("httpserver");
    std::this_thread::sleep_for(runTime);
    stop = true;
    for (auto& t : clients) t.join();
    const long long cpuAfter = threadCpuNs("httpserver");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loadFigures f;
    const double requests = static_cast<double>(done.load());
    f.perSecond = requests / seconds;
    if (requests > 0 && cpuBefore >= 0) f.serverCpuUsPerRequest = static_cast<double>(cpuAfter - cpuBefore) / 1000.0 / requests;
    return f;
}

// Every slot of a listener with the default limits reading a head just under
// the whole-head bound, the most bodies at once just short of their end, and
// as many bodies again beyond that bound: the heap the server then holds.
void worstCaseMemory()
{
    const httpServer_Limits defaults;
    httpServer_Runner::threadConfig config;
    config.m_limits.m_idleTimeoutMs = 120000;
    config.m_limits.m_requestTimeoutMs = 120000;
    httpServer_Runner runner(config);
    const auto listener = runner.createListener(0, "127.0.0.1", {}, {});
    (*listener).addLiteralUrl("/", "text/plain", "ok");
    socketOps::endpoint bound;
    (*listener).getBoundEndpoint(bound);
    const long before = heapKiB();
    const size_t headBytes = 64 * 1024 - 512;
    std::string head = "POST / HTTP/1.1\r\n";
    while (head.size() + 8000 < headBytes) head += "X-Fill: " + std::string(7980, 'h') + "\r\n";
    const std::string body = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(defaults.m_maxBodySize) + "\r\n\r\n" +
                             std::string(defaults.m_maxBodySize - 1, 'b');
    std::vector<socketOps::uniqueSocket> peers;
    const size_t bodies = 2 * defaults.m_maxBodiesAtOnce;
    const size_t slots = defaults.m_maxConnections;
    for (size_t i = 0; i < slots + bodies - defaults.m_maxBodiesAtOnce; ++i) {
        const std::string from = "127.0.1." + std::to_string(2 + i / defaults.m_maxConnectionsPerPeer);
        peers.push_back(connectTo(bound.port, from));
        if (!sendAll(peers.back().get(), i < bodies ? body : head)) std::printf("worst case: send %zu failed\n", i);
    }
    // The server reads what the kernel holds within moments: wait until the heap stops growing.
    long last = -1, now = heapKiB();
    for (int steady = 0; steady < 10; last = now, now = heapKiB()) {
        steady = now == last ? steady + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("worst case of the default limits (%zu connections reading %zu-byte heads, %zu bodies of %zu bytes "
                "at once, %zu more closed as they pass that bound): %zu open, %zu bodies being read, heap +%.1f MiB\n",
                slots, headBytes, defaults.m_maxBodiesAtOnce, defaults.m_maxBodySize, bodies - defaults.m_maxBodiesAtOnce,
                (*listener).connectionCount(), (*listener).bodiesBeingRead(), static_cast<double>(now - before) / 1024.0);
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
    config.m_limits.m_maxConnectionsPerPeer = 4 * idleCount;
    config.m_limits.m_idleTimeoutMs = 600000;
    httpServer_Runner runner(config);
    const auto listener = runner.createListener(0, "127.0.0.1", {}, {});
    (*listener).addEventDrivenUrl("/api", 1);
    (*listener).addLiteralUrl("/literal", "text/xml", "<response><seq>1</seq></response>\n");
    socketOps::endpoint bound;
    (*listener).getBoundEndpoint(bound);

    if (files.rlim_cur < 2 * idleCount + 64) {
        std::printf("idle connections: descriptor limit %lu too low\n", static_cast<unsigned long>(files.rlim_cur));
        return 1;
    }
    std::vector<socketOps::uniqueSocket> idle;
    std::string buffer;
    long idleMemory = 0;
    for (const int count : idleSteps) {
        const long before = residentKiB();
        while (static_cast<int>(idle.size()) < count) {
            idle.push_back(connectTo(bound.port));
            // One exchange each, so that every connection has been through a whole request.
            if (!httpExchange(idle.back().get(), "GET /literal HTTP/1.1\r\n\r\n", buffer)) {
                std::printf("idle connections: connection %zu failed\n", idle.size());
                return 1;
            }
        }
        idleMemory += residentKiB() - before;
        loadFigures api, literal;
        {
            mainLoop loop(*listener);
            api = underLoad(bound.port, "/api");
        }
        literal = underLoad(bound.port, "/literal");
        std::printf("%4d idle: answered by a main-loop thread %7.0f requests/s, server CPU %5.1f us/request; "
                    "literal on the server thread %7.0f requests/s, server CPU %5.1f us/request\n",
                    count, api.perSecond, api.serverCpuUsPerRequest, literal.perSecond, literal.serverCpuUsPerRequest);
    }
    std::printf("%d idle kept-alive connections: resident memory +%ld KiB (%.1f KiB each; both ends in this process, "
                "kernel buffers not counted)\n",
                idleCount, idleMemory, static_cast<double>(idleMemory) / idleCount);
    idle.clear();
    worstCaseMemory();
    return 0;
}
