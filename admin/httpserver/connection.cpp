#include "admin/httpserver/connection.h"

#include "admin/httpserver/listener.h"
#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <sys/socket.h>

#include <stdexcept>

namespace {

// A bigger buffer than this is given back once the connection is idle.
constexpr size_t keptCapacity = 65536;
// How long a refused peer may go on sending before the socket closes.
constexpr int drainMs = 2000;

const std::string headTooLargeStatusLine = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
const std::string headTooLargePage = "<html><body>Request Header Fields Too Large</body></html>";
const std::string bodyTooLargeStatusLine = "HTTP/1.1 413 Payload Too Large\r\n";
const std::string bodyTooLargePage = "<html><body>Payload Too Large</body></html>";
const std::string continueReply = "HTTP/1.1 100 Continue\r\n\r\n";

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }
[[noreturn]] void headTooLarge() { throw httpServer_Refusal(headTooLargeStatusLine, headTooLargePage); }
[[noreturn]] void bodyTooLarge() { throw httpServer_Refusal(bodyTooLargeStatusLine, bodyTooLargePage); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Optional white space as the protocol has it: blanks and tabs, nothing else.
std::string trimBlanks(const std::string& text, size_t from, size_t to)
{
    while (from < to && isBlank(text[from])) ++from;
    while (to > from && isBlank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

} // namespace

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener)
    : m_socket(socket), m_listener(listener)
{
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, true);
    // Left at the kernel's size when refused: the pause before a pipelined
    // request still bounds what waits there, only less tightly.
    limitSendBuffer(m_socket, limits().m_sendBufferBytes);
    // Asked once: the peer of a socket does not change between requests.
    socketOps::getPeerName(m_socket, m_peerAddress, m_peerPort);
    m_lastProgress = steadyMs();
    m_deadline = m_lastProgress + limits().m_idleTimeoutMs;
}

httpServer_Connection::~httpServer_Connection() { closeSocket(); }

void httpServer_Connection::closeSocket() noexcept
{
    if (m_socket == socketOps::cINVALID_SOCKET) return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::cINVALID_SOCKET;
}

int64_t httpServer_Connection::deadline() const noexcept
{
    if (m_retryAt == 0) return m_deadline;
    if (m_deadline == 0) return m_retryAt;
    return std::min(m_deadline, m_retryAt);
}

const httpServer_Limits& httpServer_Connection::limits() const { return m_listener.limits(); }

void httpServer_Connection::go(state_t next)
{
    static_cast<fsm<httpServer_Connection, trigger>*>(this)->trans(next);
}

trigger httpServer_Connection::waitForRead() const
{
    trigger t;
    t.readFds.push_back(m_socket);
    return t;
}

trigger httpServer_Connection::runAgain()
{
    trigger t;
    t.runAgain = true;
    return t;
}

void httpServer_Connection::checkTimeout() const
{
    if (m_deadline != 0 && steadyMs() >= m_deadline) fail("Timeout");
}

// ---- reading ----

received httpServer_Connection::recvAppend()
{
    const received got = recvInto(m_socket, m_inBuffer);
    if (got.failed) throw std::runtime_error(socketOps::errString(got.error));
    if (got.bytes > 0 || got.ended) m_heardFrom = true;
    if (got.bytes > 0) m_lastProgress = steadyMs();
    noteRequestBytes();
    return got;
}

void httpServer_Connection::noteRequestBytes() noexcept
{
    if (m_requestBegun || available() == 0) return;
    // From the first byte on, the head must arrive within its time and the
    // whole request within its own.
    m_requestBegun = true;
    m_requestStart = steadyMs();
    m_deadline = m_requestStart + std::min(limits().m_headTimeoutMs, limits().m_requestTimeoutMs);
}

void httpServer_Connection::consume(size_t newScanPos) noexcept
{
    m_scanPos = newScanPos;
    m_searchPos = newScanPos;
}

// True with the position of the CR of the next complete line. Looks at what is
// buffered before it receives, so pipelined requests need no further bytes.
bool httpServer_Connection::readLine(size_t& lineEnd, lineKind kind)
{
    if (scanLine(lineEnd, kind)) return true;
    const received got = recvAppend();
    if (scanLine(lineEnd, kind)) return true;
    if (got.ended) fail("Premature end of stream");
    return false;
}

