// Reference counting, state changes and the driving contract shared by the
// HTTP server and client.
#include "admin/httpserver/pollwait.h"
#include "admin/httpserver/timeslicer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts its own destruction in an int the test owns, so that int must outlive the last reference.
// It is a plain int: read it only when no other thread can still release the object.
class counted : public refCountBaseMT {
public:
    explicit counted(int& deletions) : m_deletions(deletions) {}
    ~counted() override { ++m_deletions; }

private:
    int& m_deletions;
};

// Walks one object through assignments where both sides already point to it. Were the old
// reference dropped before the new one is taken, a = alias would take the count from 1 to 0 and
// delete the object still in use.
TEST(refPtr, sameObjectAssignmentNeverDeletes)
{
    int deleted = 0;
    refPtr<counted> a(new counted(deleted));
    refPtr<counted>& alias = a;
    a = alias;
    EXPECT_EQ(deleted, 0);
    refPtr<counted> b(a);
    // Two pointers, one object: the count stays 2 here, and clearing b leaves 1.
    a = b;
    b = refPtr<counted>();
    EXPECT_EQ(deleted, 0);
    a = refPtr<counted>();
    EXPECT_EQ(deleted, 1);
    // Null pointers must copy and assign too, with no object to count on.
    refPtr<counted> empty, copy(empty);
    copy = empty;
    EXPECT_FALSE(copy);
}

