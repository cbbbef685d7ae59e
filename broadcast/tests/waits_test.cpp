// The broadcast waits block for the whole time asked, so a paced sender wakes
// about once per send instead of spinning through the last millisecond.
#include "broadcast/corvanestream.h"
#include "broadcast/senderthread.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "broadcast/waits.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Waits, APollOfSomeMillisecondsLastsThemAllAndWakesOnce)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    wakeSignal wake;
    // Every length, also the shortest: the time left below a whole
    // millisecond still waits, it does not become a poll that returns at once.
    for (const int ms : {1, 1, 1, 2, 3, 5, 1, 2}) {
        const uint64_t before = wake.wakeups();
        const auto begin = clk::now();
        EXPECT_EQ(wake.pollSocket(pair[0], POLLIN, milliseconds(ms)), 0);
        EXPECT_GE(clk::now() - begin, milliseconds(ms)) << ms << " ms";
        EXPECT_EQ(wake.wakeups() - before, 1u) << ms << " ms";
    }
    ::close(pair[0]);
    ::close(pair[1]);
}

// The sender whose waits the test counts.
class countedStream : public corvaneStream {
public:
    using corvaneStream::corvaneStream;
    uint64_t wakeups() { return wake().wakeups(); }
};

TEST(Waits, APacedStreamThreadWakesAFewTimesPerSend)
{
    broadcastRun run;
    fakeCorvaneServer srv;
    constexpr int bitrate = 128000;
    const size_t perSend = static_cast<size_t>(streamRate(bitrate).bytesPerThirdSecond());
    fakeEncoder enc(bitrate);
    // More than the few seconds counted: the sender always has audio to pace.
    ASSERT_EQ(enc.fill(160000), 160000u);
    senderThread<countedStream> sender("127.0.0.1", srv.port(), "secret", streamRate(bitrate), "mp3",
                                       enc.getBufferReference(), run.stalls);
    sender.start();
    const auto audio = [&] { return srv.sessionsLocked().empty() ? size_t{0} : srv.sessionsLocked().back().audio.size(); };

    ASSERT_TRUE(srv.waitFor([&] { return audio() >= perSend; }));
    const size_t before = srv.underLock(audio);
    const uint64_t wakeupsBefore = sender.wakeups();
    // Eight sends: nearly three seconds of pacing.
    ASSERT_TRUE(srv.waitFor([&] { return audio() >= before + 8 * perSend; }, std::chrono::seconds(30)));
    const uint64_t woken = sender.wakeups() - wakeupsBefore;
    const size_t after = srv.underLock(audio);
    sender.stop();
    if (sender.isRunning()) sender.join();

    const size_t sends = (after - before + perSend - 1) / perSend;
    // Spinning through the last millisecond of each wait costs hundreds.
    EXPECT_LE(woken, 4 * sends) << woken << " wake-ups for " << sends << " sends";
}

} // namespace
