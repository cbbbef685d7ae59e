// The connection's answering half: the action of the path, the reply, the
// keep-alive rule.
#include "admin/httpserver/connection.h"

#include "admin/httpserver/listener.h"
#include "core/fileutil.h"
#include "core/stringutil.h"

#include <sys/stat.h>

#include <stdexcept>

namespace {

// A callback that is not ready yet is asked again this often.
constexpr int callbackRetryMs = 50;

const std::string internalErrorStatusLine = "HTTP/1.1 500 Internal Server Error\r\n";
const std::string internalErrorPage = "<html><body>Internal Server Error</body></html>";

// The registered file only: the request path never reaches the file system.
// Opened without blocking, so a FIFO put in its place cannot stall the thread.
std::string fileReply(const httpServer_Actions::action& a)
{
    try {
        const fileUtil::filePtr f = fileUtil::openRegularFile(uniString::utf8(a.m_data));
        struct stat st {};
        if (!f || ::fstat(::fileno(f.get()), &st) != 0 || st.st_size <= 0) return notFoundReply();
        std::string body(static_cast<size_t>(st.st_size), '\0');
        const size_t got = std::fread(body.data(), 1, body.size(), f.get());
        if (got == 0) return notFoundReply();
        body.resize(got);
        return httpReply(httpOkStatusLine, a.m_contentType, body);
    } catch (...) {
        return notFoundReply();
    }
}

// A HEAD request gets the head of the reply it would have had, Content-Length
// included, and no body.
void withoutBody(std::string& reply)
{
    const size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos) reply.erase(headEnd + 4);
}

// An HTTP/1.0 client keeps its connection only when the reply says so; one
// that is not told reads on to an end that never comes. True when the reply
// says keep-alive (now or already), false when its head says otherwise.
bool sayKeepAlive(std::string& reply)
{
    const size_t lineEnd = reply.find("\r\n");
    const size_t headEnd = reply.find("\r\n\r\n");
    if (lineEnd == std::string::npos || headEnd == std::string::npos) return false;
    const std::string head = stringUtil::toLower(reply.substr(0, headEnd + 2));
    const size_t at = head.find("\r\nconnection:");
    if (at == std::string::npos) {
        reply.insert(lineEnd + 2, "Connection: keep-alive\r\n");
        return true;
    }
    const size_t valueAt = at + 13;
    return stringUtil::stripWhitespace(head.substr(valueAt, head.find("\r\n", valueAt) - valueAt)) == "keep-alive";
}

} // namespace

void httpServer_Connection::chooseAction()
{
    m_action = m_listener.findAction(m_request->m_path);
    if (m_action.m_type == httpServer_Actions::action::none) m_action = m_listener.getDefaultAction();
    m_request->m_userData = m_action.m_userData;
    m_actionChosen = true;
}

trigger httpServer_Connection::sendOwnReply(const std::string& reply, bool thenClose)
{
    m_request->claimAnswer();
    m_outgoing = reply;
    m_closeAfterSend = m_closeAfterSend || thenClose;
    go(&httpServer_Connection::sendResponseState);
    return runAgain();
}

trigger httpServer_Connection::requestCompleteState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            m_outgoing.clear();
            m_sentBytes = 0;
            m_actionChosen = false;
            m_closeAfterSend = false;
            m_deadline = 0;
            m_retryAt = 0;
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        if (!m_actionChosen) chooseAction();
        using action = httpServer_Actions::action;
        switch (m_action.m_type) {
        case action::eventDriven: return answerEventDriven();
        case action::boolCallback: return answerByCallback();
        case action::socketCallback: return handOverSocket();
        case action::file: return sendOwnReply(fileReply(m_action), false);
        case action::literal:
            return sendOwnReply(httpReply(httpOkStatusLine, m_action.m_contentType, m_action.m_data), false);
        case action::none: break;
        }
        return sendOwnReply(notFoundReply(), false);
    });
}

