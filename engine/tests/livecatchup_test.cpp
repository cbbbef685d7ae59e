// What a live source owes the air after a stall, and when it pays it.

#include "engine/livecatchup.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using clock_t = liveCatchUp::clock_t;
using std::chrono::duration_cast;

constexpr double piece = 0.1;

clock_t::duration secondsOf(double s) { return duration_cast<clock_t::duration>(std::chrono::duration<double>(s)); }

// A source that played a while at its pace until t0, then stalled for `stall`
// seconds with the air bridged.
liveCatchUp stalledSource(clock_t::time_point t0, double stall)
{
    liveCatchUp c;
    for (int i = 10; i > 0; --i) {
        EXPECT_FALSE(c.skipPiece(piece, false, t0 - secondsOf(piece * i))) << "nothing is owed";
        c.stepEnded(true);
    }
    EXPECT_FALSE(c.skipPiece(piece, false, t0));
    c.stepEnded(false);
    c.bridged();
    c.delivering(t0 + secondsOf(stall));
    return c;
}

TEST(LiveCatchUp, ABacklogAtHandPaysWhatTheStallOwesAndNoMore)
{
    struct {
        const char* name;
        double backlog; // seconds of audio at hand when the source delivers again
        double skipped;
    } cases[] = {
        {"a backlog as long as the stall", 12.0, 12.0},
        {"a longer backlog keeps the rest", 15.0, 12.0},
        {"a shorter backlog goes whole", 5.0, 5.0},
    };
    const auto t0 = clock_t::now();
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        liveCatchUp c = stalledSource(t0, 12.0);
        EXPECT_TRUE(c.owing());
        const auto now = t0 + 12s;
        double skipped = 0;
        // The decoder's passes: four pieces each, without waiting while the backlog lasts.
        int left = static_cast<int>(t.backlog / piece + 0.5);
        while (left > 0) {
            for (int k = 0; k < 4 && left > 0; ++k, --left)
                if (c.skipPiece(piece, left > 1, now)) skipped += piece;
            c.stepEnded(true);
        }
        // Then it waits for the source, which goes on at its pace.
        for (int i = 0; i < 20; ++i) {
            c.stepEnded(false);
            if (c.skipPiece(piece, false, now + secondsOf(piece * i))) skipped += piece;
        }
        EXPECT_NEAR(skipped, t.skipped, piece / 2);
    }
}

TEST(LiveCatchUp, ASourceBackAtItsLiveEdgeLosesNothing)
{
    const auto t0 = clock_t::now();
    liveCatchUp c = stalledSource(t0, 12.0);
    const auto back = t0 + 12s;
    // Each piece comes after the decoder waited for it, and nothing more waits.
    for (int i = 0; i < 100; ++i) {
        c.stepEnded(false);
        EXPECT_FALSE(c.skipPiece(piece, false, back + secondsOf(piece * i))) << i;
        c.stepEnded(true);
    }
    EXPECT_FALSE(c.owing()) << "forgiven once the window passed";
    EXPECT_EQ(c.takeSkipped(), 0.0);
}

TEST(LiveCatchUp, TheSkipIsReportedOnceWhenTheCatchUpEnds)
{
    const auto t0 = clock_t::now();
    liveCatchUp c = stalledSource(t0, 2.0);
    const auto now = t0 + 2s;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.skipPiece(piece, true, now));
    EXPECT_EQ(c.takeSkipped(), 0.0) << "still catching up";
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(c.skipPiece(piece, true, now));
    EXPECT_FALSE(c.owing());
    EXPECT_NEAR(c.takeSkipped(), 2.0, 1e-9);
    EXPECT_EQ(c.takeSkipped(), 0.0) << "once";
    EXPECT_FALSE(c.skipPiece(piece, true, now)) << "paid";
    // A source that delivers again without a stall owes nothing.
    c.delivering(now + 10s);
    EXPECT_FALSE(c.owing());
}

TEST(LiveCatchUp, WhatIsStillOwedAfterTheWindowIsForgiven)
{
    const auto t0 = clock_t::now();
    liveCatchUp c = stalledSource(t0, 5.0);
    const auto back = t0 + 5s;
    c.stepEnded(false);
    EXPECT_FALSE(c.skipPiece(piece, false, back));
    EXPECT_TRUE(c.skipPiece(piece, true, back + 2s)) << "a backlog that comes late";
    EXPECT_FALSE(c.skipPiece(piece, true, back + liveCatchUp::window));
    EXPECT_FALSE(c.owing());
    EXPECT_NEAR(c.takeSkipped(), piece, 1e-9);
}

} // namespace
