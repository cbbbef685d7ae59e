/*
 * Holds what a request will send and keeps the queue its results arrive in. The constructors
 * funnel into the one taking a URL, which sets the default headers, and host and port are read
 * back from that URL. Results are pushed by postResponse and taken by popResponse, possibly on
 * different threads, so both work under m_responseLock.
 */
#include "admin/httpclient/request.h"

#include "core/stringutil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

httpClient_Request::httpClient_Request(const std::string& host, const std::string& path)
    : httpClient_Request(host, 80, "GET", path)
{
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& path)
    : httpClient_Request(host, port, "GET", path)
{
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& method,
                                       const std::string& path)
    : httpClient_Request(urlUtils::urlBuilder(host, stringUtil::tos<int>(port), path), method)
{
}

httpClient_Request::httpClient_Request(const urlUtils::urlBuilder& url, const std::string& method)
    : m_url(url), m_method(method), m_responseEvent(false)
{
    m_headers["Accept"] = "*/*";
    m_headers["Host"] = getHost();
}

std::string httpClient_Request::target() const { return m_target.empty() ? m_url.pathAndQuery() : m_target; }

std::string httpClient_Request::getHost() const { return m_url.getHost().hideAsString(); }

int httpClient_Request::getPort() const
{
    const std::string& port = m_url.getPort();
    long value = 0;
    // The bound on value stops an overlong digit string from growing it without limit; "8080"
    // passes through 8, 80, 808 and 8080.
    for (size_t i = 0; i < port.size() && port[i] >= '0' && port[i] <= '9' && value <= INT_MAX / 10; ++i)
        value = value * 10 + (port[i] - '0');
    return static_cast<int>(std::min<long>(value, INT_MAX));
}

int httpClient_Request::waitLimit() const
{
    if (m_waitLimit > 0) return m_waitLimit;
    if (m_timeout <= 0) return -1;
    // Each attempt has the time-out for connecting and again for the exchange.
    const long long perAttempt = 2LL * m_timeout + 1000;
    // With the defaults of 30000 ms and one attempt this gives 61000; three attempts give 183000.
    // An attempt count below 1 is taken as 1, and the wide type keeps the product from overflowing
    // before it is capped.
    return static_cast<int>(std::min<long long>(perAttempt * std::max(1, m_maxErrors), INT_MAX));
}

void httpClient_Request::postResponse(const entryPtr& entry)
{
    stackLock sl(m_responseLock);
    // The entry goes in before the event is set, so a woken waiter finds it.
    m_responses.push(entry);
    m_responseEvent.set();
}

bool httpClient_Request::responseQueueEmpty() const
{
    stackLock sl(m_responseLock);
    return m_responses.empty();
}

httpClient_Request::entryPtr httpClient_Request::popResponse()
{
    stackLock sl(m_responseLock);
    if (m_responses.empty()) return {};
    entryPtr e = m_responses.front();
    m_responses.pop();
    return e;
}
