/*
 * Delivers timed titles to a server, one short HTTP exchange per attempt. operator() pops a title
 * and hands it to waitToSend, which holds it until it is due, drops it when it is stale or
 * overtaken, or builds the request and passes it to sendTitle. Errors travel as exceptions that
 * waitToSend turns into false, and the same title then comes round again after pauseBeforeRetry.
 * postTitle and setStreamLink steer those waits from outside by changing shared state first and
 * notifying m_wake afterwards.
 */
#include "broadcast/corvanemetadata.h"

#include "broadcast/netio.h"
#include "broadcast/titletext.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/urlutils.h"
#include "metadata/text.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace {

constexpr int64_t staleMs = 300 * 1000;
// A title whose successor follows this soon would only flash past (a file
// without audio, timed a frame or two before the next one).
constexpr int64_t overtakeGraceMs = 250;
constexpr size_t replyArea = 1023;
constexpr size_t logTextCap = 200;

[[noreturn]] void fail(const std::string& cause) { throw std::runtime_error("sendTitle" + cause); }

std::string shown(const std::string& outside) { return OVN_logger::logSafeText(outside, logTextCap).hideAsString(); }

} // namespace

corvaneMetadata::corvaneMetadata(const uniString::utf8& host, int port, const uniString::utf8& password)
    : m_host(host), m_port(port), m_password(password)
{
}

void corvaneMetadata::postTitle(timedEntry title)
{
    // Push, count, notify, in this order: a wait that ends because m_posted changed must already
    // find the title in the queue.
    m_titleQueue.push(title);
    ++m_posted;
    m_wake.notify();
}

metadataSink::timedEntry corvaneMetadata::getLastLocal()
{
    stackLock l(m_lastLocalLock);
    return m_lastLocal;
}

std::pair<int, double> corvaneMetadata::getTimingAdjustment()
{
    const unsigned long queued = m_queued ? m_queued() : 0;
    return {static_cast<int>(std::min<unsigned long>(queued, INT_MAX)), gConfig.corvaneMetadataFudgefactor()};
}

void corvaneMetadata::setTimeouts(int64_t exchangeMs, int64_t retryMs)
{
    m_exchangeMs = exchangeMs;
    m_retryMs = retryMs;
}

int corvaneMetadata::operator()()
{
    try {
        while (m_wake.waitUntilReady([this] { return !m_titleQueue.empty(); })) {
            timedEntry title;
            // The inner loop stays with one title until waitToSend returns true. pauseBeforeRetry
            // returns true only on stop, and the while condition then ends the draining as well.
            while (!m_wake.stopped() && m_titleQueue.tryGet(title))
                for (bool retry = false; !waitToSend(title, retry); retry = true)
                    if (pauseBeforeRetry()) break;
        }
    } catch (const std::exception& e) {
        logError(std::string("[CORVANEMETADATA] ") + "operator()" + " - Fatal error " + e.what());
    } catch (...) {
        logError(std::string("[CORVANEMETADATA] ") + "operator()" + " - Fatal error unknown exception.");
    }
    return 0;
}

