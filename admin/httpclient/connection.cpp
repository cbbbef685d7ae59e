/*
 * Manages one client connection's socket, checks and queues requests for it, builds the text that
 * is sent, and supplies callbacks that post results back. Each queueRequest form goes through
 * enqueue, which checks the request, wraps it with its callbacks in a state object, pushes that
 * onto m_requests and then wakes the thread attached through attachWaker. In the one-argument form
 * the state object is also the user data, which is how the queue callbacks reach the request. A
 * socket can be created only while none is held, so replacing one means closing it first.
 */
#include "admin/httpclient/connection.h"

#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Text that goes into the request head must not end a line or the head early.
bool safeHeadText(const std::string& text)
{
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// These signature texts start the error messages of enqueue, so a refused request names the
// overload that was called.
const char* const queueFull =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
    "responseCallback_t, errorCallback_t, statusCallback_t, continueCallback_t, void*)";
const char* const queueThree = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, "
                               "responseCallback_t, errorCallback_t, statusCallback_t, void*)";
const char* const queueOne = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

} // namespace

// The map sorts names by exact spelling, so a plain find() for "content-length" would miss
// "Content-Length"; hence the scan over lower-cased names. If two spellings are present, the one
// that sorts first wins.
std::map<std::string, std::string>::const_iterator httpClient_Connection::findHeader(
    const std::map<std::string, std::string>& headers, const std::string& name)
{
    const std::string wanted = stringUtil::toLower(name);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (stringUtil::toLower(it->first) == wanted) return it;
    return headers.end();
}

httpClient_Connection::connectionDescriptor::connectionDescriptor(const std::string& host, int port)
    : m_host(host), m_port(port)
{
    in_addr literal{};
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        m_address = host;
        return;
    }
    m_address = socketOps::hostToAddress(host, 0);
    if (m_address.empty()) fail("Could not resolve address for " + host);
}

httpClient_Connection::httpClient_Connection(const connectionDescriptor& descriptor) : m_descriptor(descriptor)
{
    openSocket();
}

httpClient_Connection::~httpClient_Connection() { closeSocket(); }

