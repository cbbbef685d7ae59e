/*
 * Wraps the socket and resolver calls so that callers deal in text addresses and host-order ports
 * instead of sockaddr structures. Where a plain form exists, the throwing form calls it and turns
 * its failure into an exception with a readable cause. A client resolves a name, creates a socket,
 * connects and, if the socket is non-blocking, polls connectStatus until it stops returning 1; a
 * server binds, listens and accepts. Between calls the failure cause lives only in errno, so it
 * has to be read before another library call can overwrite it.
 */
#include "core/socketops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/stringutil.h"

namespace socketOps {

namespace {

// Both strerror_r flavours: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char* strerrorResult(const char* gnu, const char*) { return gnu; }
// The return type of strerror_r picks the overload at compile time, so one call site builds with
// either C library. A non-zero XSI result means the buffer can't be relied on, hence null.
[[maybe_unused]] const char* strerrorResult(int xsi, const char* buf) { return xsi == 0 ? buf : nullptr; }

// Binding passes anyWhenEmpty as true, so an empty address means all interfaces; connecting passes
// false, since a peer has to be named.
sockaddr_in makeAddress(const std::string& address, int port, bool anyWhenEmpty)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    // The kernel wants the port in network order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
    // inet_addr already returns network order, so only INADDR_ANY goes through htonl below.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = (anyWhenEmpty && address.empty()) ? htonl(INADDR_ANY) : inet_addr(address.c_str());
    return sa;
}

void readAddress(const sockaddr_in& sa, std::string& address, int& port)
{
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    address = text;
    port = ntohs(sa.sin_port);
}

std::string dottedQuad(const sockaddr* sa)
{
    // Yields an empty text for a null pointer or another address family, because the cast below is
    // valid only for AF_INET.
    if (!sa || sa->sa_family != AF_INET) return "";
    std::string address;
    int port = 0;
    readAddress(*reinterpret_cast<const sockaddr_in*>(sa), address, port);
    return address;
}

// Being noreturn, it may end a function that returns a value, as in acceptTHROW, without a return
// statement after it.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

[[noreturn]] void failSocketError(int code) { fail("Socket error " + stringUtil::tos<int>(code)); }

using nameFn = int (*)(int, sockaddr*, socklen_t*);

// Works for getsockname and getpeername alike, as they share a signature. The outputs are written
// only on success; a caller that wants them blank on failure clears them first, as getPeerName
// does.
int localOrPeer(nameFn fn, tSOCKET fd, std::string& address, int& port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    const int rc = fn(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc == 0) readAddress(sa, address, port);
    return rc;
}

// Failures that concern one attempt or one vanished client rather than the listening socket, so a
// non-blocking accept loop can carry on after them.
bool transientAcceptError(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO || code == EINTR;
}

} // namespace

// m_fd is not const here, so this picks the overload that skips -1; an empty or released owner
// makes no system call.
uniqueSocket::~uniqueSocket() { closeTCPSocket(m_fd); }

uniqueSocket& uniqueSocket::operator=(uniqueSocket&& o) noexcept
{
    // release() empties the source before reset() closes the descriptor held here, so no
    // descriptor ever has two owners.
    if (this != &o) reset(o.release());
    return *this;
}

// Hands the descriptor over without closing it; from here on the caller has to close it.
tSOCKET uniqueSocket::release() noexcept
{
    const tSOCKET fd = m_fd;
    m_fd = cINVALID_SOCKET;
    return fd;
}

// Closes the current descriptor before storing the new one, so fd must not be the one already
// held.
void uniqueSocket::reset(tSOCKET fd) noexcept
{
    closeTCPSocket(m_fd);
    m_fd = fd;
}

int errCode() { return errno; }

std::string errString(int code)
{
    std::string result = "error code " + stringUtil::tos<int>(code);
    char buf[256] = {0};
    // Falls back to the "error code N" text when the library supplies no message or an empty one.
    if (const char* text = strerrorResult(strerror_r(code, buf, sizeof(buf)), buf); text && *text) result = text;
    return result;
}

