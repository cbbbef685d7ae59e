#include "broadcast/broadcaster.h"

#include "core/fileutil.h"
#include "core/log.h"

#include <stdexcept>
#include <string>

broadcastStallManager* gBroadcastStallManager = nullptr;

namespace {

[[noreturn]] void misuse(const char* operation, const char* cause)
{
    throw std::logic_error(std::string(operation) + cause);
}

} // namespace

// ---- broadcastStallManager

broadcastStallManager::broadcastStallManager() { gBroadcastStallManager = this; }

broadcastStallManager::~broadcastStallManager()
{
    if (gBroadcastStallManager == this) gBroadcastStallManager = nullptr;
}

void broadcastStallManager::registerBroadcaster(baseBroadcaster* b)
{
    stackLock l(m_lock);
    if (!m_stalled.emplace(b, false).second) misuse("registerBroadcaster", " broadcaster already registered");
    ++m_registeredCount;
}

void broadcastStallManager::unregisterBroadcaster(baseBroadcaster* b)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("unregisterBroadcaster", " broadcaster not registered");
    // A sender that goes while stalled must not leave its mark in the count.
    if (it->second) --m_stalledCount;
    m_stalled.erase(it);
    --m_registeredCount;
}

void broadcastStallManager::setStall(baseBroadcaster* b, bool isStalled)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("setStall", " broadcaster not registered");
    if (it->second == isStalled) return;
    it->second = isStalled;
    m_stalledCount += isStalled ? 1 : -1;
}

bool broadcastStallManager::clearWhileWaiting(baseBroadcaster* b)
{
    stackLock l(m_lock);
    const auto it = m_stalled.find(b);
    if (it == m_stalled.end()) misuse("clearWhileWaiting", " broadcaster not registered");
    if (!it->second) misuse("clearWhileWaiting", " broadcaster is not marked as stalled");
    return m_timedContent || m_stalledCount < m_registeredCount;
}

void broadcastStallManager::setTimedContent(bool on)
{
    stackLock l(m_lock);
    if (on == m_timedContent) return;
    logInfo(std::string("[BROADCASTSTALLMANAGER] Timed content set to ") + (on ? "TRUE" : "FALSE"));
    m_timedContent = on;
}

// ---- specialFileHandle

void specialFileHandle::release() noexcept
{
    m_file.reset();
    if (!m_path.empty()) fileUtil::unlink(m_path);
    m_path.clear();
}

// ---- baseBroadcaster

baseBroadcaster::baseBroadcaster(broadcastStallManager* stalls) : m_stalls(stalls)
{
    if (!m_stalls) return;
    m_stalls->registerBroadcaster(this);
    // Not delivering until its first stream is up.
    m_stalls->setStall(this, true);
}

baseBroadcaster::~baseBroadcaster()
{
    if (!m_stalls) return;
    try {
        m_stalls->unregisterBroadcaster(this);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[BROADCASTSTALLMANAGER] ") + e.what());
    }
}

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

void baseBroadcaster::stallSleep(int seconds, encoderBuffer& buf)
{
    if (m_stalls) m_stalls->setStall(this, true);
    for (int step = 0; step < seconds; ++step) {
        if (m_wake.sleepScaled(1000)) return;
        if (m_stalls && m_stalls->clearWhileWaiting(this)) buf.reset();
    }
}

void baseBroadcaster::waitForBufferReload(int seconds, encoderBuffer&)
{
    // The whole time, also when the buffer is full already: the log told the
    // operator how long the sender waits before it tries again.
    if (seconds > 0) m_wake.sleepScaled(int64_t{seconds} * 1000);
}

void baseBroadcaster::delivering()
{
    if (m_stalls) m_stalls->setStall(this, false);
}