void httpClient_Connection::setNonblock(bool on)
{
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

void httpClient_Connection::createSocket()
{
    // Overwriting a held descriptor would lose the only handle to it, so the caller has to close
    // it first.
    if (m_socket != socketOps::cINVALID_SOCKET)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_socket = socketOps::createTCPSocketTHROW();
    setCloseOnExec(m_socket);
}

void httpClient_Connection::closeSocket() noexcept
{
    if (m_socket != socketOps::cINVALID_SOCKET) {
        socketOps::setNonblock(m_socket, false);
        socketOps::closeTCPSocket(m_socket);
    }
    // Going back to the invalid value makes a repeated close harmless, for example the
    // destructor's after the runner has already closed the socket.
    m_socket = socketOps::cINVALID_SOCKET;
    m_connected = false;
}

void httpClient_Connection::resetSocket()
{
    closeSocket();
    openSocket();
}

// A new non-blocking socket, or none and the exception.
void httpClient_Connection::openSocket()
{
    createSocket();
    try {
        setNonblock(true);
    } catch (...) {
        // When the constructor throws, the destructor does not run, so the new socket has to be
        // closed here.
        closeSocket();
        throw;
    }
}

// Without a fresh socket the next attempt makes one, or fails with the cause.
void httpClient_Connection::resetSocketQuietly() noexcept
{
    try {
        resetSocket();
    } catch (...) {
        closeSocket();
    }
}

void httpClient_Connection::notifyStatus(const std::string& text)
{
    statePtr h;
    bool found = false;
    // The text goes to the request at the front of the queue; with an empty queue or no status
    // callback it is dropped.
    m_requests.has_front(h, found);
    if (found && h->m_statusCallback) h->m_statusCallback(h->m_request, text, h->m_userData);
}

// ---- queueing ----

httpClient_Connection::requestPtr httpClient_Connection::enqueue(const requestPtr& request, const char* who,
                                                                 const callbacks& with)
{
    if (request->getHost() != m_descriptor.m_host)
        fail(std::string(who) + " - IP host in request does not match connection object");
    if (request->getPort() != m_descriptor.m_port)
        fail(std::string(who) + " - IP port in request does not match connection object");
    // formatRequest joins these parts without escaping. A blank in the method would add a field to
    // the request line, and a value such as "a\r\nX: b" would turn into two header lines.
    bool safe = safeHeadText(request->method()) && request->method().find(' ') == std::string::npos;
    for (const auto& [name, value] : request->headers()) safe = safe && safeHeadText(name) && safeHeadText(value);
    if (!safe) fail(std::string(who) + " - Line break in request method or header");
    // Where char is signed, a byte such as 0xC3 is -61 and would count as a control character; as
    // unsigned it is 195 and passes.
    for (const char c : request->target())
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') fail(std::string(who) + " - Blank or control character in request target");
    statePtr s(new httpClient_RequestState);
    s->m_response = entryPtr(new httpClient_RequestResponseEntry);
    s->m_request = request;
    s->m_timeout = request->getTimeout();
    s->m_maxErrors = request->getMaxErrors();
    s->m_responseCallback = with.onResponse;
    s->m_errorCallback = with.onError;
    s->m_statusCallback = with.onStatus;
    s->m_continueCallback = with.onContinue;
    // A raw pointer adds no reference, so the state does not keep itself alive through its own
    // user data.
    s->m_userData = with.ownState ? s.get() : with.userData;
    // The state must be complete before the push, because the serving thread may pick it up at
    // once. The wake comes after it, so that the woken thread finds the request in the queue.
    m_requests.push(s);
    wake();
    return request;
}

httpClient_Connection::requestPtr httpClient_Connection::queueRequest(requestPtr request, responseCallback_t onResponse,
                                                                      errorCallback_t onError, statusCallback_t onStatus,
                                                                      continueCallback_t onContinue, void* userData)
{
    return enqueue(request, queueFull, {onResponse, onError, onStatus, onContinue, userData, false});
}

httpClient_Connection::requestPtr httpClient_Connection::queueRequest(requestPtr request, responseCallback_t onResponse,
                                                                      errorCallback_t onError, statusCallback_t onStatus,
                                                                      void* userData)
{
    return enqueue(request, queueThree, {onResponse, onError, onStatus, alwaysContinue, userData, false});
}

httpClient_Connection::requestPtr httpClient_Connection::queueRequest(requestPtr request)
{
    return enqueue(request, queueOne,
                   {queueResponseCallback, queueErrorCallback, queueStatusCallback, continueUnlessCancelled, nullptr, true});
}

httpClient_Connection::requestPtr httpClient_Connection::makeRequest(const std::string& method,
                                                                     const std::string& path) const
{
    // Host and port come from the descriptor, the same values enqueue compares against.
    return requestPtr(new httpClient_Request(m_descriptor.m_host, m_descriptor.m_port, method, path));
}

void httpClient_Connection::attachWaker(const std::shared_ptr<wakePipe>& waker)
{
    stackLock sl(m_wakerLock);
    m_waker = waker;
}

void httpClient_Connection::wake()
{
    // The pipe is copied under the lock and written outside it. The copy keeps the pipe alive if
    // attachWaker replaces it meanwhile. Without a pipe the request simply stays queued.
    std::shared_ptr<wakePipe> w;
    {
        stackLock sl(m_wakerLock);
        w = m_waker;
    }
    if (w) w->wake();
}

std::string httpClient_Connection::formatRequest(const httpClient_Request& request)
{
    std::string text = request.method() + " " + request.target() + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers()) {
        // The real length is always written below; a second one would contradict it.
        if (stringUtil::toLower(name) == "content-length") continue;
        text += name + ": " + value + "\r\n";
    }
    // The length is written even for an empty body, as 0; a body of "abc" gives 3. The second line
    // break ends the head, and the body follows unchanged.
    text += "Content-Length:" + stringUtil::tos<size_t>(request.body().size()) + "\r\n\r\n";
    text += request.body();
    return text;
}

// ---- queue callbacks ----

void queueResponseCallback(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void* state)
{
    // The cast holds only for requests queued with ownState set; any other user data would be read
    // as the wrong type.
    auto* s = static_cast<httpClient_Connection::httpClient_RequestState*>(state);
    // Entries start out as statusText, so the response has to be marked as final before it is
    // posted.
    s->m_response->m_type = httpClient_RequestResponseEntry::finalResponse;
    s->m_request->postResponse(s->m_response);
}

namespace {
void postText(void* state, int type, const std::string& text)
{
    auto* s = static_cast<httpClient_Connection::httpClient_RequestState*>(state);
    // Each text gets an entry of its own, so several can wait in the queue and the response being
    // built in m_response is left alone.
    refPtr<httpClient_RequestResponseEntry> e(new httpClient_RequestResponseEntry);
    e->m_type = type;
    e->m_reason = text;
    s->m_request->postResponse(e);
}
} // namespace

void queueStatusCallback(refPtr<httpClient_Request>, const std::string& text, void* state)
{
    postText(state, httpClient_RequestResponseEntry::statusText, text);
}

void queueErrorCallback(refPtr<httpClient_Request>, const std::string& text, void* state)
{
    postText(state, httpClient_RequestResponseEntry::errorText, text);
}

bool alwaysContinue(refPtr<httpClient_Request>, void*) { return true; }

bool continueUnlessCancelled(refPtr<httpClient_Request> request, void*) { return !request->cancelled(); }