// Eight threads each add and drop references 2000 times. A count that is not atomic would lose
// updates, and the object would go too early or never.
TEST(refPtr, lastReleaseInAnyThreadDeletesOnce)
{
    int deleted = 0;
    refPtr<counted> shared(new counted(deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 2000; ++i) {
                refPtr<counted> copy(shared);
                refPtr<counted> other;
                other = copy;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(deleted, 0);
    // The captured copies are gone with the joined threads, so this is the last reference.
    shared = refPtr<counted>();
    EXPECT_EQ(deleted, 1);
}

// A machine that records the messages its states get.
class recorder {
public:
    using message_t = sliceMessage;
    // The number of work slices that ask to run again before one waits; negative makes the first
    // work slice report done.
    explicit recorder(int slicesBeforeWait) : m_left(slicesBeforeWait) {}

    trigger initialState(const message_t& m)
    {
        log += "i" + std::to_string(m.m_msg);
        // The cast holds only for a recorder that is the base part of an fsm, so tests create it
        // through refCountedTimeSlicer.
        if (m.m_msg == 2) static_cast<fsm<recorder, trigger>*>(this)->trans(&recorder::workState);
        if (m.m_msg == 2) static_cast<fsm<recorder, trigger>*>(this)->trans(&recorder::workState);
        trigger t;
        t.runAgain = true;
        return t;
    }
    trigger workState(const message_t& m)
    {
        log += "w" + std::to_string(m.m_msg);
        trigger t;
        // Enter (1) and exit (0) messages leave m_left alone; only slices (2) count it down.
        if (m.m_msg != 2) return t;
        if (m_left < 0) {
            t.done = true;
            t.runAgain = true;
        } else if (m_left-- > 0) {
            // The decrement happens even when the test fails: from 2, two slices run again, the
            // third waits and leaves -1, and a further slice would report done.
            t.runAgain = true;
        } else {
            t.readFds.push_back(7);
        }
        return t;
    }
    std::string log;

private:
    int m_left;
};

// The wait a machine asks for, as the drivers collect it.
struct sink {
    std::vector<int> rd, wr;
    bool now = false;
    void addReadAll(const std::vector<int>& f) { rd.insert(rd.end(), f.begin(), f.end()); }
    void addWriteAll(const std::vector<int>& f) { wr.insert(wr.end(), f.begin(), f.end()); }
    void wakeNow() { now = true; }
};

TEST(fsm, transSendsExitThenEnterOnceAndNothingForTheSameState)
{
    refCountedTimeSlicer<recorder, trigger> m(0);
    const trigger t = m.timeSlice();
    // The caller's own trigger is what the driver sees; the second trans did nothing.
    EXPECT_TRUE(t.runAgain);
    // The slice (i2) leads to exit (i0) and enter (w1). The enter message returned runAgain false,
    // so the true above came from initialState.
    EXPECT_EQ(m.log, "i2i0w1");
}

TEST(fsm, driverSlicesUntilTheMachineWaitsOrIsDone)
{
    // The first slice changes state, two more run again and the fourth asks for descriptor 7, well
    // within the limit of 10.
    refCountedTimeSlicer<recorder, trigger> waits(2);
    sink s;
    EXPECT_EQ(driveMachine(waits, s, 10), sliceResult::waiting);
    EXPECT_EQ(s.rd, std::vector<int>{7});
    EXPECT_FALSE(s.now);

    // With 100 slices to go the limit of 5 ends the drive, and wakeNow keeps the next wait from
    // sleeping on unfinished work.
    refCountedTimeSlicer<recorder, trigger> busy(100);
    sink b;
    EXPECT_EQ(driveMachine(busy, b, 5), sliceResult::busy);
    EXPECT_TRUE(b.now);
    EXPECT_TRUE(b.rd.empty());

    refCountedTimeSlicer<recorder, trigger> finished(-1);
    sink d;
    // done together with runAgain: dropped, not sliced again.
    EXPECT_EQ(driveMachine(finished, d, 5), sliceResult::done);
    EXPECT_EQ(finished.log, "i2i0w1w2");
}

TEST(waitSet, timeoutFollowsTheEarliestDeadline)
{
    waitSet none;
    // poll takes -1 as no time limit.
    EXPECT_EQ(none.timeoutMs(), -1);
    waitSet w;
    const int64_t now = steadyMs();
    w.wakeBy(now + 5000);
    // 0 means no deadline; taken as a time, it would be long past and force the timeout to 0.
    w.wakeBy(0);
    w.wakeBy(now + 200);
    EXPECT_GT(w.timeoutMs(), 150);
    EXPECT_LE(w.timeoutMs(), 201);
    w.wakeBy(now - 10);
    // A passed deadline must give 0, since a negative timeout would wait forever.
    EXPECT_EQ(w.timeoutMs(), 0);
    waitSet at;
    at.wakeBy(now + 1000);
    at.wakeNow();
    EXPECT_EQ(at.timeoutMs(), 0);
}

TEST(wakePipe, wakesAWaitFromAnotherThreadAndDrains)
{
    wakePipe pipe("test pipe");
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pipe.wake();
    });
    waitSet w;
    w.addRead(pipe.readFd());
    const auto start = std::chrono::steady_clock::now();
    // This wait has no deadline, so a lost wake-up would hang here.
    EXPECT_EQ(w.wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    waker.join();
    pipe.drain();
    waitSet again;
    again.addRead(pipe.readFd());
    // The drained pipe must stay silent, so only this deadline ends the wait.
    again.wakeBy(steadyMs() + 20);
    EXPECT_EQ(again.wait(), 0);
    // Many wake-ups before anyone waits are one wake-up; none is lost or blocks.
    for (int i = 0; i < 100000; ++i) pipe.wake();
    waitSet full;
    full.addRead(pipe.readFd());
    EXPECT_EQ(full.wait(), 1);
}

TEST(socketWatch, reportsASocketWhileItIsReadyAndNotOnceForgotten)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fdOwner a(pair[0]), b(pair[1]);
    socketWatch w;
    std::vector<uint64_t> keys;
    // The returned value goes into the next watch call for the same socket; 0 says it is not
    // watched yet.
    uint32_t watched = w.watch(a.get(), 0, true, false, 7);
    w.takeReady(keys);
    EXPECT_TRUE(keys.empty()) << "nothing to read yet";
    ASSERT_EQ(::write(b.get(), "x", 1), 1);
    // The unread byte must be reported in both rounds, not just on arrival.
    for (int round = 0; round < 2; ++round) {
        w.takeReady(keys);
        EXPECT_EQ(keys, std::vector<uint64_t>{7}) << "round " << round;
        keys.clear();
    }
    char c;
    ASSERT_EQ(::read(a.get(), &c, 1), 1);
    w.takeReady(keys);
    EXPECT_TRUE(keys.empty()) << "reported after the byte was read";
    // For writing as well, under a new key; then not at all.
    watched = w.watch(a.get(), watched, true, true, 8);
    w.takeReady(keys);
    // Nothing is left to read, so the report comes from the socket being writable, and key 8 has
    // replaced 7.
    EXPECT_EQ(keys, std::vector<uint64_t>{8});
    keys.clear();
    // The kernel can report a hang-up even when no events are requested, so asking for neither
    // direction has to remove the socket from the watch.
    watched = w.watch(a.get(), watched, false, false, 8);
    EXPECT_EQ(watched, 0u);
    ::close(b.release());
    w.takeReady(keys);
    EXPECT_TRUE(keys.empty()) << "a hang-up reported for a socket nobody watches";
}

} // namespace
