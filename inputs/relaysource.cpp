/*
 * Keeps a list of pending sources in priority order and relays the first one on a thread of its
 * own. run() picks the source and calls relay(), which connects and reads answers until one is a
 * stream, then makes the reader, waits for the transition and runs slices. relay() ends only by
 * throwing, so run() does the logging, the clean-up and the pause for every outcome in one place.
 * enableRelay(), disableRelay() and allowTransition() change shared state under a lock and then
 * poke the thread, which looks again at whether its source is still first or the transition is
 * open.
 */
#include "inputs/relaysource.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "inputs/relaycorvane1.h"
#include "inputs/relaycorvane2.h"

#include <poll.h>

#include <cerrno>
#include <stdexcept>

namespace {

[[noreturn]] void aborted(const relaySrc& shown)
{
    throw std::runtime_error("Connection aborted for " + shown.toString());
}

bool relayDebug() { return gConfig.sourceRelayDebug(); }

} // namespace

sourceRelay::sourceRelay(inputBuffer_t& ring, relayTitles& titles, relayPortsFn daemonPorts, timing t)
    : m_ring(ring), m_titles(titles), m_daemonPorts(std::move(daemonPorts)), m_timing(t)
{
    // An empty function would otherwise throw only at the first connection, on the relay thread.
    if (!m_daemonPorts) throw std::logic_error("sourceRelay: no daemon ports");
}

sourceRelay::~sourceRelay()
{
    // The stop has to come first: run() returns only once quit() holds, so join() alone would
    // block for good.
    stop();
    join();
}

void sourceRelay::start()
{
    if (m_thread) throw std::logic_error("sourceRelay::start already started");
    auto thread = std::make_unique<Tthread<body>>(body{this});
    thread->setName("relay");
    thread->start();
    // Stored only after start() has returned, so if that throws, m_thread stays empty and start()
    // may be called again.
    m_thread = std::move(thread);
}

void sourceRelay::stop() noexcept { m_wake.stop(); }

void sourceRelay::join() noexcept
{
    if (m_thread && m_thread->isRunning()) m_thread->join();
}

// ---- the pending list

void sourceRelay::enableRelay(const std::string& url, int priority)
{
    const src_t src(url, priority);
    {
        stackLock l(m_lock);
        // Entries of equal priority are passed over too, so a newcomer queues behind its equals:
        // with 5, 3, 3, 1 pending, a new 3 lands just before the 1. A new 7 lands in front, which
        // makes abortConnect() true for the source being relayed.
        auto it = m_sources.begin();
        while (it != m_sources.end() && it->priority >= priority) ++it;
        m_sources.insert(it, src);
    }
    m_wake.poke();
}

void sourceRelay::disableRelay(const std::string& url, int priority)
{
    const src_t src(url, priority);
    {
        stackLock l(m_lock);
        // Takes out one match only, so a source enabled twice stays pending until it has been
        // disabled twice.
        for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
            if (*it == src) {
                m_sources.erase(it);
                m_wake.poke();
                return;
            }
        }
    }
    logWarning("[SOURCERELAY] Could not disable relay event " + src.toString());
}

bool sourceRelay::nextSrc(src_t& out)
{
    stackLock l(m_lock);
    if (m_sources.empty()) return false;
    out = m_sources.front();
    return true;
}

bool sourceRelay::abortConnect(const src_t& src)
{
    if (quit()) return true;
    stackLock l(m_lock);
    // Compares by value, not by list position: when two equal entries lead the list, removing one
    // leaves the connection running.
    return m_sources.empty() || !(m_sources.front() == src);
}

// ---- the active relay and the decode thread's transitions

void sourceRelay::setRelayActive(const src_t& src, const std::string& type, int bitrate)
{
    stackLock l(m_lock);
    // run() clears the flag after every relay(), so finding it set here means that order was
    // broken.
    if (m_relayActive) throw std::logic_error("setRelayActive Internal error, relay active");
    m_relayActive = true;
    m_activeSource = src;
    m_streamType = type;
    m_bitrate = bitrate;
}