// Only CR LF ends a line, and a line holds no other CR, no LF and no NUL: a
// reader that took any of them otherwise would see a request end elsewhere.
bool httpServer_Connection::scanLine(size_t& lineEnd, lineKind kind)
{
    size_t i = m_searchPos;
    for (; i < m_inBuffer.size(); ++i) {
        const char c = m_inBuffer[i];
        if (c == '\n' || c == '\0') fail("Badly formed http request. LF or NUL inside a line");
        if (c != '\r') continue;
        // A CR at the end may still be followed by its LF.
        if (i + 1 == m_inBuffer.size()) break;
        if (m_inBuffer[i + 1] != '\n') fail("Badly formed http request. CR inside a line");
        checkLineSize(i - m_scanPos, kind);
        m_searchPos = i;
        lineEnd = i;
        return true;
    }
    m_searchPos = i;
    checkLineSize(i - m_scanPos, kind);
    return false;
}

// A line of this length, complete or still growing, must fit its bounds.
void httpServer_Connection::checkLineSize(size_t length, lineKind kind) const
{
    if (kind == lineKind::chunkSize) {
        if (length > limits().m_maxLineLength) fail("Line too long");
        return;
    }
    if (length > limits().m_maxLineLength || m_headBytes + length + 2 > limits().m_maxHeadSize) headTooLarge();
}

void httpServer_Connection::consumeField(size_t lineEnd) noexcept
{
    m_headBytes += lineEnd + 2 - m_scanPos;
    consume(lineEnd + 2);
}

void httpServer_Connection::beginRequest()
{
    m_request = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry);
    m_request->m_peerAddress = m_peerAddress;
    m_request->m_peerPort = m_peerPort;
    // Bytes of a pipelined next request stay; only the consumed ones go.
    m_inBuffer.erase(0, m_scanPos);
    if (m_inBuffer.empty() && m_inBuffer.capacity() > keptCapacity) std::string().swap(m_inBuffer);
    consume(0);
    std::string().swap(m_outgoing);
    m_fieldCount = 0;
    m_headBytes = 0;
    m_expectContinue = false;
    m_interim.clear();
    m_requestBegun = false;
    m_deadline = steadyMs() + limits().m_idleTimeoutMs;
    noteRequestBytes();
}

void httpServer_Connection::parseRequestLine(size_t lineEnd)
{
    const std::string line = m_inBuffer.substr(m_scanPos, lineEnd - m_scanPos);
    consumeField(lineEnd);
    const size_t first = line.find(' ');
    if (first == std::string::npos) fail("Badly formed http request");
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) fail("Badly formed http request");
    httpServer_RequestEntry& r = *m_request;
    r.m_method = line.substr(0, first);
    r.m_uri = line.substr(first + 1, second - first - 1);
    r.m_version = line.substr(second + 1);
    if (r.m_uri.empty()) fail("Badly formed http request. Request URI empty");
    if (r.m_uri[0] == '/') {
        r.m_path = r.m_uri;
    } else {
        const size_t scheme = r.m_uri.find("://");
        if (scheme == std::string::npos) fail("Badly formed http request. Absolute URI missing protocol specifier.");
        if (scheme + 3 >= r.m_uri.size()) fail("Badly formed http request. URI has no host after protocol specifier");
        const size_t slash = r.m_uri.find('/', scheme + 3);
        if (slash == std::string::npos) fail("Badly formed http request. There is no path.");
        r.m_path = r.m_uri.substr(slash);
    }
    r.m_query.clear();
    const size_t question = r.m_path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < r.m_path.size()) r.m_query.parseString(r.m_path.substr(question + 1));
        r.m_path.erase(question);
    }
}

void httpServer_Connection::countField()
{
    if (++m_fieldCount > limits().m_maxHeaders) headTooLarge();
}

