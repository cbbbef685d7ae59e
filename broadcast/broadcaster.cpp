/*
 * Keeps endpoint senders from holding up the encoders that feed them. The stall manager counts
 * registered and stalled senders under one lock, and from those counts decides whether a stalled
 * sender throws its backlog away. A sender starts out stalled, becomes delivering when its stream
 * is up, and is marked stalled again by a failure wait or by a send or login that stays blocked.
 * Waiting senders sleep on their encoder's buffer, so fresh audio, a manager change and stop() can
 * all wake the same wait.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/netio.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "engine/sources.h"

#include <stdexcept>
#include <string>

namespace {

// The head start wait is asked again after this long, to see a stop().
constexpr int headStartStepMs = 1000;
// A blocked stream send looks at its encoder's backlog once a (scaled) second.
constexpr int64_t blockedStepMs = 1000;

// The cause strings begin with a space because they are appended directly to the operation's name.
[[noreturn]] void misuse(const char* operation, const char* cause)
{
    throw std::logic_error(std::string(operation) + cause);
}

} // namespace

// ---- broadcastStallManager

void broadcastStallManager::registerBroadcaster(baseBroadcaster* b)
{
    stackLock l(m_lock);
    // emplace leaves an existing entry untouched, so a duplicate registration throws before either
    // count has moved.
    if (!m_stalled.emplace(b, false).second) misuse("registerBroadcaster", " broadcaster already registered");
    ++m_registeredCount;
    changed();
}

void broadcastStallManager::unregisterBroadcaster(baseBroadcaster* b)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("unregisterBroadcaster", " broadcaster not registered");
    // A sender that goes while stalled must not leave its mark in the count.
    if (it->second) --m_stalledCount;
    m_stalled.erase(it);
    m_waiting.erase(b);
    --m_registeredCount;
    changed();
}

void broadcastStallManager::setStall(baseBroadcaster* b, bool isStalled)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("setStall", " broadcaster not registered");
    // Repeating the current state must not move the count again, and it spares the waiters a
    // pointless wake.
    if (it->second == isStalled) return;
    it->second = isStalled;
    m_stalledCount += isStalled ? 1 : -1;
    changed();
}

bool broadcastStallManager::clearWhileWaiting(baseBroadcaster* b)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("clearWhileWaiting", " broadcaster not registered");
    if (!it->second) misuse("clearWhileWaiting", " broadcaster is not marked as stalled");
    // With three senders registered and two stalled, 2 < 3 lets the stalled ones drop their audio.
    // Once the third stalls too, 3 < 3 is false and the backlogs are kept, unless timed content is
    // on.
    return m_timedContent || m_stalledCount < m_registeredCount;
}

void broadcastStallManager::setTimedContent(bool on)
{
    stackLock l(m_lock);
    if (on == m_timedContent) return;
    logInfo(std::string("[BROADCASTSTALLMANAGER] Timed content set to ") + (on ? "TRUE" : "FALSE"));
    m_timedContent = on;
    changed();
}

void broadcastStallManager::beginStallWait(baseBroadcaster* b, encoderBuffer& buf)
{
    stackLock l(m_lock);
    if (m_stalled.find(b) == m_stalled.end()) misuse("beginStallWait", " broadcaster not registered");
    m_waiting[b] = &buf;
}

void broadcastStallManager::endStallWait(baseBroadcaster* b)
{
    stackLock l(m_lock);
    m_waiting.erase(b);
}

size_t broadcastStallManager::stallWaiters()
{
    stackLock l(m_lock);
    return m_waiting.size();
}

void broadcastStallManager::changed()
{
    // Counted before the wake: a waiter that has not begun to wait yet sees the count.
    ++m_changes;
    for (const auto& [b, buf] : m_waiting) buf->wakeReaders();
}

// ---- specialFileHandle

void specialFileHandle::release() noexcept
{
    // The file is closed before its path is unlinked. A moved-from handle holds a null file and an
    // empty path, so releasing it deletes nothing.
    m_file.reset();
    if (!m_path.empty()) fileUtil::unlink(m_path);
    m_path.clear();
}

// ---- baseBroadcaster

baseBroadcaster::baseBroadcaster(broadcastStallManager& stalls, replayGainHeadStart* headStart)
    : m_stalls(stalls), m_headStart(headStart)
{
    // Registration has to come first, since setStall throws for a sender the manager does not
    // know.
    m_stalls.registerBroadcaster(this);
    // Not delivering until its first stream is up.
    m_stalls.setStall(this, true);
}

baseBroadcaster::~baseBroadcaster()
{
    // Destructors are noexcept by default, so a misuse exception leaving this one would end the
    // process.
    try {
        m_stalls.unregisterBroadcaster(this);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[BROADCASTSTALLMANAGER] ") + e.what());
    }
}

// The handle is taken by value, so its destructor closes and deletes the file as the exception
// leaves.
void baseBroadcaster::relaySpecialFile(specialFileHandle, specialFileConverter::serverFile_t)
{
    throw std::runtime_error("Internal error. " + name().hideAsString() + " does not support special file relays");
}

void baseBroadcaster::clearSpecialFile(specialFileConverter::serverFile_t)
{
    throw std::runtime_error("Internal error. " + name().hideAsString() + " does not support special file relays");
}

uniString::utf8 baseBroadcaster::getStatus() const
{
    stackLock l(m_lock);
    return m_status;
}

void baseBroadcaster::setStatus(const uniString::utf8& status)
{
    stackLock l(m_lock);
    m_status = status;
}

uint64_t baseBroadcaster::getBytesSent() const
{
    stackLock l(m_lock);
    return m_bytesSent;
}

void baseBroadcaster::addBytesSent(uint64_t n)
{
    stackLock l(m_lock);
    m_bytesSent += n;
}

void baseBroadcaster::stop() noexcept
{
    // Set before the readers are woken, because the wait predicates test this flag when they look
    // again.
    m_stopRequested.store(true);
    m_wake.stop();
    // Stopped first: a stall wait that has not begun to wait yet sees it.
    if (encoderBuffer* buf = m_stallBuffer.load()) buf->wakeReaders();
}

void baseBroadcaster::waitForHeadStart()
{
    if (!m_headStart) return;
    // Each unsuccessful wait lasts one step at most, which bounds how long a stop() can go
    // unnoticed here.
    while (!stopped() && !m_headStart->waitForHeadStart(headStartStepMs)) {
    }
}

// Marks the sender stalled even when there is no time to wait. Each pass applies the drop rule
// first and checks the deadline second, so a backlog can go at once and again on every wake.
void baseBroadcaster::stallSleep(int seconds, encoderBuffer& buf)
{
    m_stalls.setStall(this, true);
    if (seconds <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + scaledToReal(int64_t{seconds} * 1000);
    // Published before the loop first tests stopped(): a stop() either finds the buffer here and
    // wakes it, or has already set what the loop tests.
    m_stallBuffer.store(&buf);
    m_stalls.beginStallWait(this, buf);
    struct waitEnd {
        baseBroadcaster& self;
        ~waitEnd()
        {
            self.m_stalls.endStallWait(&self);
            self.m_stallBuffer.store(nullptr);
        }
    } end{*this};
    // Woken by new audio, by a change of the manager's state and by stop().
    while (!stopped()) {
        // Read before the rule is asked. A change landing between the question and the wait makes
        // the count differ from seen, so the predicate ends the wait instead of missing it.
        const uint64_t seen = m_stalls.changes();
        if (m_stalls.clearWhileWaiting(this)) dropBacklog(buf);
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) return;
        // The cast truncates, so 0.4 microseconds left would become a zero timeout and spin; the
        // extra microsecond rounds it up.
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(left) + std::chrono::microseconds(1);
        buf.waitForData(buf.readAvail(), timeout, [&] { return m_stalls.changes() != seen || m_stopRequested.load(); });
    }
}

void baseBroadcaster::waitForBufferReload(int seconds, encoderBuffer& buf)
{
    if (seconds <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + scaledToReal(int64_t{seconds} * 1000);
    const unsigned int half = buf.bufSize() / 2;
    m_stallBuffer.store(&buf);
    struct waitEnd {
        baseBroadcaster& self;
        ~waitEnd() { self.m_stallBuffer.store(nullptr); }
    } end{*this};
    // Woken by the encoder's writes and by stop(); other wakes of the buffer's
    // readers only make it look again.
    while (!stopped() && buf.readAvail() < half) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= decltype(left)::zero()) return;
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(left) + std::chrono::microseconds(1);
        // The loop condition guarantees half is at least 1 here, so the unsigned half - 1 cannot
        // wrap.
        buf.waitForData(half - 1, timeout, [&] { return m_stopRequested.load(); });
    }
}

void baseBroadcaster::delivering()
{
    m_stalledWhileBlocked = false;
    m_heldSinceMs = -1;
    m_stalls.setStall(this, false);
}

void baseBroadcaster::dropBacklog(encoderBuffer& buf)
{
    const unsigned int n = buf.readAvail();
    buf.reset();
    // Counted after the reset: a title timed meanwhile goes early rather than a buffer late.
    m_dropped += n;
}

void baseBroadcaster::heldBacklog(encoderBuffer& buf)
{
    // For a 1000-byte buffer, more than 250 bytes free counts as room and restarts the grace
    // period. If it first looks full at 10000 ms, calls before 14000 ms change nothing; later ones
    // mark the stall and ask the drop rule each time.
    if (buf.writeSpace() > buf.bufSize() / 4) {
        m_heldSinceMs = -1;
        return;
    }
    const int64_t now = scaledSteadyMs();
    if (m_heldSinceMs < 0) m_heldSinceMs = now;
    if (now - m_heldSinceMs < heldGraceMs) return;
    m_stalls.setStall(this, true);
    if (m_stalls.clearWhileWaiting(this)) dropBacklog(buf);
}

void baseBroadcaster::sendBlocked(encoderBuffer& buf)
{
    if (buf.writeSpace() > buf.bufSize() / 4) return;
    // Set already during the grace period, so sendMoved() also calls delivering() for a block too
    // short to have been reported as a stall.
    m_stalledWhileBlocked = true;
    heldBacklog(buf);
}

void baseBroadcaster::sendMoved()
{
    m_heldSinceMs = -1;
    // Ordinary sends skip delivering(), and with it the manager's lock.
    if (m_stalledWhileBlocked) delivering();
}

bool baseBroadcaster::sendStreamWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout,
                                       encoderBuffer& buf)
{
    // On failure sendMoved() is not reached, so a stall marked during the send stays until
    // delivering() is called.
    if (!sendAllWithin(fd, data, n, stallTimeout, wake(), scaledToReal(blockedStepMs), [&] { sendBlocked(buf); }))
        return false;
    sendMoved();
    return true;
}
