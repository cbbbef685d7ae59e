// Any bytes as one XML API request: the line before the first LF is the
// Content-Type, the rest the form body. The request goes through a real
// connection to the dispatcher, which must answer it exactly once: 415, 400,
// or 200 with an XML document that the project's own reader accepts, and for
// "test" one param element per distinct field name of the form.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "admin/apidispatch.h"
#include "admin/httpserver/connection.h"
#include "admin/httpserver/listener.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/urlutils.h"
#include "core/xmltree.h"
#include "engine/decodethread.h"
#include "fuzz/support/quietlog.h"

namespace {

// The operations that leave nothing behind between inputs.
const apiOperationTable& table()
{
    static const apiOperationTable t = [] {
        apiOperationTable made;
        for (const char* op : {"test", "getstatus", "getoptions", "logdata", "nexttrack", "capture"})
            made.add(*standardApiOperations().find(op));
        return made;
    }();
    return t;
}

std::string currentBody;

// The distinct names of the form as a separate strict reading finds them;
// false when the form is one the dispatcher must refuse.
bool formNames(const std::string& body, std::set<std::string>& names)
{
    for (const std::string& piece : stringUtil::tokenizer(body, '&')) {
        const auto parts = stringUtil::tokenizer(piece, '=');
        if (parts.size() != 1 && parts.size() != 2) return false;
        try {
            names.insert(urlUtils::unescapeTHROW(parts[0]).c_str());
            if (parts.size() == 2) (void)urlUtils::unescapeTHROW(parts[1]);
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

void checkReply(const std::string& reply)
{
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) __builtin_trap();
    const std::string status = reply.substr(9, 3);
    if (status != "200" && status != "400" && status != "415") __builtin_trap();
    if (status != "200") return;
    const std::string body = reply.substr(end + 4);
    std::unique_ptr<ovnxml::node> root;
    try {
        root = ovnxml::parseXML(body);
    } catch (const std::exception&) {
        __builtin_trap(); // a reply that is not well-formed
    }
    if (!root || root->name() != "response") __builtin_trap();
    std::set<std::string> names;
    const bool wellFormed = formNames(currentBody, names);
    if (!wellFormed) __builtin_trap(); // a 200 for a form that must get 400
    if (body.find("<param>") != std::string::npos &&
        ovnxml::findNodes(root.get(), "data/param").size() != names.size())
        __builtin_trap();
}

bool dispatch(refPtr<httpServer_RequestEntry> r)
{
    apiDispatch(r, table(), apiServices{});
    if (!r->answered()) __builtin_trap();
    checkReply(r->response());
    return true;
}

httpServer_SocketListener& listener()
{
    static httpServer_SocketListener l(socketOps::endpoint(), {}, {}, httpServer_Limits());
    static const bool once = [] {
        l.setDefaultCallbackAction(dispatch, nullptr);
        return true;
    }();
    (void)once;
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t lf = in.find('\n');
    std::string type = lf == std::string::npos ? "application/x-www-form-urlencoded" : in.substr(0, lf);
    currentBody = lf == std::string::npos ? in : in.substr(lf + 1);
    // A header value holds no line break; the server would refuse the head.
    for (char& c : type)
        if (c == '\r' || c == '\0') c = ' ';
    const std::string request = "POST /api HTTP/1.1\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(currentBody.size()) + "\r\n\r\n" + currentBody;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    socketOps::setNonblock(fds[1], true);
    {
        refCountedTimeSlicer<httpServer_Connection, trigger> c(fds[0], listener());
        size_t written = 0;
        bool shut = false;
        char sink[65536];
        for (int slice = 0;; ++slice) {
            if (slice > 200000) __builtin_trap();
            if (written < request.size()) {
                const ssize_t n = ::send(fds[1], request.data() + written, request.size() - written, MSG_NOSIGNAL);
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
    nextTrackFlag = 0;
    drainQuietLog();
    return 0;
}
