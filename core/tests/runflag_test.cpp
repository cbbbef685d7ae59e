/*
 * Tests Base64 encoding, a wall clock scaled by a multiplier, a short sleep, and the process-wide
 * stop flag with its waits and wake-up callbacks. The multiplier and the flag are globals, so
 * their fixtures put them back after a test. Durations are measured on the steady clock, which
 * does not follow changes to the wall clock.
 */
#include "core/runflag.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

long long msSince(clk::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

std::string b64(const std::string& in)
{
    std::string out;
    // The encoder appends to its output and does not replace it, so the string has to start empty.
    base64EncodeBytes(in.data(), in.size(), out);
    return out;
}

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) EXPECT_EQ(b64(c.in), c.out) << c.in;
}

TEST(Base64, EveryByteValue)
{
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(b64(all),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
              "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
              "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
              "8/T19vf4+fr7/P3+/w==");

    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int b = 0; b < 256; ++b) {
        // One byte gives two digits and two pad signs: its top 6 bits pick the first digit, its
        // low 2 bits, shifted up by 4, the second. For 255 the indexes are 63 and 48, which gives
        // "/w==".
        const std::string expect = {alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='};
        EXPECT_EQ(b64(std::string(1, static_cast<char>(b))), expect) << b;
    }
}

TEST(Base64, AppendsWithoutLineBreaks)
{
    std::string out = "Basic ";
    const std::string in(3000, '\xff');
    base64EncodeBytes(in.data(), in.size(), out);
    // 3000 bytes are 1000 groups of 3 with 4 characters for each, so 4000 characters follow the 6
    // of the prefix and no padding is needed.
    EXPECT_EQ(out.size(), 6u + 4000u);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.substr(0, 10), "Basic ////");

    std::string untouched = "x";
    base64EncodeBytes("abc", 0, untouched);
    EXPECT_EQ(untouched, "x");
}

class ScaledClock : public ::testing::Test {
protected:
    void TearDown() override { clockMultiplier = 1; }
    static int64_t wallMs()
    {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    }
};

TEST_F(ScaledClock, MultiplierOneIsWallClock)
{
    // Two plain readings enclose the scaled one, so the check needs no tolerance.
    const int64_t before = wallMs();
    const int64_t scaled = scaledCurrentTimeMs();
    const int64_t after = wallMs();
    EXPECT_GE(scaled, before);
    EXPECT_LE(scaled, after);
}

TEST_F(ScaledClock, MultiplierScalesValueAndRate)
{
    clockMultiplier = 3;
    const int64_t before = wallMs();
    const int64_t s0 = scaledCurrentTimeMs();
    EXPECT_GE(s0, before * 3);
    // The + 1 makes up for the fraction that wallMs cuts off: at 1000.9 ms it gives 1000, while
    // the time scaled before rounding could be 3002, which is above 3000 but below 3003.
    EXPECT_LE(s0, (wallMs() + 1) * 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int64_t advanced = scaledCurrentTimeMs() - s0;
    // A sleep of 30 ms should advance the clock by 90. Using 29 allows for rounding in the two
    // readings.
    EXPECT_GE(advanced, 3 * 29);
    EXPECT_LT(advanced, 3 * 1000);
}

TEST(SleepSelect, SleepsTheGivenTime)
{
    const auto t0 = clk::now();
    EXPECT_EQ(sleepSelect(0, 20000), 0);
    EXPECT_GE(msSince(t0), 19);
    EXPECT_EQ(sleepSelect(0, 0), 0);
}

class KillFlag : public ::testing::Test {
protected:
    void TearDown() override { setkill(false); }
};

TEST_F(KillFlag, SetAndClear)
{
    EXPECT_FALSE(iskilled());
    setkill(true);
    EXPECT_TRUE(iskilled());
    EXPECT_TRUE(killFlag.load());
    setkill(false);
    EXPECT_FALSE(iskilled());
}

TEST_F(KillFlag, WaitTimesOutWhileClear)
{
    const auto t0 = clk::now();
    // The result tells the two endings apart: false when the time ran out, true when the flag is
    // set.
    EXPECT_FALSE(killableWait(std::chrono::milliseconds(20)));
    EXPECT_GE(msSince(t0), 19);
}

TEST_F(KillFlag, WaitReturnsAtOnceWhenAlreadySet)
{
    setkill(true);
    const auto t0 = clk::now();
    EXPECT_TRUE(killableWait(std::chrono::seconds(10)));
    EXPECT_LT(msSince(t0), 1000);
}

// Setting the flag calls every registered wake-up once; clearing it, or a
// registration that has gone, calls nothing.
TEST_F(KillFlag, SetkillCallsTheRegisteredWakeups)
{
    int calls[2] = {0, 0};
    // The lambda captures nothing, so it converts to a plain function pointer. The counter reaches
    // it through the context pointer given at registration.
    const killWakeup::wake_t count = [](void* c) noexcept { ++*static_cast<int*>(c); };
    {
        const killWakeup a(count, &calls[0]);
        {
            const killWakeup b(count, &calls[1]);
            // Both registrations are alive here, so both counters go to 1. b ends with the inner
            // block, so the next setkill(true) calls a alone and the totals are 2 and 1.
            setkill(true);
            setkill(false);
        }
        setkill(true);
    }
    setkill(true);
    EXPECT_EQ(calls[0], 2);
    EXPECT_EQ(calls[1], 1);
}

TEST_F(KillFlag, SetkillWakesEveryWaiter)
{
    constexpr int waiters = 4;
    std::atomic<int> woken{0};
    std::thread threads[waiters];
    for (auto& t : threads)
        t = std::thread([&] {
            if (killableWait(std::chrono::seconds(10))) ++woken;
        });
    // Gives the threads time to fall asleep. One that comes late finds the flag set and returns
    // true as well, so the count does not depend on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = clk::now();
    setkill(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), waiters);
    EXPECT_LT(msSince(t0), 300);
}

} // namespace
