/*
 * Checks the ring buffers: partial writes and reads, copies across the end of the storage, counter
 * wrap, blocking waits, the encoder buffer's bitrate value and the all-or-nothing variant. The
 * data tests compare what comes back with known bytes, mostly on one thread. The wait tests start
 * a helper thread that acts while the main thread sleeps in the buffer. The stop flag ends such
 * waits too and is shared by the process, so the fixture clears it after a test.
 */
#include "core/circularbuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using ring = circularBuffer<char, OVN_namespace::mutex>;

// Asks for up to n bytes and cuts the string to the count that read returned, so a short read
// shows up as a shorter string.
std::string readAll(ring& r, unsigned int n)
{
    std::string s(n, '\0');
    s.resize(r.read(s.data(), n));
    return s;
}

TEST(CircularBuffer, FullBufferUsesEveryByte)
{
    ring r(8);
    EXPECT_EQ(r.bufSize(), 8u);
    EXPECT_EQ(r.write("abcdefgh", 8), 8u);
    EXPECT_EQ(r.readAvail(), 8u);
    EXPECT_EQ(r.writeSpace(), 0u);
    // A full buffer takes nothing and returns 0 instead of overwriting. All 8 bytes are usable,
    // with no cell held back to tell full from empty.
    EXPECT_EQ(r.write("i", 1), 0u);
    EXPECT_EQ(r.write("ijk", 3), 0u);
    EXPECT_EQ(readAll(r, 20), "abcdefgh");
    EXPECT_EQ(r.read(nullptr, 0), 0u);
}

TEST(CircularBuffer, PartialWriteAndRead)
{
    ring r(8);
    EXPECT_EQ(r.write("abcdef", 6), 6u);
    // Just 8 - 6 = 2 bytes of room are left, so "gh" goes in and "ijk" is refused. Reading 3 then
    // leaves 5 held and 3 free.
    EXPECT_EQ(r.write("ghijk", 5), 2u);
    EXPECT_EQ(readAll(r, 3), "abc");
    EXPECT_EQ(r.writeSpace(), 3u);
}

TEST(CircularBuffer, CopiesAcrossTheEndInOrder)
{
    // Every start offset, every length: the data comes back as written.
    for (unsigned int offset = 0; offset < 8; ++offset) {
        for (unsigned int len = 1; len <= 8; ++len) {
            ring r(8);
            std::string pad(offset, '.');
            // Writing and reading back offset bytes moves both positions on and leaves the buffer
            // empty. With offset 6 and len 5 the data then lies in cells 6, 7, 0, 1 and 2.
            r.write(pad.data(), offset);
            readAll(r, offset);
            const std::string data = std::string("ABCDEFGH").substr(0, len);
            ASSERT_EQ(r.write(data.data(), len), len);
            std::string peeked(len, '\0');
            ASSERT_EQ(r.peek(peeked.data(), len), len);
            EXPECT_EQ(peeked, data) << offset << "/" << len;
            EXPECT_EQ(readAll(r, len), data) << offset << "/" << len;
            EXPECT_EQ(r.readAvail(), 0u);
        }
    }
}

TEST(CircularBuffer, PeekLeavesBytesReadable)
{
    ring r(8);
    r.write("xyz", 3);
    char out[5] = {};
    EXPECT_EQ(r.peek(out, 5), 3u);
    EXPECT_EQ(std::string(out, 3), "xyz");
    EXPECT_EQ(r.readAvail(), 3u);
    EXPECT_EQ(readAll(r, 5), "xyz");
}

TEST(CircularBuffer, ResetDiscardsUnreadBytes)
{
    ring r(16);
    r.write("hello", 5);
    r.reset();
    EXPECT_EQ(r.readAvail(), 0u);
    EXPECT_EQ(r.writeSpace(), 16u);
    char c;
    EXPECT_EQ(r.read(&c, 1), 0u);
}

TEST(CircularBuffer, RejectsSizesThatAreNotPowersOfTwo)
{
    for (int size : {0, -8, 3, 6, 1000000})
        EXPECT_THROW(ring r(size), std::invalid_argument) << size;
    // 1 is 2 to the power 0 and thus a valid size. 1 << 20 is 1048576, while the nearby 1000000 is
    // refused above.
    EXPECT_NO_THROW(ring r(1));
    EXPECT_NO_THROW(ring r(1 << 20));
}

