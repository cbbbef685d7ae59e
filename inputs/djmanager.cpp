/*
 * Decides which DJ may hold the air, and refuses and records failed logins. A connection asks
 * requestRunPermission() until it is granted or denied, then requestContinuePermission() while it
 * streams, and djDone() frees the air; between two DJs m_successor keeps the place of the one that
 * waits. Failures are counted per address and login and per address alone, either of which can
 * lock logins out. A log budget per address keeps repeated refusals from filling the log. m_lock
 * guards the accounts, the active DJ and these tables; the wakeups have their own lock and are
 * called with m_lock free.
 */
#include "inputs/djmanager.h"

#include "core/log.h"
#include "core/logtext.h"

#include <algorithm>
#include <stdexcept>

namespace {

using uniString::utf8;

// A login as it may appear in a record: the peer chose it.
utf8 safe(const utf8& login) { return OVN_logger::logSafeText(login, 128); }

utf8 tagged(const char* text) { return utf8("[DJMGR] ") + text; }

utf8 djQuoted(const utf8& login) { return tagged("DJ `") + safe(login) + "'"; }

bool debugOn() { return gConfig.djDebug(); }

void debug(const utf8& text)
{
    if (debugOn()) logDebug(text);
}

const char* flag(bool b) { return b ? "1" : "0"; }

// For exception texts, which need a std::string; the login goes in as it is, without safe().
std::string plain(const uniString::utf8& s) { return std::string(s.begin(), s.end()); }

// Enough to tell the logins of any account apart; the bound keeps a peer's
// long guesses from growing the failure tables.
constexpr size_t maxKeyLoginBytes = 256;

// Logins that agree in their first 256 bytes share one key, and so one failure count and one
// refusal spell.
std::pair<std::string, std::string> failureKeyOf(const std::string& peerAddress, const utf8& login)
{
    const size_t n = std::min(login.size(), maxKeyLoginBytes);
    return {peerAddress, std::string(login.begin(), login.begin() + static_cast<std::ptrdiff_t>(n))};
}

utf8 describe(const std::string& peerAddress) { return utf8(peerAddress); }

utf8 safePeer(const std::string& peerAddress) { return OVN_logger::logSafeText(utf8(peerAddress), 64); }

// The overload follows the key type of the table, so lockedLocked() can word its record for an
// address or for an address with a login.
utf8 describe(const std::pair<std::string, std::string>& key)
{
    return utf8(key.first) + " for DJ `" + safe(utf8(key.second)) + "'";
}

const std::string& addressOf(const std::string& peerAddress) { return peerAddress; }
const std::string& addressOf(const std::pair<std::string, std::string>& key) { return key.first; }

// The entries of the key's address: a table by address alone has none to
// make room among.
template <typename T> std::pair<typename T::iterator, typename T::iterator> sameAddress(T& table, const std::string&)
{
    return {table.end(), table.end()};
}

template <typename T>
std::pair<typename T::iterator, typename T::iterator> sameAddress(T& table, const std::pair<std::string, std::string>& key)
{
    // An empty login sorts before any other, so this lands on the first entry of the address; the
    // table must stay ordered by address first.
    const auto first = table.lower_bound({key.first, std::string()});
    auto last = first;
    while (last != table.end() && last->first.first == key.first) ++last;
    return {first, last};
}

// A record at most this often: two per address in this time, whatever the logins.
constexpr long recordWindowSeconds = 60;

} // namespace

