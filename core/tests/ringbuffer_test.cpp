#include "core/circularbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using ring = circularBuffer<char, OVN_namespace::mutex>;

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
    EXPECT_EQ(r.write("i", 1), 0u);
    EXPECT_EQ(r.write("ijk", 3), 0u);
    EXPECT_EQ(readAll(r, 20), "abcdefgh");
    EXPECT_EQ(r.read(nullptr, 0), 0u);
}

TEST(CircularBuffer, PartialWriteAndRead)
{
    ring r(8);
    EXPECT_EQ(r.write("abcdef", 6), 6u);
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
    EXPECT_NO_THROW(ring r(1));
    EXPECT_NO_THROW(ring r(1 << 20));
}

// Starts the free-running counters just short of 2^32.
class nearWrap : public circularBuffer<char, nullLock> {
public:
    explicit nearWrap(unsigned int start) : circularBuffer(8) { m_writeCount = m_readCount = start; }
    unsigned int writeCount() const { return m_writeCount; }
};

TEST(CircularBuffer, CountersWrapPastTwoToTheThirtyTwo)
{
    nearWrap r(0xFFFFFFFCu);
    EXPECT_EQ(r.write("abcdefgh", 8), 8u);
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

TEST(CircularBuffer, WriterAndReaderThreadsKeepOrder)
{
    ring r(4096);
    constexpr size_t total = 1 << 20;
    std::thread writer([&] {
        char block[1500];
        size_t sent = 0;
        while (sent < total) {
            const size_t n = std::min(sizeof block, total - sent);
            for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>((sent + i) % 251);
            size_t done = 0;
            while (done < n) {
                const unsigned int w = r.write(block + done, static_cast<unsigned int>(n - done));
                if (!w) std::this_thread::yield();
                done += w;
            }
            sent += n;
        }
    });
    size_t got = 0;
    size_t mismatches = 0;
    char block[1000];
    while (got < total) {
        const unsigned int n = r.read(block, sizeof block);
        if (!n) std::this_thread::yield();
        for (unsigned int i = 0; i < n; ++i)
            if (block[i] != static_cast<char>((got + i) % 251)) ++mismatches;
        got += n;
    }
    writer.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(r.readAvail(), 0u);
}

TEST(EncoderBuffer, DefaultSizeAndBitrate)
{
    encoderBuffer e;
    EXPECT_EQ(e.bufSize(), 262144u);
    EXPECT_EQ(e.getBitrate(), -1);
    e.setBitrate(128000.5);
    EXPECT_EQ(e.getBitrate(), 128000.5);
    std::thread t([&] { e.setBitrate(64000); });
    t.join();
    EXPECT_EQ(e.getBitrate(), 64000);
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
        const std::string in = std::string("abcde").substr(0, 1 + round % 5);
        s.writeTHROW(in.data(), static_cast<unsigned int>(in.size()));
        s.readTHROW(out, in.size());
        EXPECT_EQ(std::string(out, in.size()), in) << round;
    }
    s.writeTHROW("abcd", 4);
    s.readTHROW(out, 2);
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
