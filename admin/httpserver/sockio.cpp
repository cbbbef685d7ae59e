/*
 * Performs single socket steps for callers that poll, keeping "not now" apart from real failure,
 * and parses message lengths strictly. The state queries use a zero time-out, while sending and
 * receiving make one call each and rely on the descriptor being non-blocking. Receiving and
 * connecting report failure in their results; sending and parsing throw.
 */
#include "admin/httpserver/sockio.h"

#include "core/socketops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {
constexpr size_t recvChunk = 32768;
}

bool socketWouldBlock(int code) noexcept
{
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS || code == EINTR;
}

int setCloseOnExec(int fd) noexcept
{
    const int flags = ::fcntl(fd, F_GETFD);
    // F_SETFD replaces all descriptor flags, so the current ones are read first and kept.
    return flags < 0 ? flags : ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool limitSendBuffer(int fd, int bytes) noexcept
{
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool sendBufferFull(int fd) noexcept
{
    pollfd p{fd, POLLOUT, 0};
    // Only 0, no event, means full; poll returns 1 for a writable or failed socket and -1 for its
    // own error.
    return ::poll(&p, 1, 0) == 0;
}

received recvInto(int fd, std::string& buffer)
{
    received r;
    char buf[recvChunk];
    // When nothing is there yet, error still receives the code although failed stays false, so
    // test failed rather than error.
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
        buffer.append(buf, static_cast<size_t>(n));
        r.bytes = static_cast<size_t>(n);
    } else if (n == 0) {
        r.ended = true;
    } else if (!socketWouldBlock(r.error = socketOps::errCode())) {
        r.failed = true;
    }
    return r;
}

bool sendRemainder(int fd, const std::string& text, size_t& sent)
{
    if (sent >= text.size()) return true;
    const size_t left = text.size() - sent;
    // No SIGPIPE for a peer that has gone, whichever thread sends.
    const ssize_t n = ::send(fd, text.data() + sent, left, MSG_NOSIGNAL);
    // Checked before the casts below, which would turn -1 into a huge size.
    if (n < 0) {
        const int code = socketOps::errCode();
        if (!socketWouldBlock(code)) throw std::runtime_error(socketOps::errString(code));
        return false;
    }
    if (static_cast<size_t>(n) > left) throw std::runtime_error("Impossible socket send() error");
    // A send may be partial: with 10 bytes of text and sent at 4, a result of 3 moves sent to 7
    // and returns false, and the next call must pass the same text and counter.
    sent += static_cast<size_t>(n);
    return sent >= text.size();
}

size_t parseHttpLength(const std::string& text, int base, size_t max, const char* badText, const char* tooLargeText)
{
    if (text.empty()) throw std::runtime_error(badText);
    size_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) throw std::runtime_error(badText);
        // In base 16, "1F" gives 1, then 1 * 16 + 15 = 31. Checking max after each digit keeps the
        // value small before the next multiplication, provided that max times the base plus a
        // digit fits in size_t.
        value = value * static_cast<size_t>(base) + static_cast<size_t>(digit);
        if (value > max) throw std::runtime_error(tooLargeText);
    }
    return value;
}

int connectProgress(int fd, std::string& error)
{
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) {
        error = socketOps::errMsg();
        return 0;
    }
    if (n == 0) return 1;
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int code = 0;
    socklen_t len = sizeof(code);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) {
        error = socketOps::errMsg();
        return 0;
    }
    if (code != 0) {
        error = socketOps::errString(code);
        return 0;
    }
    if (p.revents & (POLLERR | POLLNVAL)) {
        error = "Connect failure";
        return 0;
    }
    return 2;
}
