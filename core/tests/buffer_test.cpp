/*
 * Checks a buffer of fixed capacity that collects bytes, sends them to a socket from a read
 * position and goes on counting sent bytes until it is cleared. The typed tests run once with the
 * do-nothing lock and once with the real mutex, and both must behave alike. Data enters through
 * the write calls or from a ring, leaves through send, and is collected at the other end of a
 * socket pair for comparison. The boolean that ends the write and load calls asks for a rewind,
 * after which sending starts again at the first byte.
 */
#include "core/buffer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// Both ends of an AF_UNIX stream pair; the sending end is non-blocking with a
// small send buffer so large sends go out in parts.
class socketPair {
public:
    socketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd) != 0) throw std::runtime_error("socketpair failed");
        int small = 4096;
        setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(m_fd[0], F_SETFL, fcntl(m_fd[0], F_GETFL) | O_NONBLOCK);
        // The receiving end must not block either: drain reads until recv finds nothing more, and
        // would otherwise hang there.
        fcntl(m_fd[1], F_SETFL, fcntl(m_fd[1], F_GETFL) | O_NONBLOCK);
    }
    ~socketPair()
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    // A copy would close the same two descriptors a second time.
    socketPair(const socketPair&) = delete;
    socketPair& operator=(const socketPair&) = delete;
    int sender() const { return m_fd[0]; }
    std::string drain() const
    {
        std::string got;
        char chunk[65536];
        ssize_t n;
        while ((n = recv(m_fd[1], chunk, sizeof chunk, 0)) > 0) got.append(chunk, static_cast<size_t>(n));
        return got;
    }

private:
    int m_fd[2];
};

// Repeats the letters a to w. As 23 shares no factor with a power of two, a lost or doubled block
// of such a size shifts the pattern: 4096 % 23 is 2, so byte 4096 is 'c', not 'a'.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

template <typename Lock> class BufferTest : public ::testing::Test {};
using locks = ::testing::Types<nullLock, OVN_namespace::mutex>;
TYPED_TEST_SUITE(BufferTest, locks);

TYPED_TEST(BufferTest, WriteCopiesWhatFits)
{
    buffer<char, TypeParam> b(8);
    EXPECT_EQ(b.write("abcde", 5, false), 5u);
    // Three of eight places are left, so "fgh" is taken and the rest dropped; the count returned
    // is the caller's sign of it.
    EXPECT_EQ(b.write(std::string("fghij"), false), 3u);
    EXPECT_EQ(b.write("k", 1, false), 0u);
    std::string out;
    b.peek(out);
    EXPECT_EQ(out, "abcdefgh");
    EXPECT_EQ(b.amtInBuffer(), 8u);
    EXPECT_EQ(b.readAvail(), 8u);
}

TYPED_TEST(BufferTest, WriteThrowIsAllOrNothing)
{
    buffer<char, TypeParam> b(6);
    b.writeTHROW("abc", false);
    b.writeTHROW(std::string("de"), false);
    try {
        // Five of six places are in use. Two bytes do not fit, and not even the first may be
        // stored: the single "f" written later must still find its place.
        b.writeTHROW("fg", 2, false);
        ADD_FAILURE() << "no overflow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "writeTHROW overflow error.");
    }
    EXPECT_EQ(b.amtInBuffer(), 5u);
    b.writeTHROW("f", 1, false);
    std::string out;
    b.peek(out);
    EXPECT_EQ(out, "abcdef");
    // The buffer is full now, so one byte (the literal's closing zero) overflows, while a write of
    // length zero still passes.
    EXPECT_THROW(b.writeTHROW("", 1, false), std::runtime_error);
    b.writeTHROW("", 0, false);
}

