// The states that carry the head request from connecting to its response,
// and the two that end an attempt.
#include "admin/httpclient/connection.h"

#include "admin/httpserver/sockio.h"
#include "core/stringutil.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace {

// checkBound also adds this to maxResponseSize, which leaves some space for status line, headers
// and chunk framing beside a body of the full size.
constexpr size_t maxLineLength = 16384;
// Headers and trailers share this limit, because m_fieldCount is reset on entering
// readStatusLineState and not again before the trailers.
constexpr size_t maxFieldLines = 200;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Reads digits up to the first other character, so empty or non-numeric text gives 0. Stopping
// after nine digits keeps the value at 999999999 at most, which fits an int.
int leadingNumber(const std::string& text)
{
    int value = 0;
    for (size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

} // namespace

// ---- helpers ----

void httpClient_Connection::go(state_t next) { static_cast<fsm<httpClient_Connection, trigger>*>(this)->trans(next); }

// Runs one state's work and turns an exception in a time slice into a failed attempt. m_lastError
// is set before the switch because errorState reads it on entry. An exception during any other
// message is dropped and the state kept.
template <typename F>
trigger httpClient_Connection::guarded(const message_t& m, const char* who, F&& work) noexcept
{
    try {
        return work();
    } catch (const std::exception& e) {
        if (!m.isTimeSlice()) return runAgain();
        m_lastError = e.what();
    } catch (...) {
        if (!m.isTimeSlice()) return runAgain();
        // The chunked body's text has always ended with a full stop; callers may match it.
        const bool fullStop = std::string_view(who) == "readBodyChunkedState";
        m_lastError = std::string("trigger httpClient_Connection::") + who +
                      "(const httpClient_Connection::message_t&) - Unknown exception" + (fullStop ? "." : "");
    }
    go(&httpClient_Connection::errorState);
    return runAgain();
}

trigger httpClient_Connection::runAgain()
{
    trigger t;
    t.runAgain = true;
    return t;
}

trigger httpClient_Connection::waitRead() const
{
    trigger t;
    t.readFds.push_back(m_socket);
    return t;
}

trigger httpClient_Connection::waitWrite() const
{
    trigger t;
    t.writeFds.push_back(m_socket);
    return t;
}

// The abort callback is asked first, so an abort wins over a timeout that has expired as well. A
// null text skips the time check, and a timeout of zero or less disables it.
void httpClient_Connection::prologue(const char* timeoutText)
{
    httpClient_RequestState& h = *m_current;
    if (h.m_continueCallback && !h.m_continueCallback(h.m_request, h.m_userData)) fail("User abort");
    if (timeoutText && h.m_timeout > 0 && steadyMs() - h.m_phaseStart > h.m_timeout) fail(timeoutText);
}

// A phase spans several states: the one begun in establishConnectionState runs on through
// waitingForConnectionState, and the one begun in sendRequestState lasts until the whole response
// is read.
void httpClient_Connection::startPhase()
{
    httpClient_RequestState& h = *m_current;
    h.m_phaseStart = steadyMs();
    // prologue fails once more than the timeout has passed, hence the extra millisecond: start
    // 1000 and timeout 500 give 1501, the first moment at which 501 > 500 holds. Zero stands for
    // no deadline.
    m_deadline = h.m_timeout > 0 ? h.m_phaseStart + h.m_timeout + 1 : 0;
}

// Returns a socket failure instead of throwing it, since a body state may still complete from what
// is buffered.
received httpClient_Connection::receive()
{
    const received got = recvInto(m_socket, m_current->m_inBuffer);
    checkBound();
    return got;
}

// The subtraction is unsigned, so m_scanPos must not pass the end of the buffer.
size_t httpClient_Connection::unparsed() const { return m_current->m_inBuffer.size() - m_current->m_scanPos; }

// Parsed bytes stay in m_inBuffer until readStatusLineState clears it, so the bound covers the
// response as received, not just its unparsed part. A maximum of 1000 lets the buffer hold 17384
// bytes.
void httpClient_Connection::checkBound() const
{
    if (m_current->m_inBuffer.size() > m_current->m_request->maxResponseSize() + maxLineLength)
        fail("Response too large");
}

// The CR of the next complete line; false while it is not all there.
bool httpClient_Connection::findLineEnd(size_t& lineEnd, const received& got) const
{
    const httpClient_RequestState& h = *m_current;
    const size_t pos = h.m_inBuffer.find("\r\n", h.m_scanPos);
    if (pos == std::string::npos) {
        if (got.ended) fail("Premature end of stream");
        if (unparsed() > maxLineLength) fail("Line too long");
        return false;
    }
    // A complete line needs its own check, since its start and its end may arrive in a single
    // read.
    if (pos - h.m_scanPos > maxLineLength) fail("Line too long");
    lineEnd = pos;
    return true;
}

// Serves headers and trailers alike; both go into the response's header map, where a later value
// for the same name replaces the earlier one.
void httpClient_Connection::storeField(size_t lineEnd)
{
    httpClient_RequestState& h = *m_current;
    if (++m_fieldCount > maxFieldLines) fail("Too many header lines");
    const size_t colon = h.m_inBuffer.find(':', h.m_scanPos);
    // The search is not limited to this line, so a colon beyond lineEnd belongs to later data and
    // counts as missing.
    if (colon == std::string::npos || colon > lineEnd) fail("Badly formed server response");
    const std::string name = stringUtil::stripWhitespace(h.m_inBuffer.substr(h.m_scanPos, colon - h.m_scanPos));
    const std::string value = stringUtil::stripWhitespace(h.m_inBuffer.substr(colon + 1, lineEnd - colon - 1));
    h.m_response->m_headers[name] = value;
    h.m_scanPos = lineEnd + 2;
}

// Header or trailer lines; true once the empty line is consumed.
bool httpClient_Connection::parseFields(const received& got)
{
    httpClient_RequestState& h = *m_current;
    size_t lineEnd = 0;
    // When complete lines use up the buffer the loop ends without an error, even if the stream has
    // ended; the state's next read then finds nothing unparsed and fails there.
    while (unparsed() > 0 && findLineEnd(lineEnd, got)) {
        // Just the two bytes of the empty line are consumed, so body bytes received along with the
        // headers stay for the next state.
        if (lineEnd == h.m_scanPos) {
            h.m_scanPos += 2;
            return true;
        }
        storeField(lineEnd);
    }
    return false;
}

// Transfer-Encoding is looked at before Content-Length, so a chunked response has its length
// header ignored. On the other paths m_haveLength and m_length are set before go, because
// readBodyState relies on them.
void httpClient_Connection::chooseBody()
{
    httpClient_RequestState& h = *m_current;
    const auto& headers = h.m_response->m_headers;
    const auto te = findHeader(headers, "Transfer-Encoding");
    const std::string coding = te == headers.end() ? std::string() : stringUtil::toLower(te->second);
    if (te != headers.end() && coding == "chunked") {
        go(&httpClient_Connection::readBodyChunkedState);
        return;
    }
    if (te != headers.end() && coding != "identity") fail("Unsupported transfer encoding (" + te->second + ")");
    const auto length = findHeader(headers, "Content-Length");
    const int code = h.m_response->m_statusCode;
    if (h.m_request->method() == "HEAD" || code == 204 || code == 304) {
        // These never carry a body, whatever their headers say.
        h.m_haveLength = true;
        h.m_length = 0;
        go(&httpClient_Connection::readBodyState);
        return;
    }
    // Without the header m_haveLength is false, and readBodyState reads until the stream ends.
    h.m_haveLength = length != headers.end();
    h.m_length = h.m_haveLength ? parseHttpLength(length->second, 10, h.m_request->maxResponseSize(), "Bad Content-Length", "Response too large") : 0;
    go(&httpClient_Connection::readBodyState);
}

// False while more bytes are needed; moves on after the last chunk.
bool httpClient_Connection::readChunks(const received& got)
{
    httpClient_RequestState& h = *m_current;
    // Bytes that arrived before the stream was lost are still parsed, so a response whose last
    // chunk is already buffered goes on to its trailers.
    const bool lost = got.ended || got.failed;
    while (unparsed() > 0) {
        // m_haveLength tells what comes next and survives between calls: false for a size line,
        // true for m_length bytes of data and the two after them.
        if (!h.m_haveLength) {
            const size_t lineEnd = h.m_inBuffer.find("\r\n", h.m_scanPos);
            if (lineEnd == std::string::npos) {
                if (lost) fail("Premature end of stream");
                if (unparsed() > maxLineLength) fail("Line too long");
                return false;
            }
            // An extension after the size is cut off: "1a;x=1" is read as 1a, 26 bytes. A
            // semicolon beyond lineEnd belongs to later data.
            size_t sizeEnd = h.m_inBuffer.find(';', h.m_scanPos);
            if (sizeEnd == std::string::npos || sizeEnd > lineEnd) sizeEnd = lineEnd;
            const std::string text = stringUtil::stripWhitespace(h.m_inBuffer.substr(h.m_scanPos, sizeEnd - h.m_scanPos));
            // Each size is measured against what the earlier chunks left, so the total stays
            // within maxResponseSize. With a maximum of 1000 and 900 bytes stored, "64" (100
            // bytes) fits and "65" does not.
            const size_t room = h.m_request->maxResponseSize() - h.m_response->m_body.size();
            h.m_length = parseHttpLength(text, 16, room, "Bad chunk size", "Response too large");
            h.m_haveLength = true;
            h.m_scanPos = lineEnd + 2;
            if (h.m_length == 0) {
                go(&httpClient_Connection::entityTrailersState);
                return true;
            }
        } else {
            // A chunk is taken whole: "hello" needs seven unparsed bytes. With fewer, m_scanPos
            // and m_haveLength stay put and the next call resumes here.
            if (unparsed() < h.m_length + 2) break;
            h.m_response->m_body.append(h.m_inBuffer, h.m_scanPos, h.m_length);
            // The two bytes after the data are passed over whatever they are.
            h.m_scanPos += h.m_length + 2;
            h.m_haveLength = false;
        }
    }
    if (lost) fail("Premature end of stream");
    return false;
}

// A kept connection that the server closed (or that carries bytes nobody
// asked for) is replaced before the next request would fail on it.
void httpClient_Connection::dropIfPeerClosed()
{
    char c;
    const ssize_t n = ::recv(m_socket, &c, 1, MSG_PEEK);
    // Would-block means the connection is open and silent, the one result that keeps it. End of
    // stream, a waiting byte and other errors all replace the socket.
    if (n < 0 && socketWouldBlock(socketOps::errCode())) return;
    resetSocketQuietly();
}

// ---- states ----

trigger httpClient_Connection::initialState(const message_t& m)
{
    if (m.isTimeSlice()) go(&httpClient_Connection::idleState);
    return runAgain();
}

// The front request is looked at, not removed. It leaves the queue in requestCompleteState or when
// errorState gives up, so a failed attempt finds it here again.
trigger httpClient_Connection::idleState(const message_t& m)
{
    if (!m.isTimeSlice()) return runAgain();
    statePtr h;
    bool found = false;
    m_requests.has_front(h, found);
    if (found) {
        m_current = h;
        go(&httpClient_Connection::establishConnectionState);
        return runAgain();
    }
    // Nothing to do: sleep until queueRequest wakes the runner.
    m_current = statePtr();
    m_deadline = 0;
    if (m_connected) dropIfPeerClosed();
    // Watching the idle socket for reading lets a close by the server wake the runner, and the
    // check above then runs again.
    return m_connected ? waitRead() : trigger();
}

// A connection kept from the previous request is used as it is. Otherwise a connect is started,
// which may finish at once or be left to waitingForConnectionState.
trigger httpClient_Connection::establishConnectionState(const message_t& m)
{
    return guarded(m, "establishConnectionState", [&] {
        if (m.isEnter()) {
            startPhase();
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue(nullptr);
        if (m_socket == socketOps::cINVALID_SOCKET) resetSocket();
        if (m_connected) {
            go(&httpClient_Connection::sendRequestState);
            return runAgain();
        }
        notifyStatus("Connecting");
        if (socketOps::connectSocket(m_socket, m_descriptor.m_address, m_descriptor.m_port) != -1) {
            m_connected = true;
            go(&httpClient_Connection::sendRequestState);
            return runAgain();
        }
        const int code = socketOps::errCode();
        if (code != EINPROGRESS && code != EAGAIN && code != EWOULDBLOCK) fail(socketOps::errString(code));
        go(&httpClient_Connection::waitingForConnectionState);
        return runAgain();
    });
}

trigger httpClient_Connection::waitingForConnectionState(const message_t& m)
{
    return guarded(m, "waitingForConnectionState", [&] {
        if (!m.isTimeSlice()) return runAgain();
        prologue("Connect timeout");
        std::string error;
        const int progress = connectProgress(m_socket, error);
        if (progress == 0) fail(error);
        // A pending connect makes the socket writable when it ends, in success or failure;
        // connectProgress then tells which.
        if (progress == 1) return waitWrite();
        m_connected = true;
        go(&httpClient_Connection::sendRequestState);
        return runAgain();
    });
}

// Entry prepares the text and the send position afresh, so a retry sends the full request from its
// first byte.
trigger httpClient_Connection::sendRequestState(const message_t& m)
{
    return guarded(m, "sendRequestState", [&] {
        httpClient_RequestState& h = *m_current;
        if (m.isEnter()) {
            startPhase();
            h.m_requestText = formatRequest(*h.m_request);
            h.m_sentBytes = 0;
            notifyStatus("Sending request");
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        // m_sentBytes keeps the place between calls, so a partial send resumes where it stopped.
        if (!sendRemainder(m_socket, h.m_requestText, h.m_sentBytes)) return waitWrite();
        go(&httpClient_Connection::readStatusLineState);
        return runAgain();
    });
}

trigger httpClient_Connection::readStatusLineState(const message_t& m)
{
    return guarded(m, "readStatusLineState", [&] {
        httpClient_RequestState& h = *m_current;
        if (m.isEnter()) {
            // Drops what an earlier attempt left, so that the scan starts on this response's
            // status line.
            h.m_inBuffer.clear();
            h.m_scanPos = 0;
            m_fieldCount = 0;
            notifyStatus("Reading response status");
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        const received got = receive();
        if (got.failed) fail(socketOps::errString(got.error));
        if (unparsed() == 0) {
            if (got.ended) fail("Premature end of stream");
            return waitRead();
        }
        size_t lineEnd = 0;
        if (!findLineEnd(lineEnd, got)) return waitRead();
        // For "HTTP/1.1 200 OK" first is 8, second 12 and lineEnd 15: the version is the 8
        // characters from 0, the code the 3 from 9, the reason the 2 from 13.
        const size_t first = h.m_inBuffer.find(' ', h.m_scanPos);
        if (first == std::string::npos || first > lineEnd) fail("Badly formed server response");
        const size_t second = h.m_inBuffer.find(' ', first + 1);
        if (second == std::string::npos || second > lineEnd) fail("Badly formed server response");
        httpClient_RequestResponseEntry& r = *h.m_response;
        r.m_httpVersion = h.m_inBuffer.substr(h.m_scanPos, first - h.m_scanPos);
        r.m_statusCode = leadingNumber(h.m_inBuffer.substr(first + 1, second - first - 1));
        r.m_reason = h.m_inBuffer.substr(second + 1, lineEnd - second - 1);
        h.m_scanPos = lineEnd + 2;
        go(&httpClient_Connection::readHeaderLineState);
        return runAgain();
    });
}

trigger httpClient_Connection::readHeaderLineState(const message_t& m)
{
    return guarded(m, "readHeaderLineState", [&] {
        if (m.isEnter()) {
            m_current->m_response->m_headers.clear();
            notifyStatus("Reading response headers");
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        const received got = receive();
        if (got.failed) fail(socketOps::errString(got.error));
        if (unparsed() == 0 && got.ended) fail("Premature end of stream");
        if (!parseFields(got)) return waitRead();
        chooseBody();
        return runAgain();
    });
}

trigger httpClient_Connection::readBodyState(const message_t& m)
{
    return guarded(m, "readBodyState", [&] {
        httpClient_RequestState& h = *m_current;
        if (m.isEnter()) {
            h.m_response->m_body.clear();
            notifyStatus("Reading response body (identity encoding)");
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        const received got = receive();
        // The length is tested before the read result, so a complete body counts even if the
        // connection ended or failed with it. A length of 0 passes at once.
        if (h.m_haveLength && unparsed() >= h.m_length) {
            // Exactly the declared length; bytes after it are no part of this response.
            h.m_response->m_body.assign(h.m_inBuffer, h.m_scanPos, h.m_length);
            h.m_scanPos += h.m_length;
        } else if (h.m_haveLength) {
            if (got.failed) fail(socketOps::errString(got.error));
            // A body cut short is a failure, not a shorter response.
            if (got.ended) fail("Premature end of stream");
            return waitRead();
        } else {
            if (!got.failed && !got.ended) return waitRead();
            // Without a length the body ends with the stream.
            h.m_response->m_body.assign(h.m_inBuffer, h.m_scanPos, std::string::npos);
            h.m_scanPos = h.m_inBuffer.size();
            resetSocketQuietly();
        }
        go(&httpClient_Connection::requestCompleteState);
        return runAgain();
    });
}

trigger httpClient_Connection::readBodyChunkedState(const message_t& m)
{
    return guarded(m, "readBodyChunkedState", [&] {
        httpClient_RequestState& h = *m_current;
        if (m.isEnter()) {
            h.m_response->m_body.clear();
            // A failed attempt may have left this true, but the body has to begin with a size
            // line.
            h.m_haveLength = false;
            notifyStatus("Reading response body (chunked encoding)");
            return runAgain();
        }
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        const received got = receive();
        if (unparsed() == 0 && (got.ended || got.failed)) fail("Premature end of stream");
        return readChunks(got) ? runAgain() : waitRead();
    });
}

// With no trailers the empty line alone completes the response. Trailer fields add to the count
// the headers began.
trigger httpClient_Connection::entityTrailersState(const message_t& m)
{
    return guarded(m, "entityTrailersState", [&] {
        if (!m.isTimeSlice()) return runAgain();
        prologue("Timeout");
        const received got = receive();
        if (got.failed) fail(socketOps::errString(got.error));
        if (unparsed() == 0 && got.ended) fail("Premature end of stream");
        if (!parseFields(got)) return waitRead();
        go(&httpClient_Connection::requestCompleteState);
        return runAgain();
    });
}

// Entry does the accounting, once per failed attempt; the time slice then returns to idleState,
// which takes the same request again unless it was popped.
trigger httpClient_Connection::errorState(const message_t& m)
{
    if (m.isEnter()) {
        resetSocketQuietly();
        m_deadline = 0;
        httpClient_RequestState& h = *m_current;
        h.m_lastError = m_lastError;
        ++h.m_errorCount;
        // With m_maxErrors at 3, failures one and two call the status callback; the third calls
        // the error callback and removes the request.
        const bool givenUp = h.m_errorCount >= h.m_maxErrors;
        try {
            // Called while the request is still the head: it is gone only after its callback.
            if (!givenUp && h.m_statusCallback) h.m_statusCallback(h.m_request, h.m_lastError, h.m_userData);
            if (givenUp && h.m_errorCallback) h.m_errorCallback(h.m_request, h.m_lastError, h.m_userData);
        } catch (...) {
            // A failing callback must not stop the thread that serves everyone else.
        }
        if (givenUp) m_requests.pop();
    }
    if (m.isTimeSlice()) go(&httpClient_Connection::idleState);
    return runAgain();
}

trigger httpClient_Connection::requestCompleteState(const message_t& m)
{
    if (!m.isTimeSlice()) return runAgain();
    httpClient_RequestState& h = *m_current;
    m_deadline = 0;
    try {
        if (h.m_responseCallback) h.m_responseCallback(h.m_request, h.m_response, h.m_userData);
    } catch (...) {
        // As in errorState: the request is done with either way.
    }
    const auto& headers = h.m_response->m_headers;
    const auto connection = findHeader(headers, "Connection");
    // The server is about to close its side, so the socket is replaced now and not left for the
    // next request.
    if (connection != headers.end() && stringUtil::toLower(connection->second) == "close") resetSocketQuietly();
    // Popped before idleState looks at the queue, or the same request would be sent again.
    m_requests.pop();
    m_current = statePtr();
    go(&httpClient_Connection::idleState);
    return runAgain();
}