std::string errMsg() { return errString(errCode()); }

std::string endpointToString(const endpoint& e) { return e.address + ":" + stringUtil::tos<int>(e.port); }

tSOCKET createTCPSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

tSOCKET createTCPSocketTHROW()
{
    const tSOCKET fd = createTCPSocket();
    if (fd == cINVALID_SOCKET) fail("socketOps::createTCPSocketTHROW() - Could not create socket because " + errMsg());
    return fd;
}

int setNonblock(tSOCKET fd, bool on)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags == -1) return -1;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == -1 ? -1 : 0;
}

void setNonblockTHROW(tSOCKET fd, bool on)
{
    if (setNonblock(fd, on) == -1) fail("socketOps::setNonblockTHROW() - Could not get socket flags because " + errMsg());
}

int bindSocket(tSOCKET fd, int port, const std::string& address)
{
    const sockaddr_in sa = makeAddress(address, port, true);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int bindSocket(tSOCKET fd, const endpoint& e) { return bindSocket(fd, e.port, e.address); }

void bindTHROW(tSOCKET fd, int port, const std::string& address)
{
    // The argument order turns round here: the bind functions take the port first, the endpoint
    // constructor the address.
    bindTHROW(fd, endpoint(address, port));
}

void bindTHROW(tSOCKET fd, const endpoint& e)
{
    if (bindSocket(fd, e) == -1) fail("Could not bind to " + endpointToString(e) + " because " + errMsg());
}

void listenTHROW(tSOCKET fd, int backlog)
{
    if (::listen(fd, backlog) == -1) fail("Could not call listen() on socket because " + errMsg());
}

tSOCKET acceptSocket(tSOCKET fd, std::string& address, int& port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    const tSOCKET s = ::accept(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (s != cINVALID_SOCKET) readAddress(sa, address, port);
    return s;
}

tSOCKET acceptSocket(tSOCKET fd, endpoint& e) { return acceptSocket(fd, e.address, e.port); }

tSOCKET acceptTHROW(tSOCKET fd, std::string& address, int& port, bool nonBlocking)
{
    const tSOCKET s = acceptSocket(fd, address, port);
    if (s != cINVALID_SOCKET) return s;
    // The code is saved at once, since building the message may change errno.
    const int code = errCode();
    // A blocking caller has no "nothing to accept now" case, so even the transient codes throw.
    if (!nonBlocking) fail(errString(code));
    if (transientAcceptError(code)) return cINVALID_SOCKET;
    fail("Could not call accept() on socket because " + errString(code));
}

tSOCKET acceptTHROW(tSOCKET fd, endpoint& e, bool nonBlocking)
{
    return acceptTHROW(fd, e.address, e.port, nonBlocking);
}

// On a non-blocking socket the usual result is -1 with EINPROGRESS, which means the attempt has
// begun; follow it with connectStatus.
int connectSocket(tSOCKET fd, const std::string& address, int port)
{
    const sockaddr_in sa = makeAddress(address, port, false);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
}

int connectSocket(tSOCKET fd, const endpoint& e) { return connectSocket(fd, e.address, e.port); }

void connectTHROW(tSOCKET fd, const std::string& address, int port)
{
    connectTHROW(fd, endpoint(address, port));
}

// Treats EINPROGRESS like any other failure, so it suits blocking sockets; for a non-blocking one
// use connectSocket.
void connectTHROW(tSOCKET fd, const endpoint& e)
{
    if (connectSocket(fd, e) == -1) fail("Could not connect to " + endpointToString(e) + " because " + errMsg());
}

int connectStatus(tSOCKET fd, std::string& error)
{
    // FD_SET with a descriptor outside the set's range would write past the fd_set. fdSettable
    // leaves EINVAL in errno, which errMsg turns into the cause.
    if (!detail::fdSettable(fd)) {
        error = errMsg();
        return 0;
    }
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(fd, &rd);
    FD_SET(fd, &wr);
    FD_SET(fd, &ex);
    timeval tv{0, 1};
    const int n = ::select(fd + 1, &rd, &wr, &ex, &tv);
    // No set became ready within the microsecond: the connect is still under way.
    if (n == 0) return 1;
    if (n == -1) {
        error = errMsg();
        return 0;
    }
    if (FD_ISSET(fd, &ex)) {
        error = "Connect failure";
        return 0;
    }
    if (!FD_ISSET(fd, &rd) && !FD_ISSET(fd, &wr)) {
        error = "Impossible connection failure";
        return 0;
    }
    // A socket turns writable when a connect ends, whether it worked or not, so SO_ERROR decides.
    // A refused connect, for example, arrives here with pending equal to ECONNREFUSED and returns
    // 0 with that text. Reading the option also clears it, so keep the cause from this call.
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == -1) {
        error = errMsg();
        return 0;
    }
    if (pending == 0) return 2;
    error = errString(pending);
    return 0;
}

void closeTCPSocket(const tSOCKET& fd)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void closeTCPSocket(tSOCKET& fd)
{
    if (fd == cINVALID_SOCKET) return;
    // The cast selects the const overload, which does the closing; without it this function would
    // call itself without end.
    closeTCPSocket(static_cast<const tSOCKET&>(fd));
    fd = cINVALID_SOCKET;
}

int getPeerName(tSOCKET fd, std::string& address, int& port)
{
    address.clear();
    port = 0;
    return localOrPeer(::getpeername, fd, address, port);
}

int getPeerName(tSOCKET fd, endpoint& e) { return getPeerName(fd, e.address, e.port); }

void getPeerNameTHROW(tSOCKET fd, std::string& address, int& port)
{
    if (getPeerName(fd, address, port) == -1) fail(errMsg());
}

void getPeerNameTHROW(tSOCKET fd, endpoint& e) { getPeerNameTHROW(fd, e.address, e.port); }

// After a bind to port 0 this is how to learn the port the system chose.
int getSockName(tSOCKET fd, std::string& address, int& port)
{
    return localOrPeer(::getsockname, fd, address, port);
}

int getSockName(tSOCKET fd, endpoint& e) { return getSockName(fd, e.address, e.port); }

void getSockNameTHROW(tSOCKET fd, std::string& address, int& port)
{
    if (getSockName(fd, address, port) == -1) fail(errMsg());
}

void getSockNameTHROW(tSOCKET fd, endpoint& e) { getSockNameTHROW(fd, e.address, e.port); }

// Takes the first result only. The address is cleared beforehand, so a failed lookup leaves "" and
// the reason is in the returned code, which is a getaddrinfo code to be read with gai_strerror,
// not an errno value.
int hostToAddress(std::string& address, const std::string& host, int port)
{
    address.clear();
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    const std::string service = stringUtil::tos<int>(port);
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port ? service.c_str() : nullptr, &hints, &res);
    if (rc == 0 && res) address = dottedQuad(res->ai_addr);
    if (res) ::freeaddrinfo(res);
    return rc;
}

