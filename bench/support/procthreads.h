#pragma once
// Another process's threads as /proc shows them, for the benchmarks that
// measure the daemon from outside: name, run time and context switches.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace procThreads {

// The whole file; empty when it cannot be read (a thread that ended).
inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number after "key:" in a status file; 0 without the key.
inline long statusField(const std::string& status, const std::string& key)
{
    const size_t at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

struct threadReading {
    std::string name;
    long switches = 0; // voluntary + involuntary
    double cpu = 0;    // s
};

// Run time in seconds: schedstat's nanoseconds, else stat's clock ticks.
inline double threadCpu(const std::string& task)
{
    const std::string sched = readText(task + "/schedstat");
    if (!sched.empty()) return std::strtod(sched.c_str(), nullptr) / 1e9;
    const std::string stat = readText(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stoul(f);
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// Every thread of pid by thread id; throws std::runtime_error when the process is gone.
inline std::map<long, threadReading> readThreads(pid_t pid)
{
    std::map<long, threadReading> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) throw std::runtime_error("readThreads: the daemon is gone");
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        const std::string status = readText(task + "/status");
        if (status.empty()) continue; // ended meanwhile
        threadReading r;
        r.name = readText(task + "/comm");
        if (!r.name.empty() && r.name.back() == '\n') r.name.pop_back();
        r.switches = statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
        r.cpu = threadCpu(task);
        threads[std::atol(e->d_name)] = r;
    }
    ::closedir(d);
    return threads;
}

} // namespace procThreads