void sourceRelay::setRelayInactive()
{
    stackLock l(m_lock);
    // Only the flag changes. The type, bitrate and source of the last relay stay, and
    // activeRelayInfo() still fills them in while it returns false.
    m_relayActive = false;
}

bool sourceRelay::activeRelayInfo()
{
    stackLock l(m_lock);
    return m_relayActive;
}

bool sourceRelay::activeRelayInfo(std::string& streamType, int& bitRate, std::string& source)
{
    stackLock l(m_lock);
    streamType = m_streamType;
    bitRate = m_bitrate;
    source = m_activeSource.shownUrl();
    return m_relayActive;
}

void sourceRelay::disallowTransition()
{
    stackLock l(m_transitionLock);
    m_transitionAllowed = false;
}

void sourceRelay::allowTransition()
{
    bool waiting = false;
    {
        stackLock l(m_transitionLock);
        m_transitionAllowed = true;
        // Read under the same lock that sets the permission, so no wake-up is lost: either
        // awaitTransition() has already noted that it waits and gets the poke, or it takes the
        // lock later and finds the transition allowed.
        waiting = m_awaitingTransition;
    }
    if (waiting) m_wake.poke();
}

// ---- the thread

void sourceRelay::run()
{
    logInfo("[SOURCERELAY] Thread starting");
    for (;;) {
        if (quit()) {
            logInfo("[SOURCERELAY] Thread exiting");
            return;
        }
        src_t src;
        if (!waitForSource(src)) return;
        if (!(src == m_spellSource)) {
            // Another source: its failures are news.
            m_spellSource = src;
            m_lastFailure.clear();
            m_lastResponses.clear();
        }
        // relayBlocked is a runtime_error, so its handler must stand before the one for
        // std::exception. Otherwise the whole text would become the spell, and a redirect with an
        // ever-changing target would be logged as an error each time.
        try {
            relay(src);
        } catch (const relayBlocked& e) {
            noteFailure(std::string("[SOURCERELAY] ") + e.what(), e.spell());
        } catch (const relayRefusal& e) {
            noteFailure(std::string("[SOURCERELAY] ") + e.what(), e.statusLine());
        } catch (const std::exception& e) {
            noteFailure(std::string("[SOURCERELAY] ") + e.what(), e.what());
        } catch (...) {
            noteFailure("[SOURCERELAY] Unknown exception", "Unknown exception");
        }
        // The flag goes down before the reader does, so nobody is told of an active relay whose
        // ring has already been emptied. This also runs when relay() failed before it had a reader
        // or became active, and then changes nothing.
        setRelayInactive();
        m_protocol.reset();
        m_socket.reset();
        // Applies after an abort as well, so a source that takes over first place starts only
        // after this pause.
        pause(m_timing.pause);
    }
}

// A source that keeps failing the same way is logged once, until it relays again.
void sourceRelay::noteFailure(const std::string& text, const std::string& spell)
{
    const std::string line = OVN_logger::logSafeText(text, 1024).hideAsString();
    // Only the latest spell is remembered: failures A, A, B, A give three error lines, for the
    // first, third and fourth.
    if (spell == m_lastFailure) {
        if (relayDebug()) logDebug(line);
        return;
    }
    m_lastFailure = spell;
    logError(line, OVN_logger::fromRelay());
}

// The same answer again in a spell of failures is not news, whatever its
// header fields say; each step of a redirect chain is its own answer.
bool sourceRelay::noteResponse(size_t step, const std::string& response)
{
    const std::string line = "[SOURCERELAY] " + OVN_logger::logSafeText(response, 1024).hideAsString();
    const std::string status = relayStatusLine(response);
    if (step < m_lastResponses.size() && m_lastResponses[step] == status) {
        if (relayDebug()) logDebug(line);
        return false;
    }
    // Cuts off the answers from this step on, so a change early in a chain makes the later steps
    // news again. Steps count up from 0 and each leaves its status behind, so step is at most the
    // size and resize() never pads.
    m_lastResponses.resize(step);
    m_lastResponses.push_back(status);
    logInfo(line, OVN_logger::fromRelay());
    return true;
}