// Drops the resolver's code, so an empty result is the only sign of failure.
std::string hostToAddress(const std::string& host, int port)
{
    std::string address;
    hostToAddress(address, host, port);
    return address;
}

std::string hostToAddressTHROW(const std::string& host, int port)
{
    std::string address;
    if (const int rc = hostToAddress(address, host, port); rc != 0) fail(::gai_strerror(rc));
    return address;
}

std::vector<std::string> machineAddresses()
{
    struct freeList {
        void operator()(ifaddrs* p) const noexcept { ::freeifaddrs(p); }
    };
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    // Owns the list from here on, so it is freed even if growing the vector throws.
    const std::unique_ptr<ifaddrs, freeList> owner(list);
    std::vector<std::string> out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, which must be skipped before the
        // family is read.
        if (!i->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        const int family = i->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        // raw stays null for families other than IPv4 and IPv6, such as link-layer entries, and
        // these are left out. An interface with several addresses adds one text for each.
        if (raw && ::inet_ntop(family, raw, text, sizeof(text))) out.emplace_back(text);
    }
    return out;
}

// If the address lookup fails, host keeps its old value; if the name lookup fails, host becomes
// empty.
int addressToHost(const std::string& address, int port, std::string& host)
{
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(address.c_str(), stringUtil::tos<int>(port).c_str(), nullptr, &res);
    if (rc != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        return rc;
    }
    char name[NI_MAXHOST] = {0};
    // With flags 0, an address that has no name is still a success and gives its numeric text, so
    // a result of 0 doesn't prove that a name was found.
    rc = ::getnameinfo(res->ai_addr, res->ai_addrlen, name, sizeof(name), nullptr, 0, 0);
    ::freeaddrinfo(res);
    host = (rc == 0) ? name : "";
    return rc;
}

