#include "admin/httpserver/connection.h"

#include "admin/httpserver/listener.h"
#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <stdexcept>

namespace {

// A bigger buffer than this is given back once the connection is idle.
constexpr size_t keptCapacity = 65536;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

} // namespace

httpServer_Connection::httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener& listener)
    : m_socket(socket), m_listener(listener)
{
    if (m_socket == socketOps::cINVALID_SOCKET)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, true);
    // Asked once: the peer of a socket does not change between requests.
    socketOps::getPeerName(m_socket, m_peerAddress, m_peerPort);
    m_deadline = steadyMs() + limits().m_idleTimeoutMs;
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
    noteRequestBytes();
    return got;
}

void httpServer_Connection::noteRequestBytes() noexcept
{
    if (m_requestBegun || available() == 0) return;
    // From the first byte on, the whole request must arrive within its time.
    m_requestBegun = true;
    m_deadline = steadyMs() + limits().m_requestTimeoutMs;
}

void httpServer_Connection::consume(size_t newScanPos) noexcept
{
    m_scanPos = newScanPos;
    m_searchPos = newScanPos;
}

// True with the position of the CR of the next complete line. Looks at what is
// buffered before it receives, so pipelined requests need no further bytes.
bool httpServer_Connection::readLine(size_t& lineEnd)
{
    size_t pos = m_inBuffer.find("\r\n", m_searchPos);
    received got;
    if (pos == std::string::npos) {
        if (available() > limits().m_maxLineLength) fail("Line too long");
        got = recvAppend();
        pos = m_inBuffer.find("\r\n", m_searchPos);
    }
    if (pos == std::string::npos) {
        // A CR at the end may still be followed by its LF.
        m_searchPos = std::max(m_scanPos, m_inBuffer.empty() ? 0 : m_inBuffer.size() - 1);
        if (got.ended) fail("Premature end of stream");
        if (available() > limits().m_maxLineLength) fail("Line too long");
        return false;
    }
    if (pos - m_scanPos > limits().m_maxLineLength) fail("Line too long");
    lineEnd = pos;
    return true;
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
    m_requestBegun = false;
    m_deadline = steadyMs() + limits().m_idleTimeoutMs;
    noteRequestBytes();
}

void httpServer_Connection::parseRequestLine(size_t lineEnd)
{
    const std::string line = m_inBuffer.substr(m_scanPos, lineEnd - m_scanPos);
    consume(lineEnd + 2);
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
    if (++m_fieldCount > limits().m_maxHeaders) fail("Too many header lines");
}

// A header or trailer line: the name lower-cased, name and value stripped; a
// repeated name keeps the last value.
void httpServer_Connection::storeField(size_t lineEnd)
{
    countField();
    const size_t colon = m_inBuffer.find(':', m_scanPos);
    if (colon == std::string::npos || colon > lineEnd) fail("Badly formed http request");
    const std::string name = stringUtil::stripWhitespace(m_inBuffer.substr(m_scanPos, colon - m_scanPos));
    const std::string value = stringUtil::stripWhitespace(m_inBuffer.substr(colon + 1, lineEnd - colon - 1));
    m_request->m_headers[stringUtil::toLower(name)] = value;
    consume(lineEnd + 2);
}

// Header or trailer lines up to the empty line; true once that is consumed.
bool httpServer_Connection::readFields()
{
    size_t lineEnd = 0;
    while (readLine(lineEnd)) {
        if (lineEnd == m_scanPos) {
            consume(lineEnd + 2);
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
    const std::string coding = it == headers.end() ? std::string() : stringUtil::toLower(it->second);
    if (it == headers.end() || coding == "identity") go(&httpServer_Connection::readBodyState);
    else if (coding == "chunked") go(&httpServer_Connection::readBodyChunkedState);
    else throw std::runtime_error("Unsupported transfer encoding (" + it->second + ")");
}

bool httpServer_Connection::takeChunk()
{
    if (available() < m_contentLength + 2) return false;
    m_request->m_body.append(m_inBuffer, m_scanPos, m_contentLength);
    // The two bytes after the data are passed over whatever they are.
    consume(m_scanPos + m_contentLength + 2);
    return true;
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
        size_t lineEnd = 0;
        if (!readLine(lineEnd)) return waitForRead();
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
            if (it != headers.end()) m_contentLength =
                    parseHttpLength(it->second, 10, limits().m_maxBodySize, "Bad Content-Length", "Request body too large");
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        if (available() < m_contentLength) {
            const received got = recvAppend();
            if (available() < m_contentLength) {
                if (got.ended) fail("Premature socket close");
                return waitForRead();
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
        if (!readLine(lineEnd)) return waitForRead();
        size_t sizeEnd = m_inBuffer.find(';', m_scanPos);
        if (sizeEnd == std::string::npos || sizeEnd > lineEnd) sizeEnd = lineEnd;
        const std::string text = stringUtil::stripWhitespace(m_inBuffer.substr(m_scanPos, sizeEnd - m_scanPos));
        const size_t room = limits().m_maxBodySize - m_request->m_body.size();
        m_contentLength = parseHttpLength(text, 16, room, "Bad chunk size", "Request body too large");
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
        if (!takeChunk()) {
            const received got = recvAppend();
            if (!takeChunk()) {
                if (got.ended) fail("Premature end of stream");
                return waitForRead();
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