// A header or trailer line: the name lower-cased, the value without blanks
// around it; a repeated name keeps the last value. A folded line, a blank
// before the colon and a second length or coding are refused: each is read
// differently by some reader, and the framing must have one reading only.
void httpServer_Connection::storeField(size_t lineEnd)
{
    countField();
    const size_t colon = m_inBuffer.find(':', m_scanPos);
    if (colon == std::string::npos || colon > lineEnd) fail("Badly formed http request");
    for (size_t i = m_scanPos; i < colon; ++i)
        if (isBlank(m_inBuffer[i])) fail("Badly formed http request. Blank in a header name or a folded line");
    const std::string name = stringUtil::toLower(m_inBuffer.substr(m_scanPos, colon - m_scanPos));
    const std::string value = trimBlanks(m_inBuffer, colon + 1, lineEnd);
    auto& headers = m_request->m_headers;
    if (name == "content-length" || name == "transfer-encoding") {
        const auto earlier = headers.find(name);
        // The same length twice says nothing new; anything else is two framings.
        if (earlier != headers.end() && !(name == "content-length" && earlier->second == value))
            fail("Badly formed http request. Repeated framing header");
    }
    headers[name] = value;
    consumeField(lineEnd);
}

// Header or trailer lines up to the empty line; true once that is consumed.
bool httpServer_Connection::readFields()
{
    size_t lineEnd = 0;
    while (readLine(lineEnd, lineKind::field)) {
        if (lineEnd == m_scanPos) {
            consumeField(lineEnd);
            return true;
        }
        storeField(lineEnd);
    }
    return false;
}

void httpServer_Connection::chooseBodyState()
{
    const auto& headers = m_request->m_headers;
    const auto it = headers.find("transfer-encoding");
    if (it != headers.end() && headers.count("content-length") != 0)
        fail("Badly formed http request. Content-Length with Transfer-Encoding");
    // The head is in: the body has the rest of the request's time.
    if (m_requestBegun) m_deadline = m_requestStart + limits().m_requestTimeoutMs;
    planContinue();
    const std::string coding = it == headers.end() ? std::string() : stringUtil::toLower(it->second);
    if (it == headers.end() || coding == "identity") go(&httpServer_Connection::readBodyState);
    else if (coding == "chunked") go(&httpServer_Connection::readBodyChunkedState);
    else throw std::runtime_error("Unsupported transfer encoding (" + it->second + ")");
}

// A length (base 10) or chunk size (base 16): malformed text closes silently,
// a length beyond the room left for the body earns a 413.
size_t httpServer_Connection::bodyLength(const std::string& text, int base, size_t room, const char* badText) const
{
    const char* digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    if (text.empty() || text.find_first_not_of(digits) != std::string::npos) fail(badText);
    try {
        return parseHttpLength(text, base, room, badText, "Request body too large");
    } catch (const std::runtime_error&) {
        bodyTooLarge();
    }
}

bool httpServer_Connection::takeChunk()
{
    if (available() < m_contentLength + 2) return false;
    // The data must end with its CR LF, or the next size line is not where a
    // strict reader looks for it.
    if (m_inBuffer.compare(m_scanPos + m_contentLength, 2, "\r\n") != 0)
        fail("Badly formed http request. Chunk data not ended by CR LF");
    m_request->m_body.append(m_inBuffer, m_scanPos, m_contentLength);
    consume(m_scanPos + m_contentLength + 2);
    return true;
}

// A client that sent "Expect: 100-continue" waits for the go-ahead before its
// body; one that already sends the body needs none.
void httpServer_Connection::planContinue()
{
    m_expectContinue = m_request->m_version != "HTTP/1.0" && available() == 0 &&
                       stringUtil::toLower(m_request->header("expect")) == "100-continue";
}

// True once no interim reply is left to send.
bool httpServer_Connection::sendInterim()
{
    if (m_expectContinue) {
        m_expectContinue = false;
        m_interim = continueReply;
        m_interimSent = 0;
    }
    if (m_interim.empty()) return true;
    if (!sendRemainder(m_socket, m_interim, m_interimSent)) return false;
    m_interim.clear();
    return true;
}

trigger httpServer_Connection::waitForBody() const
{
    trigger t = waitForRead();
    if (!m_interim.empty()) t.writeFds.push_back(m_socket);
    return t;
}

trigger httpServer_Connection::refuse(const httpServer_Refusal& r) noexcept
{
    try {
        m_expectContinue = false;
        m_interim.clear();
        return sendOwnReply(httpClosingReply(r.m_statusLine, r.m_page), true);
    } catch (...) {
        go(&httpServer_Connection::errorState);
        return runAgain();
    }
}

// ---- states ----

trigger httpServer_Connection::initialState(const message_t& m)
{
    if (m.isTimeSlice()) go(&httpServer_Connection::readRequestLineState);
    return runAgain();
}

