#pragma once
// What every endpoint's stream sender shares: the status text and audio byte
// count that the XML API reads, the refusal of intro and backup files, the
// stall waits after a failure and during a blocked send, and the run's stall
// manager that decides whether a stalled sender throws its encoder's audio away.

#include "broadcast/waits.h"
#include "core/circularbuffer.h"
#include "core/sync.h"
#include "core/unistring.h"
#include "engine/run.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

class baseBroadcaster;

class replayGainHeadStart;

// One per service run, made before the endpoints and deleted after them; the
// run hands it to every sender. Every operation takes the manager's lock, and
// under it at most the encoder buffers' locks of the senders in a stall wait;
// misuse throws std::logic_error.
class broadcastStallManager : public timedContentSink {
public:
    void registerBroadcaster(baseBroadcaster* b);
    void unregisterBroadcaster(baseBroadcaster* b);
    void setStall(baseBroadcaster* b, bool isStalled);
    // True when the stalled b should drop its backlog: the source is live, or
    // some other sender is still delivering.
    bool clearWhileWaiting(baseBroadcaster* b);
    void setTimedContent(bool on) override;

    // The stall wait of b on buf begins or ends: while it lasts, every change
    // that can alter clearWhileWaiting wakes buf's readers.
    void beginStallWait(baseBroadcaster* b, encoderBuffer& buf);
    void endStallWait(baseBroadcaster* b);
    // The senders in a stall wait now.
    size_t stallWaiters();
    // Counts the changes that can alter clearWhileWaiting; lock-free.
    uint64_t changes() const { return m_changes.load(); }

private:
    // Caller holds m_lock.
    void changed();

    OVN_namespace::mutex m_lock; // before the waiting senders' encoder buffer locks
    std::map<baseBroadcaster*, bool> m_stalled; // guarded by m_lock, as are the four below
    std::map<baseBroadcaster*, encoderBuffer*> m_waiting;
    bool m_timedContent = false;
    int m_registeredCount = 0;
    int m_stalledCount = 0;
    std::atomic<uint64_t> m_changes{0};
};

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
    // Registers with the stall manager (it must outlive the sender), as
    // stalled: a sender delivers only from its first stream on. headStart,
    // when not null, must outlive the sender too.
    explicit baseBroadcaster(broadcastStallManager& stalls, replayGainHeadStart* headStart = nullptr);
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
    virtual void stop() noexcept;

    // Bytes the stall rule has thrown away from the encoder's buffer. Thread-safe.
    uint64_t droppedBacklog() const { return m_dropped.load(); }
    // How long a held sender's full buffer may hold its encoder (scaled ms):
    // well below what the other endpoints' buffers last.
    static constexpr int64_t heldGraceMs = 4000;

protected:
    void setStatus(const uniString::utf8& status);
    void addBytesSent(uint64_t n);

    // Logs nothing; waits until the ReplayGain calculator has its head start
    // (at once without one) or the sender is stopped.
    void waitForHeadStart();
    // After a failure: marks the sender stalled and waits `seconds` (scaled),
    // dropping buf's audio whenever the stall manager says so: at once, when
    // audio arrives and when the manager's state changes. The sender stays
    // stalled until it delivers again (delivering()).
    void stallSleep(int seconds, encoderBuffer& buf);
    // The last stretch of a failure's wait: at most `seconds` (scaled) in which
    // buf is no longer emptied, so that it refills before the sender connects
    // again; ends as soon as half of buf holds audio, or the sender is stopped.
    void waitForBufferReload(int seconds, encoderBuffer& buf);
    // The stream is up again: no longer stalled.
    void delivering();

    // Connected, but the server holds the sender before it streams (a login
    // reply that does not come): once buf has stayed three-quarters full for
    // heldGraceMs, as it would otherwise block the encoder for longer than the
    // other endpoints' buffers last, the sender counts as stalled and the
    // stall rule decides about buf. A login or an upload that moves is not
    // held: the encoder's run-ahead fills buf at once. Called at least once a
    // (scaled) second.
    void heldBacklog(encoderBuffer& buf);
    // A stream send that the server does not take lets the encoder's buffer
    // fill, and a full one blocks the encoder, the link and with them every
    // other endpoint. So while the send is blocked and buf is three-quarters
    // full the sender counts as stalled, and the stall rule decides whether
    // its backlog goes. Called while blocked, at least once a (scaled) second.
    void sendBlocked(encoderBuffer& buf);
    // The blocked send moves again: a sender stalled by it delivers once more.
    void sendMoved();
    // Sends all n bytes of the stream as sendAllWithin does, under the rule of sendBlocked.
    bool sendStreamWithin(int fd, const char* data, size_t n, std::chrono::milliseconds stallTimeout,
                          encoderBuffer& buf);

    bool stopped() const noexcept { return m_wake.stopped(); }
    wakeSignal& wake() { return m_wake; }

private:
    mutable OVN_namespace::mutex m_lock; // guards m_bytesSent and m_status (a leaf lock)
    uint64_t m_bytesSent = 0;
    uniString::utf8 m_status;
    broadcastStallManager& m_stalls;
    replayGainHeadStart* const m_headStart;
    wakeSignal m_wake;
    // The buffer of the stall or reload wait in progress, for stop() to wake.
    std::atomic<encoderBuffer*> m_stallBuffer{nullptr};
    std::atomic<bool> m_stopRequested{false};
    bool m_stalledWhileBlocked = false; // the sender's thread only, as is the one below
    int64_t m_heldSinceMs = -1;          // scaled; -1 while buf has room or the sender moves
    std::atomic<uint64_t> m_dropped{0};

    void dropBacklog(encoderBuffer& buf);
};
