#include "admin/apiauth.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/xmlescape.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <vector>

const std::string apiUnauthorizedPage = "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>";

namespace {

// A header line has a blank after its colon in these replies.
std::string replyWith(const std::string& statusLine, const std::string& extraHeaders, const std::string& page)
{
    return statusLine + extraHeaders + "Content-Type: text/html\r\nContent-Length: " +
           stringUtil::tos<unsigned long>(page.size()) + "\r\n\r\n" + page;
}

std::string titledPage(const std::string& title, const std::string& detail)
{
    return "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
           uniString::xmlEscape(uniString::utf8(detail)).hideAsString() + "</body></html>";
}

void sendReply(const apiRequestPtr& request, std::string reply)
{
    request->rawResponse(std::move(reply));
}

// The host part of "host", "host:port" or "[v6]:port", lower case.
std::string hostOf(const std::string& authority)
{
    std::string a = stringUtil::toLower(stringUtil::stripWhitespace(authority));
    const size_t at = a.rfind('@');
    if (at != std::string::npos) a.erase(0, at + 1);
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        return close == std::string::npos ? a : a.substr(0, close + 1);
    }
    const size_t colon = a.find(':');
    return colon == std::string::npos ? a : a.substr(0, colon);
}

// The host of "scheme://authority/...", empty when the text has no authority.
std::string hostOfUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return hostOf(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// A page's own host may steer the server; any other host (or none we can
// name, such as "null") may not.
bool sameHost(const std::string& url, const std::string& host)
{
    const std::string from = hostOfUrl(url);
    return !from.empty() && !host.empty() && from == hostOf(host);
}

std::string credentialWord(const std::string& header)
{
    const std::vector<std::string> words = stringUtil::tokenizer(header, ' ');
    return words.empty() ? std::string() : words.back();
}

std::string expectedCredentials(const uniString::utf8& user, const uniString::utf8& password)
{
    const std::string plain = user.hideAsString() + ":" + password.hideAsString();
    std::string encoded;
    base64EncodeBytes(plain.data(), plain.size(), encoded);
    return encoded;
}

} // namespace

// ---- the replies ----

std::string apiUnauthorizedReply()
{
    return replyWith("HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Basic realm=\"cvmixd\"\r\n",
                     apiUnauthorizedPage);
}

void apiSendUnauthorized(apiRequestPtr request) { sendReply(request, apiUnauthorizedReply()); }

void apiSendBadContentType(apiRequestPtr request, const std::string& detail)
{
    sendReply(request, replyWith("HTTP/1.1 415 Unsupported Media Type\r\n", "", titledPage("Bad Content Type", detail)));
}

void apiSendBadRequest(apiRequestPtr request, const std::string& detail)
{
    sendReply(request, replyWith("HTTP/1.1 400 Bad Request\r\n", "", titledPage("Bad Request", detail)));
}

void apiSendForbidden(apiRequestPtr request, const std::string& detail)
{
    sendReply(request, replyWith("HTTP/1.1 403 Forbidden\r\n", "", titledPage("Forbidden", detail)));
}

// ---- the decision ----

bool apiIsLoopback(const std::string& peerAddress)
{
    return peerAddress.rfind("127.", 0) == 0 || peerAddress == "::1" || peerAddress.rfind("::ffff:127.", 0) == 0;
}

bool apiWeakPassword(const uniString::utf8& password)
{
    return password.empty() || password == uniString::utf8(config::builtInAdminPassword());
}

bool apiConstantTimeEquals(const std::string& given, const std::string& expected)
{
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
    }
    return diff == 0;
}

apiAccess apiCheckAccess(const apiAccessInput& in)
{
    if (in.hasOrigin && !sameHost(in.origin, in.host)) return apiAccess::otherOrigin;
    if (in.hasReferer && !sameHost(in.referer, in.host)) return apiAccess::otherOrigin;
    if (in.weakPassword && !apiIsLoopback(in.peerAddress)) return apiAccess::remotePeer;
    if (in.user.empty() && in.password.empty()) return apiAccess::allowed;
    return apiConstantTimeEquals(credentialWord(in.authorization), expectedCredentials(in.user, in.password))
               ? apiAccess::allowed
               : apiAccess::badCredentials;
}

apiAccessInput apiAccessInputOf(const httpServer_RequestEntry& request)
{
    apiAccessInput in;
    in.peerAddress = request.peerAddress();
    in.authorization = request.header("authorization");
    in.host = request.header("host");
    in.hasOrigin = request.hasHeader("origin");
    in.origin = request.header("origin");
    in.hasReferer = request.hasHeader("referer");
    in.referer = request.header("referer");
    in.user = gConfig.adminUser();
    in.password = gConfig.adminPassword();
    in.weakPassword = apiWeakPassword(in.password);
    return in;
}

