#pragma once
// What the HTTP client sends (httpClient_Request) and what it hands back
// (httpClient_RequestResponseEntry). A request is shared by its caller, the
// connection that serves it and the results it posts; it is changed only
// before it is queued.

#include "admin/httpserver/timeslicer.h"
#include "core/sync.h"
#include "core/urlutils.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <queue>
#include <string>

class httpClient_Connection;
class httpClient_Runner;

// One result: the response (type 2) or a progress (0) or error (1) text in m_reason.
class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum { statusText = 0, errorText = 1, finalResponse = 2 };

    int getType() const { return m_type; }
    const std::string& getReason() const { return m_reason; }
    const std::string& getHttpVersion() const { return m_httpVersion; }
    int getStatusCode() const { return m_statusCode; }
    const std::map<std::string, std::string>& getHeaders() const { return m_headers; }
    const std::string& getBody() const { return m_body; }

    int m_type = statusText;
    std::string m_reason;
    std::string m_httpVersion;
    int m_statusCode = 0;
    std::map<std::string, std::string> m_headers; // names as received
    std::string m_body;
};

class httpClient_Request : public refCountBaseMT {
public:
    using entryPtr = refPtr<httpClient_RequestResponseEntry>;
    using connectionPtr = refPtr<refCountedTimeSlicer<httpClient_Connection, trigger>>;

    // Port 80, method GET.
    httpClient_Request(const std::string& host, const std::string& path);
    httpClient_Request(const std::string& host, int port, const std::string& path);
    httpClient_Request(const std::string& host, int port, const std::string& method, const std::string& path);
    httpClient_Request(const urlUtils::urlBuilder& url, const std::string& method);

    std::string getHost() const;
    int getPort() const; // leading digits of the port text, 0 when none
    int getMaxErrors() const { return m_maxErrors; }
    int getTimeout() const { return m_timeout; }
    const urlUtils::urlBuilder& url() const { return m_url; }
    const std::string& method() const { return m_method; }
    const std::map<std::string, std::string>& headers() const { return m_headers; }
    const std::string& body() const { return m_body; }
    size_t maxResponseSize() const { return m_maxResponseSize; }
    // What the request line carries: the target set below, or else the URL's
    // escaped path and query.
    std::string target() const;

    // Only before the request is queued.
    void setTimeout(int ms) { m_timeout = ms; }
    void setMaxErrors(int attempts) { m_maxErrors = attempts; }
    void setHeader(const std::string& name, const std::string& value) { m_headers[name] = value; }
    void setBody(const std::string& body) { m_body = body; }
    // A request target sent as it stands (escapes kept as they are); queueing
    // refuses one with a blank or a control character.
    void setTarget(const std::string& pathAndQuery) { m_target = pathAndQuery; }
    // Bound on the buffered response (lines, headers and body).
    void setMaxResponseSize(size_t bytes) { m_maxResponseSize = bytes; }
    // How long execute() waits for the result; 0 derives it from the time-out
    // and the attempts; no limit only when the time-out is 0 too.
    void setWaitLimit(int ms) { m_waitLimit = ms; }
    int waitLimit() const;

    // Makes the states of every queued copy fail with "User abort"; thread-safe.
    void cancel() noexcept { m_cancelled.store(true); }
    bool cancelled() const noexcept { return m_cancelled.load(); }

    // The request's own result queue (the one-argument queueRequest fills it).
    void postResponse(const entryPtr& entry);
    bool responseQueueEmpty() const;
    entryPtr popResponse();

    // Send and wait for the final response on the calling thread (never on
    // the runner thread that serves it). The request must be held through a
    // refPtr. A request that is given up, a wait beyond waitLimit() ("Timeout",
    // after which the request stays cancelled) and a refused queueing throw
    // std::runtime_error. The runner forms open a connection of their own and
    // remove it again; the forms without one also run a runner of their own.
    void execute(entryPtr& response, httpClient_Connection& connection);
    void execute(entryPtr& response, httpClient_Runner& runner);
    void execute(entryPtr& response);
    void execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers, std::string& body,
                 httpClient_Connection& connection);
    void execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers, std::string& body,
                 httpClient_Runner& runner);
    void execute(std::string& version, int& statusCode, std::map<std::string, std::string>& headers, std::string& body);
    void execute(int& statusCode, std::string& body, httpClient_Connection& connection);
    void execute(int& statusCode, std::string& body, httpClient_Runner& runner);
    void execute(int& statusCode, std::string& body);
    void execute(std::string& body, httpClient_Connection& connection);
    void execute(std::string& body, httpClient_Runner& runner);
    void execute(std::string& body);

private:
    urlUtils::urlBuilder m_url;
    std::string m_method;
    int m_maxErrors = 1;
    int m_timeout = 30000; // ms per phase; 0 none
    std::map<std::string, std::string> m_headers;
    std::string m_body;
    std::string m_target; // empty: from m_url
    size_t m_maxResponseSize = 16u << 20;
    int m_waitLimit = 0;
    std::atomic<bool> m_cancelled{false};
    mutable OVN_namespace::mutex m_responseLock; // guards m_responses
    std::queue<entryPtr> m_responses;
    event m_responseEvent;
};

// Fetches an "http://" URL with GET on a private runner. Throws
// std::runtime_error ("Not an http url", "Address is blank", or the failure).
void httpGet(const std::string& url, int& statusCode, std::string& body);
