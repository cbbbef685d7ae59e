#pragma once
// What every endpoint's stream sender shares: the status text and audio byte
// count that the XML API reads, the refusal of intro and backup files, the
// stall waits after a failure, and the process-wide stall manager that
// decides whether a stalled sender throws its encoder's audio away.

#include "broadcast/waits.h"
#include "core/circularbuffer.h"
#include "core/sync.h"
#include "core/unistring.h"
#include "engine/components.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

class baseBroadcaster;

// One per service run, made before the endpoints and deleted after them.
// Every operation takes the manager's lock alone; misuse throws std::logic_error.
class broadcastStallManager : public stallManager {
public:
    // Becomes gBroadcastStallManager while it lives.
    broadcastStallManager();
    ~broadcastStallManager() override;

    void registerBroadcaster(baseBroadcaster* b);
    void unregisterBroadcaster(baseBroadcaster* b);
    void setStall(baseBroadcaster* b, bool isStalled);
    // True when the stalled b should drop its backlog: the source is live, or
    // some other sender is still delivering.
    bool clearWhileWaiting(baseBroadcaster* b);
    void setTimedContent(bool on) override;

private:
    OVN_namespace::mutex m_lock;
    std::map<baseBroadcaster*, bool> m_stalled; // guarded by m_lock, as are the three below
    bool m_timedContent = false;
    int m_registeredCount = 0;
    int m_stalledCount = 0;
};

extern broadcastStallManager* gBroadcastStallManager;

// A temporary file handed to a sender: it alone closes and deletes it.
class specialFileHandle {
public:
    specialFileHandle(FILE* file, const uniString::utf8& path) : m_file(file), m_path(path) {}
    ~specialFileHandle() { release(); }
    specialFileHandle(specialFileHandle&& o) noexcept
        : m_file(std::move(o.m_file)), m_path(std::exchange(o.m_path, uniString::utf8()))
    {
    }
    specialFileHandle& operator=(specialFileHandle&& o) noexcept
    {
        if (this != &o) {
            release();
            m_file = std::move(o.m_file);
            m_path = std::exchange(o.m_path, uniString::utf8());
        }
        return *this;
    }

    FILE* file() const { return m_file.get(); }
    const uniString::utf8& path() const { return m_path; }

private:
    // Closes and deletes the file.
    void release() noexcept;
    struct closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, closer> m_file;
    uniString::utf8 m_path;
};

class baseBroadcaster {
public:
    // Registers with the stall manager when there is one (it must outlive the
    // sender), as stalled: a sender delivers only from its first stream on.
    explicit baseBroadcaster(broadcastStallManager* stalls = gBroadcastStallManager);
    virtual ~baseBroadcaster();
    baseBroadcaster(const baseBroadcaster&) = delete;
    baseBroadcaster& operator=(const baseBroadcaster&) = delete;

    virtual uniString::utf8 name() const = 0;
    // Throw std::runtime_error "Internal error. " + name() + " does not support
    // special file relays" unless a sender takes them; the file is deleted.
    virtual void relaySpecialFile(specialFileHandle file, specialFileConverter::serverFile_t type);
    virtual void clearSpecialFile(specialFileConverter::serverFile_t type);

    // Thread-safe: the XML API reads them while the sender runs.
    uniString::utf8 getStatus() const;
    uint64_t getBytesSent() const;

    // Ends the sender's waits at once; its thread returns soon after. Thread-safe.
    virtual void stop() noexcept { m_wake.stop(); }

protected:
    void setStatus(const uniString::utf8& status);
    void addBytesSent(uint64_t n);

    // After a failure: marks the sender stalled and waits `seconds` one-second
    // steps (scaled), dropping buf's audio after each step while the stall
    // manager says so. The sender stays stalled until it delivers again
    // (delivering()).
    void stallSleep(int seconds, encoderBuffer& buf);
    // The last part of a failure's wait: `seconds` (scaled) in which buf is
    // no longer emptied, so that it refills before the sender connects again.
    // Lasts the whole time, so the wait is what the log announced.
    void waitForBufferReload(int seconds, encoderBuffer& buf);
    // The stream is up again: no longer stalled.
    void delivering();

    bool stopped() const noexcept { return m_wake.stopped(); }
    wakeSignal& wake() { return m_wake; }

private:
    mutable OVN_namespace::mutex m_lock; // guards m_bytesSent and m_status (a leaf lock)
    uint64_t m_bytesSent = 0;
    uniString::utf8 m_status;
    broadcastStallManager* const m_stalls;
    wakeSignal m_wake;
};
