#pragma once
// Stateless IPv4 TCP helpers. Plain forms return the system call's result (-1 on
// failure, cause in errno); ...THROW forms throw std::runtime_error with the cause.
// Every function is thread-safe; a descriptor belongs to one thread at a time.

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace socketOps {

using tSOCKET = int;
constexpr tSOCKET cINVALID_SOCKET = -1;

struct endpoint {
    std::string address; // dotted quad; empty binds all interfaces
    int port = 0;        // host order

    endpoint() = default;
    endpoint(const std::string& addr, int p) : address(addr), port(p) {}
    bool operator==(const endpoint& r) const { return address == r.address && port == r.port; }
};

// Outgoing bytes and how many of them have gone out; sendTHROW moves `sent` on.
struct sendBuf {
    std::vector<char> data;
    size_t sent = 0;

    explicit sendBuf(const std::string& s) : data(s.begin(), s.end()) {}
    bool complete() const { return sent >= data.size(); }
};

// Sole owner of one descriptor: closes it (closeTCPSocket) on destruction.
class uniqueSocket {
public:
    explicit uniqueSocket(tSOCKET fd = cINVALID_SOCKET) noexcept : m_fd(fd) {}
    ~uniqueSocket();
    uniqueSocket(const uniqueSocket&) = delete;
    uniqueSocket& operator=(const uniqueSocket&) = delete;
    uniqueSocket(uniqueSocket&& o) noexcept : m_fd(o.release()) {}
    uniqueSocket& operator=(uniqueSocket&& o) noexcept;

    tSOCKET get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd != cINVALID_SOCKET; }
    tSOCKET release() noexcept;
    void reset(tSOCKET fd = cINVALID_SOCKET) noexcept;

private:
    tSOCKET m_fd;
};

int errCode();
std::string errString(int code); // no shared static buffer
std::string errMsg();            // errString(errCode())
std::string endpointToString(const endpoint& e);

tSOCKET createTCPSocket();
tSOCKET createTCPSocketTHROW();

int setNonblock(tSOCKET fd, bool on);
void setNonblockTHROW(tSOCKET fd, bool on);

int bindSocket(tSOCKET fd, int port, const std::string& address);
int bindSocket(tSOCKET fd, const endpoint& e);
void bindTHROW(tSOCKET fd, int port, const std::string& address);
void bindTHROW(tSOCKET fd, const endpoint& e);

void listenTHROW(tSOCKET fd, int backlog);

// On failure the outputs are left as they were.
tSOCKET acceptSocket(tSOCKET fd, std::string& address, int& port);
tSOCKET acceptSocket(tSOCKET fd, endpoint& e);
// With nonBlocking, returns -1 for "nothing to accept now" (EAGAIN, ECONNABORTED,
// EPROTO, EINTR); every other failure throws.
tSOCKET acceptTHROW(tSOCKET fd, std::string& address, int& port, bool nonBlocking);
tSOCKET acceptTHROW(tSOCKET fd, endpoint& e, bool nonBlocking);

// The address must be a dotted quad; resolve names with hostToAddressTHROW first.
int connectSocket(tSOCKET fd, const std::string& address, int port);
int connectSocket(tSOCKET fd, const endpoint& e);
void connectTHROW(tSOCKET fd, const std::string& address, int port);
void connectTHROW(tSOCKET fd, const endpoint& e);

// Polls a non-blocking connect for at most 1 us: 1 connecting, 2 connected,
// 0 failed with the cause in `error` (also for a descriptor that cannot go into
// an fd_set). Never throws.
int connectStatus(tSOCKET fd, std::string& error);

// Shuts down both directions and closes; errors ignored. The form taking a
// variable does nothing for -1 and leaves -1 in it.
void closeTCPSocket(const tSOCKET& fd);
void closeTCPSocket(tSOCKET& fd);

// Outputs are reset to "" and 0 first.
int getPeerName(tSOCKET fd, std::string& address, int& port);
int getPeerName(tSOCKET fd, endpoint& e);
void getPeerNameTHROW(tSOCKET fd, std::string& address, int& port);
void getPeerNameTHROW(tSOCKET fd, endpoint& e);

// Outputs are left as they were on failure.
int getSockName(tSOCKET fd, std::string& address, int& port);
int getSockName(tSOCKET fd, endpoint& e);
void getSockNameTHROW(tSOCKET fd, std::string& address, int& port);
void getSockNameTHROW(tSOCKET fd, endpoint& e);

// IPv4 only; port 0 means no service. Returns getaddrinfo's code.
int hostToAddress(std::string& address, const std::string& host, int port);
std::string hostToAddress(const std::string& host, int port); // "" on failure
std::string hostToAddressTHROW(const std::string& host, int port);

// The addresses of this machine's interfaces (getifaddrs), IPv4 dotted and
// IPv6 text, loopback among them; empty when the system cannot list them.
std::vector<std::string> machineAddresses();

// Returns the resolver's code; see the .cpp for when `host` is changed.
int addressToHost(const std::string& address, int port, std::string& host);
int addressToHost(const endpoint& e, std::string& host);
void addressToHostTHROW(const std::string& address, int port, std::string& host);
void addressToHostTHROW(const endpoint& e, std::string& host);

// True when the whole buffer has gone out, false when the socket would block
// (call again with the same buffer once writable). Throws "Socket error N" or
// "Connection closed by peer".
bool sendTHROW(tSOCKET fd, sendBuf& buf);

namespace detail {
// One recv of up to n bytes: the count, 0 when it would block; throws like sendTHROW.
size_t recvSomeTHROW(tSOCKET fd, char* buf, size_t n);
// False (errno EINVAL) when fd cannot go into an fd_set.
bool fdSettable(tSOCKET fd);
int selectLists(const int* rd, size_t nrd, const int* wr, size_t nwr, timeval* timeout);
} // namespace detail

// Appends what is available now to `out`, never letting it grow past maxLen; a
// string already longer is left alone. maxLen 0 reads at most one chunk of N.
// Throws "Socket error N" or "Connection closed by peer".
template <typename T, size_t N = 10240>
void recvNonBlockTHROW(tSOCKET fd, T& out, unsigned long maxLen)
{
    char buf[N];
    if (maxLen == 0) {
        const size_t got = detail::recvSomeTHROW(fd, buf, N);
        out.insert(out.end(), buf, buf + got);
        return;
    }
    while (out.size() < maxLen) {
        const size_t ask = std::min<size_t>(maxLen - out.size(), N);
        const size_t got = detail::recvSomeTHROW(fd, buf, ask);
        if (got == 0) return;
        out.insert(out.end(), buf, buf + got);
    }
}

// select() over two lists (both also watched for exceptions); which descriptors
// are ready is not reported. A null timeout waits without limit. Descriptors
// outside 0..FD_SETSIZE-1 give -1 with errno EINVAL.
template <typename R, typename W>
int socketSelect(const R& readFds, const W& writeFds, timeval* timeout)
{
    const std::vector<int> rd(readFds.begin(), readFds.end());
    const std::vector<int> wr(writeFds.begin(), writeFds.end());
    return detail::selectLists(rd.data(), rd.size(), wr.data(), wr.size(), timeout);
}

} // namespace socketOps
