// Any bytes as what a Corvane 1 DJ sends: the first byte sets the size of the
// pieces they arrive in. The connection may answer only with the exact
// acceptance or refusal, accepts only the one right login, never keeps more
// of a line than its bound, and ends once the peer has gone.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "audio/decoders/decoder.h"
#include "config/config.h"
#include "core/logger.h"
#include "inputs/corvanedj.h"

namespace {

OVN_logger::loggerThread_t& quietLogger()
{
    static OVN_logger::loggerThread_t logger;
    globalLogger = &logger;
    return logger;
}

// Grants "dj" with the password "pw" only, and lets it stream.
class oneAccount : public djAuthority {
public:
    int requestRunPermission(const uniString::utf8& login, const uniString::utf8& password, const std::string&, int,
                             bool& archive) override
    {
        archive = false;
        if (login == uniString::utf8("dj") && password == uniString::utf8("pw") && !active) {
            active = true;
            return RUN_GRANTED;
        }
        return RUN_DENIED;
    }
    int requestContinuePermission(const uniString::utf8&, const uniString::utf8&, const std::string&) override
    {
        return active ? CONTINUE : STOP;
    }
    void djDone(const uniString::utf8&) override
    {
        if (!active) std::abort(); // done without a grant
        active = false;
    }
    bool active = false;
};

bool isPrefixOfAReply(const std::string& got)
{
    for (const std::string reply : {"OK2\r\nicy-caps:11\r\n\r\n", "invalid password\r\n"})
        if (reply.compare(0, got.size(), got) == 0) return true;
    return false;
}

void drain(int fd, std::string& got)
{
    char buf[256];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
}

// Up to `slices` slices (a header line takes one each); true once it asks to go.
bool run(djProtocolCorvane& dj, int fd, int slices)
{
    for (int i = 0; i < slices; ++i) {
        if (dj.timeSlice(fd).protocolDelete) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OVN_logger::loggerThread_t& logger = quietLogger();
    if (size == 0 || size > 60000) return 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    static inputBuffer_t ring(1 << 16);
    oneAccount account;
    std::string replies;
    bool gone = false;
    {
        djProtocolCorvane dj("127.0.0.1", 1, ring, account, nullptr, gConfig);
        const size_t piece = data[0] % 32 + 1;
        for (size_t at = 1; at < size && !gone; at += piece) {
            const size_t n = std::min(piece, size - at);
            if (::send(pair[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            gone = run(dj, pair[0], 64);
            drain(pair[1], replies);
            ring.reset();
        }
        ::shutdown(pair[1], SHUT_WR);
        // Every byte is a line of its own at most, and then the end is seen.
        if (!gone && !run(dj, pair[0], static_cast<int>(size) + 16)) std::abort(); // peer gone, still here
        drain(pair[1], replies);
    }
    if (account.active) std::abort(); // the slot outlived the connection
    if (!isPrefixOfAReply(replies)) std::abort();
    ::close(pair[0]);
    ::close(pair[1]);
    OVN_logger::message m;
    while (logger.queue().tryGet(m)) {
    }
    return 0;
}
