#pragma once
// Who may use the admin server's queued URLs (the control URLs and /api), and
// the error replies of the XML API. Main thread, except the login throttle's
// own thread, which sends the delayed refusals.
//
// Access, in this order: a request that a browser page of another host sent
// (Origin or Referer naming another host than Host) is refused; while the
// admin password is empty or the built-in default only loopback peers are
// served; a peer that failed to log in waits, growing with each failure, before
// its next credentials are looked at; then HTTP Basic against adminuser and
// adminpassword, compared in constant time (both empty: open).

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
    bool hasOrigin = false;
    bool hasReferer = false;
    uniString::utf8 user;
    uniString::utf8 password;
    bool weakPassword = false; // empty or the built-in default
};
enum class apiAccess { allowed, badCredentials, otherOrigin, remotePeer };
// Pure: what apiAuthorized does with such a request, the throttle aside.
apiAccess apiCheckAccess(const apiAccessInput& in);
apiAccessInput apiAccessInputOf(const httpServer_RequestEntry& request);

bool apiIsLoopback(const std::string& peerAddress);
// The password leaves this host's peers alone only when it is neither empty
// nor the built-in default.
bool apiWeakPassword(const uniString::utf8& password);
// Compares without an early end: the time depends on the expected length only.
bool apiConstantTimeEquals(const std::string& given, const std::string& expected);

// ---- failed logins ----

// Slows down guessing: after a peer's failed login its next credentials are
// looked at only once its penalty has passed (first delay, doubling with each
// failure up to the longest); a request that comes sooner is refused unchecked.
// The 401 of a failure or an unchecked request is sent when the penalty ends,
// by the throttle's own thread, so neither the server thread nor the main loop
// waits. Bounded per peer and in total: the peers remembered, and the refusals
// waiting (one over the peer's bound is sent at once; at the total bound the
// earliest-due one goes first). Thread-safe.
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

    // true when the peer is within its penalty: the request is then refused
    // (unchecked) when the penalty ends.
    bool holdIfBlocked(const apiRequestPtr& request);
    // After failed credentials: lengthens the penalty; the 401 goes when it ends.
    void failed(const apiRequestPtr& request);
    void succeeded(const std::string& peer);

    // For tests: refusals not yet sent, and the peers remembered.
    size_t waitingCount() const;
    size_t peerCount() const;

private:
    struct peerState {
        int failures = 0;
        int64_t blockedUntil = 0;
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
// it has been answered (403 or 401), or will be by the throttle.
bool apiAuthorized(const apiRequestPtr& request, apiLoginThrottle& throttle);
