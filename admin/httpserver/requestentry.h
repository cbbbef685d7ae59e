#pragma once
// One HTTP request as the server read it, and the reply that answers it. The
// connection fills the request on the HTTP server thread; for event-driven URLs
// the entry crosses to the main loop through the listener's queue, and the
// main loop answers it with simpleResponse (or response() then signalResponse).
//
// Every request is answered exactly once: the first answer claims the entry
// and later ones are ignored. That lets the server answer on its own (503 when
// it stops, or when nobody answered within its time-out) without racing the
// main loop.

#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/timeslicer.h"
#include "core/sync.h"
#include "core/urlutils.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class httpServer_Connection;

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override = default;

    const urlUtils::urlQuery& requestQuery() const { return m_query; }
    const std::string& requestBody() const { return m_body; }
    // For replies written by hand; only before the request is answered.
    std::string& response() { return m_response; }
    void* userData() const { return m_userData; }
    // Exact lookup of a lower-case name; the empty string when absent.
    const std::string& header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;

    const std::string& method() const { return m_method; }
    const std::string& uri() const { return m_uri; }
    const std::string& path() const { return m_path; }
    const std::string& version() const { return m_version; }
    const std::map<std::string, std::string>& headers() const { return m_headers; }
    const std::string& peerAddress() const { return m_peerAddress; }
    int peerPort() const { return m_peerPort; }

    // 200 with the body; ignored when the request was already answered.
    void simpleResponse(const std::string& body, const std::string& contentType);
    void simpleResponse(const char* body, unsigned long length, const std::string& contentType);
    // Marks response() as the reply; false (and nothing sent) when already answered.
    bool signalResponse();
    // A whole reply written by the caller, claimed before it is stored, so an
    // answer from another thread (the 503 at the stop) never races with it;
    // false (and nothing sent) when already answered.
    bool rawResponse(std::string reply);
    // The connection closes once the reply written through response() has gone.
    void closeAfterReply() noexcept { m_closeAfterReply = true; }
    // An HTML reply with its own status line ("HTTP/1.1 503 Service Unavailable\r\n")
    // that closes the connection.
    bool statusResponse(const std::string& statusLine, const std::string& body);
    bool answered() const noexcept { return m_answered.load(std::memory_order_acquire); }

    // Method, path, version and headers for a log record: control characters
    // escaped, each part capped, no query text and no credential headers.
    std::string logText() const;

private:
    friend class httpServer_Connection;

    // First caller wins; the others must not touch m_response.
    bool claimAnswer() noexcept;
    void publishAnswer();

    event m_event;                       // set once the reply is in m_response
    std::shared_ptr<wakePipe> m_waker;   // the server thread's wake-up, set before queueing
    std::atomic<bool> m_answered{false};
    std::string m_response;
    void* m_userData = nullptr;
    bool m_closeAfterReply = false;      // written before the event is set
    bool m_queued = false;               // server thread only
    std::string m_uri;
    std::string m_method;
    std::string m_version;
    std::string m_path;
    urlUtils::urlQuery m_query;
    std::map<std::string, std::string> m_headers;
    std::string m_body;
    std::string m_peerAddress;
    int m_peerPort = 0;
};

// A whole reply as the server sends it: the status line (with its CR LF),
// Content-Type and Content-Length without a blank after the colons, the empty
// line and the body.
std::string httpReply(const std::string& statusLine, const std::string& contentType, std::string_view body);
// An HTML reply that says "Connection: close"; the connection closes after it.
std::string httpClosingReply(const std::string& statusLine, const std::string& page);
inline const std::string httpOkStatusLine = "HTTP/1.1 200 OK\r\n";
// What the server answers by itself when nobody else will (stopping, no answer in time).
inline const std::string httpUnavailableStatusLine = "HTTP/1.1 503 Service Unavailable\r\n";
inline const std::string httpUnavailablePage = "<html><body>Service Unavailable</body></html>";

// Outside text made fit for a log record: control bytes and backslashes as
// \xNN escapes, cut to at most cap bytes of input with "..." marking the cut.
std::string httpLogEscape(const std::string& text, size_t cap);
