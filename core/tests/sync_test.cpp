#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long msSince(clk::time_point t0)
{
    return std::chrono::duration_cast<milliseconds>(clk::now() - t0).count();
}

// Records every test made on it; signalled when `ready` is true.
class probeObject : public Win32SyncObject {
public:
    void syncObjectWait() override {}
    bool syncObjectTimedWait(int ms) override
    {
        ++tests;
        if (ms != 0) ++nonZeroTests;
        if (throws) throw std::runtime_error("probe");
        return ready;
    }
    int tests = 0;
    int nonZeroTests = 0;
    bool ready = false;
    bool throws = false;
};

// Holds a mutex on another thread until released.
class otherThreadHolds {
public:
    explicit otherThreadHolds(OVN_namespace::mutex& m) : m_m(m)
    {
        m_thread = std::thread([this] {
            stackLock l(m_m);
            m_holding.set();
            m_release.wait();
        });
        m_holding.wait();
    }
    void release()
    {
        m_release.set();
        if (m_thread.joinable()) m_thread.join();
    }
    ~otherThreadHolds() { release(); }

private:
    OVN_namespace::mutex& m_m;
    event m_holding{true};
    event m_release{true};
    std::thread m_thread;
};

TEST(WaitForSingleObject, ZeroTimeoutOnEvents)
{
    event autoEvent(false), manualEvent(true);
    autoEvent.set();
    manualEvent.set();
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), 1);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), 0);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), 1);
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), 1);
    EXPECT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), 0);
}

TEST(WaitForSingleObject, OnMutexAcquiresIt)
{
    OVN_namespace::mutex m;
    {
        otherThreadHolds holder(m);
        const auto t0 = clk::now();
        EXPECT_EQ(WaitForSingleObject(&m, 0), 0);
        EXPECT_LT(msSince(t0), 50);
    }
    EXPECT_EQ(WaitForSingleObject(&m, 0), 1);
    std::atomic<bool> othersGotIt{true};
    std::thread([&] { othersGotIt = m.timedLock(0); }).join();
    EXPECT_FALSE(othersGotIt);
    m.unlock();
}

TEST(WaitForSingleObject, ExceptionBecomesMinusOne)
{
    probeObject p;
    p.throws = true;
    EXPECT_EQ(WaitForSingleObject(&p, 0), -1);
}

TEST(WaitForMultipleObjects, WaitAnyLowestIndexWinsAndOnlyItIsConsumed)
{
    event e0(false), e1(false), e2(false);
    Win32SyncObject* objs[] = {e0, e1, e2};
    e1.set();
    e2.set();
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 1000), 2);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 1000), 3);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 2), 0);
}

TEST(WaitForMultipleObjects, TimeoutIsCountedInPasses)
{
    probeObject a, b;
    Win32SyncObject* objs[] = {&a, &b};
    const auto t0 = clk::now();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 5), 0);
    EXPECT_GE(msSince(t0), 5);
    EXPECT_EQ(a.tests, 5);
    EXPECT_EQ(b.tests, 5);
    EXPECT_EQ(a.nonZeroTests + b.nonZeroTests, 0);
}

TEST(WaitForMultipleObjects, ExceptionBecomesMinusOne)
{
    probeObject ok, bad;
    bad.throws = true;
    Win32SyncObject* objs[] = {&ok, &bad};
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, -1), -1);
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 10), -1);
}

TEST(WaitForMultipleObjects, WaitAllConsumesEachAsSeen)
{
    event e0(false), e1(false);
    Win32SyncObject* objs[] = {e0, e1};
    e0.set();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 20), 0);
    EXPECT_EQ(WaitForSingleObject(e0, 0), 0) << "seen early, stays consumed";
}

TEST(WaitForMultipleObjects, WaitAllReturnsOnceEveryObjectWasSeen)
{
    event e0(false), e1(false), e2(true);
    Win32SyncObject* objs[] = {e0, e1, e2};
    std::atomic<bool> lastSet{false};
    e1.set();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(10));
        e2.set();
        std::this_thread::sleep_for(milliseconds(10));
        lastSet = true;
        e0.set();
    });
    EXPECT_EQ(WaitForMultipleObjects(3, objs, true, -1), 1);
    EXPECT_TRUE(lastSet);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(e1, 0), 0);
    EXPECT_EQ(WaitForSingleObject(e2, 0), 1) << "manual reset stays signalled";
}

