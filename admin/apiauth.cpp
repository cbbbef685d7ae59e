/*
 * Decides whether an admin request may proceed, answers the ones that may not, and delays the
 * answer to wrong passwords. apiAuthorized gathers headers and configuration into an
 * apiAccessInput, apiCheckAccess judges that without side effects, and apiAuthorized turns the
 * verdict into a 403, a pass or a turn through the throttle. The throttle shares two containers
 * under m_lock between its callers and its own thread: m_peers counts failures by address,
 * m_waiting orders the delayed refusals by due time. A peer's waiting count must match its entries
 * in m_waiting. failed queues a refusal and wakes run, which sleeps until the earliest is due and
 * sends it through sendDue.
 */
#include "admin/apiauth.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/xmlescape.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

const std::string apiUnauthorizedPage = "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>";

namespace {

// A header line has a blank after its colon in these replies.
std::string replyWith(const std::string& statusLine, const std::string& extraHeaders, const std::string& page)
{
    // The status line and the extra headers must bring their own CRLF. The length counts bytes,
    // not characters, so it stays right for a page holding UTF-8.
    return statusLine + extraHeaders + "Content-Type: text/html\r\nContent-Length: " +
           stringUtil::tos<unsigned long>(page.size()) + "\r\n\r\n" + page;
}

std::string titledPage(const std::string& title, const std::string& detail)
{
    // Only the detail is escaped, as it can carry text from the request; the title must be plain
    // literal text.
    return "<html><head><title>" + title + "</title></head><body>" + title + "<p>" +
           uniString::xmlEscape(uniString::utf8(detail)).hideAsString() + "</body></html>";
}

void sendReply(const apiRequestPtr& request, std::string reply)
{
    request->rawResponse(std::move(reply));
}

// An authority taken apart: the host in lower case (an IPv6 address without
// its brackets) and the port, the scheme's own when none is written. Anything
// that is not host[:port] (user info, a path, blanks) is not one.
struct authority {
    std::string host;
    int port = 0;
    bool ipv6 = false;
};

// "[::1]:8080" gives host "::1" and port 8080; "Box" with default 80 gives "box" and 80.
std::optional<authority> parseAuthority(const std::string& text, int defaultPort)
{
    authority a;
    std::string rest = stringUtil::toLower(text);
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = rest.substr(1, close - 1);
        a.ipv6 = true;
        rest.erase(0, close + 1);
    } else {
        const size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        // What remains is empty or starts with the colon. An IPv6 address without brackets, such
        // as "::1", leaves an empty host here and is refused below.
        rest.erase(0, colon == std::string::npos ? rest.size() : colon);
    }
    if (a.host.empty() || a.host.find_first_of("@/?#\\ \t[]") != std::string::npos) return std::nullopt;
    // Brackets are for IPv6 only, so "[localhost]" is refused.
    if (a.ipv6 && a.host.find(':') == std::string::npos) return std::nullopt;
    a.port = defaultPort;
    if (rest.empty()) return a;
    if (rest.front() != ':') return std::nullopt;
    rest.erase(0, 1);
    // A colon with no digits after it, as in "box:", still means the default port.
    if (rest.empty()) return a;
    // Digits only, and at most five of them, so std::stoi can neither throw nor overflow.
    if (rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    a.port = std::stoi(rest);
    return a;
}

// The origin a page's URL names ("scheme://authority", path and the rest
// dropped) as a scheme and an authority; nothing for "null" and the like.
std::optional<std::pair<std::string, authority>> originOf(const std::string& url)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    const std::string scheme = stringUtil::toLower(url.substr(0, sep));
    const size_t start = sep + 3;
    const size_t end = url.find_first_of("/?#", start);
    // Any scheme but https gets 80. That is harmless to sameOrigin, which accepts http alone.
    const int defaultPort = scheme == "https" ? 443 : 80;
    const auto a = parseAuthority(url.substr(start, end == std::string::npos ? std::string::npos : end - start),
                                  defaultPort);
    if (!a) return std::nullopt;
    return std::make_pair(scheme, *a);
}

