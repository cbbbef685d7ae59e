// What a live source owes the air after a stall, and when it pays it.

#include "engine/livecatchup.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using clock_t = liveCatchUp::clock_t;

constexpr double bytesPerSecond = 16000;
constexpr double piece = 0.1;

// A spell of ten seconds of normal running, so that the input's rate is known.
liveCatchUp runningSpell()
{
    liveCatchUp c;
    for (int i = 0; i < 100; ++i) {
        c.tookInput(static_cast<unsigned long>(bytesPerSecond * piece));
        EXPECT_FALSE(c.skipPiece(piece, 0, clock_t::now())) << "nothing is owed";
    }
    return c;
}

unsigned long waiting(double seconds) { return static_cast<unsigned long>(std::max(seconds, 0.0) * bytesPerSecond); }

// Runs pieces with the input behind each as `backlog` gives it; returns the seconds skipped.
template <typename Backlog> double run(liveCatchUp& c, int pieces, clock_t::time_point at, Backlog backlog)
{
    double skipped = 0;
    for (int i = 0; i < pieces; ++i) {
        c.tookInput(waiting(piece));
        if (c.skipPiece(piece, backlog(i, skipped), at)) skipped += piece;
    }
    return skipped;
}

TEST(LiveCatchUp, ABurstAfterAStallLosesWhatTheSilenceStoodForAndNoMore)
{
    struct {
        const char* name;
        double silence;
        double backlog; // seconds of input waiting when the source delivers again
        double skipped;
    } cases[] = {
        {"a backlog as long as the stall", 11.0, 12.0, 11.0},
        {"a longer backlog keeps the rest", 4.0, 12.0, 4.0},
        {"a backlog shorter than the silence keeps the margin", 11.0, 3.0, 2.4},
        {"no backlog: the source is at its live edge", 11.0, 0.1, 0.0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        liveCatchUp c = runningSpell();
        c.bridged(t.silence / 2);
        c.bridged(t.silence / 2);
        const auto now = clock_t::now();
        c.delivering(now);
        EXPECT_EQ(c.owing(), true);
        // Each piece taken leaves a piece less waiting.
        const double skipped = run(c, 200, now, [&](int i, double) { return waiting(t.backlog - piece * (i + 1)); });
        EXPECT_NEAR(skipped, t.skipped, piece + 1e-9);
    }
}

TEST(LiveCatchUp, TheSkipIsReportedOnceWhenTheCatchUpEnds)
{
    liveCatchUp c = runningSpell();
    c.bridged(2.0);
    const auto now = clock_t::now();
    c.delivering(now);
    EXPECT_NEAR(run(c, 10, now, [](int, double) { return waiting(20); }), 1.0, 1e-9);
    EXPECT_EQ(c.takeSkipped(), 0.0) << "still catching up";
    run(c, 30, now, [](int, double) { return waiting(20); });
    EXPECT_FALSE(c.owing());
    EXPECT_NEAR(c.takeSkipped(), 2.0, 1e-9);
    EXPECT_EQ(c.takeSkipped(), 0.0) << "once";
    EXPECT_EQ(run(c, 30, now, [](int, double) { return waiting(20); }), 0.0) << "paid";
}

TEST(LiveCatchUp, WhatIsStillOwedAfterTheWindowIsForgiven)
{
    liveCatchUp c = runningSpell();
    c.bridged(5.0);
    const auto now = clock_t::now();
    c.delivering(now);
    // At its live edge for the whole window, then a backlog builds up.
    EXPECT_EQ(run(c, 10, now + 1s, [](int, double) { return waiting(0.2); }), 0.0);
    EXPECT_TRUE(c.owing());
    EXPECT_GT(run(c, 5, now + 2s, [](int, double) { return waiting(3); }), 0.0) << "a backlog that comes late";
    EXPECT_EQ(run(c, 10, now + liveCatchUp::window, [](int, double) { return waiting(3); }), 0.0);
    EXPECT_FALSE(c.owing());
    // A stall that bridged nothing owes nothing.
    c.delivering(now + 10s);
    EXPECT_FALSE(c.owing());
}

TEST(LiveCatchUp, NothingIsSkippedBeforeTheInputsRateIsKnown)
{
    liveCatchUp c;
    c.tookInput(waiting(0.5));
    EXPECT_FALSE(c.skipPiece(0.5, 0, clock_t::now()));
    c.bridged(3.0);
    const auto now = clock_t::now();
    c.delivering(now);
    EXPECT_FALSE(c.skipPiece(piece, waiting(10), now)) << "half a second of audio tells no rate";
    c.tookInput(waiting(0.5));
    c.skipPiece(0.5, 0, now);
    EXPECT_TRUE(c.skipPiece(piece, waiting(10), now));
}

} // namespace