// The loop runs over the longer length and does not stop at a difference, so its duration does not
// show how many leading bytes matched.
bool djPasswordsEqual(const uniString::utf8& a, const uniString::utf8& b)
{
    const size_t n = std::max(a.size(), b.size());
    // Needed besides the bytes: past its end the shorter text counts as 0, so "a" and "a" followed
    // by a zero byte would otherwise compare equal.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? a[i] : 0u;
        const unsigned y = i < b.size() ? b[i] : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

// The built-in default counts as no password, since it is the same for every account that was left
// with it.
bool djHasOwnPassword(const djMapInfo& account)
{
    return !account.password.empty() && !djPasswordsEqual(account.password, config::builtInDjPassword());
}

time_t djMgr::systemClock() { return ::time(nullptr); }

djMgr::djMgr(clock_t now, const djLoginThrottle& throttle) : m_now(std::move(now)), m_throttle(throttle) {}

// ---- run, continue, done ----

int djMgr::requestRunPermission(const uniString::utf8& login, const uniString::utf8& password,
                                const std::string& peerAddress, int peerPort, bool& archive)
{
    const time_t now = m_now();
    stackLock l(m_lock);
    summariseLocked(now);
    debug(djQuoted(login) + " requesting run permission");
    // Comes before any look at the account, so during a lockout even the right password is
    // refused.
    if (peerLockedOut(peerAddress, login, now)) {
        debug(djQuoted(login) + " from " + peerAddress + " refused after repeated failed logins.");
        return deny(peerAddress, login, refusal::lockedOut, "", now);
    }
    return runPermissionLocked(login, password, peerAddress, peerPort, archive, now);
}

// The order of the checks decides what counts as a failed login: an unknown login and a wrong
// password do, while a disabled, banned or passwordless account is refused without adding to a
// lockout. Needs m_lock.
int djMgr::runPermissionLocked(const uniString::utf8& login, const uniString::utf8& password,
                               const std::string& peerAddress, int peerPort, bool& archive, time_t now)
{
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) {
        debug(djQuoted(login) + " not found. Run permission denied.");
        // Before deny(), so that if this failure starts a lockout, the lockout's record is written
        // and the refusal is only counted.
        loginFailed(peerAddress, login, now);
        return deny(peerAddress, login, refusal::unknownLogin, "", now);
    }
    djMapInfo& account = it->second;
    // Handed over before the checks, so the caller's flag may change even when the login is then
    // denied.
    archive = account.archive;
    if (!account.enabled) {
        debug(djQuoted(login) + " not enabled. Run permission denied.");
        return deny(peerAddress, login, refusal::notEnabled, "", now);
    }
    if (account.banTime != 0) {
        // banTime is the last second of the ban, and 0 means none. With banTime 1000 a login at
        // 1000 is still refused, and told 1 s rather than 0; at 1001 the ban is cleared.
        if (account.banTime >= now) {
            debug(djQuoted(login) + " is banned. Run permission denied.");
            return deny(peerAddress, login, refusal::banned,
                        " (for another " + std::to_string(std::max<long>(1, account.banTime - now)) + " s)", now);
        }
        account.banTime = 0;
    }
    if (!djHasOwnPassword(account)) {
        debug(djQuoted(login) + " has no password of its own. Run permission denied.");
        return deny(peerAddress, login, refusal::noOwnPassword, "", now);
    }
    if (!djPasswordsEqual(password, account.password)) {
        debug(djQuoted(login) + " bad password." + " Run permission denied.");
        loginFailed(peerAddress, login, now);
        return deny(peerAddress, login, refusal::wrongPassword, "", now);
    }
    // Only the failures of this login from this address are forgiven. The count for the address
    // stays, so one good login does not wipe out failures with others.
    m_failures.erase(failureKeyOf(peerAddress, login));
    if (!m_djActive) {
        // The air is free but may be promised. Against a waiting DJ of priority 5, a newcomer of 5
        // is denied; one of 6 takes over the claim and is granted when it next asks.
        if (const djMapInfo* successor = successorLocked(now); successor && successor->login != login) {
            if (account.priority <= successor->priority) {
                debug(djQuoted(login) + " does not have greater priority than `" + safe(successor->login) +
                      "', who is taking over. Run permission denied.");
                return deny(peerAddress, login, refusal::lowerPriority,
                            " than `" + safe(successor->login) + "', who is taking over", now);
            }
            m_successor = login;
            m_successorAskedAt = now;
            return RUN_WAIT;
        }
        if (!m_transitionAllowed) {
            debug(tagged("No DJ currently active, but transitioning not yet allowed for `") + safe(login) + "'");
            // The air is this DJ's from now: the end of the set before it,
            // still being played, gives way.
            m_successor = login;
            m_successorAskedAt = now;
            return RUN_WAIT;
        }
        logInfo(tagged("No DJ currently active. Run permission granted for `") + safe(login) + "'");
        m_successor.clear();
        // Forgets this login's refusals at the address, so that a later one begins a new spell and
        // may be recorded again.
        if (auto a = m_addressLogs.find(peerAddress); a != m_addressLogs.end()) {
            const std::string key = failureKeyOf(peerAddress, login).second;
            std::erase_if(a->second.logins, [&](const loginRefusal& r) { return r.login == key; });
        }
        // A copy: later changes to the account do not reach the DJ on the air, whose priority
        // stays as it was at the grant.
        m_activeDJ = account;
        m_activePeerAddress = peerAddress;
        m_activePeerPort = peerPort;
        m_activeStreamType.clear();
        m_djActive = true;
        return RUN_GRANTED;
    }
    // The same login passes whatever its priority, so a DJ who reconnects can replace a connection
    // of its own that still holds the air.
    if (login != m_activeDJ.login && account.priority <= m_activeDJ.priority) {
        debug(djQuoted(login) + " does not have greater priority than `" + safe(m_activeDJ.login) +
              "'. Run permission denied.");
        return deny(peerAddress, login, refusal::lowerPriority, " than `" + safe(m_activeDJ.login) + "', on the air",
                    now);
    }
    // Only asks: the active connection sees it at its next requestContinuePermission(), and the
    // air is free once it calls djDone().
    m_stopActiveRequested = true;
    const djMapInfo* successor = successorLocked(now);
    // With priority 3 on the air and 5 waiting, a login of 4 is told to wait but does not take the
    // claim; once the air is free it is denied while 5 keeps asking. Equal priority leaves the
    // first claimant in place.
    if (login != m_activeDJ.login && (!successor || successor->login == login || account.priority > successor->priority)) {
        m_successor = login;
        m_successorAskedAt = now;
    }
    debug(djQuoted(login) + " has permission to run, but we must stop DJ `" + safe(m_activeDJ.login) + "' first.");
    return RUN_WAIT;
}