// The page's origin is this server's: the scheme it speaks (plain HTTP), the
// host and the port of Host. Any other, or one we cannot name, is not.
bool sameOrigin(const std::string& url, const std::optional<authority>& self)
{
    const auto o = originOf(url);
    return o && self && o->first == "http" && o->second.host == self->host && o->second.port == self->port;
}

bool isIpLiteral(const authority& a)
{
    // Sixteen bytes hold an address of either family; only the success of the parse matters, the
    // bytes are dropped.
    unsigned char bytes[16];
    return a.ipv6 ? ::inet_pton(AF_INET6, a.host.c_str(), bytes) == 1 : ::inet_pton(AF_INET, a.host.c_str(), bytes) == 1;
}

bool isBoundAddress(const authority& a, const std::string& bound)
{
    // A wildcard names no particular address, so it cannot vouch for a Host.
    if (bound.empty() || bound == "0.0.0.0" || bound == "::") return false;
    return a.host == stringUtil::toLower(bound);
}

// Names this host can be reached by that no outside DNS answer can make.
bool namesThisHost(const authority& a, const std::string& bound)
{
    // The literal test must come first: apiIsLoopback looks at prefixes only, and a DNS name such
    // as "127.example.com" would pass it.
    return a.host == "localhost" || (isIpLiteral(a) && apiIsLoopback(a.host)) || isBoundAddress(a, bound);
}

bool acceptableHost(const apiAccessInput& in, const std::optional<authority>& host)
{
    // Browsers always send Host; a client that leaves it out is no web page.
    if (!in.hasHost) return true;
    if (!host) return false;
    // Here even a numeric address is refused unless it is loopback or the bound one.
    if (in.weakPassword) return namesThisHost(*host, in.boundAddress);
    // A page whose origin is a DNS name that leads here is a rebinding page:
    // no operator's page of that origin exists, as this server serves none.
    if (in.hasOrigin) return namesThisHost(*host, in.boundAddress) || isIpLiteral(*host);
    return true;
}

std::string credentialWord(const std::string& header)
{
    // "Basic YTpi" yields "YTpi"; an empty header yields an empty string, which equals no expected
    // credentials.
    const std::vector<std::string> words = stringUtil::tokenizer(header, ' ');
    return words.empty() ? std::string() : words.back();
}

std::string expectedCredentials(const uniString::utf8& user, const uniString::utf8& password)
{
    // The configured pair is encoded rather than the header decoded, so malformed base64 from a
    // client simply compares unequal.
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
    // No challenge is sent with a 403, so a browser does not ask for a password that could not
    // help.
    sendReply(request, replyWith("HTTP/1.1 403 Forbidden\r\n", "", titledPage("Forbidden", detail)));
}

// ---- the decision ----

bool apiIsLoopback(const std::string& peerAddress)
{
    // rfind with position 0 is a prefix test. The last form is an IPv4 loopback peer as an IPv6
    // socket reports it.
    return peerAddress.rfind("127.", 0) == 0 || peerAddress == "::1" || peerAddress.rfind("::ffff:127.", 0) == 0;
}

bool apiWeakPassword(const uniString::utf8& password)
{
    return password.empty() || password == uniString::utf8(config::builtInAdminPassword());
}

bool apiConstantTimeEquals(const std::string& given, const std::string& expected)
{
    // A length mismatch sets a bit that the OR below can never clear, so "ab" against "abc" fails
    // whatever the loop finds. volatile keeps the compiler from leaving the loop early.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
    }
    return diff == 0;
}

