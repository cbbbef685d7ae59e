// Any bytes as the body of a relayed Pelorin framed stream, through the
// relay's frame reader on a socket pair: it ends only with the peer's close,
// never takes more audio than arrived, and every title it posts is a
// document of its own message types.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/logger.h"
#include "inputs/relaycorvane2.h"

namespace {

OVN_logger::loggerThread_t& quietLogger()
{
    static OVN_logger::loggerThread_t logger;
    globalLogger = &logger;
    return logger;
}

class countingTitles : public relayTitles {
public:
    bool relayOnAir() override { return true; }
    void post(const metadataSink::metaEntry& entry) override
    {
        if (entry.fromPlrnDJ1() == entry.fromPlrnDJ2() || !entry.title.empty()) std::abort();
        ++posted;
    }
    void forget() override { ++forgets; }
    size_t posted = 0;
    int forgets = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OVN_logger::loggerThread_t& logger = quietLogger();
    // What a socket pair holds without a reader on the other side.
    if (size > 65536) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<size_t>(n);
    }
    ::close(fds[1]);

    static inputBuffer_t ring(1 << 20);
    ring.reset();
    countingTitles titles;
    {
        relay_corvane2 reader(relayOutput{ring, titles, false}, "aacp", 16377);
        for (size_t slices = 0;; ++slices) {
            const microRelay::action_t a = reader.timeSlice(fds[0]);
            if (a.error()) {
                if (a.errorString() != "Connection closed by peer") std::abort();
                break;
            }
            // A slice takes a byte or drops a frame it holds.
            if (slices > 2 * size + 16) std::abort();
        }
        if (ring.readAvail() > size) std::abort();
    }
    if (titles.forgets != 1 || ring.readAvail() != 0) std::abort();
    ::close(fds[0]);
    OVN_logger::message m;
    while (logger.queue().tryGet(m)) {
    }
    return 0;
}
