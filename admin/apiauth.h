#pragma once
// Who may use the admin server's queued URLs (the control URLs and /api), and
// the error replies of the XML API. Main thread, except the login throttle's
// own thread, which sends the delayed refusals.
//
// Access, in this order, each refusal a 403: a request that a page of another
// site sent (Sec-Fetch-Site "cross-site" or "same-site"; an Origin or Referer
// whose scheme, host and port are not http and those of Host) is refused;
// while the admin password is empty or the built-in default, a Host that does
// not name this host (a loopback address, "localhost" or the address the port
// is bound to) is refused, and so is, whatever the password, a DNS name in
// Host that an Origin names too: the shape of DNS rebinding; while the
// password is weak only loopback peers are served; then HTTP Basic against
// adminuser and adminpassword, compared in constant time (both empty: open),
// a wrong guess answered late (apiLoginThrottle).

#include "admin/httpserver/requestentry.h"
#include "core/unistring.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using apiRequestPtr = refPtr<httpServer_RequestEntry>;

// ---- the replies ----

extern const std::string apiUnauthorizedPage;
// The whole 401 reply with the challenge of the realm "cvmixd".
std::string apiUnauthorizedReply();
void apiSendUnauthorized(apiRequestPtr request);
// The detail is plain text; it is escaped onto the page.
void apiSendBadContentType(apiRequestPtr request, const std::string& detail);
void apiSendBadRequest(apiRequestPtr request, const std::string& detail);
void apiSendForbidden(apiRequestPtr request, const std::string& detail);

// ---- the decision ----

// What the request carries that access depends on.
struct apiAccessInput {
    std::string peerAddress;
    std::string authorization; // the header's value, empty when absent
    std::string host;
    std::string origin;
    std::string referer;
    std::string fetchSite; // Sec-Fetch-Site, lower case
    bool hasHost = false;
    bool hasOrigin = false;
    bool hasReferer = false;
    bool hasFetchSite = false;
    std::string boundAddress; // the admin port's; empty or a wildcard when every address
    uniString::utf8 user;
    uniString::utf8 password;
    bool weakPassword = false; // empty or the built-in default
};
enum class apiAccess { allowed, badCredentials, crossSite, otherOrigin, otherHost, remotePeer };
// Pure: what apiAuthorized does with such a request, the throttle aside.
apiAccess apiCheckAccess(const apiAccessInput& in);
apiAccessInput apiAccessInputOf(const httpServer_RequestEntry& request, const std::string& boundAddress);

bool apiIsLoopback(const std::string& peerAddress);
// The password leaves this host's peers alone only when it is neither empty
// nor the built-in default.
bool apiWeakPassword(const uniString::utf8& password);
// Compares without an early end: the time depends on the expected length only.
bool apiConstantTimeEquals(const std::string& given, const std::string& expected);

// ---- failed logins ----

// Slows down guessing without locking out the operator: the throttle is keyed
// on the peer address, which a NAT or a reverse proxy shares, so only refusals
// wait. Right credentials are served at once; the 401 of a wrong guess is sent
// when the peer's penalty ends (first delay, doubling with each failure up to
// the longest), by the throttle's own thread, so neither the server thread nor
// the main loop waits. Bounded per peer and in total: the peers remembered,
// and the refusals waiting. While a peer's refusals waiting are at its bound,
// its next request is refused at once unchecked (an answer at once to a
// checked guess would tell the guesser at once); at the total bound the
// earliest-due refusal goes first. Thread-safe.
struct apiLoginLimits {
    int64_t firstDelayMs = 500;
    int64_t maxDelayMs = 16000;
    // A peer whose last failure is this old starts afresh.
    int64_t forgetAfterMs = 15 * 60 * 1000;
    size_t maxPeers = 1024;
    size_t maxWaitingPerPeer = 4;
    size_t maxWaiting = 128;
};

class apiLoginThrottle {
public:
    using limits = apiLoginLimits;

    explicit apiLoginThrottle(const limits& l = limits());
    // Sends every waiting refusal at once, then joins the thread.
    ~apiLoginThrottle();
    apiLoginThrottle(const apiLoginThrottle&) = delete;
    apiLoginThrottle& operator=(const apiLoginThrottle&) = delete;

    // true when the peer's refusals waiting are at its bound: the request has
    // then been refused at once, its credentials unseen.
    bool refusedUnchecked(const apiRequestPtr& request);
    // After wrong credentials: lengthens the peer's penalty; the 401 goes when
    // it ends.
    void failed(const apiRequestPtr& request);

    // For tests: refusals not yet sent, and the peers remembered.
    size_t waitingCount() const;
    size_t peerCount() const;

private:
    struct peerState {
        int failures = 0;
        int64_t penaltyEnds = 0;
        int64_t lastFailure = 0;
        size_t waiting = 0;
    };
    struct waitingReply {
        std::string peer;
        apiRequestPtr request;
    };

    static int64_t now();
    void defer(const std::string& peer, peerState& state, const apiRequestPtr& request);
    void makeRoomForPeer(int64_t at);
    void sendDue(std::unique_lock<std::mutex>& lock, bool all);
    void run();

    const limits m_limits;
    mutable std::mutex m_lock; // guards everything below but the thread
    std::condition_variable m_wake;
    bool m_stop = false;
    std::map<std::string, peerState> m_peers;
    std::multimap<int64_t, waitingReply> m_waiting; // by the time it is sent
    std::thread m_thread;
};

// The whole check of one queued request: true when it may proceed; otherwise
// it has been answered (403 or 401), or will be by the throttle. boundAddress:
// the address the admin port is bound to.
bool apiAuthorized(const apiRequestPtr& request, apiLoginThrottle& throttle, const std::string& boundAddress);