trigger httpServer_Connection::readRequestLineState(const message_t& m)
{
    if (m_finishUp && m_scanPos == 0) {
        trigger t;
        t.done = true;
        return t;
    }
    return guarded([&] {
        if (m.isEnter()) {
            beginRequest();
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        // A peer that sends requests and does not read the replies would fill
        // the send buffer and hold its slot as busy: the next request waits
        // until there is room for its reply, reading nothing meanwhile.
        if (m_answeredBefore && sendBufferFull(m_socket)) {
            trigger t;
            t.writeFds.push_back(m_socket);
            return t;
        }
        size_t lineEnd = 0;
        if (!readLine(lineEnd, lineKind::field)) return waitForRead();
        parseRequestLine(lineEnd);
        go(&httpServer_Connection::readHeaderLineState);
        return runAgain();
    });
}

trigger httpServer_Connection::readHeaderLineState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            m_request->m_headers.clear();
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        if (!readFields()) return waitForRead();
        chooseBodyState();
        return runAgain();
    });
}

trigger httpServer_Connection::readBodyState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            m_request->m_body.clear();
            m_contentLength = 0;
            const auto& headers = m_request->m_headers;
            const auto it = headers.find("content-length");
            if (it != headers.end()) m_contentLength = bodyLength(it->second, 10, limits().m_maxBodySize, "Bad Content-Length");
            if (m_contentLength == 0) m_expectContinue = false;
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        sendInterim();
        if (available() < m_contentLength) {
            const received got = recvAppend();
            if (available() < m_contentLength) {
                if (got.ended) fail("Premature socket close");
                return waitForBody();
            }
        }
        // Exactly the declared length: what follows belongs to the next request.
        m_request->m_body.assign(m_inBuffer, m_scanPos, m_contentLength);
        consume(m_scanPos + m_contentLength);
        go(&httpServer_Connection::requestCompleteState);
        return runAgain();
    });
}

trigger httpServer_Connection::readBodyChunkedState(const message_t& m)
{
    if (m.isEnter()) m_request->m_body.clear();
    if (m.isTimeSlice()) go(&httpServer_Connection::readBodyChunkedSizeState);
    return runAgain();
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            m_contentLength = 0;
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        size_t lineEnd = 0;
        sendInterim();
        if (!readLine(lineEnd, lineKind::chunkSize)) return waitForBody();
        size_t sizeEnd = m_inBuffer.find(';', m_scanPos);
        if (sizeEnd == std::string::npos || sizeEnd > lineEnd) sizeEnd = lineEnd;
        const std::string text = trimBlanks(m_inBuffer, m_scanPos, sizeEnd);
        const size_t room = limits().m_maxBodySize - m_request->m_body.size();
        m_contentLength = bodyLength(text, 16, room, "Bad chunk size");
        consume(lineEnd + 2);
        go(m_contentLength == 0 ? &httpServer_Connection::readBodyChunkedTrailersState
                                : &httpServer_Connection::readBodyChunkedContentState);
        return runAgain();
    });
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t& m)
{
    return guarded([&] {
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        sendInterim();
        if (!takeChunk()) {
            const received got = recvAppend();
            if (!takeChunk()) {
                if (got.ended) fail("Premature end of stream");
                return waitForBody();
            }
        }
        go(&httpServer_Connection::readBodyChunkedSizeState);
        return runAgain();
    });
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t& m)
{
    return guarded([&] {
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        if (!readFields()) return waitForRead();
        go(&httpServer_Connection::requestCompleteState);
        return runAgain();
    });
}

trigger httpServer_Connection::drainBeforeCloseState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            ::shutdown(m_socket, SHUT_WR);
            std::string().swap(m_inBuffer);
            consume(0);
            m_deadline = steadyMs() + drainMs;
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        std::string dropped;
        const received got = recvInto(m_socket, dropped);
        if (got.ended || got.failed) {
            go(&httpServer_Connection::closeState);
            return runAgain();
        }
        return waitForRead();
    });
}

trigger httpServer_Connection::errorState(const message_t& m)
{
    if (m.isTimeSlice()) go(&httpServer_Connection::closeState);
    return runAgain();
}

trigger httpServer_Connection::closeState(const message_t& m)
{
    if (!m.isTimeSlice()) return runAgain();
    closeSocket();
    trigger t;
    t.done = true;
    return t;
}