int djMgr::deny(const std::string& peerAddress, const uniString::utf8& login, refusal why, const utf8& detail,
               time_t now)
{
    // A locked-out address is one spell whatever logins it tries.
    const std::string key = why == refusal::lockedOut ? std::string() : failureKeyOf(peerAddress, login).second;
    // Two questions in turn: does this refusal begin a spell worth a record, and does the address
    // still have room in its log budget. If either fails it is only counted.
    const bool begins = refusalBegins(addressLogOf(peerAddress), key, why, now);
    if (refused(peerAddress, begins, now))
        logWarning(tagged("Login of DJ `") + safe(login) + "' from " + safePeer(peerAddress) + " refused: " +
                       refusalText(why) + detail,
                   OVN_logger::fromDJPort(peerAddress));
    return RUN_DENIED;
}

// Finds or makes the entry. At maxPeers the address not heard from for longest is dropped, so a
// reference from here should not be kept across a call for another address.
djMgr::addressLog& djMgr::addressLogOf(const std::string& peerAddress)
{
    auto it = m_addressLogs.find(peerAddress);
    if (it != m_addressLogs.end()) return it->second;
    if (m_addressLogs.size() >= m_throttle.maxPeers) {
        const auto heard = [](const addressLog& a) { return std::max(a.lastRefusal, a.written[0]); };
        const auto oldest = std::min_element(m_addressLogs.begin(), m_addressLogs.end(), [&](const auto& a, const auto& b) {
            return heard(a.second) < heard(b.second);
        });
        // The dropped entry's unreported refusals move to the common count, so the next summary
        // still includes them.
        m_otherHeld += oldest->second.held;
        m_addressLogs.erase(oldest);
    }
    return m_addressLogs[peerAddress];
}