bool corvaneMetadata::waitToSend(const timedEntry& title, bool retry)
{
    {
        stackLock l(m_lastLocalLock);
        // Stored before the wait, so getLastLocal already reports a title that is still pending,
        // and goes on reporting it if it is dropped.
        m_lastLocal = title;
    }
    try {
        for (;;) {
            if (m_wake.stopped()) return true;
            const int64_t now = m_clock();
            const int64_t due = title.dueMs();
            if (now < due) {
                // Woken early by a newer title too: it may overtake this one.
                if (m_wake.sleepFor(std::chrono::milliseconds(due - now))) return true;
                continue;
            }
            // Bounds the retries of a title that keeps failing. One due at 1000000 still goes out
            // at 1300000 and is dropped from 1300001 on.
            if (now - due > staleMs) {
                logWarning("[CORVANEMETADATA] Dropped stale metadata");
                return true;
            }
            if (overtaken(due, now)) {
                if (!retry) logInfo("[CORVANEMETADATA] Dropped metadata that the next title overtook");
                return true;
            }
            // True from awaitStream means stopping, and returning true keeps operator() from
            // retrying. Otherwise every check runs again, so a title that grew stale during the
            // wait is dropped.
            if (m_link == corvaneStream::link::expected) {
                if (awaitStream(due, now)) return true;
                continue;
            }
            // Noted before the exchange starts, so a stream that comes up while it runs also cuts
            // short the pause after a failure.
            m_upsAtTry = m_ups;
            const std::string text = request(*title, retry);
            if (!retry) logInfo("[CORVANEMETADATA] Sending metadata");
            sendTitle(text);
            succeeded();
            return true;
        }
    } catch (const std::exception& e) {
        failed(shown(e.what()));
    } catch (...) {
        failed("Unknown exception");
    }
    return false;
}

// With this title due at 10000 and the clock at 10100, a next title due at 10300 overtakes it
// (10300 <= 10350), while one due at 10400 does not yet. A next title with an earlier due time
// does not displace it.
bool corvaneMetadata::overtaken(int64_t dueMs, int64_t nowMs) const
{
    timedEntry next;
    bool found = false;
    m_titleQueue.has_front(next, found);
    return found && next.dueMs() >= dueMs && next.dueMs() <= nowMs + overtakeGraceMs;
}

void corvaneMetadata::setStreamLink(corvaneStream::link l) noexcept
{
    // The count goes up before the link changes: a thread that sees the stream up then takes the
    // new count into m_upsAtTry. The other way round, a failed try could skip its pause because of
    // the very stream it had waited for.
    if (l == corvaneStream::link::up) ++m_ups;
    m_link = l;
    m_wake.notify();
}

bool corvaneMetadata::awaitStream(int64_t dueMs, int64_t nowMs)
{
    // Taken before the look at the queue, so a title posted in between changes the count and ends
    // the wait at once.
    const uint64_t posted = m_posted;
    const auto ready = [&] { return m_link != corvaneStream::link::expected || m_posted != posted; };
    timedEntry next;
    bool found = false;
    // The timed wait ends just when overtaken() turns true: with the next title due at 20000 and
    // now at 15000 it lasts 4750 ms. Without such a title the wait has no time limit.
    m_titleQueue.has_front(next, found);
    // A later title that falls due overtakes this one: its time ends the wait.
    if (found && next.dueMs() >= dueMs)
        m_wake.waitFor(std::chrono::milliseconds(next.dueMs() - overtakeGraceMs - nowMs), ready);
    else
        m_wake.waitUntilReady(ready);
    return m_wake.stopped();
}

bool corvaneMetadata::pauseBeforeRetry()
{
    const uint64_t ups = m_upsAtTry;
    m_wake.waitFor(scaledToReal(m_retryMs), [&] { return m_ups != ups; });
    return m_wake.stopped();
}

void corvaneMetadata::failed(const std::string& cause)
{
    // A server that stays down is reported once, not every five seconds.
    if (m_failing) return;
    m_failing = true;
    logError(std::string("[CORVANEMETADATA] ") + "waitToSend" + " - " + cause);
}

void corvaneMetadata::succeeded()
{
    if (!m_failing) return;
    m_failing = false;
    logInfo("[CORVANEMETADATA] Title updates reach the server again");
}