bool apiAuthorized(const apiRequestPtr& request, apiLoginThrottle& throttle)
{
    const apiAccessInput in = apiAccessInputOf(*request);
    const apiAccess access = apiCheckAccess(in);
    if (access == apiAccess::otherOrigin) {
        apiSendForbidden(request, "Requests from pages of another host are refused");
        return false;
    }
    if (access == apiAccess::remotePeer) {
        apiSendForbidden(request, "Set an admin password of your own to use the admin server from another host");
        return false;
    }
    // Within a penalty the outcome of the check is thrown away unseen.
    if (throttle.holdIfBlocked(request)) return false;
    if (access == apiAccess::allowed) {
        throttle.succeeded(in.peerAddress);
        return true;
    }
    // A browser asks without credentials first; only a guess counts as a failure.
    if (!request->hasHeader("authorization")) {
        apiSendUnauthorized(request);
        return false;
    }
    throttle.failed(request);
    return false;
}

// ---- failed logins ----

apiLoginThrottle::apiLoginThrottle(const limits& l) : m_limits(l), m_thread([this] { run(); }) {}

apiLoginThrottle::~apiLoginThrottle()
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

int64_t apiLoginThrottle::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool apiLoginThrottle::holdIfBlocked(const apiRequestPtr& request)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const auto it = m_peers.find(request->peerAddress());
    if (it == m_peers.end() || it->second.blockedUntil <= now()) return false;
    defer(it->first, it->second, request);
    return true;
}

void apiLoginThrottle::failed(const apiRequestPtr& request)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const int64_t t = now();
    const std::string& peer = request->peerAddress();
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) {
        if (m_peers.size() >= m_limits.maxPeers) makeRoomForPeer(t);
        it = m_peers.emplace(peer, peerState()).first;
    }
    peerState& s = it->second;
    if (s.failures > 0 && t - s.lastFailure > m_limits.forgetAfterMs) s.failures = 0;
    s.failures = std::min(s.failures + 1, 30);
    s.lastFailure = t;
    const int64_t delay = std::min(m_limits.maxDelayMs, m_limits.firstDelayMs << std::min(s.failures - 1, 20));
    s.blockedUntil = t + delay;
    defer(it->first, s, request);
}

void apiLoginThrottle::succeeded(const std::string& peer)
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_peers.find(peer);
    if (it != m_peers.end() && it->second.waiting == 0) m_peers.erase(it);
}

size_t apiLoginThrottle::waitingCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_waiting.size();
}

size_t apiLoginThrottle::peerCount() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_peers.size();
}

// m_lock held.
void apiLoginThrottle::defer(const std::string& peer, peerState& state, const apiRequestPtr& request)
{
    // Past the peer's bound its refusal goes at once: it was not checked, so
    // answering sooner tells the peer nothing.
    if (state.waiting >= m_limits.maxWaitingPerPeer) {
        apiSendUnauthorized(request);
        return;
    }
    if (m_waiting.size() >= m_limits.maxWaiting) {
        const auto first = m_waiting.begin();
        apiSendUnauthorized(first->second.request);
        const auto owner = m_peers.find(first->second.peer);
        if (owner != m_peers.end() && owner->second.waiting > 0) --owner->second.waiting;
        m_waiting.erase(first);
    }
    ++state.waiting;
    m_waiting.emplace(state.blockedUntil, waitingReply{peer, request});
    m_wake.notify_all();
}

// m_lock held. Forgets the peer whose last failure is oldest and that has no
// refusal waiting; when every peer waits, the oldest all the same.
void apiLoginThrottle::makeRoomForPeer(int64_t at)
{
    auto victim = m_peers.end();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        const bool idle = it->second.waiting == 0 && it->second.blockedUntil <= at;
        const bool victimIdle = victim != m_peers.end() && victim->second.waiting == 0 && victim->second.blockedUntil <= at;
        if (victim == m_peers.end() || (idle && !victimIdle) ||
            (idle == victimIdle && it->second.lastFailure < victim->second.lastFailure))
            victim = it;
    }
    if (victim == m_peers.end()) return;
    for (auto w = m_waiting.begin(); w != m_waiting.end();) {
        if (w->second.peer == victim->first) {
            apiSendUnauthorized(w->second.request);
            w = m_waiting.erase(w);
        } else {
            ++w;
        }
    }
    m_peers.erase(victim);
}

void apiLoginThrottle::sendDue(std::unique_lock<std::mutex>& lock, bool all)
{
    std::vector<apiRequestPtr> due;
    const int64_t t = now();
    while (!m_waiting.empty() && (all || m_waiting.begin()->first <= t)) {
        const auto first = m_waiting.begin();
        const auto owner = m_peers.find(first->second.peer);
        if (owner != m_peers.end() && owner->second.waiting > 0) --owner->second.waiting;
        due.push_back(first->second.request);
        m_waiting.erase(first);
    }
    lock.unlock();
    for (const apiRequestPtr& r : due) apiSendUnauthorized(r);
    lock.lock();
}

void apiLoginThrottle::run()
{
    pthread_setname_np(pthread_self(), "apiLoginDelay");
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        if (m_waiting.empty()) {
            m_wake.wait(lock);
        } else {
            const int64_t wait = m_waiting.begin()->first - now();
            if (wait > 0) m_wake.wait_for(lock, std::chrono::milliseconds(wait));
        }
        sendDue(lock, m_stop);
    }
    sendDue(lock, true);
}