// Starts the free-running counters just short of 2^32.
class nearWrap : public circularBuffer<char, nullLock> {
public:
    // Equal counters mean an empty buffer, whatever their value, because the amount held is their
    // difference.
    explicit nearWrap(unsigned int start) : circularBuffer(8) { m_writeCount = m_readCount = start; }
    unsigned int writeCount() const { return m_writeCount; }
};

TEST(CircularBuffer, CountersWrapPastTwoToTheThirtyTwo)
{
    nearWrap r(0xFFFFFFFCu);
    EXPECT_EQ(r.write("abcdefgh", 8), 8u);
    // The start is 4 short of 2^32, so 8 written bytes bring the counter to 4. Unsigned
    // subtraction still gives 4 - 0xFFFFFFFC = 8 bytes held.
    EXPECT_LT(r.writeCount(), 8u) << "the write counter wrapped";
    EXPECT_EQ(r.readAvail(), 8u);
    EXPECT_EQ(r.writeSpace(), 0u);
    char out[8];
    EXPECT_EQ(r.read(out, 5), 5u);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(r.readAvail(), 3u);
    EXPECT_EQ(r.writeSpace(), 5u);
    EXPECT_EQ(r.write("ijklm", 5), 5u);
    EXPECT_EQ(r.read(out, 8), 8u);
    EXPECT_EQ(std::string(out, 8), "fghijklm");
}

// Both sides sleep in the buffer's waits when they cannot go on: no wake-up
// may be lost, or the run hangs.
TEST(CircularBuffer, WriterAndReaderThreadsKeepOrder)
{
    ring r(4096);
    constexpr size_t total = 1 << 20;
    std::thread writer([&] {
        char block[1500];
        size_t sent = 0;
        while (sent < total) {
            const size_t n = std::min(sizeof block, total - sent);
            // The byte at stream position p is p % 251. The period does not divide the buffer
            // size, so a slip by a whole buffer of 4096 shifts the pattern by 80 and is noticed.
            for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>((sent + i) % 251);
            // Waits for room for the whole block, so the write after it must be complete. This is
            // the sole writer, so the room cannot shrink in between.
            ASSERT_TRUE(r.waitForSpace(static_cast<unsigned int>(n)));
            ASSERT_EQ(r.write(block, static_cast<unsigned int>(n)), n);
            sent += n;
        }
    });
    size_t got = 0;
    size_t mismatches = 0;
    char block[1000];
    while (got < total) {
        // Waits for more than 0 bytes. After a time-out the read gives 0 and the check below
        // fails, so a lost wake-up on this side does not block for good.
        r.waitForData(0, std::chrono::seconds(10));
        const unsigned int n = r.read(block, sizeof block);
        ASSERT_GT(n, 0u) << "a wait ended without data";
        for (unsigned int i = 0; i < n; ++i)
            if (block[i] != static_cast<char>((got + i) % 251)) ++mismatches;
        got += n;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(r.readAvail(), 0u);
}

// later() starts the one helper thread, and join() must follow before the next later() or the end
// of the test: assigning to or destroying a joinable std::thread calls std::terminate.
class RingWaits : public ::testing::Test {
protected:
    void TearDown() override { setkill(false); }
    // Runs f on a thread 30 ms from now.
    template <typename F> void later(F f)
    {
        m_thread = std::thread([f] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            f();
        });
    }
    void join() { m_thread.join(); }
    static long long msSince(std::chrono::steady_clock::time_point t0)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    std::thread m_thread;
};

TEST_F(RingWaits, ReaderWaitsForMoreThanItHoldsOrItsTimeOut)
{
    ring r(64);
    r.write("abc", 3);
    auto t0 = std::chrono::steady_clock::now();
    // The first argument is a count to exceed, not to reach: with 3 bytes held, 2 is exceeded
    // already, while 3 needs a fourth byte.
    EXPECT_EQ(r.waitForData(2, std::chrono::seconds(10)), 3u) << "enough already: no wait";
    EXPECT_EQ(r.waitForData(3, std::chrono::milliseconds(40)), 3u);
    EXPECT_GE(msSince(t0), 39);
    later([&] { r.write("d", 1); });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.waitForData(3, std::chrono::seconds(10)), 4u);
    EXPECT_LT(msSince(t0), 1000);
    join();
}