bool sourceRelay::waitForSource(src_t& src)
{
    while (!nextSrc(src)) {
        m_wake.wait(-1, 0, m_timing.wait);
        if (quit()) return false;
    }
    return true;
}

void sourceRelay::pause(std::chrono::milliseconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        // Rounded up, so a rest of 0.4 ms still waits 1 ms instead of counting as over. A poke
        // merely starts another round with the time that is left; only a stop cuts the pause
        // short.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_wake.wait(-1, 0, left) == relayWake::stoppedNow) return;
    }
}

void sourceRelay::waitSocket(int fd, short events, const src_t& src, const src_t& shown, const char* timeoutText)
{
    // Fixed once for the whole wait, so pokes cannot stretch it: with a limit of 15 s and pokes
    // after 5 s and 10 s, it still times out at 15 s.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.wait;
    for (;;) {
        if (abortConnect(src)) aborted(shown);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        switch (m_wake.wait(fd, events, left)) {
        case relayWake::ready: return;
        case relayWake::timedOut: throw std::runtime_error(timeoutText);
        case relayWake::stoppedNow: aborted(shown);
        case relayWake::poked: break;
        }
    }
}

void sourceRelay::relay(const src_t& src)
{
    src_t target = src;
    std::string from; // who redirected to target
    relayStreamInfo info;
    for (int redirects = 0;; ++redirects) {
        if (abortConnect(src)) aborted(src);
        std::string address;
        m_socket = openSocketAndSendGreeting(target, src, from, address);
        // The next hop is judged against the address that really answered, not against a host
        // name. It is empty only for the first connection.
        from = address;
        const std::string response = readResponse(m_socket.get(), src);
        const bool news = noteResponse(static_cast<size_t>(redirects), response);
        const relayResponse r = parseRelayResponse(response);
        if (r.kind == relayResponse::stream) {
            info = relayStreamOf(r);
            break;
        }
        // redirects counts those already followed. With a maximum of 5, the sixth redirect answer
        // finds it at 5 and throws, so there are at most six connections.
        if (redirects >= m_timing.maxRedirects)
            throw std::runtime_error("Too many redirects for " + src.toString());
        if (news) logInfo("[SOURCERELAY] Redirecting", OVN_logger::fromRelay());
        target = relayRedirectTarget(target, r.location);
        m_socket.reset();
    }
    m_protocol = makeReader(info);
    awaitTransition(src, info);
    // The spell of failures ends here, before the first slice, so a stream that breaks off later
    // is logged even if it fails just as it did last time.
    m_lastFailure.clear();
    m_lastResponses.clear();
    logInfo("[SOURCERELAY] Relaying " + src.toString());
    for (;;) {
        if (abortConnect(src)) aborted(src);
        const microRelay::action_t a = m_protocol->timeSlice(m_socket.get());
        if (a.error()) throw std::runtime_error(a.errorString());
        // Each wait gets a new deadline, so a stream may run for any length; only a silence as
        // long as m_timing.wait ends it.
        if (a.read()) waitSocket(m_socket.get(), POLLIN, src, src, "Timeout while waiting for data");
    }
}

