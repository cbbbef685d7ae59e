// Any bytes as one HTTP connection's input: the reader ends (replies, then a
// close) within a bounded number of slices, no request it hands on is larger
// than the limits allow, and every request it hands on begins and ends where a
// small strict reader of the same bytes puts it. The server may stop earlier
// (a bound, a close), never split the stream differently.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/httpserver/connection.h"
#include "admin/httpserver/listener.h"

namespace {

// Sets bounds small enough for short inputs to reach. The listener and checkedReply both take
// their limits from here, so the sizes checked are the sizes the server ran with.
httpServer_Limits fuzzLimits()
{
    httpServer_Limits l;
    l.m_maxLineLength = 512;
    l.m_maxHeaders = 16;
    l.m_maxBodySize = 2048;
    l.m_maxHeadSize = 4096;
    // Wall-clock time-outs would make runs differ; the peer's close ends every case.
    l.m_idleTimeoutMs = 1 << 30;
    l.m_headTimeoutMs = 1 << 30;
    l.m_requestTimeoutMs = 1 << 30;
    l.m_sendTimeoutMs = 1 << 30;
    return l;
}

// What decides a request's boundaries: its request line and its body.
struct seenRequest {
    // The defaulted comparison covers all four strings, so a single byte that moves from one
    // request into the next makes two records unequal.
    std::string method, target, version, body;
    bool operator==(const seenRequest&) const = default;
};

// Requests the server handed on, in order. The list is static and outlives an input, so each run
// has to clear it before its connection starts.
std::vector<seenRequest>& served()
{
    static std::vector<seenRequest> s;
    return s;
}

// Called by the server for each request it hands on. The request is recorded before the reply is
// made, with the URI as its target, for comparison with the strict reader's list.
bool checkedReply(refPtr<httpServer_RequestEntry> r)
{
    const httpServer_Limits l = fuzzLimits();
    if (r->requestBody().size() > l.m_maxBodySize || r->headers().size() > l.m_maxHeaders) __builtin_trap();
    if (r->path().empty() || r->path()[0] != '/') __builtin_trap();
    served().push_back({r->method(), r->uri(), r->version(), r->requestBody()});
    r->simpleResponse(r->path(), "text/plain");
    return true;
}

// One listener serves the whole run. The initialiser of the static flag registers the callback on
// the first call only, after the listener itself has been built.
httpServer_SocketListener& listener()
{
    static httpServer_SocketListener l(socketOps::endpoint(), {}, {}, fuzzLimits());
    static const bool once = [] {
        l.setDefaultCallbackAction(checkedReply, nullptr);
        return true;
    }();
    (void)once;
    return l;
}

// ---- the strict reader: RFC 9112 framing, written apart from the server ----

class strictReader {
public:
    explicit strictReader(const std::string& in) : m_in(in) {}

    // The requests in order, up to the first that is malformed or cut short.
    std::vector<seenRequest> all()
    {
        std::vector<seenRequest> out;
        while (auto r = next()) out.push_back(*r);
        return out;
    }

private:
    static bool blank(char c) { return c == ' ' || c == '\t'; }
    static std::string lower(std::string s)
    {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }
    static std::string trim(const std::string& s)
    {
        size_t a = 0, b = s.size();
        while (a < b && blank(s[a])) ++a;
        while (b > a && blank(s[b - 1])) --b;
        return s.substr(a, b - a);
    }
    // Null for an empty string, a sign, any other character that is no digit of the base, or more
    // than 12 characters. Twelve hex digits are 48 bits, so a 64-bit size_t cannot overflow. In
    // base 16, "1a" gives 1 * 16 + 10 = 26.
    static std::optional<size_t> number(const std::string& s, int base)
    {
        if (s.empty() || s.size() > 12) return std::nullopt;
        size_t v = 0;
        for (char c : s) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return std::nullopt;
            v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
        }
        return v;
    }

