#pragma once
// The title updater of a Corvane 1 endpoint: a metadataSink whose thread
// takes the queued titles in order, waits for each one's send time, and sends
// it as one HTTP/1.0 GET of "/admin.cgi" on a new connection to the
// endpoint's port. A failed title is tried again every five seconds until it
// is more than 300 seconds late; a title whose time the next one has reached
// before it went out is dropped. A spell of failures is logged once, and once
// when it ends.
//
// A server takes a title only for a source it has, so while the endpoint's
// stream is expected to come up (at the start, and after it dropped) a title
// waits for it; a failed title is tried again at once when a stream comes up.
//
// Runs as Tthread<corvaneMetadata>. postMetadata and getLastLocal are
// thread-safe and never wait on the network.

#include "broadcast/corvanestream.h"
#include "broadcast/waits.h"
#include "core/mtqueue.h"
#include "core/sync.h"
#include "engine/sources.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class corvaneMetadata : public metadataSink {
public:
    using clock_t = std::function<int64_t()>; // milliseconds since the epoch

    corvaneMetadata(const uniString::utf8& host, int port, const uniString::utf8& password);

    void postTitle(timedEntry title) override;
    timedEntry getLastLocal() override;
    // (the stream bytes still queued for the server, the
    // corvanemetadatafudgefactor seconds).
    std::pair<int, double> getTimingAdjustment() override;
    std::pair<int, double> getBufferedBytes() override { return {0, 0.0}; }

    // The thread body; returns 0 once stopped. Titles still queued are dropped.
    int operator()();
    // Ends the thread's waits at once. Thread-safe.
    void stop() noexcept { m_wake.stop(); }

    // Set before start(): the bytes of the endpoint's stream that wait in its
    // socket for the server (they lie ahead of a title). Called under the
    // manager's lock: thread-safe and quick.
    void setQueuedBytes(std::function<unsigned long()> queued) { m_queued = std::move(queued); }
    // The endpoint's stream changed (its sender's thread calls it; set the
    // first state before start()). Without a stream, titles go as they are due.
    // Thread-safe.
    void setStreamLink(corvaneStream::link l) noexcept;

    // Waits for the entry's time and sends it: true when it is done with
    // (sent, stale, overtaken by the next title, or stopping), false when
    // sending failed. An entry without title text, or whose text cannot be
    // read, blanks the server's title. A retry logs no progress records.
    bool waitToSend(const timedEntry& title, bool retry = false);
    // The whole request.
    std::string buildTitleUrl(const metaEntry& entry) const { return request(entry, false); }
    // Sends the request and checks the reply; throws std::runtime_error when
    // it cannot be sent or a status line without "200" comes back. No reply,
    // or one without a line end, counts as sent.
    void sendTitle(const std::string& request);

    // For tests: the wall clock, and the scaled milliseconds of the request's
    // whole exchange and of the pause before a failed title is tried again.
    void setClock(clock_t clock) { m_clock = std::move(clock); }
    void setTimeouts(int64_t exchangeMs, int64_t retryMs);

private:
    std::string request(const metaEntry& entry, bool quiet) const;
    void sendRequest(int fd, const std::string& request, int64_t deadline);
    // The reply's first line into line; false when none came.
    bool readStatusLine(int fd, int64_t deadline, std::string& line);
    // Logs the first failure of a spell.
    void failed(const std::string& cause);
    void succeeded();
    // The next queued title, no earlier than this one, is due as well (or
    // within a quarter of a second): this one would only flash past.
    bool overtaken(int64_t dueMs, int64_t nowMs) const;
    // While the stream is expected: waits until it is up or down, a title is
    // posted, or the next queued one falls due. Returns stopped().
    bool awaitStream(int64_t dueMs, int64_t nowMs);
    // The pause before a failed title is tried again; a stream that came up
    // since the try ends it. Returns stopped().
    bool pauseBeforeRetry();

    timedEntry m_lastLocal;
    OVN_namespace::mutex m_lastLocalLock; // guards m_lastLocal (a leaf lock)
    MT_queue<timedEntry> m_titleQueue;
    const uniString::utf8 m_host;
    const int m_port;
    const uniString::utf8 m_password;
    wakeSignal m_wake; // its lock before the queue's
    clock_t m_clock = epochMs;
    std::function<unsigned long()> m_queued;
    // Read in the predicates of m_wake's waits: changed, then notified.
    std::atomic<corvaneStream::link> m_link{corvaneStream::link::down};
    std::atomic<uint64_t> m_ups{0};    // streams come up so far
    std::atomic<uint64_t> m_posted{0}; // titles posted so far
    uint64_t m_upsAtTry = 0;           // the thread's own: m_ups when the last title went out
    int64_t m_exchangeMs = 15000;
    int64_t m_retryMs = 5000;
    // The thread's own: a spell of failed titles, and of replies that never came.
    bool m_failing = false;
    bool m_replyMissing = false;
};