int addressToHost(const endpoint& e, std::string& host) { return addressToHost(e.address, e.port, host); }

void addressToHostTHROW(const std::string& address, int port, std::string& host)
{
    if (const int rc = addressToHost(address, port, host); rc != 0) fail(::gai_strerror(rc));
}

void addressToHostTHROW(const endpoint& e, std::string& host) { addressToHostTHROW(e.address, e.port, host); }

bool sendTHROW(tSOCKET fd, sendBuf& buf)
{
    // Resumes at buf.sent, so partial sends add up over several calls. With 10000 bytes, if send
    // takes 6000 and then would block, sent is 6000 and the result false; the next call offers the
    // remaining 4000. An empty buffer returns true without a system call.
    while (buf.sent < buf.data.size()) {
        // MSG_NOSIGNAL: a vanished peer must give EPIPE, never end the process.
        const ssize_t n = ::send(fd, buf.data.data() + buf.sent, buf.data.size() - buf.sent, MSG_NOSIGNAL);
        if (n > 0) {
            buf.sent += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) fail("Connection closed by peer");
        const int code = errCode();
        if (code == EAGAIN || code == EWOULDBLOCK) return false;
        failSocketError(code);
    }
    return true;
}

namespace detail {

// n must be above 0: recv returns 0 for a zero-length request too, which would be taken for a
// closed connection. A result of 0 from here therefore means only that the read would block.
size_t recvSomeTHROW(tSOCKET fd, char* buf, size_t n)
{
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) fail("Connection closed by peer");
    const int code = errCode();
    if (code == EAGAIN || code == EWOULDBLOCK) return 0;
    failSocketError(code);
}

bool fdSettable(tSOCKET fd)
{
    if (fd >= 0 && fd < FD_SETSIZE) return true;
    // Sets errno itself, as no system call has failed, so that callers can report the cause in the
    // usual way.
    errno = EINVAL;
    return false;
}

// Returns select's count, in which a descriptor ready in two sets counts twice. Two empty lists
// make it a plain sleep for the timeout.
int selectLists(const int* rd, size_t nrd, const int* wr, size_t nwr, timeval* timeout)
{
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    int count = 0;
    // One loop runs through both lists: with nrd 2 and nwr 1, i of 0 and 1 read rd[0] and rd[1],
    // and i of 2 reads wr[0].
    for (size_t i = 0; i < nrd + nwr; ++i) {
        const bool isRead = i < nrd;
        const int fd = isRead ? rd[i] : wr[i - nrd];
        if (!fdSettable(fd)) return -1;
        FD_SET(fd, isRead ? &rs : &ws);
        FD_SET(fd, &es);
        // select wants the highest descriptor plus one: descriptors 5 and 9 give 10.
        count = std::max(count, fd + 1);
    }
    return ::select(count, &rs, &ws, &es, timeout);
}

} // namespace detail

} // namespace socketOps
