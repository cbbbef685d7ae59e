#pragma once
// Which connection to close when a bound is reached and a newcomer needs its
// place: the one holding most for the least progress. A connection that has
// not had its first read yet is never chosen while another one can go: it may
// be the operator's, its request already on the way. Among the rest, a
// refused one that is only draining and a reply its peer has stopped taking go
// first, then one that has never had a request answered, then the one of the
// peer that holds the most, then the one idle longest.

#include <cstddef>
#include <cstdint>
#include <vector>

struct evictionView {
    enum class stage {
        busy,     // a request is in hand (answer or reply under way): never closed
        reading,  // idle between requests, or reading a head or a body
        draining, // refused: only waits for the peer to stop sending
        stalled,  // a reply under way that the peer has not taken for a while
    };
    stage what = stage::reading;
    bool heardFrom = false;      // a byte (or the peer's close) has been read
    bool answeredBefore = false; // a request on it has had its reply
    int64_t admittedMs = 0;
    int64_t lastProgressMs = 0;  // the last byte received or of a reply sent
    size_t peerHolds = 0;        // connections (or bodies) its peer holds
};

constexpr size_t noEviction = static_cast<size_t>(-1);

// The index of the one to close, or noEviction when every one is busy. A
// connection not heard from within graceMs of its admission is past its first
// read; when only such fresh ones could go, the one admitted first goes.
size_t chooseEviction(const std::vector<evictionView>& views, int64_t nowMs, int graceMs);