TEST_F(RingWaits, WakeReadersAndTheStopFlagEndAReadersWait)
{
    ring r(64);
    const struct {
        const char* name;
        std::function<void()> end;
    } cases[] = {{"writer stops", [&] { r.wakeReaders(); }}, {"stop flag", [] { setkill(true); }}};
    for (const auto& c : cases) {
        r.wakeReaders(); // an earlier call ends no later wait
        later(c.end);
        const auto t0 = std::chrono::steady_clock::now();
        // A wait that is ended early returns the count held, here 0, so the caller learns from the
        // count that no data came.
        EXPECT_EQ(r.waitForData(0, std::chrono::seconds(10)), 0u) << c.name;
        EXPECT_LT(msSince(t0), 1000) << c.name;
        join();
    }
}

TEST_F(RingWaits, WriterWaitsForRoomUntilTheReaderTakesOrTheStopFlag)
{
    encoderBuffer out(16);
    out.write("0123456789abcdef", 16);
    // Room for 0 bytes exists even in a full buffer, so this returns at once.
    EXPECT_TRUE(out.waitForSpace(0));
    later([&] {
        char taken[4];
        out.read(taken, 3); // not enough for 4
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        out.read(taken, 1);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(out.waitForSpace(4));
    // Room is 3 after about 30 ms and 4 only 20 ms later, so a wait that ended at the first read
    // would be caught. The limit is 45 and not 50 because the helper starts before t0 is taken.
    EXPECT_GE(msSince(t0), 45);
    EXPECT_EQ(out.writeSpace(), 4u);
    join();

    out.write("wxyz", 4);
    later([&] { out.reset(); }); // a reset empties it: room for all
    EXPECT_TRUE(out.waitForSpace(16));
    join();

    out.write("0123456789abcdef", 16);
    later([] { setkill(true); });
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(out.waitForSpace(1));
    EXPECT_LT(msSince(t0), 1000);
    join();
}

TEST(EncoderBuffer, DefaultSizeAndBitrate)
{
    encoderBuffer e;
    EXPECT_EQ(e.bufSize(), 262144u);
    // -1 is the value until a bitrate has been set.
    EXPECT_EQ(e.measuredBitrate(), -1);
    e.setMeasuredBitrate(128000.5);
    EXPECT_EQ(e.measuredBitrate(), 128000.5);
    std::thread t([&] { e.setMeasuredBitrate(64000); });
    t.join();
    EXPECT_EQ(e.measuredBitrate(), 64000);
}

using slower = slowerCircularBuffer<char, nullLock>;

TEST(SlowerCircularBuffer, AllOrNothing)
{
    slower s(10);
    s.writeTHROW("0123456789", 10);
    EXPECT_TRUE(s.full());
    EXPECT_EQ(s.writeSpace(), 0u);
    try {
        s.writeTHROW("x", 1);
        ADD_FAILURE() << "no overrun";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "writeTHROW buffer overrun");
    }
    char out[11];
    try {
        s.readTHROW(out, 11);
        ADD_FAILURE() << "no underrun";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "readTHROW buffer underrun");
    }
    // The refused read took nothing, so the 10 bytes are still there for a read of the exact size.
    EXPECT_EQ(s.readAvail(), 10u);
    s.readTHROW(out, 10);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_FALSE(s.full());
}

TEST(SlowerCircularBuffer, WrapsAtAnySize)
{
    slower s(7);
    char out[7];
    std::string expect;
    for (int round = 0; round < 20; ++round) {
        // Lengths cycle through 1 to 5, so 20 rounds push 60 bytes through 7 cells and start at
        // changing offsets.
        const std::string in = std::string("abcde").substr(0, 1 + round % 5);
        s.writeTHROW(in.data(), static_cast<unsigned int>(in.size()));
        s.readTHROW(out, in.size());
        EXPECT_EQ(std::string(out, in.size()), in) << round;
    }
    s.writeTHROW("abcd", 4);
    s.readTHROW(out, 2);
    // "cd" is still held, so 2 + 5 = 7 bytes fill the buffer exactly, and the read must give the
    // older "cd" first.
    s.writeTHROW("efgxy", 5);
    EXPECT_TRUE(s.full());
    s.readTHROW(out, 7);
    EXPECT_EQ(std::string(out, 7), "cdefgxy");
}

TEST(SlowerCircularBuffer, ResetResizesAndEmpties)
{
    slower s(4);
    s.writeTHROW("abc", 3);
    s.reset(6);
    EXPECT_EQ(s.readAvail(), 0u);
    EXPECT_EQ(s.writeSpace(), 6u);
    s.writeTHROW("uvwxyz", 6);
    EXPECT_TRUE(s.full());
}

} // namespace
