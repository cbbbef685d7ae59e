/*
 * Answers HTTP requests for registered paths, one request per connection, on the thread of the
 * runner it owns. The constructor sets the limits, encodes the expected credentials and opens the
 * listener, which passes requests to onRequest with the server object as user data. From there
 * answer checks method, credentials and path in that order, gives the handler the text after "?",
 * and wraps its body in a 200 reply or falls back to a fixed status page. Handlers are added after
 * construction; until then an authorized request gets 404. The handler map is shared between
 * threads under m_handlersLock.
 */
#include "inputs/titleweb.h"

#include "core/runflag.h"
#include "core/stringutil.h"
#include "inputs/httpdate.h"
#include "inputs/titleupdate.h"

#include <stdexcept>

namespace {

// A request line, 23 header lines and the empty line at most.
constexpr size_t maxHeaderLines = 23;
constexpr size_t maxLineBytes = 4096;
// Bounds the head as a whole: four lines of 4096 bytes already fill it, long before 23 headers do.
constexpr size_t maxHeadBytes = 16384;
// Bodies of POST requests are read and not used.
constexpr size_t maxRequestBody = 8192;
constexpr int sendTimeoutMs = 10000;
constexpr int shutdownUs = 1000000;

struct statusText {
    int code;
    // Ends with the empty line, so it is a complete reply to HEAD without the page.
    const char* head;
    const char* page;
};

// Only these are sent; a handler's reply carries its own head.
const statusText statusTexts[] = {
    {400, "HTTP/1.0 400 Bad Request\r\n\r\n",
     "<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>"},
    {401,
     "HTTP/1.0 401 Unauthorized\r\nServer: Hostrel\r\nWWW-authenticate: basic realm=\"Hostrel\"\r\nContent-type: "
     "text/html\r\n\r\n",
     "<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>"},
    {404,
     "HTTP/1.0 404 Not Found: Hostrel\r\nWWW-authenticate: basic realm=\"Hostrel\"\r\nContent-type: text/html\r\n\r\n",
     "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>"},
};

const statusText& status(int code)
{
    for (const statusText& s : statusTexts)
        if (s.code == code) return s;
    // Reached only if code here asks for a status missing from the table; answer uses 400, 401 and
    // 404.
    throw std::logic_error("djTitleWebServer: no status " + std::to_string(code));
}

std::string statusReply(int code, bool head)
{
    const statusText& s = status(code);
    return head ? std::string(s.head) : std::string(s.head) + s.page;
}

httpServer_Runner::threadConfig serverConfig(int maxConnections, const djTitleWebServer::timing& t)
{
    httpServer_Runner::threadConfig c;
    c.m_shutdownTimeout = shutdownUs;
    httpServer_Limits& l = c.m_limits;
    l.m_maxLineLength = maxLineBytes;
    l.m_maxHeaders = maxHeaderLines;
    l.m_maxHeadSize = maxHeadBytes;
    l.m_maxBodySize = maxRequestBody;
    l.m_idleTimeoutMs = t.idleTimeoutMs;
    l.m_requestTimeoutMs = t.requestTimeoutMs;
    l.m_headTimeoutMs = t.requestTimeoutMs;
    l.m_sendTimeoutMs = sendTimeoutMs;
    // Zero or less becomes one slot; cast directly, a negative count would turn into a huge one.
    l.m_maxConnections = static_cast<size_t>(maxConnections > 0 ? maxConnections : 1);
    // One peer cannot hold more than half of the slots.
    l.m_maxConnectionsPerPeer = std::max<size_t>(1, l.m_maxConnections / 2);
    // 16 connections allow 4 bodies at once; below 4 the division gives 0, which is raised to 1.
    l.m_maxBodiesAtOnce = std::max<size_t>(1, l.m_maxConnections / 4);
    return c;
}

bool isHead(const std::string& method) { return stringUtil::toUpper(method) == "HEAD"; }

bool knownMethod(const std::string& method)
{
    const std::string m = stringUtil::toUpper(method);
    return m == "GET" || m == "HEAD" || m == "POST";
}

} // namespace

djTitleWebServer::djTitleWebServer(uint16_t port, int maxConnections, const std::string& user,
                                   const std::string& password, long maxBodySize, handler_t titleUpdate)
    : djTitleWebServer(port, maxConnections, user, password, maxBodySize, std::move(titleUpdate), timing())
{
}

