#pragma once
// The /vu.bin VU value streams: every client gets a thread of its own that
// sends "HTTP/1.1 200 OK\r\nContent-Type: misc/cv-vu\r\n\r\n" once, then one
// frame per period: 0xA5, the left level when it is 0 or more, the right level
// when it is 0 or more. Nothing is sent until levels arrive after the stream
// began. A client that does not keep up (its socket cannot take a frame) or
// that closes is dropped with the warning "[VUMETERSTREAM] Socket error".
//
// Thread-safe. Lock order: the registry's lock before a stream's lock; a
// stream's thread takes only its own lock, and no thread is joined under the
// registry's lock.

#include "admin/vulevels.h"
#include "core/socketops.h"
#include "core/sync.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>

class vuStreamRegistry {
public:
    struct limits {
        size_t total;   // streams at once
        size_t perPeer; // streams at once from one client address
    };
    static constexpr limits defaultLimits{64, 8};

    explicit vuStreamRegistry(const vuLevelBoard& levels, limits bounds = defaultLimits);
    // Stops and joins every stream.
    ~vuStreamRegistry();
    vuStreamRegistry(const vuStreamRegistry&) = delete;
    vuStreamRegistry& operator=(const vuStreamRegistry&) = delete;

    // Takes the connected, non-blocking socket in every case. Refuses (closes
    // the socket, false) while not accepting and for a period of 0 or less (a
    // 400 reply first). At a bound the oldest stream of that peer, or else the
    // oldest of all, makes room. Throws the thread's start error, the socket
    // then closed and nothing registered.
    bool startStream(int periodMs, socketOps::tSOCKET socket);
    void acceptStreams();
    // Stops accepting; stops and joins every stream.
    void stopStreams();
    // Streams whose thread has not ended.
    size_t streamCount();

private:
    class stream;
    using streamList = std::list<std::unique_ptr<stream>>;

    // The caller holds m_lock; ended streams move to gone.
    void reapLocked(streamList& gone);
    void makeRoomLocked(const std::string& peer, streamList& gone);
    static void joinAll(streamList& gone) noexcept;

    const vuLevelBoard& m_levels;
    const limits m_limits;
    OVN_namespace::mutex m_lock; // guards m_streams and m_accepting
    streamList m_streams;        // oldest first
    bool m_accepting = true;
};

// The daemon's /vu.bin streams, over processVuLevels(): accepting from program
// start, switched by the service at the start and the end of each run.
class vuMeterStream {
public:
    static bool startStream(int periodMs, socketOps::tSOCKET socket);
    static void acceptStreams();
    static void stopAll();
    static vuStreamRegistry& registry();
};