TYPED_TEST(BufferTest, SendDrainsInPartsAndKeepsPositionOnFailure)
{
    socketPair sp;
    // One mebibyte is far more than the socket takes at once, so the loop meets both partial and
    // refused sends.
    const std::string data = pattern(1 << 20);
    buffer<char, TypeParam> b(data.size());
    b.writeTHROW(data, false);

    std::string received;
    int partials = 0, failures = 0;
    while (b.readAvail() > 0) {
        const unsigned long before = b.readAvail();
        const int sent = b.send(sp.sender());
        if (sent > 0) {
            EXPECT_EQ(b.readAvail(), before - static_cast<unsigned long>(sent));
            if (static_cast<unsigned long>(sent) < before) ++partials;
        } else {
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_EQ(b.readAvail(), before) << "a failed send moved the read position";
            ++failures;
            // Draining makes room in the socket; without it each further send would fail and the
            // loop would never end.
            received += sp.drain();
        }
    }
    // The loop ends on a successful send, whose bytes are still waiting in the socket.
    received += sp.drain();
    EXPECT_GT(partials, 0);
    EXPECT_GT(failures, 0);
    EXPECT_EQ(received, data);
    EXPECT_EQ(b.amtInBuffer(), data.size()) << "still counts sent bytes until clear()";
    b.clear();
    EXPECT_EQ(b.amtInBuffer(), 0u);
}

TYPED_TEST(BufferTest, SendOfNothingMakesNoSystemCall)
{
    buffer<char, TypeParam> b(16);
    // A real send on descriptor -1 would set errno to EBADF, so a zero that stays shows that no
    // call was made.
    errno = 0;
    EXPECT_EQ(b.send(-1), -1);
    EXPECT_EQ(errno, 0);

    socketPair sp;
    b.writeTHROW("hello", false);
    EXPECT_EQ(b.send(sp.sender()), 5);
    errno = 0;
    EXPECT_EQ(b.send(-1), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(b.readAvail(), 0u);
    EXPECT_EQ(sp.drain(), "hello");
}

TYPED_TEST(BufferTest, RewindSendsFromTheFirstByteAgain)
{
    socketPair sp;
    buffer<char, TypeParam> b(32);
    b.writeTHROW("abc", false);
    EXPECT_EQ(b.send(sp.sender()), 3);
    b.writeTHROW("def", false);
    EXPECT_EQ(b.readAvail(), 3u);
    // The read position stood at 3, leaving "def" to send. The rewind makes all 8 bytes pending,
    // so the receiver sees "abc" twice.
    b.writeTHROW("gh", true);
    EXPECT_EQ(b.readAvail(), 8u);
    EXPECT_EQ(b.send(sp.sender()), 8);
    EXPECT_EQ(sp.drain(), "abcabcdefgh");
}

TYPED_TEST(BufferTest, LoadFromCircular)
{
    encoderBuffer ring(16);
    char scratch[10];
    ring.write("0123456789", 10);
    ring.read(scratch, 10); // the next data wraps round the ring's end
    ring.write("ABCDEFGHIJKL", 12);

    buffer<char, TypeParam> b(8);
    b.writeTHROW("xy", false);
    // Of the 100 bytes asked for, 8 - 2 = 6 fit; "GHIJKL" stays in the ring for the second half of
    // the test.
    EXPECT_EQ(b.loadFromCircular(ring, 100, false), 6u) << "limited by free space";
    EXPECT_EQ(ring.readAvail(), 6u);
    std::string out;
    b.peek(out);
    EXPECT_EQ(out, "xyABCDEF");

    buffer<char, TypeParam> c(64);
    c.writeTHROW("zz", false);
    socketPair sp;
    // Sends "zz" first, so that its return in the last peek can only come from the rewind.
    EXPECT_EQ(c.send(sp.sender()), 2);
    EXPECT_EQ(c.loadFromCircular(ring, 4, false), 4u);
    EXPECT_EQ(c.loadFromCircular(ring, 40, false), 2u);
    EXPECT_EQ(c.loadFromCircular(ring, 40, true), 0u) << "empty ring";
    c.peek(out);
    EXPECT_EQ(out, "zzGHIJKL") << "rewind still applied";
}

TEST(LockedBuffer, WritersAndReaderShareIt)
{
    // Holds 65536 bytes, and the writers add 2 * 1000 * 10 = 20000, so no write is cut short and a
    // lower total would mean a lost update.
    buffer<char, OVN_namespace::mutex> b(1 << 16);
    std::thread writers[2];
    for (auto& w : writers)
        w = std::thread([&] {
            for (int i = 0; i < 1000; ++i) b.write("0123456789", 10, false);
        });
    std::string seen;
    // Reads while the writers run; the text seen depends on timing, so it is not compared.
    for (int i = 0; i < 100; ++i) b.peek(seen);
    for (auto& w : writers) w.join();
    EXPECT_EQ(b.amtInBuffer(), 20000u);
}

} // namespace