socketOps::uniqueSocket sourceRelay::openSocketAndSendGreeting(const src_t& target, const src_t& src,
                                                              const std::string& from, std::string& address)
{
    const bool debug = relayDebug();
    // A redirect's target is outside text.
    if (debug) logDebug("[SOURCERELAY] Will attempt to connect to " + OVN_logger::logSafeText(target.toString(), 1024));
    // The address checked is the address connected to: no second look-up
    // that a name server could answer otherwise.
    address = socketOps::hostToAddressTHROW(target.host, target.port);
    relayRequireReach(target, from, address, m_daemonPorts());
    socketOps::uniqueSocket sock(socketOps::createTCPSocketTHROW());
    const int fd = sock.get();
    socketOps::setNonblockTHROW(fd, true);
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being
    // made, and the loop below learns how it ends.
    if (socketOps::connectSocket(fd, address, target.port) != 0 && errno != EINPROGRESS)
        throw std::runtime_error("Connect failed: " + socketOps::errMsg());
    for (;;) {
        std::string error;
        // 2 means connected and 0 failed; anything else waits for POLLOUT. A failed connect also
        // wakes that wait, because poll() reports errors unasked, and the next round throws its
        // text.
        const int state = socketOps::connectStatus(fd, error);
        if (state == 2) break;
        if (state == 0) throw std::runtime_error(error);
        waitSocket(fd, POLLOUT, src, target, "Timeout while connecting");
    }
    if (debug) logDebug("[SOURCERELAY] Connected to " + OVN_logger::logSafeText(target.toString(), 1024));
    const std::string userAgent = "Pelorin/2.1 cvmixd/" + versionString().hideAsString();
    socketOps::sendBuf greeting(relayGreeting(target, userAgent));
    if (debug) {
        // The credentials stay out of the log.
        src_t shown = target;
        shown.credentials.clear();
        logDebug("[SOURCERELAY] Sending HTTP greeting " + OVN_logger::logSafeText(relayGreeting(shown, userAgent)) +
                 (target.credentials.empty() ? "" : " (with credentials)"));
    }
    while (!socketOps::sendTHROW(fd, greeting)) waitSocket(fd, POLLOUT, src, target, "Timeout sending HTTP greeting");
    if (debug) logDebug("[SOURCERELAY] Greeting sent");
    return sock;
}

// One byte per receive, so the stream after the header stays for the reader.
std::string sourceRelay::readResponse(int fd, const src_t& src)
{
    std::string response;
    for (;;) {
        char c = 0;
        if (socketOps::detail::recvSomeTHROW(fd, &c, 1) == 1) {
            response.push_back(c);
            if (response.ends_with("\r\n\r\n")) return response;
            if (response.size() > relayMaxResponse)
                throw std::runtime_error("Response end not found within first 10k of data");
            // Checked after each byte because a peer that keeps sending never lets the loop reach
            // waitSocket(), where the source is checked otherwise.
            if (abortConnect(src)) aborted(src);
            continue;
        }
        waitSocket(fd, POLLIN, src, src, "Timeout receiving HTTP response");
    }
}

sourceRelay::reader_t sourceRelay::makeReader(const relayStreamInfo& info)
{
    // The debug setting is read once here, so a change reaches the reader only with the next
    // connection.
    const relayOutput out{m_ring, m_titles, relayDebug()};
    if (info.framed) return std::make_unique<relay_corvane2>(out, info.type, info.maxMessage);
    return std::make_unique<relay_corvane1>(out, info.type, info.metaInterval);
}

void sourceRelay::awaitTransition(const src_t& src, const relayStreamInfo& info)
{
    for (;;) {
        if (abortConnect(src)) {
            // Withdraws the note that the thread waits, so a later allowTransition() does not poke
            // for a connection that is gone. The lock is released as aborted() throws.
            stackLock t(m_transitionLock);
            m_awaitingTransition = false;
            aborted(src);
        }
        {
            stackLock t(m_transitionLock);
            if (m_transitionAllowed) {
                m_awaitingTransition = false;
                // Done while m_transitionLock is held: once disallowTransition() has returned, no
                // relay can become active until the transition is allowed again.
                setRelayActive(src, info.type, info.bitrate);
                return;
            }
            m_awaitingTransition = true;
        }
        // Running out of time is no failure here; the loop checks again and waits on, with the
        // connection kept open, for as long as the source stays first.
        m_wake.wait(-1, 0, m_timing.wait);
    }
}
