#pragma once
// Bounds on what one peer may make the HTTP server hold or wait for. Every
// request beyond a bound closes its connection without a reply, like any other
// malformed request; the time-outs close idle and slow connections.

#include <cstddef>

struct httpServer_Limits {
    size_t m_maxLineLength = 8192;    // request line, each header and trailer line, chunk size line
    size_t m_maxHeaders = 100;        // header plus trailer lines of one request
    size_t m_maxBodySize = 1 << 20;   // plain or de-chunked body (the XML API posts forms)
    int m_idleTimeoutMs = 30000;      // no byte of a next request (also before the first)
    int m_requestTimeoutMs = 30000;   // from the first byte of a request to its last
    int m_sendTimeoutMs = 60000;      // for sending one reply
    int m_answerTimeoutMs = 60000;    // for the main loop (or a callback) to answer; then 503
    int m_maxSlicesPerPass = 64;      // slices of one machine in a row before the others' turn

    // Connection slots, per listener. A bound never turns a newcomer away while
    // a connection that is idle or still reading its head can make room: the
    // oldest such one is closed instead (of the same peer at the per-peer
    // bound). Bodies take the most memory: at their bound the oldest body still
    // being read is closed.
    size_t m_maxConnections = 256;
    size_t m_maxConnectionsPerPeer = 32; // by peer address, loopback included
    size_t m_maxBodiesAtOnce = 8;        // plain or chunked bodies being read
};