apiAccess apiCheckAccess(const apiAccessInput& in)
{
    // What browsers say of every request; anything but these is another site's page.
    if (in.hasFetchSite && in.fetchSite != "same-origin" && in.fetchSite != "none") return apiAccess::crossSite;
    const std::optional<authority> host = parseAuthority(in.host, 80);
    if (in.hasOrigin && !sameOrigin(in.origin, host)) return apiAccess::otherOrigin;
    if (in.hasReferer && !sameOrigin(in.referer, host)) return apiAccess::otherOrigin;
    if (!acceptableHost(in, host)) return apiAccess::otherHost;
    if (in.weakPassword && !apiIsLoopback(in.peerAddress)) return apiAccess::remotePeer;
    // An empty password alone does not open the server: with a user name set, "name:" must still
    // be sent.
    if (in.user.empty() && in.password.empty()) return apiAccess::allowed;
    return apiConstantTimeEquals(credentialWord(in.authorization), expectedCredentials(in.user, in.password))
               ? apiAccess::allowed
               : apiAccess::badCredentials;
}

apiAccessInput apiAccessInputOf(const httpServer_RequestEntry& request, const std::string& boundAddress)
{
    apiAccessInput in;
    in.peerAddress = request.peerAddress();
    in.authorization = request.header("authorization");
    // Presence is kept apart from the value because an Origin or Referer that is present but empty
    // must be refused, while an absent one is let through.
    in.hasHost = request.hasHeader("host");
    // parseAuthority refuses blanks, so surrounding ones have to go first.
    in.host = stringUtil::stripWhitespace(request.header("host"));
    in.hasOrigin = request.hasHeader("origin");
    in.origin = stringUtil::stripWhitespace(request.header("origin"));
    in.hasReferer = request.hasHeader("referer");
    in.referer = stringUtil::stripWhitespace(request.header("referer"));
    in.hasFetchSite = request.hasHeader("sec-fetch-site");
    in.fetchSite = stringUtil::toLower(stringUtil::stripWhitespace(request.header("sec-fetch-site")));
    in.boundAddress = boundAddress;
    in.user = gConfig.adminUser();
    in.password = gConfig.adminPassword();
    in.weakPassword = apiWeakPassword(in.password);
    return in;
}

bool apiAuthorized(const apiRequestPtr& request, apiLoginThrottle& throttle, const std::string& boundAddress)
{
    const apiAccessInput in = apiAccessInputOf(*request, boundAddress);
    // The verdict is reached before the throttle is asked, but must not show in the answer until
    // refusedUnchecked has let the request by. The 403 cases come earlier still and never count as
    // failed logins.
    const apiAccess access = apiCheckAccess(in);
    if (access == apiAccess::crossSite || access == apiAccess::otherOrigin) {
        apiSendForbidden(request, "Requests from pages of another site are refused");
        return false;
    }
    if (access == apiAccess::otherHost) {
        apiSendForbidden(request, "Requests for another host name are refused");
        return false;
    }
    if (access == apiAccess::remotePeer) {
        apiSendForbidden(request, "Set an admin password of your own to use the admin server from another host");
        return false;
    }
    // A guesser with its refusals waiting at the bound learns nothing more,
    // right or wrong, until they have gone.
    if (throttle.refusedUnchecked(request)) return false;
    if (access == apiAccess::allowed) return true;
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
        // Set under the lock so that the thread cannot test m_stop, miss the change and then sleep
        // through the notification.
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    // run sends what is left before it returns, so the members it uses must live until this join
    // ends.
    m_thread.join();
}