TEST(WaitForMultipleObjects, WakesOnSignalFromAnotherThread)
{
    event quit(true), other(false);
    Win32SyncObject* objs[] = {quit, other};
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(10));
        SetEvent(other);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 5000), 2);
    setter.join();
}

TEST(Event, TimedWait)
{
    event e(false);
    auto t0 = clk::now();
    EXPECT_FALSE(e.timedWait(50));
    EXPECT_GE(msSince(t0), 49);
    EXPECT_LT(msSince(t0), 1000);

    e.set();
    t0 = clk::now();
    EXPECT_TRUE(e.timedWait(500));
    EXPECT_LT(msSince(t0), 100);
    EXPECT_FALSE(e.timedWait(0)) << "the wait consumed the signal";

    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        e.set();
    });
    t0 = clk::now();
    EXPECT_TRUE(e.timedWait(5000));
    EXPECT_LT(msSince(t0), 1000);
    setter.join();
}

TEST(Event, SetAndResetAreIdempotent)
{
    event e(true);
    e.reset();
    EXPECT_FALSE(e.timedWait(0));
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(SetEvent(e));
    EXPECT_TRUE(e.timedWait(0));
    e.reset();
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, AutomaticResetReleasesOneWaiterPerSignal)
{
    event e(false);
    std::atomic<int> released{0};
    std::thread a([&] { e.wait(); ++released; });
    std::thread b([&] { e.wait(); ++released; });
    e.set();
    while (released.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(released.load(), 1);
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, ManualResetReleasesEveryWaiter)
{
    event e(true);
    std::atomic<int> released{0};
    std::thread waiters[3];
    for (auto& t : waiters) t = std::thread([&] { if (e.timedWait(5000)) ++released; });
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(e.timedWait(0));
}

TEST(Mutex, TimedLockPollsInHundredMsSteps)
{
    OVN_namespace::mutex m;
    otherThreadHolds holder(m);
    auto t0 = clk::now();
    EXPECT_FALSE(m.timedLock(250));
    EXPECT_GE(msSince(t0), 199);
    EXPECT_LT(msSince(t0), 290);
    EXPECT_FALSE(m.timedLock(0));
    EXPECT_FALSE(m.timedLock(50));
}

TEST(Mutex, TimedLockSucceedsOnceReleased)
{
    OVN_namespace::mutex m;
    otherThreadHolds holder(m);
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(30));
        holder.release();
    });
    EXPECT_TRUE(m.timedLock(-1));
    m.unlock();
    releaser.join();
    EXPECT_TRUE(m.timedLock(1000));
    m.unlock();
}

TEST(Mutex, StackLockReleasesWhenAnExceptionLeaves)
{
    OVN_namespace::mutex m;
    try {
        stackLock l(m);
        throwEx<std::runtime_error>("boom");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_TRUE(m.timedLock(0));
    m.unlock();
}

TEST(ConditionVariable, SignalAndTimeout)
{
    OVN_namespace::mutex m;
    conditionVariable cv;
    bool ready = false;
    std::thread t([&] {
        stackLock l(m);
        ready = true;
        cv.signal();
    });
    {
        stackLock l(m);
        while (!ready) cv.wait(m);
    }
    t.join();

    stackLock l(m);
    const auto t0 = clk::now();
    EXPECT_FALSE(cv.timedWait(m, 30));
    EXPECT_GE(msSince(t0), 29);
    cv.broadcast();
}

TEST(ThrowEx, ThrowsTheGivenTypeWithTheText)
{
    EXPECT_THROW(throwEx<std::logic_error>(std::string("x")), std::logic_error);
    try {
        throwEx<std::runtime_error>("Could not lock mutex");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not lock mutex");
    }
}

} // namespace