// A spell begins with a new login, a new reason, or a pause longer than the window. Repeats renew
// the time: with a window of 300, refusals at 0, 200 and 400 are one spell, and the next one at
// 701 begins another.
bool djMgr::refusalBegins(addressLog& a, const std::string& login, refusal why, time_t now)
{
    auto it = std::find_if(a.logins.begin(), a.logins.end(), [&](const loginRefusal& r) { return r.login == login; });
    if (it == a.logins.end()) {
        // Drops the login refused longest ago, so an address that keeps changing logins cannot
        // grow its list without end.
        if (a.logins.size() >= m_throttle.maxLoginsPerAddress)
            a.logins.erase(std::min_element(a.logins.begin(), a.logins.end(),
                                            [](const auto& x, const auto& y) { return x.last < y.last; }));
        a.logins.push_back({login, why, now});
        return true;
    }
    const bool begins = it->why != why || now - it->last > m_throttle.windowSeconds;
    it->why = why;
    it->last = now;
    return begins;
}

// written holds the times of the last two records, newest first, and 0 for none. After a refusal's
// record at 100, another refusal at 130 is held back but a lockout's is written; a second lockout
// at 140 is not, as two records are then younger than 60 s.
bool djMgr::admit(addressLog& a, recordKind kind, time_t now)
{
    const int recent = static_cast<int>(a.written[0] != 0 && now - a.written[0] < recordWindowSeconds) +
                       static_cast<int>(a.written[1] != 0 && now - a.written[1] < recordWindowSeconds);
    if (recent >= (kind == recordKind::lockout ? 2 : 1)) return false;
    a.written[1] = a.written[0];
    a.written[0] = now;
    return true;
}

// True means the caller should write a record, and the budget is already charged for it. Otherwise
// the refusal is added to held, which summariseLocked() reports later.
bool djMgr::refused(const std::string& peerAddress, bool wanted, time_t now)
{
    addressLog& a = addressLogOf(peerAddress);
    a.lastRefusal = now;
    if (wanted && admit(a, recordKind::refusal, now)) return true;
    if (a.held++ == 0) a.heldSince = now;
    return false;
}

// Has no timer: it runs at the start of the login calls, at most once a second, so a summary that
// is due waits for the next login from anywhere.
void djMgr::summariseLocked(time_t now)
{
    if (now < m_nextSummary) return;
    m_nextSummary = now + 1;
    const long quiet = std::max(recordWindowSeconds, m_throttle.windowSeconds);
    for (auto it = m_addressLogs.begin(); it != m_addressLogs.end();) {
        addressLog& a = it->second;
        const bool ended = now - a.lastRefusal > quiet;
        // Told once the address has been quiet for long enough, or after ten minutes of holding
        // back, so that an address that never pauses is still reported.
        if (a.held > 0 && (ended || now - a.heldSince >= 10 * recordWindowSeconds)) {
            logWarning(tagged("") + std::to_string(a.held) + " more refused logins from " + safePeer(it->first));
            a.held = 0;
        }
        // The last record must be at least 60 s old too; dropping the entry sooner would give the
        // address a fresh log budget.
        const bool forgotten = a.held == 0 && ended && now - a.written[0] >= recordWindowSeconds;
        it = forgotten ? m_addressLogs.erase(it) : std::next(it);
    }
    if (m_otherHeld > 0) {
        logWarning(tagged("") + std::to_string(m_otherHeld) + " more refused logins from other addresses");
        m_otherHeld = 0;
    }
}

const char* djMgr::refusalText(refusal why)
{
    switch (why) {
    case refusal::lockedOut: return "too many failed logins from this address";
    case refusal::unknownLogin: return "no DJ account has this login";
    case refusal::notEnabled: return "no calendar DJ event enables the account now";
    case refusal::banned: return "the account is banned";
    case refusal::noOwnPassword: return "the account has no password of its own (empty or the built-in default)";
    case refusal::wrongPassword: return "wrong password";
    case refusal::lowerPriority: return "its priority is not higher";
    }
    return "unknown reason";
}

// The waiting DJ's account, or null once its claim has lapsed. A claim last renewed at 100 holds
// through 102 and is dropped at 103, so a connection that vanished while waiting does not block
// the air. The pointer is into m_djInfoMap and good only under m_lock.
const djMapInfo* djMgr::successorLocked(time_t now)
{
    if (m_successor.empty()) return nullptr;
    const auto it = m_djInfoMap.find(m_successor);
    // It asks again at least every half second while it waits.
    if (it == m_djInfoMap.end() || !it->second.enabled || now - m_successorAskedAt > 2) {
        m_successor.clear();
        return nullptr;
    }
    return &it->second;
}

