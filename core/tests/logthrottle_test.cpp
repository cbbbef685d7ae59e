// Records of outside input limited per source and in total, on a clock the
// test moves; the daemon's own records always pass.
#include "core/logthrottle.h"

#include "core/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using OVN_logger::origin;
using OVN_logger::outsideRecordLimiter;
using OVN_logger::outsideSource;

// The limiter reads now through a lambda, so time passes only when a test moves it. The limits
// keep their defaults unless a test changes them before building the limiter.
struct limiterTest : ::testing::Test {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    outsideRecordLimiter::limits limits;
    std::vector<uniString::utf8> summaries;

    // Empties the list as it reads it, so each call returns only the summaries added since the
    // last one.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& s : summaries) out.push_back(s.hideAsString());
        summaries.clear();
        return out;
    }
};

// How many of n records sent at once pass.
int passing(outsideRecordLimiter& l, const origin& from, int n, std::vector<uniString::utf8>& summaries)
{
    int passed = 0;
    for (int i = 0; i < n; ++i) passed += l.admit(from, summaries) ? 1 : 0;
    return passed;
}

TEST_F(limiterTest, ABurstThenTheSteadyRateThenOneSummary)
{
    outsideRecordLimiter l(limits, [this] { return now; });
    const origin peer = OVN_logger::fromTitlePort("10.6.6.6");
    // No time passes between these records, so only the burst of 40 gets through and 960 are held
    // back.
    EXPECT_EQ(passing(l, peer, 1000, summaries), 40) << "the burst";
    EXPECT_EQ(passing(l, OVN_logger::fromTitlePort("10.0.0.7"), 10, summaries), 10) << "another peer has its own";
    EXPECT_EQ(passing(l, OVN_logger::fromDJPort("10.6.6.6"), 10, summaries), 10) << "and another port";
    int steady = 0;
    for (int second = 0; second < 59; ++second) {
        now += 1s;
        // Each second lets 20 more through and holds back 1450 of the 1470.
        steady += passing(l, peer, 1470, summaries);
    }
    EXPECT_EQ(steady, 59 * 20);
    EXPECT_TRUE(texts().empty()) << "nothing summed up before the minute is over";
    now += 1s;
    // Summaries have no timer of their own; they come out at the next call once the minute is
    // over, even if that call is for another origin. The count is 960 + 59 * 1450 = 86510.
    EXPECT_TRUE(l.admit(origin{}, summaries)) << "the daemon's own record";
    EXPECT_EQ(texts(), std::vector<std::string>{"[LOGGER] title port 10.6.6.6: " + std::to_string(960 + 59 * 1450) +
                                                " similar records in the last 60 s"});
    now += 60s;
    l.admit(origin{}, summaries);
    EXPECT_TRUE(texts().empty()) << "nothing more was held back";
}

TEST_F(limiterTest, TheDaemonsOwnRecordsAlwaysPass)
{
    outsideRecordLimiter l(limits, [this] { return now; });
    EXPECT_EQ(passing(l, origin{}, 100000, summaries), 100000);
    EXPECT_TRUE(texts().empty());
}

TEST_F(limiterTest, ManySourcesMeetTheTotalAndABoundedTable)
{
    // Far fewer places than the 100 sources below, so entries have to make room for others while
    // they still hold counts.
    limits.maxSources = 8;
    outsideRecordLimiter l(limits, [this] { return now; });
    int passed = 0;
    for (int i = 0; i < 100; ++i)
        passed += passing(l, OVN_logger::fromAdminPort("10.1.0." + std::to_string(i)), 40, summaries);
    // Each source alone could pass 40, 4000 in all; with the clock standing still the first five
    // use up the total of 200.
    EXPECT_EQ(passed, 200) << "the total burst";
    now += 60s;
    l.admit(origin{}, summaries);
    long held = 0;
    for (const std::string& t : texts()) {
        const size_t colon = t.find(": ");
        ASSERT_NE(colon, std::string::npos) << t;
        // The number follows the first ": ", and stol() stops at the space after it. Summaries may
        // have been added during the loop above as well as at the end, so all are summed.
        held += std::stol(t.substr(colon + 2));
    }
    EXPECT_EQ(held, 100 * 40 - 200) << "every record held back is counted in some summary";
}

TEST_F(limiterTest, FlushSumsUpWhatIsHeldAndKeysAreEscaped)
{
    outsideRecordLimiter l(limits, [this] { return now; });
    const origin relay = OVN_logger::fromRelay("http://a/\r\nW\tforged");
    passing(l, relay, 45, summaries);
    now += 2s;
    // Sums up without waiting for the minute: 45 - 40 = 5 records over the 2 seconds that passed.
    l.flush(summaries);
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "[LOGGER] relay http://a/\\x0d\\x0aW\\x09forged: 5 similar records in the last 2 s"});
}

TEST_F(limiterTest, TheLoggerHoldsBackBeforeQueueingAndSumsUpLater)
{
    // The thread is never started, so what was posted stays in the queue for the test to count.
    OVN_logger::loggerThread_t t(limits, [this] { return now; });
    for (int i = 0; i < 100; ++i)
        t.postMessage(OVN_logger::message::makeWarning("junk").from(OVN_logger::fromDJPort("10.6.6.6")));
    t.postMessage(OVN_logger::message::makeError("the daemon's own"));
    // 40 records of the burst and the daemon's own error, which has no outside origin and is not
    // limited.
    EXPECT_EQ(t.queue().size(), 41u);
    now += 61s;
    // This post finds the minute over and puts the summary of the 60 held records into the queue
    // ahead of itself.
    t.postMessage(OVN_logger::message::makeInfo("later"));
    OVN_logger::message m;
    std::vector<std::string> last;
    while (t.queue().tryGet(m)) last.push_back(m.getFields().begin()->second.hideAsString());
    // Stops the test here if fewer than two records came out, since size() - 2 would wrap around.
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], "[LOGGER] DJ port 10.6.6.6: 60 similar records in the last 61 s");
    EXPECT_EQ(last.back(), "later");
}

} // namespace
