/*
 * Exercises the message queue and its message type, first on one thread and then with several
 * producers and one consumer. Tests post messages, take them back with get and look at the queue's
 * event through isSet, which polls without blocking. The rule they check is that the event is set
 * while messages are queued and clear once the last one is taken, so a consumer can sleep on it.
 */
#include "core/msgqueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

bool isSet(msgQueue& q) { return q.getEventObj().timedWait(0); }

TEST(MsgQueue, FactoriesMakeTheirCodes)
{
    EXPECT_EQ(msg_t().code(), 0);
    const msg_t made[] = {msg_t::MSG_CAPTURE_ON(),         msg_t::MSG_CAPTURE_OFF(),
                          msg_t::MSG_ADMIN_RESTART(),      msg_t::MSG_DJ_RESTART(),
                          msg_t::MSG_VU_RELOAD(),          msg_t::MSG_DJ_REPLAYGAIN(),
                          msg_t::MSG_CAPTURE_REPLAYGAIN(), msg_t::MSG_FLASHPOLICYSERVER_RESTART(),
                          msg_t::MSG_SERVER_BACKUP_FILE(), msg_t::MSG_SERVER_INTRO_FILE()};
    // The array is in code order from 1, so made[0] must carry 1 and made[9] must carry 10.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(made[i].code(), i + 1);
    EXPECT_EQ(msg_t(static_cast<msg_t::msgCode_t>(42)).code(), 42);
    static_assert(sizeof(msg_t) == 4);
}

TEST(MsgQueue, EmptyQueueAnswersNoMessage)
{
    msgQueue q;
    EXPECT_FALSE(isSet(q));
    EXPECT_EQ(q.get().code(), msg_t::NONE);
    EXPECT_FALSE(isSet(q));
}

TEST(MsgQueue, EventStaysSetUntilTheLastMessageIsTaken)
{
    msgQueue q;
    q.post(msg_t::MSG_FLASHPOLICYSERVER_RESTART());
    q.post(msg_t::MSG_ADMIN_RESTART());
    EXPECT_TRUE(isSet(q));
    EXPECT_EQ(q.get().code(), msg_t::FLASHPOLICYSERVER_RESTART);
    EXPECT_TRUE(isSet(q));
    EXPECT_EQ(q.get().code(), msg_t::ADMIN_RESTART);
    EXPECT_FALSE(isSet(q));
    EXPECT_EQ(q.get().code(), msg_t::NONE);
}

// Producers on several threads, the consumer waking on the event (run under TSan).
TEST(MsgQueue, PostsFromManyThreadsArriveInOrderPerThread)
{
    msgQueue q;
    constexpr int perThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&q, t] {
            // Codes are t * 500 + i + 1, so thread 0 posts 1 to 500 and thread 2 posts 1001 to
            // 1500. The + 1 keeps 0, the code of a default message, out of the posts.
            for (int i = 0; i < perThread; ++i)
                q.post(msg_t(static_cast<msg_t::msgCode_t>(t * perThread + i + 1)));
        });
    std::vector<int> last(3, 0);
    int received = 0;
    while (received < 3 * perThread) {
        ASSERT_TRUE(q.getEventObj().timedWait(2000));
        const msg_t m = q.get();
        if (m.code() == msg_t::NONE) continue;
        // Undoes the numbering: 501 gives (501 - 1) / 500 = 1. Codes of one thread must rise,
        // while the threads may interleave freely.
        const int t = (m.code() - 1) / perThread;
        EXPECT_GT(m.code(), last[t]);
        last[t] = m.code();
        ++received;
    }
    for (auto& p : producers) p.join();
    EXPECT_FALSE(isSet(q));
}

} // namespace
