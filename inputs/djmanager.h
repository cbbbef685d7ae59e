#pragma once
// The DJ manager: the DJ accounts and the one slot of the DJ on the air,
// shared by both DJ protocols. Every operation takes the manager's lock for
// its whole run and, while holding it, takes no other lock than the logger
// queue's; all of it is thread-safe.

#include "config/config.h"
#include "engine/run.h"

#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What a DJ connection asks of the manager.
class djAuthority {
public:
    enum runPermission_t : int { RUN_GRANTED = 0, RUN_WAIT = 1, RUN_DENIED = 2 };
    enum continuePermission_t : int { CONTINUE = 0, STOP = 1 };

    virtual ~djAuthority() = default;
    // archive is set to the account's archive flag once the login is known.
    virtual int requestRunPermission(const uniString::utf8& login, const uniString::utf8& password,
                                     const std::string& peerAddress, int peerPort, bool& archive) = 0;
    // Stores streamType as the active DJ's when it answers CONTINUE.
    virtual int requestContinuePermission(const uniString::utf8& login, const uniString::utf8& password,
                                          const std::string& streamType) = 0;
    virtual void djDone(const uniString::utf8& login) = 0;

    // wake is called whenever a DJ told to wait may now be let in, so that
    // its listener asks again at once. It must not block; it is never called
    // once removeWakeup has returned. Thread-safe.
    virtual int addWakeup(std::function<void()> wake)
    {
        (void)wake;
        return 0;
    }
    virtual void removeWakeup(int id) { (void)id; }
};

// How failed logins are slowed down. They are counted per peer address and
// login, so a stranger guessing one account from a shared address keeps out
// only that account: after maxFailures within windowSeconds the pair is
// refused for lockoutSeconds without its password being looked at. Guesses
// across accounts are counted per address too, against the higher
// maxFailuresPerAddress. Each table keeps at most maxPeers entries, and at
// most maxLoginsPerAddress logins of one address.
struct djLoginThrottle {
    int maxFailures = 5;
    long windowSeconds = 60;
    long lockoutSeconds = 300;
    size_t maxPeers = 4096;
    int maxFailuresPerAddress = 20;
    size_t maxLoginsPerAddress = 16;
};

// The failed-login count of the DJ manager, for the DJ title update, whose
// credentials are guesses like those of a DJ login. Thread-safe.
class djLoginGuard {
public:
    virtual ~djLoginGuard() = default;
    // false while the address, or the address with that login, is locked out.
    virtual bool loginAllowed(const std::string& peerAddress, const uniString::utf8& login) = 0;
    // Counts a refusal; true when its record is to be written: it begins a
    // spell of failures and the address has not had its share of the log.
    virtual bool loginRefused(const std::string& peerAddress, const uniString::utf8& login) = 0;
    virtual void loginAccepted(const std::string& peerAddress, const uniString::utf8& login) = 0;
    // A request refused before any credentials were looked at; true when its
    // record fits the address's share of the log.
    virtual bool requestRefused(const std::string& peerAddress) = 0;
};

class djMgr : public djManager, public djAuthority, public djLoginGuard {
public:
    using clock_t = std::function<time_t()>; // seconds since the epoch
    explicit djMgr(clock_t now = &djMgr::systemClock, const djLoginThrottle& throttle = {});

    static time_t systemClock();

    // ---- djAuthority ----
    // A refusal is logged with its reason (never the password), once for a
    // spell of the same refusal of one login from one address, once for a
    // spell of a locked-out address whatever the login. An address gets at
    // most two records a minute of refusals, lockouts and their ends,
    // whatever the logins and ports; the refusals held back are summed up in
    // one record once the address has been quiet for a minute (every ten
    // minutes while it is not), at the next call that looks at logins.
    int requestRunPermission(const uniString::utf8& login, const uniString::utf8& password,
                             const std::string& peerAddress, int peerPort, bool& archive) override;
    int requestContinuePermission(const uniString::utf8& login, const uniString::utf8& password,
                                  const std::string& streamType) override;
    void djDone(const uniString::utf8& login) override;
    int addWakeup(std::function<void()> wake) override;
    void removeWakeup(int id) override;

    // ---- djLoginGuard ----
    bool loginAllowed(const std::string& peerAddress, const uniString::utf8& login) override;
    bool loginRefused(const std::string& peerAddress, const uniString::utf8& login) override;
    void loginAccepted(const std::string& peerAddress, const uniString::utf8& login) override;
    bool requestRefused(const std::string& peerAddress) override;

    // ---- djSourceProvider ----
    // The out-values are always copied; they mean something only when true.
    bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort) override;
    void disallowTransition() override;
    void allowTransition() override;
    bool isDJActive();

    // ---- djManager: calendar, kick and account administration ----
    // Warns by name about every account without a password of its own: it
    // cannot log in.
    void setDJMap(const std::map<uniString::utf8, djMapInfo>& accounts) override;
    std::map<uniString::utf8, djMapInfo> getDJMap();
    void banActiveDJ(long seconds) override;
    bool enableDJ(const uniString::utf8& login, bool archive) override;
    void disableDJ(const uniString::utf8& login) override;
    void addDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) override;
    void modifyDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) override;
    void deleteDJ(const uniString::utf8& login) override;
    void kickDJ(const uniString::utf8& login, long seconds) override;
    void unbanDJ(const uniString::utf8& login) override;
    std::list<djMapInfo> listDJs() override;
    // Throw std::runtime_error when the login does not exist.
    void setDJInfo(const uniString::utf8& login, const djMapInfo& record);
    djMapInfo getDJInfo(const uniString::utf8& login);
    bool exists(const uniString::utf8& login);

