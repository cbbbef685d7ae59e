#pragma once
// The title updater of a Corvane 1 endpoint: a metadataSink whose thread
// takes the queued titles in order, waits for each one's send time, and sends
// it as one HTTP/1.0 GET of "/admin.cgi" on a new connection to the
// endpoint's port. A failed title is tried again every five seconds until it
// is more than 300 seconds late.
//
// Runs as Tthread<corvaneMetadata>. postMetadata and getLastLocal are
// thread-safe and never wait on the network.

#include "broadcast/waits.h"
#include "core/mtqueue.h"
#include "core/sync.h"
#include "engine/sources.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class corvaneMetadata : public metadataSink {
public:
    using clock_t = std::function<long()>; // seconds since the epoch

    corvaneMetadata(const uniString::utf8& host, int port, const uniString::utf8& password);

    void postMetadata(const metaEntry& entry) override;
    void postMetadata(const uniString::utf8& title, const metadata& md, long time) override;
    metaEntry getLastLocal() override;
    // (28000 bytes, the corvanemetadatafudgefactor seconds).
    std::pair<int, double> getTimingAdjustment() override;
    std::pair<int, double> getBufferedBytes() override { return {0, 0.0}; }

    // The thread body; returns 0 once stopped. Titles still queued are dropped.
    int operator()();
    // Ends the thread's waits at once. Thread-safe.
    void stop() noexcept { m_wake.stop(); }

    // Waits for the entry's time and sends it: true when it is done with
    // (sent, stale, without title text, or stopping), false when sending failed.
    bool waitToSend(const metaEntry& entry);
    // The whole request; empty when the entry gives no title text.
    std::string buildTitleUrl(const metaEntry& entry) const;
    // Sends the request and checks the reply; throws std::runtime_error on
    // failure, also for an empty or missing reply.
    void sendTitle(const std::string& request);

    // For tests: the wall clock, and the scaled milliseconds of the request's
    // whole exchange and of the pause before a failed title is tried again.
    void setClock(clock_t clock) { m_clock = std::move(clock); }
    void setTimeouts(int64_t exchangeMs, int64_t retryMs);

private:
    std::string readStatusLine(int fd, int64_t deadline);
    // Logs a failure unless it repeats the last one.
    void failed(const std::string& cause);

    metaEntry m_lastLocal;
    OVN_namespace::mutex m_lastLocalLock; // guards m_lastLocal (a leaf lock)
    MT_queue<metaEntry> m_titleQueue;
    const uniString::utf8 m_host;
    const int m_port;
    const uniString::utf8 m_password;
    wakeSignal m_wake; // its lock before the queue's
    clock_t m_clock = [] { return static_cast<long>(std::time(nullptr)); };
    int64_t m_exchangeMs = 15000;
    int64_t m_retryMs = 5000;
    std::string m_lastFailure; // the thread's own; empty after a title went out
};
