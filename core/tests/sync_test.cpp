/*
 * Exercises waits on single and multiple objects, events, mutexes and condition variables, and the
 * stop flag that ends some of them. In many tests a helper thread changes an object after a short
 * sleep while the test thread blocks, and the elapsed time shows whether the wait woke for the
 * change or ran into its time-out. The object waits return 0 for a time-out or a stop and -1 for
 * an exception; a wait for any object returns its index plus one. The stop flag outlives a single
 * wait, so the tests that set it clear it again before they end.
 */
#include "core/sync.h"

#include "core/runflag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The steady clock is immune to changes of the system time. The cast drops fractions, so 49.9 ms
// reads as 49, which is why several lower bounds below are one less than the time-out.
long long msSince(clk::time_point t0)
{
    return std::chrono::duration_cast<milliseconds>(clk::now() - t0).count();
}

// Records every test made on it; signalled while `ready` is true. makeReady
// reports the change to the waits, as every waitable object must.
class probeObject : public Win32SyncObject {
public:
    void syncObjectWait() override {}
    bool syncObjectTimedWait(int ms) override
    {
        // Counted before the throw, so a test that fails with an exception is counted too.
        ++tests;
        if (ms != 0) ++nonZeroTests;
        if (throws) throw std::runtime_error("probe");
        return ready;
    }
    void makeReady()
    {
        // The flag must be set before the wake-up. In the other order a watcher could test the
        // object, find it not ready and go back to sleep with no further wake-up coming.
        ready = true;
        wakeWatchers();
    }
    // Atomic because a helper thread can change the object while the test thread waits on it;
    // `throws` is plain since it is set before a wait begins.
    std::atomic<int> tests{0};
    std::atomic<int> nonZeroTests{0};
    std::atomic<bool> ready{false};
    bool throws = false;
};

// Holds a mutex on another thread until released.
class otherThreadHolds {
public:
    // Returns only once the new thread owns the mutex, so a caller can count on it being taken.
    // That same thread stays blocked until release() and then unlocks by leaving the lambda, since
    // a mutex has to be unlocked by the thread that locked it.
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
        // The join makes sure the mutex is free on return. A later call, such as the destructor's,
        // finds the thread no longer joinable and merely sets the event again.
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
    // The constructor argument chooses manual reset. A successful wait uses up the signal of the
    // automatic event, so its second wait gives 0, while the manual one stays signalled until
    // ResetEvent.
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
        EXPECT_LT(msSince(t0), 1000);
    }
    EXPECT_EQ(WaitForSingleObject(&m, 0), 1);
    // Ownership belongs to a thread, so only another thread's attempt can show that the mutex is
    // taken. The flag starts as true so that the check passes only if timedLock really returned
    // false.
    std::atomic<bool> othersGotIt{true};
    std::thread([&] { othersGotIt = m.timedLock(0); }).join();
    EXPECT_FALSE(othersGotIt);
    // The successful wait left the mutex locked by this thread, so it is unlocked by hand.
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
    // Both e1 and e2 are signalled; e1 at index 1 gives 2 and is used up. The next call finds e2,
    // still signalled, and gives 3, after which nothing is left.
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 1000), 2);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 1000), 3);
    EXPECT_EQ(WaitForMultipleObjects(3, objs, false, 2), 0);
}

// Nothing signalled: one zero-time test of each object, then it sleeps out the
// time-out in milliseconds instead of testing again and again.
TEST(WaitForMultipleObjects, TimesOutAfterTheMillisecondsWithoutPolling)
{
    probeObject a, b;
    Win32SyncObject* objs[] = {&a, &b};
    const auto t0 = clk::now();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 60), 0);
    EXPECT_GE(msSince(t0), 60);
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(a.tests.load(), 1);
    EXPECT_EQ(b.tests.load(), 1);
    EXPECT_EQ(a.nonZeroTests + b.nonZeroTests, 0);
    for (const int ms : {0, -2}) { // one pass, no wait
        const auto t1 = clk::now();
        EXPECT_EQ(WaitForMultipleObjects(2, objs, false, ms), 0);
        EXPECT_LT(msSince(t1), 1000);
    }
    // One pass from the 60 ms wait plus one each for the time-outs 0 and -2. Unlike -1, which
    // waits without limit, -2 does not wait.
    EXPECT_EQ(a.tests.load(), 3);
}

// A change reported by an object starts a new pass at once; the others are
// not tested in between.
TEST(WaitForMultipleObjects, AnObjectsChangeWakesTheWait)
{
    probeObject a, b;
    Win32SyncObject* objs[] = {&a, &b};
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(30));
        b.makeReady();
    });
    const auto t0 = clk::now();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, -1), 2);
    EXPECT_LT(msSince(t0), 1000);
    setter.join();
    // One pass on entry and one after makeReady(). The second pass starts again at index 0, so `a`
    // is tested again although only `b` changed.
    EXPECT_EQ(a.tests.load(), 2);
    EXPECT_EQ(b.tests.load(), 2);
}

