#pragma once
// Bounds on what one peer may make the HTTP server hold or wait for. A body
// over its bound gets 413 and a head over its bounds 431, then the connection
// closes; the time-outs close idle and slow connections without a reply.

#include <cstddef>

struct httpServer_Limits {
    size_t m_maxLineLength = 8192;    // request line, each header and trailer line, chunk size line
    size_t m_maxHeaders = 100;        // header plus trailer lines of one request
    size_t m_maxBodySize = 1 << 20;   // plain or de-chunked body (the XML API posts forms)
    int m_idleTimeoutMs = 30000;      // no byte of a next request (also before the first)
    int m_requestTimeoutMs = 30000;   // from the first byte of a request to its last
    int m_sendTimeoutMs = 60000;      // for sending one reply
    // What a peer that does not read its replies leaves in the kernel: an
    // accepted socket's send buffer is this small (the kernel doubles it), and
    // a pipelined request is not read while that buffer has no room for its
    // reply. Larger replies and the VU streams go out as the peer takes them.
    int m_sendBufferBytes = 32 << 10;
    // A reply that made no progress this long no longer holds its slot
    // against a newcomer: it is the first to go.
    int m_stalledReplyMs = 3000;
    int m_answerTimeoutMs = 60000;    // for a callback to be ready; then 503 (the main loop has none)
    int m_maxSlicesPerPass = 64;      // slices of one machine in a row before the others' turn

    // The head of one request as a whole.
    size_t m_maxHeadSize = 64 << 10;  // request line and header lines with their CR LF, and the trailers
    int m_headTimeoutMs = 10000;      // from the first byte of a request to the end of its head

    // Connection slots, per listener. A bound never turns a newcomer away while
    // another connection can make room; the one closed is the one holding most
    // for the least progress (admin/httpserver/eviction.h), and never one that
    // has not had its first read while another could go. Only connections with
    // a request in hand (answer or reply under way) never go, until their reply
    // stalls (m_stalledReplyMs).
    size_t m_maxConnections = 256;
    size_t m_maxConnectionsPerPeer = 32; // by peer address, loopback included
    int m_firstReadGraceMs = 2000;       // a new connection that sent nothing is protected this long
    // Bodies that may take more memory than a head: over either bound, another
    // such body goes (of the same peer at the per-peer bound): of the peer with
    // the most, the one idle longest. A plain body of at most m_maxSmallBody
    // bytes takes no more than a head and no body slot.
    size_t m_maxBodiesAtOnce = 8;        // plain bodies over m_maxSmallBody and chunked ones being read
    size_t m_maxBodiesPerPeer = 2;
    size_t m_maxSmallBody = 16 << 10;
};
