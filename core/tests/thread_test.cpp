/*
 * Exercises a pthread wrapper and an interruptible sleep by running small bodies on real threads.
 * Tests that must look at a thread in mid-run use two events: the body stores what it observed,
 * sets started and then blocks on release until the test sets it. Results are read after join, so
 * plain fields and counters need no lock. The kill flag behind setkill outlives a single test, so
 * the fixture clears it on teardown.
 */
#include "core/thread.h"
#include "core/sync.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

long long msSince(clk::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// Runs until released; reports what the new thread looked like.
class gatedBody {
public:
    // Keeps references to both arguments, so the fixture's event and counter must outlive the
    // thread that runs this body.
    explicit gatedBody(event& release, int& runs) : m_release(release), m_runs(runs) {}
    void operator()()
    {
        ++m_runs;
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenName = name;
        sigset_t mask;
        // With a null set pthread_sigmask ignores the first argument, so this reads the mask and
        // changes nothing.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        allBlocked = true;
        for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
            allBlocked = allBlocked && sigismember(&mask, sig) == 1;
        // Set after the observations are stored and before blocking, so a waiter on started finds
        // them complete.
        started.set();
        m_release.wait();
    }
    event started{false};
    std::string seenName;
    bool allBlocked = false;

private:
    event& m_release;
    int& m_runs;
};

class ThreadTest : public ::testing::Test {
protected:
    // A kill flag left on would make the sleeps of later tests return at once and fail their lower
    // time bound.
    void TearDown() override { setkill(false); }
    // Must stay set after a wait has passed: some tests set it once and then run the body twice.
    event release{true};
    int runs = 0;
};

TEST_F(ThreadTest, StartRunsTheBodyWithTheSignalMaskAndName)
{
    Tthread<gatedBody> t(release, runs);
    EXPECT_FALSE(t.isRunning());
    t.setName("decode");
    t.start();
    EXPECT_TRUE(t.isRunning());
    t.started.wait();
    release.set();
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(t.seenName, "decode");
    EXPECT_TRUE(t.allBlocked);
}

TEST_F(ThreadTest, DefaultAndOverlongNames)
{
    Tthread<gatedBody> t(release, runs);
    release.set();
    t.start();
    t.join();
    EXPECT_EQ(t.seenName, "cvmixd");
    // Linux thread names hold 15 characters plus the terminator, so this 20-character name is cut
    // to "replayGainCalcu".
    t.setName("replayGainCalculator");
    t.start();
    t.join();
    EXPECT_EQ(t.seenName, "replayGainCalcu");
}

TEST_F(ThreadTest, SecondStartThrowsAndRestartAfterJoinWorks)
{
    Tthread<gatedBody> t(release, runs);
    t.start();
    // The first body is now blocked on release, so it cannot finish before the second start is
    // tried.
    t.started.wait();
    try {
        t.start();
        ADD_FAILURE() << "second start did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    EXPECT_TRUE(t.isRunning());
    release.set();
    t.join();
    // The refused start must not have run the body, hence one run and not two.
    EXPECT_EQ(runs, 1);
    t.start();
    t.join();
    EXPECT_EQ(runs, 2);
}

TEST_F(ThreadTest, DestructorJoinsOnlyARunningThread)
{
    {
        // This object is destroyed without a start, so its destructor has no thread to join.
        Tthread<gatedBody> never(release, runs);
    }
    {
        Tthread<gatedBody> t(release, runs);
        t.start();
        // There is no explicit join here. The destructor has to wait for the body, because the
        // references it holds and the check of runs below depend on the thread having ended.
        t.started.wait();
        release.set();
    }
    EXPECT_EQ(runs, 1);
}

struct base : public Tthread<vthread_stub> {
    void operator()() override { which = 1; }
    int which = 0;
};
struct derived : public base {
    void operator()() override { which = 2; }
};

TEST_F(ThreadTest, VirtualBodyRunsMostDerivedOverride)
{
    derived d;
    d.start();
    // Join before d goes out of scope: once destruction of the derived part begins, a virtual call
    // no longer reaches its override.
    d.join();
    EXPECT_EQ(d.which, 2);
}

// Atomic because the function is called on the test thread and on the started one.
std::atomic<int> functionCalls{0};
unsigned int threadFunction()
{
    ++functionCalls;
    return 7;
}

TEST_F(ThreadTest, PointerToThreadFunction)
{
    functionCalls = 0;
    pointer_to_thread_function direct(threadFunction);
    EXPECT_EQ(direct(), 7u);
    Tthread<pointer_to_thread_function> t(threadFunction);
    t.start();
    EXPECT_NE(static_cast<pthread_t>(t), pthread_t{});
    t.join();
    EXPECT_EQ(functionCalls.load(), 2);
}

struct throwingBody {
    void operator()() { throw std::runtime_error("body failed"); }
};

TEST_F(ThreadTest, ExceptionLeavingABodyDoesNotEndTheProcess)
{
    testing::internal::CaptureStderr();
    Tthread<throwingBody> t;
    t.setName("thrower");
    t.start();
    t.join();
    // The output must match exactly: the thread's name, then the exception text. Capturing begins
    // before start so the line cannot be missed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[THREAD] thrower: body failed\n");
}

TEST_F(ThreadTest, KillableSleepReturnsAtOnce)
{
    auto t0 = clk::now();
    killable_sleep(0);
    killable_sleep(-3);
    EXPECT_LT(msSince(t0), 500);

    int idleCalls = 0;
    setkill(true);
    t0 = clk::now();
    // The flag is already set, so the sleep must end before a first second passes and idle is not
    // asked.
    killable_sleep(5, [&] { ++idleCalls; return false; });
    EXPECT_LT(msSince(t0), 500);
    EXPECT_EQ(idleCalls, 0);
}

TEST_F(ThreadTest, KillableSleepAsksIdleAfterEachWholeSecond)
{
    int idleCalls = 0;
    const auto t0 = clk::now();
    // Idle returning true ends the sleep. The second call does so, which gives about 2 of the 5
    // seconds; the lower bound leaves 10 ms for rounding.
    killable_sleep(5, [&] { return ++idleCalls == 2; });
    const long long took = msSince(t0);
    EXPECT_EQ(idleCalls, 2);
    EXPECT_GE(took, 1990);
    EXPECT_LT(took, 2900);
}

TEST_F(ThreadTest, KillableSleepEndsPromptlyOnSetkill)
{
    std::atomic<int> idleCalls{0};
    std::atomic<long long> slept{-1};
    event sleeping(true);
    std::thread sleeper([&] {
        const auto t0 = clk::now();
        sleeping.set();
        killable_sleep(30, [&] { ++idleCalls; return false; });
        slept = msSince(t0);
    });
    sleeping.wait();
    // The event is set just before the sleep call, so this pause gives the sleeper time to get
    // inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = clk::now();
    setkill(true);
    sleeper.join();
    EXPECT_LT(msSince(t0), 300);
    EXPECT_LT(slept.load(), 500);
    EXPECT_EQ(idleCalls.load(), 0);
}

} // namespace