TEST(WaitForMultipleObjects, AMutexReleasedElsewhereIsAcquired)
{
    OVN_namespace::mutex m;
    event never(false);
    // An event converts to the object pointer by itself, whereas the mutex is passed by address.
    Win32SyncObject* objs[] = {never, &m};
    otherThreadHolds holder(m);
    std::thread releaser([&] {
        std::this_thread::sleep_for(milliseconds(30));
        holder.release();
    });
    const auto t0 = clk::now();
    // The result 2 means more than a signal seen: this thread now owns the mutex and has to unlock
    // it.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 5000), 2);
    EXPECT_LT(msSince(t0), 1000);
    releaser.join();
    std::atomic<bool> othersGotIt{true};
    std::thread([&] { othersGotIt = m.timedLock(0); }).join();
    EXPECT_FALSE(othersGotIt) << "the wait owns it";
    m.unlock();
}

// The stop flag ends the wait like a time-out, and consumes nothing; a signal
// that is there already still wins.
TEST(WaitForMultipleObjects, StopFlagEndsTheWait)
{
    event e0(false), e1(false);
    Win32SyncObject* objs[] = {e0, e1};
    std::thread stopper([] {
        std::this_thread::sleep_for(milliseconds(30));
        setkill(true);
    });
    const auto t0 = clk::now();
    // There is no time-out and neither event is set, so only the stop flag can end this wait.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, -1), 0);
    EXPECT_LT(msSince(t0), 1000);
    stopper.join();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 10000), 0);
    e1.set();
    // The flag is still set, yet the result is 2: the objects are tested before the flag is
    // allowed to end the wait.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, -1), 2);
    setkill(false);
}

TEST(WaitForMultipleObjects, ExceptionBecomesMinusOne)
{
    probeObject ok, bad;
    bad.throws = true;
    Win32SyncObject* objs[] = {&ok, &bad};
    // `ok` is tested first and is not ready, then `bad` throws. The exception ends even a wait
    // without time-out.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, -1), -1);
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 10), -1);
}

TEST(WaitForMultipleObjects, WaitAllConsumesEachAsSeen)
{
    event e0(false), e1(false);
    Win32SyncObject* objs[] = {e0, e1};
    e0.set();
    // Only e0 is signalled, so the wait for both runs out. It does not give back what it took, so
    // a caller cannot expect the objects unchanged after a 0.
    EXPECT_EQ(WaitForMultipleObjects(2, objs, true, 20), 0);
    EXPECT_EQ(WaitForSingleObject(e0, 0), 0) << "seen early, stays consumed";
}

TEST(WaitForMultipleObjects, WaitAllReturnsOnceEveryObjectWasSeen)
{
    event e0(false), e1(false), e2(true);
    // The three are signalled in the order e1, e2, e0, which differs from their order in the
    // array; the wait has to remember those already seen across passes.
    Win32SyncObject* objs[] = {e0, e1, e2};
    std::atomic<bool> lastSet{false};
    e1.set();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(10));
        e2.set();
        std::this_thread::sleep_for(milliseconds(10));
        // Written before e0 is set, so a wait that returned without having seen e0 would most
        // likely find it still false.
        lastSet = true;
        e0.set();
    });
    // A completed wait for all objects gives 1, whatever object came last.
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
    const auto t0 = clk::now();
    EXPECT_EQ(WaitForMultipleObjects(2, objs, false, 5000), 2);
    EXPECT_LT(msSince(t0), 1000);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(other, 0), 0) << "the wait consumed the signal";
}

// More objects than the wait keeps in place: the registrations are allocated.
TEST(WaitForMultipleObjects, ManyObjects)
{
    // The events are held by pointer so that their addresses, kept in objs, stay valid while the
    // vector grows.
    std::vector<std::unique_ptr<event>> events;
    std::vector<Win32SyncObject*> objs;
    for (int i = 0; i < 100; ++i) {
        events.push_back(std::make_unique<event>(false));
        objs.push_back(*events.back());
    }
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(10));
        events[90]->set();
    });
    // Index 90 plus one.
    EXPECT_EQ(WaitForMultipleObjects(100, objs.data(), false, 5000), 91);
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
    // The bound lies below the 500 ms time-out, so a wait that missed the existing signal cannot
    // pass.
    EXPECT_LT(msSince(t0), 400) << "timed out instead";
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
    // Signals are not counted: after two sets, the single reset below is enough to clear the
    // event.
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
    // It does not matter whether a thread is waiting yet, as the signal stays until one takes it.
    e.set();
    while (released.load() == 0) std::this_thread::yield();
    // Leaves time for a second waiter to get through wrongly before the count is checked.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(released.load(), 1);
    // Set only after the first signal was taken. Two sets in a row could merge into one, and the
    // remaining thread would wait for ever.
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
    // A thread that starts late still passes, because the event stays set. The time-out keeps a
    // failure from hanging the join.
    for (auto& t : waiters) t = std::thread([&] { if (e.timedWait(5000)) ++released; });
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_TRUE(e.timedWait(0));
}

