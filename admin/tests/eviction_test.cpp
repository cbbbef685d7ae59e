// Which connection goes when a bound is reached: never one that has not had
// its first read while another can go, never one with a request in hand;
// else the one holding most for the least progress.
#include "admin/httpserver/eviction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using stage = evictionView::stage;

constexpr int64_t now = 100000;
constexpr int grace = 2000;

// A connection heard from, idle for idleMs, its peer holding `holds`.
evictionView reading(int64_t idleMs, size_t holds = 1, bool answered = false)
{
    evictionView v;
    v.what = stage::reading;
    v.heardFrom = true;
    v.answeredBefore = answered;
    v.admittedMs = now - idleMs - 10;
    v.lastProgressMs = now - idleMs;
    v.peerHolds = holds;
    return v;
}

evictionView unread(int64_t ageMs, size_t holds = 1)
{
    evictionView v;
    v.admittedMs = now - ageMs;
    v.lastProgressMs = v.admittedMs;
    v.peerHolds = holds;
    return v;
}

evictionView with(evictionView v, stage s)
{
    v.what = s;
    return v;
}

struct choiceCase {
    const char* name;
    std::vector<evictionView> views;
    size_t expected;
};

TEST(eviction, theOneHoldingMostForTheLeastProgressGoes)
{
    const std::vector<choiceCase> cases = {
        {"nothing to choose from", {}, noEviction},
        {"every one has a request in hand", {with(reading(5000), stage::busy), with(reading(9000), stage::busy)},
         noEviction},
        {"a fresh unread connection stays, however idle the other is not",
         {unread(1), reading(0), unread(1500)}, 1},
        {"a connection that sent nothing within its grace is past its first read",
         {reading(100), unread(grace + 1)}, 1},
        {"only fresh ones left: the one admitted first has had the longest chance",
         {unread(30), unread(900), unread(5), with(reading(9000), stage::busy)}, 1},
        {"a refused one that only drains goes before anything else",
         {reading(9000, 5), with(reading(0), stage::draining), reading(8000)}, 1},
        {"so does a reply its peer stopped taking, answered before or not",
         {reading(9000, 5), reading(8000), with(reading(0, 1, true), stage::stalled)}, 2},
        {"a stalled reply goes before a busy one, which never goes",
         {with(reading(9000, 9), stage::busy), with(reading(10, 1, true), stage::stalled)}, 1},
        {"one never answered goes before one that was",
         {reading(9000, 3, true), reading(10), reading(8000, 3, true)}, 1},
        {"of the peer holding the most", {reading(9000, 1), reading(10, 4), reading(5000, 2)}, 1},
        {"then the one idle longest", {reading(300, 2), reading(4000, 2), reading(1000, 2)}, 1},
        {"equal in all: the one admitted first",
         {[] { auto v = reading(50); v.admittedMs = now - 60; return v; }(),
          [] { auto v = reading(50); v.admittedMs = now - 900; return v; }()},
         1},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseEviction(c.views, now, grace), c.expected) << c.name;
}

// The operator's fresh connection among a full house of a flood: the flood's
// bodies and refusals go, whatever their order.
TEST(eviction, theOperatorsFreshConnectionOutlastsAFlood)
{
    std::vector<evictionView> views;
    for (int i = 0; i < 255; ++i)
        views.push_back(i % 3 == 0 ? with(reading(i), stage::draining) : reading(i % 7));
    const size_t operatorAt = 17;
    views.insert(views.begin() + operatorAt, unread(0));
    for (int round = 0; round < 300; ++round) {
        const size_t chosen = chooseEviction(views, now, grace);
        ASSERT_NE(chosen, operatorAt) << round;
        // The flood's newcomer takes the place: heard from at once.
        views[chosen] = reading(0);
    }
}

} // namespace