djTitleWebServer::djTitleWebServer(uint16_t port, int maxConnections, const std::string& user,
                                   const std::string& password, long maxBodySize, handler_t titleUpdate,
                                   const timing& t)
    : m_maxBodySize(maxBodySize), m_titleUpdate(std::move(titleUpdate))
{
    if (user.size() + password.size() > 253) throw std::runtime_error("djTitleWebServer: credentials too long");
    // Both must be set for credentials to be asked; otherwise m_credentials stays empty and
    // authorized lets every request pass.
    if (!user.empty() && !password.empty()) {
        const std::string plain = user + ":" + password;
        base64EncodeBytes(plain.data(), plain.size(), m_credentials);
    }
    m_runner = std::make_unique<httpServer_Runner>(serverConfig(maxConnections, t));
    m_listener = m_runner->createListener(port, "", {}, {});
    (*m_listener).setDefaultCallbackAction(&djTitleWebServer::onRequest, this);
    // With port 0 the system picks the port, so the real number has to be read back from the
    // listener.
    socketOps::endpoint bound;
    (*m_listener).getBoundEndpoint(bound);
    m_port = static_cast<uint16_t>(bound.port);
}

// The runner goes before the other members, since its thread reaches them through the plain
// pointer given to the listener.
djTitleWebServer::~djTitleWebServer() { m_runner.reset(); }

int djTitleWebServer::addTitleUpdateHandler(const std::string& path, const std::string& contentType)
{
    return addHandler(path, contentType, m_titleUpdate);
}

int djTitleWebServer::addHandler(const std::string& path, const std::string& contentType, handler_t handler)
{
    stackLock sl(m_handlersLock);
    // The first handler of a path stays; a second gets -1 and is dropped.
    if (m_handlers.count(path) != 0) return -1;
    m_handlers.emplace(path, handlerEntry{contentType, std::move(handler)});
    return 1;
}

std::optional<djTitleWebServer::handlerEntry> djTitleWebServer::findHandler(const std::string& path) const
{
    stackLock sl(m_handlersLock);
    const auto it = m_handlers.find(path);
    if (it == m_handlers.end()) return std::nullopt;
    // Returns a copy, so the handler runs without the lock and a slow one does not block
    // registration.
    return it->second;
}

// Server thread. Every reply closes the connection: one request each.
bool djTitleWebServer::onRequest(refPtr<httpServer_RequestEntry> request)
{
    const auto* self = static_cast<const djTitleWebServer*>(request->userData());
    request->response() = self->answer(*request);
    request->closeAfterReply();
    return true;
}

bool djTitleWebServer::authorized(const httpServer_RequestEntry& request) const
{
    if (m_credentials.empty()) return true;
    const std::string& header = request.header("authorization");
    const std::string scheme = "basic ";
    // The scheme name matches in any case, the credentials after it only exactly.
    if (header.size() < scheme.size() || stringUtil::toLower(header.substr(0, scheme.size())) != scheme) return false;
    // Skips extra spaces; if nothing follows them, an empty text is compared, which cannot equal
    // the non-empty m_credentials.
    const size_t start = header.find_first_not_of(' ', scheme.size());
    return sameSecret(start == std::string::npos ? std::string() : header.substr(start), m_credentials);
}

std::string djTitleWebServer::answer(const httpServer_RequestEntry& request) const
{
    const bool head = isHead(request.method());
    if (!knownMethod(request.method())) return statusReply(400, head);
    // The dates are read, as clients expect, though no resource here is conditional.
    for (const char* name : {"if-modified-since", "if-unmodified-since"})
        if (request.hasHeader(name)) (void)parseHttpDate(request.header(name).c_str());
    // Checked before the path, so a peer without credentials cannot learn which paths exist.
    if (!authorized(request)) return statusReply(401, head);
    const std::optional<handlerEntry> handler = findHandler(request.path());
    if (!handler) return statusReply(404, head);
    const std::string& uri = request.uri();
    const size_t question = uri.find('?');
    // "/admin.cgi" gives no query, "/admin.cgi?" an empty one.
    const std::optional<std::string> query =
        question == std::string::npos ? std::nullopt : std::optional<std::string>(uri.substr(question + 1));
    std::string body;
    // A refusal and a body over the limit both look like a missing page.
    if (handler->handler(query, request.peerAddress(), body) <= 0 || static_cast<long>(body.size()) > m_maxBodySize)
        return statusReply(404, head);
    std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: " + handler->contentType +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // HEAD runs the handler too and gets the length of the body it leaves out.
    if (!head) reply += body;
    return reply;
}