// The password is not checked again; holding the active login is what counts.
int djMgr::requestContinuePermission(const uniString::utf8& login, const uniString::utf8&,
                                     const std::string& streamType)
{
    stackLock l(m_lock);
    if (!m_djActive) {
        logError(djQuoted(login) + " requested continue permission, but no DJ is registered as active.");
        return STOP;
    }
    if (login != m_activeDJ.login) {
        logError(djQuoted(login) + " requested continue permission, but DJ `" + safe(m_activeDJ.login) +
                 "' is the one registered as active.");
        return STOP;
    }
    if (m_stopActiveRequested) {
        debug(djQuoted(login) + " is being told to stop.");
        return STOP;
    }
    // Kept for activeDJInfo(), which is how the type announced by the peer gets to its callers.
    m_activeStreamType = streamType;
    return CONTINUE;
}

void djMgr::djDone(const uniString::utf8& login)
{
    {
        stackLock l(m_lock);
        if (!m_djActive) {
            logError(djQuoted(login) + " said it was done, but no DJ is registered as active.");
            return;
        }
        if (login != m_activeDJ.login) {
            logError(djQuoted(login) + " said it was done, but DJ " + safe(m_activeDJ.login) +
                     " is the one registered as active.");
            return;
        }
        // Only the active DJ's login gets this far, so a connection that was refused or still
        // waiting does not free the air under another. m_successor is left alone, so the waiting
        // DJ keeps its claim.
        m_djActive = false;
        // Must go with the active DJ; left set, it would stop the next one at its first continue
        // request.
        m_stopActiveRequested = false;
        logInfo(djQuoted(login) + " is done.");
    }
    // After m_lock is released, so a wakeup that leads to a new permission request does not meet a
    // lock still held here.
    wakeWaiting();
}

// The id returned is the one the entry was stored under; the counter moves on afterwards, and
// removeWakeup() needs that id.
int djMgr::addWakeup(std::function<void()> wake)
{
    std::lock_guard<std::mutex> l(m_wakeLock);
    m_wakeups.emplace(m_nextWakeup, std::move(wake));
    return m_nextWakeup++;
}

void djMgr::removeWakeup(int id)
{
    // The same lock as in wakeWaiting(), so another thread that removes its entry knows on return
    // that the function is neither running nor called again.
    std::lock_guard<std::mutex> l(m_wakeLock);
    m_wakeups.erase(id);
}

void djMgr::wakeWaiting()
{
    std::lock_guard<std::mutex> l(m_wakeLock);
    // Called with m_wakeLock held: a wakeup must not add or remove wakeups itself, as the mutex is
    // not recursive.
    for (const auto& [id, wake] : m_wakeups) wake();
}

// ---- failed logins per peer ----

bool djMgr::loginAllowed(const std::string& peerAddress, const uniString::utf8& login)
{
    const time_t now = m_now();
    stackLock l(m_lock);
    summariseLocked(now);
    if (!peerLockedOut(peerAddress, login, now)) return true;
    // The lockout's record told it; this one only counts.
    refused(peerAddress, false, now);
    return false;
}

// For a login the caller has itself found wrong: counts the failure and returns whether the caller
// should log it. The failure is counted first, so a lockout it causes has first call on the log
// budget.
bool djMgr::loginRefused(const std::string& peerAddress, const uniString::utf8& login)
{
    const time_t now = m_now();
    stackLock l(m_lock);
    summariseLocked(now);
    const bool begins = loginFailed(peerAddress, login, now);
    return refused(peerAddress, begins, now);
}

bool djMgr::requestRefused(const std::string& peerAddress)
{
    const time_t now = m_now();
    stackLock l(m_lock);
    summariseLocked(now);
    // There is no login here to tell spells apart, so a record is wanted each time and only the
    // budget limits them; nothing is added to the failure counts.
    return refused(peerAddress, true, now);
}

