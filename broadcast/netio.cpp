/*
 * Turns socket calls that would block into waits in wake.pollSocket, which end on readiness, on a
 * time-out or on a stop. A stop comes back as false or a negative count, while failures are thrown
 * as netError, so callers can tell the two apart. Connecting takes only a dotted address, so a
 * host name has to go through resolveIPv4 first. Nothing is kept between calls, and the descriptor
 * stays the caller's.
 */
#include "broadcast/netio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void failWith(const std::string& what, int code)
{
    throw netError(what + " (" + socketOps::errString(code) + ")");
}

// An interrupted call counts as one that would block: nothing is wrong with the connection, so it
// must not be dropped.
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

int pendingError(int fd)
{
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == -1) return errno;
    return pending;
}

} // namespace

bool isDottedIPv4(const std::string& host)
{
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string resolveIPv4(const std::string& host)
{
    if (isDottedIPv4(host)) return host;
    return host.empty() ? std::string() : socketOps::hostToAddress(host, 0);
}

socketOps::uniqueSocket makeClientSocket()
{
    socketOps::uniqueSocket s(socketOps::createTCPSocket());
    if (!s.valid()) failWith("Could not create socket", errno);
    if (socketOps::setNonblock(s.get(), true) == -1) failWith("Could not create socket", errno);
    return s;
}

bool connectWithin(int fd, const std::string& address, int port, std::chrono::milliseconds timeout,
                   const wakeSignal& wake)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw netError("Bad address");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    // A non-blocking connect normally ends here with EINPROGRESS; after EINTR too the attempt goes
    // on in the kernel, so both wait for the outcome below.
    if (errno != EINPROGRESS && errno != EINTR) failWith("Connect failed", errno);
    const int ready = wake.pollSocket(fd, POLLOUT, timeout);
    if (ready < 0) return false;
    if (ready == 0) throw netError("Connect timed out");
    // A socket also turns writable when its connect fails, so only the pending error tells success
    // from refusal.
    if (const int code = pendingError(fd); code != 0) failWith("Connect failed", code);
    return true;
}

bool sendAllWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout, const wakeSignal& wake)
{
    return sendAllWithin(fd, data, n, stallTimeout, wake, stallTimeout, [] {});
}

bool sendAllWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout, const wakeSignal& wake,
                   std::chrono::milliseconds step, const std::function<void()>& whileBlocked)
{
    using clock = std::chrono::steady_clock;
    size_t done = 0;
    // The bound runs from the last byte that went out.
    auto giveUpAt = clock::now() + stallTimeout;
    while (done < n) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            giveUpAt = clock::now() + stallTimeout;
            continue;
        }
        if (sent < 0 && !wouldBlock(errno)) failWith("Send failed", errno);
        // Rounded up, so that a last fraction of a millisecond still counts as time left instead
        // of ending the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - clock::now());
        if (left <= std::chrono::milliseconds::zero()) throw netError("Send timed out");
        whileBlocked();
        // With 250 ms left and a step of 100 the wait is 100 ms; with 40 left it is 40. A step of
        // 0 becomes 1 ms, which keeps the loop from spinning.
        const int ready = wake.pollSocket(fd, POLLOUT, std::min(left, std::max(step, std::chrono::milliseconds(1))));
        if (ready < 0) return false;
        // A wait that merely used up its step goes round again; only the stall bound ends the
        // send.
        if (ready == 0 && clock::now() >= giveUpAt) throw netError("Send timed out");
    }
    return true;
}

long recvWithin(int fd, char* out, size_t n, std::chrono::milliseconds timeout, const wakeSignal& wake)
{
    const int ready = wake.pollSocket(fd, POLLIN, timeout);
    if (ready <= 0) return ready;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got > 0) return static_cast<long>(got);
    if (got == 0) throw netError("Connection closed by peer");
    // Readiness can prove false by the time of the read; that is reported like a time-out, and the
    // caller may just try again.
    if (wouldBlock(errno)) return 0;
    failWith("Receive failed", errno);
}

// ---- send-queue bound

void boundSendQueue(int fd, const streamRate& rate, int seconds)
{
    // The kernel doubles the value for its own bookkeeping, so the queue takes
    // between `seconds` and twice that of audio; it never goes below its own floor.
    const long long bytes = streamRate(std::max(rate.bitsPerSecond(), 8000)).bytesIn(std::max(seconds, 1));
    // Capped at 16777216 bytes while still a long long, so the narrowing to int cannot overflow.
    const int value = static_cast<int>(std::min<long long>(bytes, 1 << 24));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == -1)
        failWith("Could not bound the send queue", errno);
}

// ---- unsent bytes on a socket

unsigned long unsentSocketBytes(int fd)
{
    int queued = 0;
    // A failed query also gives 0, so a caller cannot tell it from an empty queue.
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) == -1 || queued < 0) return 0;
    return static_cast<unsigned long>(queued);
}
