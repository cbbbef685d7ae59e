// Feeds arbitrary bytes through the configuration loader as a configuration
// file (and, through inheritconfig, as a server file), then reads the endpoint,
// DJ and playlist lists out of whatever it stored.
//
// Include and inheritconfig lines open what they name, and a FIFO or a terminal
// would block the run: inputs may name no path but the input's own file (which
// exercises the include loop), so they hold no "/" or "\\" otherwise.

#include "config/config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

namespace {

// One memory file for the whole run, rewritten for every input.
int memoryFile()
{
    static const int fd = [] {
        const int f = ::memfd_create("fuzz_configreader", 0);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

void store(int fd, const uint8_t* data, size_t size)
{
    if (::ftruncate(fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

// Relative names stay in the working folder.
bool namesOnlyItself(const std::string& input, const std::string& self)
{
    std::string rest;
    for (size_t pos = 0;;) {
        const size_t hit = input.find(self, pos);
        rest.append(input, pos, hit == std::string::npos ? std::string::npos : hit - pos);
        if (hit == std::string::npos) break;
        pos = hit + self.size();
    }
    return rest.find_first_of("/\\") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memoryFile();
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (!namesOnlyItself(std::string(reinterpret_cast<const char*>(data), size), self)) return 0;
    store(fd, data, size);
    config c;
    c.load(self);
    std::list<config::endpointInfo_t> endpoints;
    c.getEndpointList(endpoints);
    (void)c.numOutConnections();
    (void)c.djMap();
    (void)c.playlistMap();
    (void)c.logFileIfEnabled();
    c.clearAll();
    return 0;
}