void djMgr::loginAccepted(const std::string& peerAddress, const uniString::utf8& login)
{
    stackLock l(m_lock);
    // The count for the address alone is left standing, as in runPermissionLocked().
    m_failures.erase(failureKeyOf(peerAddress, login));
}

bool djMgr::peerLockedOut(const std::string& peerAddress, const uniString::utf8& login, time_t now)
{
    // Both looked at, so that a lockout that ran out is cleared and logged.
    const bool address = lockedLocked(m_addressFailures, peerAddress, now);
    const bool pair = lockedLocked(m_failures, failureKeyOf(peerAddress, login), now);
    return address || pair;
}

template <typename K> bool djMgr::lockedLocked(failureTable<K>& table, const K& key, time_t now)
{
    auto it = table.find(key);
    // An entry with lockedUntil 0 is only counting failures and stays. A lockout set until 1300
    // refuses at 1299 and is over at 1300.
    if (it == table.end() || it->second.lockedUntil == 0) return false;
    if (it->second.lockedUntil > now) return true;
    if (admit(addressLogOf(addressOf(key)), recordKind::lockout, now))
        logInfo(tagged("Logins from ") + describe(key) + " accepted again.");
    // The whole entry goes, so after a lockout the failures are counted from zero again.
    table.erase(it);
    return false;
}

// Counts within a fixed window that starts at the first failure, and locks once maxFailures is
// reached. lockedNow is true only for the failure that sets the lock, so it is announced once; the
// return value says whether a new window began.
template <typename K>
bool djMgr::countFailure(failureTable<K>& table, const K& key, int maxFailures, time_t now, bool& lockedNow)
{
    const long window = m_throttle.windowSeconds;
    if (table.find(key) == table.end()) {
        // Make room: the entry whose spell ends first goes, so a lockout under
        // way is not pushed out by new failures that will soon be forgotten.
        const auto ends = [window](const auto& entry) {
            // With a window of 60, failures that began at 1100 end at 1160 and go before a lockout
            // that lasts until 1300.
            const peerFailures& f = entry.second;
            return f.lockedUntil != 0 ? f.lockedUntil : f.firstFailure + window;
        };
        const auto sooner = [&](const auto& a, const auto& b) { return ends(a) < ends(b); };
        const auto [first, last] = sameAddress(table, key);
        // An address at its own limit gives up one of its own entries, so by trying ever more
        // logins it cannot push out those of other addresses.
        if (first != last && static_cast<size_t>(std::distance(first, last)) >= m_throttle.maxLoginsPerAddress)
            table.erase(std::min_element(first, last, sooner));
        else if (table.size() >= m_throttle.maxPeers)
            table.erase(std::min_element(table.begin(), table.end(), sooner));
    }
    peerFailures& f = table[key];
    const bool begins = f.count == 0 || now - f.firstFailure > window;
    if (begins) {
        f.count = 0;
        f.firstFailure = now;
    }
    lockedNow = ++f.count >= maxFailures && f.lockedUntil == 0;
    if (lockedNow) f.lockedUntil = now + m_throttle.lockoutSeconds;
    return begins;
}

// Each failure counts twice, for the login at this address and for the address as a whole, so
// guesses spread over many logins still add up. The result concerns the first count only.
bool djMgr::loginFailed(const std::string& peerAddress, const uniString::utf8& login, time_t now)
{
    bool pairLocked = false;
    bool addressLocked = false;
    const bool begins = countFailure(m_failures, failureKeyOf(peerAddress, login), m_throttle.maxFailures, now,
                                     pairLocked);
    countFailure(m_addressFailures, peerAddress, m_throttle.maxFailuresPerAddress, now, addressLocked);
    const std::string seconds = std::to_string(m_throttle.lockoutSeconds);
    addressLog& a = addressLogOf(peerAddress);
    // The budget is charged only when a lock was just set. A lock holds even if no room is left to
    // record it.
    pairLocked = pairLocked && admit(a, recordKind::lockout, now);
    addressLocked = addressLocked && admit(a, recordKind::lockout, now);
    if (pairLocked)
        logWarning(tagged("Too many failed DJ logins from ") + describe(failureKeyOf(peerAddress, login)) +
                   ". Logins refused for " + seconds + " seconds.");
    if (addressLocked)
        logWarning(tagged("Too many failed DJ logins from ") + peerAddress + " for several DJs. Logins from " +
                   peerAddress + " refused for " + seconds + " seconds.");
    return begins;
}