TEST(Mutex, TimedLockGivesUpAfterTheMilliseconds)
{
    OVN_namespace::mutex m;
    otherThreadHolds holder(m);
    // The upper bounds only tell "gave up" from "kept waiting": a loaded
    // machine may hold the thread back for a while after its time is up.
    for (const int ms : {250, 50}) {
        const auto t0 = clk::now();
        EXPECT_FALSE(m.timedLock(ms));
        EXPECT_GE(msSince(t0), ms - 1);
        EXPECT_LT(msSince(t0), ms + 5000);
    }
    const auto t0 = clk::now();
    EXPECT_FALSE(m.timedLock(0));
    EXPECT_LT(msSince(t0), 5000);
}

// Released part-way through the time-out: the lock is taken then, not before
// the holder lets go and not only when the time-out has run out.
TEST(Mutex, TimedLockSucceedsOnceReleased)
{
    OVN_namespace::mutex m;
    const int tenMinutes = 600000;
    // -1 waits without limit. Ten minutes is so long that returning within half of it shows the
    // release ended the wait.
    for (const int ms : {-1, tenMinutes}) {
        SCOPED_TRACE(ms);
        otherThreadHolds holder(m);
        std::atomic<bool> releasing{false};
        std::thread releaser([&] {
            std::this_thread::sleep_for(milliseconds(30)); // the waiter is mostly blocked by then
            // Set before the release, so a lock gained while this is still false was taken from
            // under the holder.
            releasing = true;
            holder.release();
        });
        const auto t0 = clk::now();
        const bool locked = m.timedLock(ms);
        EXPECT_TRUE(locked);
        EXPECT_TRUE(releasing.load()) << "taken while the other thread held it";
        EXPECT_LT(msSince(t0), tenMinutes / 2) << "waited out the time-out";
        bool otherGotIt = true;
        std::thread([&] {
            otherGotIt = m.timedLock(0);
            // An unexpected success is undone here, or the mutex would stay locked by a thread
            // that has ended.
            if (otherGotIt) m.unlock();
        }).join();
        EXPECT_FALSE(otherGotIt) << "the lock is held";
        if (locked) m.unlock();
        // Joined before `holder` goes out of scope, because its destructor calls release() as well
        // and two threads must not join the same thread at once.
        releaser.join();
    }
    EXPECT_TRUE(m.timedLock(1000));
    m.unlock();
}

TEST(Mutex, StackLockReleasesWhenAnExceptionLeaves)
{
    OVN_namespace::mutex m;
    try {
        // Unwinding destroys `l` before the handler runs, so the mutex is free again at the check
        // below.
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
        // `ready` is read and written only under the mutex, and the loop tests it before waiting.
        // A signal sent before the wait began is therefore not missed, and a spurious wake-up just
        // waits again.
        stackLock l(m);
        while (!ready) cv.wait(m);
    }
    t.join();

    stackLock l(m);
    const auto t0 = clk::now();
    EXPECT_FALSE(cv.timedWait(m, 30));
    EXPECT_GE(msSince(t0), 29);
    // Nobody is waiting at this point; the call only has to return.
    cv.broadcast();
}

// The stop flag ends a wait on a killableCondition at once, also one that
// began before it was set; a notification wakes only the waiters of its own
// condition.
TEST(KillableCondition, NotifyAndStopFlagEndTheWait)
{
    OVN_namespace::mutex m;
    // Both conditions share one mutex, but `other` is never notified, so its waiter can leave only
    // through the stop flag.
    killableCondition cv, other;
    bool ready = false;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        stackLock l(m);
        while (!ready && !iskilled()) cv.wait(m);
        ++woken;
    });
    std::thread bystander([&] {
        stackLock l(m);
        while (!iskilled()) other.wait(m);
    });
    // Gives both threads time to block, so that the notification and the flag meet waits already
    // under way.
    std::this_thread::sleep_for(milliseconds(20));
    {
        stackLock l(m);
        ready = true;
    }
    cv.notifyAll();
    waiter.join();
    EXPECT_EQ(woken.load(), 1);

    const auto t0 = clk::now();
    setkill(true);
    bystander.join();
    EXPECT_LT(msSince(t0), 500);
    {
        stackLock l(m);
        const auto t1 = clk::now();
        cv.wait(m); // already set: returns at once
        // The result is true because the stop flag ended the wait, not the deadline; once the flag
        // is cleared below, reaching the deadline gives false.
        EXPECT_TRUE(cv.waitUntil(m, clk::now() + std::chrono::seconds(10)));
        EXPECT_LT(msSince(t1), 1000);
    }
    // Has to come before the last wait, which would otherwise return at once and miss its lower
    // bound.
    setkill(false);
    stackLock l(m);
    const auto t2 = clk::now();
    EXPECT_FALSE(cv.waitUntil(m, clk::now() + milliseconds(30)));
    EXPECT_GE(msSince(t2), 29);
}

TEST(ThrowEx, ThrowsTheGivenTypeWithTheText)
{
    EXPECT_THROW(throwEx<std::logic_error>(std::string("x")), std::logic_error);
    try {
        throwEx<std::runtime_error>("Could not lock mutex");
    } catch (const std::runtime_error& e) {
        // Compares the characters, since what() returns a pointer and a plain comparison would
        // only compare addresses.
        EXPECT_STREQ(e.what(), "Could not lock mutex");
    }
}

} // namespace
