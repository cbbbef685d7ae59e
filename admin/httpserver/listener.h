#pragma once
// One listening socket of the HTTP server with its URL table, its peer address
// lists, its accepted connections and the queue of requests that wait for the
// main loop. The states run on the HTTP server thread; the URL table and the
// request queue are also used from other threads, each under its own lock
// (taken alone).
//
// A slice gives time only to the connections that have something to do: their
// socket is ready, their deadline has come, or they wait for an answer (which
// wakes the thread). Idle connections cost nothing until then.

#include "admin/httpserver/actions.h"
#include "admin/httpserver/connection.h"
#include "admin/httpserver/eviction.h"
#include "admin/httpserver/limits.h"
#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/requestentry.h"
#include "admin/httpserver/timeslicer.h"
#include "core/socketops.h"
#include "core/sync.h"
#include "core/unistring.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern const std::string notFoundStatusLine; // "HTTP/1.0 404 Resource Not Found\r\n"
extern const std::string notFoundPage;
// The whole not-found reply.
std::string notFoundReply();

class httpServer_SocketListener : public httpServer_Actions {
public:
    using message_t = sliceMessage;
    using state_t = trigger (httpServer_SocketListener::*)(const message_t&);
    using connectionPtr = refPtr<refCountedTimeSlicer<httpServer_Connection, trigger>>;

    // Does not open the socket; the runner's addListener does.
    httpServer_SocketListener(const socketOps::endpoint& e, const std::list<socketOps::endpoint>& whiteList,
                              const std::list<socketOps::endpoint>& blackList,
                              const httpServer_Limits& limits = httpServer_Limits());
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener&) = delete;
    httpServer_SocketListener& operator=(const httpServer_SocketListener&) = delete;

    const socketOps::endpoint& getEndpoint() const { return m_endpoint; }
    // The local address of the listening socket; throws getSockNameTHROW's error.
    void getBoundEndpoint(socketOps::endpoint& e) const;
    const httpServer_Limits& limits() const { return m_limits; }

    // Server thread (or the runner's caller under the runner's list lock).
    void createSocket();
    void closeSocket() noexcept;
    void openSocket();
    void setNonblock(bool on);
    // The wake-up of the thread that slices this listener; queued entries use it.
    void setWaker(const std::shared_ptr<wakePipe>& waker) { m_waker = waker; }
    const std::shared_ptr<wakePipe>& waker() const { return m_waker; }
    // Adds the earliest deadline of the last slice (and "at once" when a
    // connection still had work) to the runner's wait.
    void addWakeUps(waitSet& wait) const;

    // URL registration, from any thread at any time.
    void addEventDrivenUrl(const std::string& path, int tag);
    void addFileUrl(const std::string& path, const std::string& contentType, const uniString::utf8& fileName);
    void addLiteralUrl(const std::string& path, const std::string& contentType, const std::string& body);
    void addCallbackUrl(const std::string& path, action::callback_t cb, void* userData);
    void addSocketCallbackUrl(const std::string& path, action::socketCallback_t cb, void* userData);
    void setDefaultEventDrivenAction(void* userData);
    void setDefaultCallbackAction(action::callback_t cb, void* userData);
    void setDefaultLiteralAction(const std::string& contentType, const std::string& body);

    // The request queue: the connection queues, the main loop takes.
    void queueRequest(const refPtr<httpServer_RequestEntry>& request);
    bool requestQueueEmpty() const;
    // The oldest entry, or an empty refPtr.
    refPtr<httpServer_RequestEntry> getRequestQueueEntry();
    event& getRequestQueueEvent() { return m_requestQueueEvent; }

    // A connection (server thread) is about to give its socket away: it is no
    // longer watched, whoever keeps it open.
    void socketGivenAway(int fd) noexcept;

    // Figures for tests and benchmarks, readable from any thread.
    size_t connectionCount() const noexcept { return m_live.load(std::memory_order_relaxed); }
    size_t bodiesBeingRead() const noexcept { return m_bodies.load(std::memory_order_relaxed); }
    // Connection slices given so far (one per connection per pass at most).
    uint64_t connectionSlices() const noexcept { return m_slices.load(std::memory_order_relaxed); }

    trigger initialState(const message_t& m);
    trigger acceptWaitState(const message_t& m);
    trigger errorState(const message_t& m);
    trigger finishUpState(const message_t& m);