// ---- state for the decode thread and the status ----

bool djMgr::activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort)
{
    const time_t now = m_now();
    stackLock l(m_lock);
    // The DJ taking over holds the air before its stream has begun.
    if (const djMapInfo* successor = m_djActive ? nullptr : successorLocked(now)) {
        record = *successor;
        streamType.clear();
        peerAddress.clear();
        peerPort = 0;
        return true;
    }
    // Filled in even when nobody is on the air, and then it may still describe the last DJ;
    // callers must go by the return value.
    record = m_activeDJ;
    streamType = m_activeStreamType;
    peerAddress = m_activePeerAddress;
    peerPort = m_activePeerPort;
    return m_djActive;
}

bool djMgr::isDJActive()
{
    stackLock l(m_lock);
    return m_djActive;
}

// While this holds, a DJ with the right password gets RUN_WAIT and the claim to the air, but not
// the grant; allowTransition() opens the way and wakes those waiting.
void djMgr::disallowTransition()
{
    stackLock l(m_lock);
    m_transitionAllowed = false;
}

void djMgr::allowTransition()
{
    {
        stackLock l(m_lock);
        m_transitionAllowed = true;
    }
    wakeWaiting();
}

// ---- bans ----

void djMgr::stopIfActive(const uniString::utf8& login)
{
    // Needs m_lock. A DJ on the air is only asked to stop, and a waiting one loses its claim here.
    if (m_djActive && m_activeDJ.login == login) m_stopActiveRequested = true;
    if (m_successor == login) m_successor.clear();
}

// Takes no lock itself; kickDJ() and banActiveDJ() call it with m_lock held.
void djMgr::banDJ(const uniString::utf8& login, long seconds)
{
    logInfo(tagged("Banning DJ ") + safe(login));
    // Before the lookup, so a DJ on the air whose account is no longer in the map is stopped all
    // the same.
    stopIfActive(login);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) {
        logWarning(tagged("DJ ") + safe(login) + " cannot be banned because they are not in the system anymore.");
        return;
    }
    // An absolute time, inclusive: 0 seconds at 1000 gives 1000, which refuses logins for that
    // second and lets them in from 1001.
    it->second.banTime = static_cast<long>(m_now()) + seconds;
}

void djMgr::kickDJ(const uniString::utf8& login, long seconds)
{
    stackLock l(m_lock);
    banDJ(login, seconds);
}

void djMgr::banActiveDJ(long seconds)
{
    stackLock l(m_lock);
    if (!m_djActive) {
        logWarning(tagged("No active DJ available to ban."));
        return;
    }
    banDJ(m_activeDJ.login, seconds);
}

void djMgr::unbanDJ(const uniString::utf8& login)
{
    stackLock l(m_lock);
    logInfo(tagged("Unbanning ") + safe(login));
    auto it = m_djInfoMap.find(login);
    // Throws for an unknown login, where banDJ() only warns.
    if (it == m_djInfoMap.end()) throw std::runtime_error("DJ " + plain(login) + " was not found");
    it->second.banTime = 0;
}

// ---- calendar ----

bool djMgr::enableDJ(const uniString::utf8& login, bool archive)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) {
        logError(tagged("Enable request for DJ `") + safe(login) +
                 "' failed because the DJ is not registered with the system.");
        return false;
    }
    // Makes logins possible and starts nothing; archive is handed to the connection at its next
    // permission request.
    it->second.enabled = true;
    it->second.archive = archive;
    debug(djQuoted(login) + " enabled. Archive flag is " + (archive ? "true" : "false"));
    return true;
}

void djMgr::disableDJ(const uniString::utf8& login)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) {
        logError(tagged("Disable request for DJ `") + safe(login) +
                 "' failed because the DJ is not registered with the system.");
        return;
    }
    it->second.enabled = false;
    // Clearing the flag alone would stop only new logins, as a continue request does not look at
    // the account.
    stopIfActive(login);
    debug(djQuoted(login) + " disabled");
}

