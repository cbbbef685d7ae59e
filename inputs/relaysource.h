#pragma once
// The relay source: calendar relay events put sources (URL, priority) into a
// pending list; one thread relays the first, highest-priority one. It
// connects, sends the greeting, follows a few http:// redirects at once,
// picks the reader by the content type (refusing a stream no decoder takes
// from a relay), waits until the decode thread allows a transition, marks
// the relay active and runs the reader, which fills the relay ring and posts
// the stream's titles. It never connects to a port of the daemon itself, and
// a server not on loopback cannot redirect it into loopback or link-local
// space, nor one outside the station's network into that network
// (inputs/relayreach.h). Losing first place, any failure or the stop ends the
// connection: the relay goes inactive, the reader goes (emptying the ring and
// forgetting the last title), and after a pause the thread starts over.
//
// Locks: m_transitionLock before m_lock, never the other way round. The
// operations are thread-safe; the socket and the reader are the thread's.

#include "core/socketops.h"
#include "core/thread.h"
#include "engine/run.h"
#include "inputs/relayhttp.h"
#include "inputs/relayreach.h"
#include "inputs/relayreader.h"
#include "inputs/relaywake.h"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class sourceRelay : public relaySource {
public:
    using src_t = relaySrc;

    struct timing {
        std::chrono::milliseconds wait{15000};  // the longest wait for the peer
        std::chrono::milliseconds pause{1000};  // after a connection ends
        int maxRedirects = 5;
    };

    // The ring and the titles outlive the relay; daemonPorts, called on the
    // relay thread before every connection, says which ports are the daemon's.
    sourceRelay(inputBuffer_t& ring, relayTitles& titles, relayPortsFn daemonPorts, timing t);
    sourceRelay(inputBuffer_t& ring, relayTitles& titles, relayPortsFn daemonPorts)
        : sourceRelay(ring, titles, std::move(daemonPorts), timing{})
    {
    }
    ~sourceRelay() override;

    void start() override;
    void stop() noexcept override;
    void join() noexcept override;

    void enableRelay(const std::string& url, int priority) override;
    void disableRelay(const std::string& url, int priority) override;

    bool activeRelayInfo();
    // The URL comes without credentials.
    bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source) override;
    void disallowTransition() override;
    void allowTransition() override;

private:
    struct body {
        sourceRelay* self;
        void operator()() { self->run(); }
    };
    using reader_t = std::unique_ptr<microRelay>;

    void run();
    // One connection to src, from the connect to its end (which throws).
    void relay(const src_t& src);
    // from: the address of the server that redirected to target, empty for
    // src itself; address: where it connected.
    socketOps::uniqueSocket openSocketAndSendGreeting(const src_t& target, const src_t& src, const std::string& from,
                                                      std::string& address);
    std::string readResponse(int fd, const src_t& src);
    reader_t makeReader(const relayStreamInfo& info);
    void awaitTransition(const src_t& src, const relayStreamInfo& info);
    // Waits until fd has events; throws timeoutText after the longest wait,
    // and "Connection aborted for " + shown once abortConnect(src) holds.
    void waitSocket(int fd, short events, const src_t& src, const src_t& shown, const char* timeoutText);
    // Waits until a source is pending; false once the relay stops.
    bool waitForSource(src_t& src);
    // Sleeps the time unless the relay stops first.
    void pause(std::chrono::milliseconds time);
    // spell: what makes two failures the same one.
    void noteFailure(const std::string& text, const std::string& spell);
    // step: the answer's place in a redirect chain. true when it was logged.
    bool noteResponse(size_t step, const std::string& response);
    bool nextSrc(src_t& out);
    // The source is no longer first, or the relay stops.
    bool abortConnect(const src_t& src);
    void setRelayActive(const src_t& src, const std::string& type, int bitrate);
    void setRelayInactive();
    bool quit() const { return m_wake.stopped(); }

    inputBuffer_t& m_ring;
    relayTitles& m_titles;
    const relayPortsFn m_daemonPorts;
    const timing m_timing;
    relayWake m_wake;

    OVN_namespace::mutex m_transitionLock; // before m_lock
    bool m_transitionAllowed = true;       // m_transitionLock
    bool m_awaitingTransition = false;     // m_transitionLock: the thread waits for allowTransition

    OVN_namespace::mutex m_lock;
    std::list<src_t> m_sources; // m_lock, highest priority first; the rest too
    src_t m_activeSource;
    bool m_relayActive = false;
    std::string m_streamType;
    int m_bitrate = 0;

    // The relay thread's alone: the connection, its reader, and the source,
    // the failure and the answers' status lines of the spell going on.
    socketOps::uniqueSocket m_socket;
    reader_t m_protocol;
    src_t m_spellSource;
    std::string m_lastFailure;
    std::vector<std::string> m_lastResponses;

    std::unique_ptr<Tthread<body>> m_thread;
};