std::string corvaneMetadata::request(const metaEntry& entry, bool quiet) const
{
    uniString::utf8 text;
    const char* kind = entry.fromPlrnDJ1() ? "3901" : "3902";
    // A title that cannot be read goes out empty: the last one must not stay
    // on the air over what plays now.
    try {
        // Every character kept; a file name that is not UTF-8 is read as ISO-8859-1.
        text = utf8OrLatin1(corvaneTitleText(entry));
    } catch (const std::exception& e) {
        logError(std::string("buildTitleUrl") + " Could not parse " + kind + " metadata " + shown(e.what()));
    } catch (...) {
        logError(std::string("buildTitleUrl") + " Could not parse " + kind + " metadata due to unknown exception");
    }
    // Logs the title alone, not the finished request, which contains the password.
    if (!quiet) logInfo("[CORVANEMETADATA] Metadata string [" + OVN_logger::logSafeText(text, logTextCap) + "]");
    // Every title is escaped, whoever sent it: no text may add query
    // parameters or header lines to the request that carries the password.
    return "GET /admin.cgi?pass=" + urlUtils::escapeURI(m_password) +
           "&mode=updinfo&song=" + urlUtils::escapeURI(text) +
           " HTTP/1.0\r\nUser-Agent:Ravenfold Title Update(Mozilla)\r\n\r\n";
}

void corvaneMetadata::sendTitle(const std::string& request)
{
    if (request.empty()) {
        logWarning("[CORVANEMETADATA] Empty url string");
        return;
    }
    // One budget for the whole exchange, name lookup included: if lookup and connect use 4000 of
    // 15000 ms, sending and reading share the other 11000.
    const int64_t deadline = scaledSteadyMs() + m_exchangeMs;
    socketOps::uniqueSocket s;
    try {
        s = makeClientSocket();
    } catch (const netError&) {
        fail(" Could not create socket");
    }
    const std::string address = resolveIPv4(m_host.hideAsString());
    if (address.empty()) fail(" Could not resolve Corvane server address: " + shown(m_host.hideAsString()));
    try {
        if (!connectWithin(s.get(), address, m_port, scaledToReal(deadline - scaledSteadyMs()), m_wake)) return;
    } catch (const netError&) {
        fail(" Could not connect to Corvane server");
    }
    sendRequest(s.get(), request, deadline);
    // After a stop the request may have gone out only in part, so no reply is awaited.
    if (m_wake.stopped()) return;
    std::string status;
    if (!readStatusLine(s.get(), deadline, status) || m_wake.stopped()) return;
    m_replyMissing = false;
    if (status.find("200") == std::string::npos) fail(" title response returned error. " + shown(status));
}

void corvaneMetadata::sendRequest(int fd, const std::string& request, int64_t deadline)
{
    size_t done = 0;
    while (done < request.size() && !m_wake.stopped()) {
        const int64_t left = deadline - scaledSteadyMs();
        if (left < 0) fail(" Timeout sending title update");
        // MSG_NOSIGNAL makes a closed peer show up as an error code here; a plain send would raise
        // SIGPIPE, which ends the process by default.
        const ssize_t sent = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        const int code = errno;
        if (sent < 0 && code != EAGAIN && code != EWOULDBLOCK && code != EINTR)
            fail(" Socket error while sending title " + std::to_string(code));
        m_wake.pollSocket(fd, POLLOUT, scaledToReal(left));
    }
}

bool corvaneMetadata::readStatusLine(int fd, int64_t deadline, std::string& line)
{
    std::string reply;
    char area[replyArea];
    while (reply.find_first_of("\r\n") == std::string::npos && reply.size() < replyArea) {
        const int64_t left = deadline - scaledSteadyMs();
        if (left <= 0) {
            // Counts as sent; a server that never answers is reported once.
            if (!m_replyMissing) logWarning("[CORVANEMETADATA] Metadata response read timeout");
            m_replyMissing = true;
            return false;
        }
        long got = 0;
        try {
            got = recvWithin(fd, area, replyArea - reply.size(), scaledToReal(left), m_wake);
        } catch (const netError&) {
            break; // closed: judge what came
        }
        // Leaves without an exception, so the title is not retried; a negative count must not
        // reach the cast below either.
        if (got < 0) return false;
        reply.append(area, static_cast<size_t>(got));
    }
    // Without a line end no status line came: the server took the title.
    const size_t end = reply.find_first_of("\r\n");
    if (end == std::string::npos) return false;
    line = reply.substr(0, end);
    return true;
}