// ---- accounts ----

void djMgr::addDJ(const uniString::utf8& login, const uniString::utf8& password, int priority)
{
    stackLock l(m_lock);
    if (m_djInfoMap.count(login)) throw std::runtime_error("DJ `" + plain(login) + "' already exists");
    logInfo(tagged("Adding DJ `") + safe(login) + "'(" + std::to_string(priority) + ")");
    djMapInfo record(priority, login, password);
    record.banTime = 0;
    // A new account cannot log in until enableDJ() has been called for it.
    record.enabled = record.archive = record.cFlag = false;
    m_djInfoMap.emplace(login, record);
}

void djMgr::modifyDJ(const uniString::utf8& login, const uniString::utf8& password, int priority)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) throw std::runtime_error("DJ `" + plain(login) + "' could not be found");
    logInfo(tagged("Modifying DJ `") + safe(login) + "'(" + std::to_string(priority) + ")");
    // Takes effect from the next permission request. A waiting DJ is judged by the new priority at
    // once, since successorLocked() reads the map, while one on the air keeps its copy.
    it->second.password = password;
    it->second.priority = priority;
}

void djMgr::deleteDJ(const uniString::utf8& login)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) throw std::runtime_error("deleteDJ `" + plain(login) + "' does not exist.");
    // The DJ on the air lives in m_activeDJ and would play on after its account is gone, so it is
    // told to stop here.
    stopIfActive(login);
    logInfo(tagged("Deleting DJ `") + safe(login) + "'");
    m_djInfoMap.erase(it);
}

std::list<djMapInfo> djMgr::listDJs()
{
    const time_t now = m_now();
    stackLock l(m_lock);
    std::list<djMapInfo> out;
    for (const auto& [login, record] : m_djInfoMap) {
        out.push_back(record);
        // Shows a ban that has run out as none, by the same rule as the login check, but only in
        // the returned copy; the stored time is cleared at the next login.
        if (record.banTime != 0 && record.banTime < now) out.back().banTime = 0;
    }
    return out;
}

void djMgr::setDJInfo(const uniString::utf8& login, const djMapInfo& record)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) throw std::runtime_error("setDJInfo `" + plain(login) + "' does not exist.");
    // Replaces the whole record, ban and enabled flag included, so a caller that means to change
    // one field should start from getDJInfo().
    it->second = record;
}

djMapInfo djMgr::getDJInfo(const uniString::utf8& login)
{
    stackLock l(m_lock);
    auto it = m_djInfoMap.find(login);
    if (it == m_djInfoMap.end()) throw std::runtime_error("getDJInfo `" + plain(login) + "' does not exist.");
    return it->second;
}

bool djMgr::exists(const uniString::utf8& login)
{
    stackLock l(m_lock);
    return m_djInfoMap.count(login) != 0;
}

void djMgr::setDJMap(const std::map<uniString::utf8, djMapInfo>& accounts)
{
    stackLock l(m_lock);
    // Replaces all accounts at once. The active DJ's copy is untouched, and a waiting DJ who is
    // missing or disabled in the new map loses the claim when it is next looked up.
    m_djInfoMap = accounts;
    for (const auto& [key, record] : m_djInfoMap) {
        if (!djHasOwnPassword(record))
            logWarning(djQuoted(key) + " has no password of its own and cannot log in until one is set.");
    }
    if (debugOn()) dumpInfo();
}

std::map<uniString::utf8, djMapInfo> djMgr::getDJMap()
{
    stackLock l(m_lock);
    return m_djInfoMap;
}

// Needs m_lock, which setDJMap() holds. Passwords are left out of the listing.
void djMgr::dumpInfo()
{
    logDebug(tagged("DJ Information"));
    for (const auto& [key, r] : m_djInfoMap) {
        logDebug(tagged("") + safe(key) + " -" + " L:" + safe(r.login) + " R:" + std::to_string(r.priority) +
                 " B:" + std::to_string(r.banTime) + " E:" + flag(r.enabled) + " C:" + flag(r.cFlag));
    }
}