private:
    struct peerFailures {
        int count = 0;
        time_t firstFailure = 0;
        time_t lockedUntil = 0;
    };
    // Peer address and login (cut to a bound: the peer chose it).
    using failureKey = std::pair<std::string, std::string>;
    template <typename K> using failureTable = std::map<K, peerFailures>;
    // Why a login was refused; the log says it once per spell of one reason.
    enum class refusal { lockedOut, unknownLogin, notEnabled, banned, noOwnPassword, wrongPassword, lowerPriority };
    struct loginRefusal {
        std::string login; // cut like a failure key's; empty for a locked-out address
        refusal why = refusal::lockedOut;
        time_t last = 0;
    };
    // What the log has said of one peer address lately.
    struct addressLog {
        std::vector<loginRefusal> logins; // at most maxLoginsPerAddress
        time_t written[2] = {0, 0};       // the last two records, newest first
        time_t lastRefusal = 0;
        long held = 0; // refusals not written since heldSince
        time_t heldSince = 0;
    };
    enum class recordKind { refusal, lockout };

    // All of these expect m_lock held.
    int runPermissionLocked(const uniString::utf8& login, const uniString::utf8& password,
                            const std::string& peerAddress, int peerPort, bool& archive, time_t now);
    bool peerLockedOut(const std::string& peerAddress, const uniString::utf8& login, time_t now);
    // true when the failure begins a spell.
    bool loginFailed(const std::string& peerAddress, const uniString::utf8& login, time_t now);
    template <typename K> bool lockedLocked(failureTable<K>& table, const K& key, time_t now);
    template <typename K>
    bool countFailure(failureTable<K>& table, const K& key, int maxFailures, time_t now, bool& lockedNow);
    // Logs why, unless the pair was refused for the same reason within the
    // last window; detail ends the record's text. RUN_DENIED.
    int deny(const std::string& peerAddress, const uniString::utf8& login, refusal why, const uniString::utf8& detail,
             time_t now);
    static const char* refusalText(refusal why);
    addressLog& addressLogOf(const std::string& peerAddress);
    // true when the login's refusal for that reason begins a spell.
    bool refusalBegins(addressLog& a, const std::string& login, refusal why, time_t now);
    // Whether a record of that kind fits the address's two a minute; a
    // refusal record takes only the first, so that a lockout and its end are
    // still told.
    static bool admit(addressLog& a, recordKind kind, time_t now);
    // A refusal of the address; true when its record is to be written.
    bool refused(const std::string& peerAddress, bool wanted, time_t now);
    // Writes the sums of refusals held back for addresses whose spell ended.
    void summariseLocked(time_t now);
    void banDJ(const uniString::utf8& login, long seconds);
    void stopIfActive(const uniString::utf8& login);
    // The DJ of higher priority that asked the one on the air to leave, while
    // it still asks (it re-asks while it waits): null otherwise.
    const djMapInfo* successorLocked(time_t now);
    void dumpInfo();

    // Outside m_lock: the slot was freed or transitions allowed again.
    void wakeWaiting();

    const clock_t m_now;
    const djLoginThrottle m_throttle;

    OVN_namespace::mutex m_lock; // guards everything below
    std::map<uniString::utf8, djMapInfo> m_djInfoMap;
    bool m_djActive = false;
    djMapInfo m_activeDJ;
    bool m_stopActiveRequested = false;
    // Between the DJ on the air leaving and the DJ taking over being granted,
    // the air is the successor's: the playlist does not come back for that
    // moment. Empty login: none.
    uniString::utf8 m_successor;
    time_t m_successorAskedAt = 0;
    std::string m_activeStreamType;
    std::string m_activePeerAddress;
    int m_activePeerPort = 0;
    bool m_transitionAllowed = true;
    failureTable<failureKey> m_failures;         // by peer address and login
    failureTable<std::string> m_addressFailures; // by peer address, all logins
    std::map<std::string, addressLog> m_addressLogs; // at most maxPeers
    long m_otherHeld = 0;                            // of addresses that made room
    time_t m_nextSummary = 0;

    // Never held together with m_lock.
    std::mutex m_wakeLock;
    std::map<int, std::function<void()>> m_wakeups;
    int m_nextWakeup = 1;
};

// Whether an account's password is its own: empty and the build's default
// are not, and such an account never logs in.
bool djHasOwnPassword(const djMapInfo& account);
// Compares in time that depends only on the lengths, not on where they differ.
bool djPasswordsEqual(const uniString::utf8& a, const uniString::utf8& b);
