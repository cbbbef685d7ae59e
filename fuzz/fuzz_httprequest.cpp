// Any bytes as one HTTP connection's input: the reader ends (replies, then a
// close) within a bounded number of slices, and no request it hands on is
// larger than the limits allow.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/httpserver/connection.h"
#include "admin/httpserver/listener.h"

namespace {

httpServer_Limits fuzzLimits()
{
    httpServer_Limits l;
    l.m_maxLineLength = 512;
    l.m_maxHeaders = 16;
    l.m_maxBodySize = 2048;
    // Wall-clock time-outs would make runs differ; the peer's close ends every case.
    l.m_idleTimeoutMs = 1 << 30;
    l.m_requestTimeoutMs = 1 << 30;
    l.m_sendTimeoutMs = 1 << 30;
    return l;
}

bool checkedReply(refPtr<httpServer_RequestEntry> r)
{
    const httpServer_Limits l = fuzzLimits();
    if (r->requestBody().size() > l.m_maxBodySize || r->headers().size() > l.m_maxHeaders) __builtin_trap();
    if (r->path().empty() || r->path()[0] != '/') __builtin_trap();
    r->simpleResponse(r->path(), "text/plain");
    return true;
}

httpServer_SocketListener& listener()
{
    static httpServer_SocketListener l(socketOps::endpoint(), {}, {}, fuzzLimits());
    static const bool once = [] {
        l.setDefaultCallbackAction(checkedReply, nullptr);
        l.addLiteralUrl("/l", "text/plain", "literal");
        return true;
    }();
    (void)once;
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    socketOps::setNonblock(fds[1], true);
    {
        refCountedTimeSlicer<httpServer_Connection, trigger> c(fds[0], listener());
        size_t written = 0;
        bool shut = false;
        char sink[65536];
        for (int slice = 0;; ++slice) {
            if (slice > 200000) __builtin_trap(); // the reader never finishes
            if (written < size) {
                const ssize_t n = ::send(fds[1], data + written, size - written, MSG_NOSIGNAL);
                if (n > 0) written += static_cast<size_t>(n);
            } else if (!shut) {
                ::shutdown(fds[1], SHUT_WR);
                shut = true;
            }
            while (::recv(fds[1], sink, sizeof(sink), 0) > 0) {
            }
            if (c.timeSlice().done) break;
        }
    }
    ::close(fds[1]);
    return 0;
}