trigger httpServer_Connection::answerEventDriven()
{
    httpServer_RequestEntry& r = *m_request;
    if (!r.m_queued) {
        r.m_queued = true;
        r.m_waker = m_listener.waker();
        // No time-out: an operation the main loop has taken takes effect, so
        // only the main loop may answer it. Untaken ones get 503 at the stop.
        m_deadline = 0;
        m_listener.queueRequest(m_request);
        return waitForWakeUp();
    }
    const int signalled = WaitForSingleObject(&r.m_event, 0);
    if (signalled < 0) throw std::runtime_error("Event object abandonded");
    if (signalled == 1) {
        m_outgoing = r.m_response;
        m_closeAfterSend = r.m_closeAfterReply;
        go(&httpServer_Connection::sendResponseState);
        return runAgain();
    }
    return waitForWakeUp();
}

trigger httpServer_Connection::answerByCallback()
{
    const int64_t now = steadyMs();
    if (m_retryAt != 0 && now < m_retryAt) return waitForWakeUp();
    m_retryAt = 0;
    if (m_deadline == 0) m_deadline = now + limits().m_answerTimeoutMs;
    bool ready = false;
    try {
        ready = m_action.m_callback(m_request);
    } catch (...) {
        return sendOwnReply(httpClosingReply(internalErrorStatusLine, internalErrorPage), true);
    }
    if (ready) {
        m_request->claimAnswer();
        m_outgoing = m_request->m_response;
        m_closeAfterSend = m_request->m_closeAfterReply;
        go(&httpServer_Connection::sendResponseState);
        return runAgain();
    }
    if (now >= m_deadline) return sendOwnReply(httpClosingReply(httpUnavailableStatusLine, httpUnavailablePage), true);
    // Not ready: asked again a little later, not in a busy loop.
    m_retryAt = now + callbackRetryMs;
    return waitForWakeUp();
}

trigger httpServer_Connection::handOverSocket()
{
    m_request->claimAnswer();
    m_listener.socketGivenAway(m_socket);
    // Should the callback throw, the socket is still ours and closeState closes it.
    m_action.m_socketCallback(m_request, m_socket);
    m_socket = socketOps::cINVALID_SOCKET;
    go(&httpServer_Connection::closeState);
    return runAgain();
}

trigger httpServer_Connection::sendResponseState(const message_t& m)
{
    return guarded([&] {
        if (m.isEnter()) {
            m_sentBytes = 0;
            m_retryAt = 0;
            m_lastProgress = steadyMs();
            m_deadline = m_lastProgress + limits().m_sendTimeoutMs;
            if (m_request->m_method == "HEAD") withoutBody(m_outgoing);
            if (m_request->m_version == "HTTP/1.0" && keepAlive() && !sayKeepAlive(m_outgoing))
                m_closeAfterSend = true;
            return runAgain();
        }
        if (!m.isTimeSlice()) return trigger();
        checkTimeout();
        const size_t sentBefore = m_sentBytes;
        if (!sendRemainder(m_socket, m_outgoing, m_sentBytes)) {
            if (m_sentBytes != sentBefore) m_lastProgress = steadyMs();
            trigger t;
            t.writeFds.push_back(m_socket);
            return t;
        }
        m_answeredBefore = true;
        m_lastProgress = steadyMs();
        go(afterReply());
        return runAgain();
    });
}

httpServer_Connection::state_t httpServer_Connection::afterReply() const
{
    if (keepAlive()) return &httpServer_Connection::readRequestLineState;
    // A reply of our own that closes may meet a peer still sending: drained,
    // it reaches the peer instead of being lost to a reset. Not at the stop.
    if (m_closeAfterSend && !m_finishUp) return &httpServer_Connection::drainBeforeCloseState;
    return &httpServer_Connection::closeState;
}

bool httpServer_Connection::keepAlive() const
{
    if (m_closeAfterSend) return false;
    const auto& headers = m_request->m_headers;
    const auto it = headers.find("connection");
    const bool present = it != headers.end();
    const std::string value = present ? stringUtil::toLower(it->second) : std::string();
    if (present && value == "keep-alive") return true;
    if (m_request->m_version == "HTTP/1.0") return false;
    return !(present && value == "close");
}