int64_t apiLoginThrottle::now()
{
    // The steady clock keeps penalties unaffected by changes to the system time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool apiLoginThrottle::refusedUnchecked(const apiRequestPtr& request)
{
    std::lock_guard<std::mutex> g(m_lock);
    const auto it = m_peers.find(request->peerAddress());
    // An unknown peer has nothing waiting and passes. A refusal here adds no failure, so the
    // penalty does not grow.
    if (it == m_peers.end() || it->second.waiting < m_limits.maxWaitingPerPeer) return false;
    apiSendUnauthorized(request);
    return true;
}

void apiLoginThrottle::failed(const apiRequestPtr& request)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const int64_t t = now();
    const std::string& peer = request->peerAddress();
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) {
        // Room is made before the insertion, so the newcomer cannot be the one forgotten.
        if (m_peers.size() >= m_limits.maxPeers) makeRoomForPeer(t);
        it = m_peers.emplace(peer, peerState()).first;
    }
    peerState& s = it->second;
    if (s.failures > 0 && t - s.lastFailure > m_limits.forgetAfterMs) s.failures = 0;
    s.failures = std::min(s.failures + 1, 30);
    s.lastFailure = t;
    // With the defaults the delays run 500, 1000, 2000 ms and reach 16000 at the sixth failure
    // (500 << 5). Capping the shift at 20 keeps the product well inside 64 bits however long the
    // guessing goes on.
    const int64_t delay = std::min(m_limits.maxDelayMs, m_limits.firstDelayMs << std::min(s.failures - 1, 20));
    // Refusals already queued keep their own due times; only this one and later ones use the new
    // end.
    s.penaltyEnds = t + delay;
    defer(it->first, s, request);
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
    // refusedUnchecked keeps a peer below its bound; should it be reached all
    // the same, the refusal goes at once rather than grow the queue.
    if (state.waiting >= m_limits.maxWaitingPerPeer) {
        apiSendUnauthorized(request);
        return;
    }
    if (m_waiting.size() >= m_limits.maxWaiting) {
        const auto first = m_waiting.begin();
        apiSendUnauthorized(first->second.request);
        const auto owner = m_peers.find(first->second.peer);
        // Keeps the owner's count in step with the entry about to be erased. The owner may be this
        // same peer, whose count then rises again below.
        if (owner != m_peers.end() && owner->second.waiting > 0) --owner->second.waiting;
        m_waiting.erase(first);
    }
    ++state.waiting;
    m_waiting.emplace(state.penaltyEnds, waitingReply{peer, request});
    // The new refusal may be due before the one the thread is sleeping for, so it has to work out
    // its wait again.
    m_wake.notify_all();
}

// m_lock held. Forgets the peer whose last failure is oldest and that has no
// refusal waiting; when every peer waits, the oldest all the same.
void apiLoginThrottle::makeRoomForPeer(int64_t at)
{
    auto victim = m_peers.end();
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        const bool idle = it->second.waiting == 0 && it->second.penaltyEnds <= at;
        const bool victimIdle =
            victim != m_peers.end() && victim->second.waiting == 0 && victim->second.penaltyEnds <= at;
        // An idle peer beats a busy one even if it failed more recently; between two of a kind the
        // older failure loses its place.
        if (victim == m_peers.end() || (idle && !victimIdle) ||
            (idle == victimIdle && it->second.lastFailure < victim->second.lastFailure))
            victim = it;
    }
    if (victim == m_peers.end()) return;
    // The victim's refusals are answered before its record goes, so no client is left without a
    // reply.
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
    // Due requests are collected under the lock but answered after it is released, so sending does
    // not hold up threads that call the throttle.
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
    // run expects the lock held on return. State may have changed meanwhile, so it looks at m_stop
    // and the queue afresh.
    lock.lock();
}

void apiLoginThrottle::run()
{
    pthread_setname_np(pthread_self(), "apiLoginDelay");
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        if (m_waiting.empty()) {
            // A spurious wakeup does no harm: sendDue finds nothing due and the loop waits again.
            m_wake.wait(lock);
        } else {
            const int64_t wait = m_waiting.begin()->first - now();
            // A due time already past skips the wait and is sent at once.
            if (wait > 0) m_wake.wait_for(lock, std::chrono::milliseconds(wait));
        }
        sendDue(lock, m_stop);
    }
    // Catches refusals queued while sendDue had the lock released, and a stop set before the loop
    // first ran.
    sendDue(lock, true);
}