private:
    // Idle or reading a head, reading a body, refused and draining, sending a
    // reply (closed for another only once it stalls), or with a request in
    // hand otherwise (never closed for another).
    enum class phase { head, body, draining, sending, other };
    struct peerHold {
        size_t connections = 0;
        size_t bodies = 0; // that take a body slot
    };
    using peerMap = std::map<std::string, peerHold>;
    struct connectionSlot {
        connectionPtr c;
        std::string peer;
        peerMap::iterator holds; // the peer's entry, there while it holds a slot
        std::list<connectionSlot>::iterator self;
        uint64_t key = 0;        // what the socket watch reports it by
        int fd = -1;             // the socket as watched
        uint32_t watched = 0;    // what it is watched for; 0 not at all
        bool due = false;        // in m_due
        bool retired = false;
        int64_t deadline = 0;
        int64_t admitted = 0;
        phase state = phase::head;
        bool bodySlot = false;   // its body takes a body slot
    };

    void go(state_t next);
    static trigger runAgain();
    trigger sliceAll() noexcept;
    void noteDeadline(int64_t deadline) noexcept;
    void sliceConnections(trigger& t);
    void collectDue();
    void markDue(connectionSlot& s);
    void drive(connectionSlot& s);
    void watchAfter(connectionSlot& s, const std::vector<int>& readFds, const std::vector<int>& writeFds);
    void setDeadline(connectionSlot& s, int64_t deadline);
    void notePhase(connectionSlot& s);
    void takeBodySlot(connectionSlot& s);
    evictionView viewOf(const connectionSlot& s, bool asBody, int64_t now) const;
    connectionSlot* victim(const std::string* peer, bool bodies, const connectionSlot* newcomer);
    void retire(connectionSlot& s) noexcept;
    void sweep() noexcept;
    bool makeRoom(const std::string& peer);
    void acceptBurst(trigger& t);
    bool acceptOne(trigger& t);
    void admit(socketOps::uniqueSocket& socket, const std::string& address);
    bool admitted(const std::string& peer) const;
    void answerQueuedOnStop();

    const socketOps::endpoint m_endpoint;
    const httpServer_Limits m_limits;
    socketOps::tSOCKET m_socket = socketOps::cINVALID_SOCKET;
    mutable OVN_namespace::mutex m_listsLock; // guards the two lists
    std::list<socketOps::endpoint> m_whiteList;
    std::list<socketOps::endpoint> m_blackList;
    mutable OVN_namespace::mutex m_queueLock; // guards m_requestQueue
    std::queue<refPtr<httpServer_RequestEntry>> m_requestQueue;
    event m_requestQueueEvent;
    std::shared_ptr<wakePipe> m_waker;
    int64_t m_nextDeadline = 0;   // of the last slice
    bool m_busy = false;          // a connection still wanted to run in the last slice
    int64_t m_acceptPausedUntil = 0;
    int m_acceptBackoffMs = 0;
    int64_t m_retryAt = 0;        // errorState's next attempt to re-create the socket

    // The connection bookkeeping, server thread only. Outlives the connections.
    socketWatch m_watch;
    uint64_t m_nextKey = 1;
    size_t m_bodySlots = 0;       // bodies that take a body slot
    std::unordered_map<uint64_t, connectionSlot*> m_byKey;
    std::set<std::pair<int64_t, connectionSlot*>> m_deadlines;
    peerMap m_perPeer;
    std::vector<evictionView> m_views;       // victim's scratch
    std::vector<connectionSlot*> m_viewSlots;
    std::vector<connectionSlot*> m_due;     // to be sliced in this slice
    std::vector<connectionSlot*> m_waiters; // wait for an answer, on no socket
    std::vector<connectionSlot*> m_again;   // had not finished their turn
    std::vector<uint64_t> m_readyKeys;
    connectionSlot* m_driving = nullptr;    // the one in its slice now
    std::atomic<size_t> m_live{0};
    std::atomic<size_t> m_bodies{0};
    std::atomic<uint64_t> m_slices{0};
    // Last, so that the connections go before everything they use. In order of
    // acceptance; retired ones wait in m_retired for the end of the slice.
    std::list<connectionSlot> m_connections;
    std::list<connectionSlot> m_retired;
};

// Whether a dotted peer address matches a list entry ("*" matches any part).
// Throws std::runtime_error for an address without exactly four parts.
bool addressMatches(const std::string& peer, const std::string& entry);
