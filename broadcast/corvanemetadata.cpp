#include "broadcast/corvanemetadata.h"

#include "broadcast/netio.h"
#include "broadcast/titletext.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/urlutils.h"

#include <stdexcept>

namespace {

constexpr long staleSeconds = 300;
constexpr size_t replyArea = 1023;
constexpr size_t logTextCap = 200;

[[noreturn]] void fail(const std::string& cause) { throw std::runtime_error("sendTitle" + cause); }

std::string shown(const std::string& outside) { return OVN_logger::logSafeText(outside, logTextCap).hideAsString(); }

} // namespace

corvaneMetadata::corvaneMetadata(const uniString::utf8& host, int port, const uniString::utf8& password)
    : m_host(host), m_port(port), m_password(password)
{
}

void corvaneMetadata::postMetadata(const metaEntry& entry)
{
    m_titleQueue.push(entry);
    m_wake.notify();
}

void corvaneMetadata::postMetadata(const uniString::utf8& title, const metadata& md, long time)
{
    postMetadata(metaEntry(title, md, time));
}

metadataSink::metaEntry corvaneMetadata::getLastLocal()
{
    stackLock l(m_lastLocalLock);
    return m_lastLocal;
}

std::pair<int, double> corvaneMetadata::getTimingAdjustment() { return {28000, gConfig.corvaneMetadataFudgefactor()}; }

void corvaneMetadata::setTimeouts(int64_t exchangeMs, int64_t retryMs)
{
    m_exchangeMs = exchangeMs;
    m_retryMs = retryMs;
}

int corvaneMetadata::operator()()
{
    try {
        while (m_wake.waitUntilReady([this] { return !m_titleQueue.empty(); })) {
            metaEntry entry;
            while (!m_wake.stopped() && m_titleQueue.tryGet(entry))
                while (!waitToSend(entry))
                    if (m_wake.sleepScaled(m_retryMs)) break;
        }
    } catch (const std::exception& e) {
        logError(std::string("[CORVANEMETADATA] ") + "operator()" + " - Fatal error " + e.what());
    } catch (...) {
        logError(std::string("[CORVANEMETADATA] ") + "operator()" + " - Fatal error unknown exception.");
    }
    return 0;
}

bool corvaneMetadata::waitToSend(const metaEntry& entry)
{
    {
        stackLock l(m_lastLocalLock);
        m_lastLocal = entry;
    }
    try {
        for (;;) {
            if (m_wake.stopped()) return true;
            const long now = m_clock();
            if (now < entry.sendTime) {
                if (m_wake.sleepFor(std::chrono::seconds(entry.sendTime - now))) return true;
                continue;
            }
            if (now - entry.sendTime > staleSeconds) {
                logWarning("[CORVANEMETADATA] Dropped stale metadata");
                return true;
            }
            const std::string request = buildTitleUrl(entry);
            if (request.empty()) return true;
            logInfo("[CORVANEMETADATA] Sending metadata");
            sendTitle(request);
            m_lastFailure.clear();
            return true;
        }
    } catch (const std::exception& e) {
        failed(shown(e.what()));
    } catch (...) {
        failed("Unknown exception");
    }
    return false;
}

void corvaneMetadata::failed(const std::string& cause)
{
    // A server that stays down is reported once, not every five seconds.
    if (cause == m_lastFailure) return;
    m_lastFailure = cause;
    logError(std::string("[CORVANEMETADATA] ") + "waitToSend" + " - " + cause);
}

std::string corvaneMetadata::buildTitleUrl(const metaEntry& entry) const
{
    uniString::utf8 text;
    const char* kind = entry.fromPlrnDJ1() ? "3901" : "3902";
    try {
        text = corvaneTitleText(entry);
    } catch (const std::exception& e) {
        logError(std::string("buildTitleUrl") + " Could not parse " + kind + " metadata " + shown(e.what()));
        return std::string();
    } catch (...) {
        logError(std::string("buildTitleUrl") + " Could not parse " + kind + " metadata due to unknown exception");
        return std::string();
    }
    // A title request without a title would blank the server's title.
    if (text.empty()) {
        logWarning("[CORVANEMETADATA] No title text; nothing sent");
        return std::string();
    }
    logInfo("[CORVANEMETADATA] Metadata string [" + OVN_logger::logSafeText(text, logTextCap) + "]");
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
    const int64_t deadline = scaledSteadyMs() + m_exchangeMs;
    const auto left = [&] { return scaledToReal(deadline - scaledSteadyMs()); };
    socketOps::uniqueSocket s;
    try {
        s = makeClientSocket();
    } catch (const netError&) {
        fail(" Could not create socket");
    }
    const std::string address = resolveIPv4(m_host.hideAsString());
    if (address.empty()) fail(" Could not resolve Corvane server address: " + shown(m_host.hideAsString()));
    try {
        if (!connectWithin(s.get(), address, m_port, left(), m_wake)) return;
    } catch (const netError&) {
        fail(" Could not connect to Corvane server");
    }
    try {
        if (!sendAllWithin(s.get(), request.data(), request.size(), left(), m_wake)) return;
    } catch (const netError& e) {
        if (scaledSteadyMs() >= deadline) fail(" Timeout sending title update");
        fail(std::string(" Socket error while sending title ") + e.what());
    }
    const std::string status = readStatusLine(s.get(), deadline);
    if (m_wake.stopped()) return;
    if (status.find("200") == std::string::npos) fail(" title response returned error. " + shown(status));
}

std::string corvaneMetadata::readStatusLine(int fd, int64_t deadline)
{
    std::string reply;
    char area[replyArea];
    while (reply.find_first_of("\r\n") == std::string::npos && reply.size() < replyArea) {
        const int64_t left = deadline - scaledSteadyMs();
        if (left <= 0) {
            logWarning("[CORVANEMETADATA] Metadata response read timeout");
            fail(" No reply to title update");
        }
        long got = 0;
        try {
            got = recvWithin(fd, area, replyArea - reply.size(), scaledToReal(left), m_wake);
        } catch (const netError&) {
            break; // closed: judge what came
        }
        if (got < 0) return std::string();
        reply.append(area, static_cast<size_t>(got));
    }
    if (reply.empty()) fail(" Empty reply to title update");
    return reply.substr(0, reply.find_first_of("\r\n"));
}
