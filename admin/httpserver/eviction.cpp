/*
 * Picks in one pass, keeping the costliest settled connection and, as a fallback, the earliest
 * admitted fresh one.
 */
#include "admin/httpserver/eviction.h"

#include <tuple>

namespace {

bool fresh(const evictionView& v, int64_t nowMs, int graceMs)
{
    return !v.heardFrom && nowMs - v.admittedMs < graceMs;
}

// Larger goes first.
auto cost(const evictionView& v, int64_t nowMs)
{
    const bool goesFirst = v.what == evictionView::stage::draining || v.what == evictionView::stage::stalled;
    // Compared left to right, so idle time only breaks ties: a peer holding 3, idle 1 s, outranks
    // one holding 2, idle 60 s. Negation makes the earlier admission larger.
    return std::make_tuple(goesFirst, !v.answeredBefore, v.peerHolds,
                           nowMs - v.lastProgressMs, -v.admittedMs);
}

} // namespace

size_t chooseEviction(const std::vector<evictionView>& views, int64_t nowMs, int graceMs)
{
    size_t best = noEviction;
    size_t oldestFresh = noEviction;
    for (size_t i = 0; i < views.size(); ++i) {
        const evictionView& v = views[i];
        if (v.what == evictionView::stage::busy) continue;
        if (fresh(v, nowMs, graceMs)) {
            if (oldestFresh == noEviction || v.admittedMs < views[oldestFresh].admittedMs) oldestFresh = i;
            continue;
        }
        // The noEviction test must come first, since it is no valid index; equal costs keep the
        // lower index.
        if (best == noEviction || cost(views[best], nowMs) < cost(v, nowMs)) best = i;
    }
    return best != noEviction ? best : oldestFresh;
}