    // A line ended by CR LF holding no other CR, LF or NUL.
    std::optional<std::string> line()
    {
        const size_t end = m_in.find("\r\n", m_pos);
        if (end == std::string::npos) return std::nullopt;
        std::string l = m_in.substr(m_pos, end - m_pos);
        // The explicit length 3 keeps the NUL in the search set; a plain literal would end before
        // it.
        if (l.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
        m_pos = end + 2;
        return l;
    }

    // Field lines up to the empty one; names lower-cased. False when malformed.
    bool fields(std::vector<std::pair<std::string, std::string>>& out)
    {
        for (;;) {
            const auto l = line();
            if (!l) return false;
            if (l->empty()) return true;
            const size_t colon = l->find(':');
            // A leading blank would be a folded continuation line, which counts as malformed here.
            if (colon == std::string::npos || blank((*l)[0])) return false;
            const std::string name = l->substr(0, colon);
            // This also refuses a blank before the colon, as in "Content-Length : 5".
            for (char c : name)
                if (blank(c)) return false;
            out.emplace_back(lower(name), trim(l->substr(colon + 1)));
        }
    }

    std::optional<std::string> chunkedBody()
    {
        std::string body;
        for (;;) {
            const auto l = line();
            if (!l) return std::nullopt;
            // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" is a chunk
            // of 26 bytes.
            const auto size = number(trim(l->substr(0, l->find(';'))), 16);
            if (!size) return std::nullopt;
            if (*size == 0) break;
            // The length test comes first, so that compare starts inside the input. m_pos never
            // passes the end, so the subtraction cannot wrap.
            if (m_in.size() - m_pos < *size + 2 || m_in.compare(m_pos + *size, 2, "\r\n") != 0) return std::nullopt;
            body += m_in.substr(m_pos, *size);
            m_pos += *size + 2;
        }
        // Trailers are read only to find where the request ends; they change neither body nor
        // framing.
        std::vector<std::pair<std::string, std::string>> trailers;
        if (!fields(trailers)) return std::nullopt;
        return body;
    }

    std::optional<seenRequest> next()
    {
        const auto requestLine = line();
        if (!requestLine) return std::nullopt;
        const size_t a = requestLine->find(' ');
        const size_t b = a == std::string::npos ? a : requestLine->find(' ', a + 1);
        if (b == std::string::npos) return std::nullopt;
        // The first two spaces split the line. "GET /a HTTP/1.1" has them at 3 and 6, giving
        // "GET", "/a" and "HTTP/1.1"; a third space would stay in the version.
        seenRequest r{requestLine->substr(0, a), requestLine->substr(a + 1, b - a - 1), requestLine->substr(b + 1), ""};
        std::vector<std::pair<std::string, std::string>> head;
        if (!fields(head)) return std::nullopt;
        std::vector<std::string> lengths, codings;
        for (const auto& [name, value] : head) {
            if (name == "content-length") lengths.push_back(value);
            if (name == "transfer-encoding") codings.push_back(value);
        }
        // Two codings, or a coding beside a length, leave the end of the body ambiguous, so
        // reading stops here.
        if (codings.size() > 1 || (!codings.empty() && !lengths.empty())) return std::nullopt;
        // Repeated lengths must match as text: "5" and "5" pass, "5" and "05" do not.
        for (const auto& l : lengths)
            if (l != lengths.front()) return std::nullopt;
        if (!codings.empty() && lower(codings.front()) == "chunked") {
            const auto body = chunkedBody();
            if (!body) return std::nullopt;
            r.body = *body;
            return r;
        }
        if (!codings.empty() && lower(codings.front()) != "identity") return std::nullopt;
        // Without a length the body is empty and the next request starts right after the head. An
        // "identity" coding always ends up here, since it cannot stand beside a length.
        const auto length = lengths.empty() ? std::optional<size_t>(0) : number(lengths.front(), 10);
        if (!length || m_in.size() - m_pos < *length) return std::nullopt;
        r.body = m_in.substr(m_pos, *length);
        m_pos += *length;
        return r;
    }

    // Only a reference: the string must outlive the reader.
    const std::string& m_in;
    size_t m_pos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // One thread plays both ends, so a full or empty socket must return at once instead of
    // blocking the loop.
    socketOps::setNonblock(fds[1], true);
    served().clear();
    {
        refCountedTimeSlicer<httpServer_Connection, trigger> c(fds[0], listener());
        size_t written = 0;
        bool shut = false;
        char sink[65536];
        for (int slice = 0;; ++slice) {
            if (slice > 200000) __builtin_trap(); // the reader never finishes
            if (written < size) {
                // A partial or failed send leaves the rest for the next slice. MSG_NOSIGNAL keeps
                // a peer that has already closed from killing the process with SIGPIPE.
                const ssize_t n = ::send(fds[1], data + written, size - written, MSG_NOSIGNAL);
                if (n > 0) written += static_cast<size_t>(n);
            } else if (!shut) {
                ::shutdown(fds[1], SHUT_WR);
                // Only the sending side is shut, and only once, so replies can still be read after
                // the end of the input.
                shut = true;
            }
            // Replies are thrown away, but they must be drained, or a full socket could keep the
            // server waiting to send.
            while (::recv(fds[1], sink, sizeof(sink), 0) > 0) {
            }
            if (c.timeSlice().done) break;
        }
    }
    ::close(fds[1]);
    const std::vector<seenRequest> strict = strictReader(std::string(reinterpret_cast<const char*>(data), size)).all();
    const std::vector<seenRequest>& mine = served();
    // The server's list must be a prefix of the strict one: with three strict requests it may
    // serve two, and those two must be equal.
    if (mine.size() > strict.size()) __builtin_trap();
    for (size_t i = 0; i < mine.size(); ++i)
        if (!(mine[i] == strict[i])) __builtin_trap();
    return 0;
}
