// The /vu.bin value streams: frames byte for byte from decoded audio through
// the link's listener, the period, refusals, bounds and dropped clients.

#include "admin/tests/vutestpeer.h"
#include "admin/vuservice.h"
#include "admin/vulevels.h"
#include "admin/vustream.h"
#include "audio/link.h"
#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace vutest;

namespace {

// This head ends with its blank line, so the first byte after it is already the marker of a frame.
const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: misc/cv-vu\r\n\r\n";
const char marker = '\xA5';

// Plays blocks of constant magnitude (alternating sign) through a real link.
class linkFeed {
public:
    linkFeed() { m_link->setVuListener(&vuLevelsListener); }
    // The default of 4410 frames is a tenth of a second at 44100 Hz. For stereo that makes 4410 *
    // 2 samples of 2 bytes, 17640 bytes in all.
    void play(int channels, int left, int right, int frames = 4410)
    {
        std::vector<int16_t> pcm;
        for (int i = 0; i < frames; ++i) {
            const int sign = i % 2 ? -1 : 1;
            // A magnitude of 32768 fits only the negative side: the clamp turns +32768 into 32767
            // and leaves -32768 as it is. That is how a step can feed the one sample value whose
            // magnitude does not fit 16 bits.
            pcm.push_back(static_cast<int16_t>(std::clamp(sign * left, -32768, 32767)));
            if (channels == 2) pcm.push_back(static_cast<int16_t>(std::clamp(sign * right, -32768, 32767)));
        }
        m_link->setDecodedData(44100, channels, reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    }

private:
    std::unique_ptr<decoderEncoderLink> m_link = std::make_unique<decoderEncoderLink>();
};

// Frames are told apart by the marker: a level is never 0xA5. A frame is
// complete once the next marker has arrived.
class frameReader {
public:
    // The descriptor stays with the test. Bytes read beyond a frame are kept in m_pending, so
    // head() and next() have to be called on the same reader, head() first.
    explicit frameReader(int fd) : m_fd(fd) {}
    std::string head() { return readExactly(m_fd, ::head.size(), m_pending); }
    // The next whole frame; empty on time-out or end of stream.
    std::string next()
    {
        const auto deadline = clock_t_::now() + patience;
        size_t end;
        // A frame has one or two levels and no length field, so only the next marker shows where
        // it ends. The search starts at 1 to pass over the frame's own marker: with A5 1E A5
        // buffered, the result is A5 1E and the last byte stays.
        while (m_pending.empty() || (end = m_pending.find(marker, 1)) == std::string::npos)
            if (!readMore(m_fd, m_pending, deadline)) return {};
        std::string frame = m_pending.substr(0, end);
        m_pending.erase(0, end);
        return frame;
    }
    const std::string& pending() const { return m_pending; }

private:
    int m_fd;
    std::string m_pending;
};

// Takes ints so that 0xA5 needs no cast at the call, and appends byte by byte so that zero levels
// are kept instead of ending the text.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

} // namespace

TEST(VuValueStream, FramesCarryTheLevelsOfTheDecodedAudio)
{
    vuStreamRegistry streams(processVuLevels());
    auto ends = socketPair();
    // The stream starts before any audio is played, since levels stored earlier would not be sent
    // to it.
    ASSERT_TRUE(streams.startStream(5, ends.server));
    frameReader reader(ends.client.get());
    ASSERT_EQ(reader.head(), head);

    struct step {
        int channels, left, right;
        std::string frame;
    };
    // The pairs 562/563 and 29491/29492 lie on both sides of a step in the scale, so a rounding
    // change of a single sample value shows. The last stereo step has different levels on each
    // side, which would reveal swapped channels.
    const std::vector<step> steps = {
        {2, 0, 0, bytes({0xA5, 0, 0})},            // digital silence
        {2, 32767, 0, bytes({0xA5, 102, 0})},      // full scale left
        {2, 32768, 29491, bytes({0xA5, 102, 99})}, // |-32768| counts as 32768
        {2, 563, 562, bytes({0xA5, 1, 0})},        // the first step above silence
        {2, 29492, 1000, bytes({0xA5, 100, 15})},
        {1, 29491, 0, bytes({0xA5, 99})},          // mono: no right level
        {2, 5000, 20000, bytes({0xA5, 55, 90})},
    };
    linkFeed feed;
    std::string previous;
    for (const step& s : steps) {
        feed.play(s.channels, s.left, s.right);
        std::string frame;
        // The stream repeats the current levels every period, so the frame of the step before may
        // come any number of times. Anything else fails, including a frame that mixes an old left
        // level with a new right one.
        do {
            frame = reader.next();
            ASSERT_TRUE(frame == previous || frame == s.frame)
                << "frame of " << s.left << "/" << s.right << ": " << testing::PrintToString(frame);
        } while (frame != s.frame);
        previous = frame;
    }
}

TEST(VuValueStream, NothingIsSentUntilLevelsArriveAfterTheStreamBegan)
{
    vuLevelBoard board;
    board.store(10, 20); // before the client came: not for it
    vuStreamRegistry streams(board);
    auto ends = socketPair();
    ASSERT_TRUE(streams.startStream(2, ends.server));
    frameReader reader(ends.client.get());
    ASSERT_EQ(reader.head(), head);
    // A right level of -1 stands for mono and is left out of the frame, which then has two bytes
    // instead of three.
    board.store(30, -1);
    EXPECT_EQ(reader.next(), bytes({0xA5, 30}));
    board.store(40, 41);
    std::string frame;
    // Frames with the old level may have been sent before the store, so they are skipped until
    // another one comes.
    while ((frame = reader.next()) == bytes({0xA5, 30})) {
    }
    EXPECT_EQ(frame, bytes({0xA5, 40, 41}));
}

TEST(VuValueStream, FramesFollowThePeriodOfTheQuery)
{
    struct period {
        std::string query;
        int ms;
    };
    // Below the floor the stream goes at the floor.
    for (const period& p : {period{"period=250", 250}, period{"", 100}, period{"period=1", 50}}) {
        SCOPED_TRACE(p.query);
        urlUtils::urlQuery query;
        if (!p.query.empty()) query.push_back(urlUtils::parseQueryEntry(p.query));
        auto ends = socketPair();
        // Taken before the request, so the measured time can only be longer than the stream's own
        // and the lower bound below cannot fail by chance.
        const auto begun = clock_t_::now();
        vuBinRequest(query, ends.server);
        // Stored after the request, because a stream sends nothing for levels from before it
        // began.
        processVuLevels().store(7, 8);
        frameReader reader(ends.client.get());
        ASSERT_EQ(reader.head(), head);
        for (int k = 1; k <= 6; ++k) {
            ASSERT_EQ(reader.next(), bytes({0xA5, 7, 8}));
            // Frame k went out one period after frame k-1 was due, never sooner
            // (frame 1 is whole once frame 2's marker is in).
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - begun);
            // With a period of 250, frame 1 counts as read when frame 2 starts, at 500 ms or
            // later, and frame 6 at 1750 ms or later. For "period=1" the floor of 50 applies, so
            // frame 6 takes at least 350 ms.
            EXPECT_GE(since.count(), (k + 1) * p.ms) << "frame " << k;
        }
        const auto all = std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - begun);
        // The upper bound leaves 15 seconds for a loaded machine. It catches a stalled stream, not
        // a slightly late one.
        EXPECT_LT(all.count(), 7 * p.ms + 15000);
        vuMeterStream::stopAll();
        EXPECT_TRUE(waitForEnd(ends.client.get()));
        // stopAll() leaves the process-wide registry refusing newcomers, so without this call the
        // next period, and later tests using that registry, would get no stream.
        vuMeterStream::acceptStreams();
    }
}

TEST(VuValueStream, APeriodOfZeroOrLessIsRefused)
{
    // Text that is not a number is answered like zero and negative values: with a 400 reply and no
    // stream left in the registry.
    for (const std::string q : {"period=0", "period=-5", "period=abc"}) {
        SCOPED_TRACE(q);
        urlUtils::urlQuery query;
        query.push_back(urlUtils::parseQueryEntry(q));
        auto ends = socketPair();
        vuBinRequest(query, ends.server);
        std::string reply;
        EXPECT_TRUE(waitForEnd(ends.client.get(), &reply));
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        EXPECT_EQ(vuMeterStream::registry().streamCount(), 0u);
    }
}

TEST(VuValueStream, StoppedStreamsCloseAndNewcomersAreRefusedUntilAccepted)
{
    vuStreamRegistry streams(processVuLevels());
    auto first = socketPair();
    ASSERT_TRUE(streams.startStream(10, first.server));
    streams.stopStreams();
    std::string seen;
    EXPECT_TRUE(waitForEnd(first.client.get(), &seen));
    // No level was stored after the stream began, so the head is all the client may have received.
    EXPECT_EQ(seen, head);

    auto refused = socketPair();
    // A refused socket is still taken over: startStream() returns false and closes it without
    // sending even the head.
    EXPECT_FALSE(streams.startStream(10, refused.server));
    seen.clear();
    EXPECT_TRUE(waitForEnd(refused.client.get(), &seen));
    EXPECT_EQ(seen, "");

    streams.acceptStreams();
    auto later = socketPair();
    ASSERT_TRUE(streams.startStream(10, later.server));
    frameReader reader(later.client.get());
    EXPECT_EQ(reader.head(), head);
    EXPECT_EQ(streams.streamCount(), 1u);
}

TEST(VuValueStream, BoundsMakeRoomFromThePeerOrTheOldest)
{
    // At most three streams in total and two for one peer. The peers are told apart by their
    // source address, which is why the connections below come from different 127.0.0.x addresses.
    vuStreamRegistry streams(processVuLevels(), {3, 2});
    loopbackListener listener;
    auto a1 = listener.connect("127.0.0.1");
    auto a2 = listener.connect("127.0.0.1");
    ASSERT_TRUE(streams.startStream(10, a1.server));
    ASSERT_TRUE(streams.startStream(10, a2.server));
    // A third from the same peer: that peer's oldest goes.
    auto a3 = listener.connect("127.0.0.1");
    ASSERT_TRUE(streams.startStream(10, a3.server));
    EXPECT_TRUE(waitForEnd(a1.client.get()));
    EXPECT_EQ(streams.streamCount(), 2u);
    // Another peer fills the total; a third peer displaces the oldest of all (a2).
    auto b = listener.connect("127.0.0.2");
    ASSERT_TRUE(streams.startStream(10, b.server));
    EXPECT_EQ(streams.streamCount(), 3u);
    auto c = listener.connect("127.0.0.3");
    ASSERT_TRUE(streams.startStream(10, c.server));
    EXPECT_TRUE(waitForEnd(a2.client.get()));
    EXPECT_EQ(streams.streamCount(), 3u);

    // The survivors still stream.
    processVuLevels().store(50, 60);
    // Pointers, because a socketEnds owns its client descriptor and has to stay where it is.
    for (socketEnds* e : {&a3, &b, &c}) {
        frameReader reader(e->client.get());
        ASSERT_EQ(reader.head(), head);
        std::string frame = reader.next();
        EXPECT_EQ(frame.substr(0, 1), std::string(1, marker));
    }
}

TEST(VuValueStream, AClientThatLeavesEndsItsStreamWithOneWarning)
{
    logCapture log;
    vuStreamRegistry streams(processVuLevels());
    auto leaving = socketPair();
    ASSERT_TRUE(streams.startStream(5, leaving.server));
    frameReader reader(leaving.client.get());
    ASSERT_EQ(reader.head(), head);
    // Closes the client's end while no new level is stored, so the stream has to notice the loss
    // without fresh levels to send.
    leaving.client.reset();
    ASSERT_TRUE(eventually([&] { return streams.streamCount() == 0; }));
    auto next = socketPair();
    ASSERT_TRUE(streams.startStream(5, next.server)); // reaps the ended one
    const auto texts = log.texts();
    // Still one warning after the ended stream was reaped, so neither the cleanup nor a retry may
    // report the same loss again.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[VUMETERSTREAM] Socket error"), 1)
        << testing::PrintToString(texts);
}

TEST(VuValueStream, AClientThatDoesNotReadIsDroppedAndTheOthersGoOn)
{
    logCapture log;
    vuStreamRegistry streams(processVuLevels());
    loopbackListener listener;
    auto slow = listener.connect("127.0.0.1", true);
    auto fast = listener.connect();
    ASSERT_TRUE(streams.startStream(1, slow.server));
    ASSERT_TRUE(streams.startStream(1, fast.server));
    frameReader reader(fast.client.get());
    ASSERT_EQ(reader.head(), head);
    // The decode side keeps storing while the slow socket fills: a store never waits.
    struct player {
        // Declared before the thread, since members are initialised in this order and the thread
        // reads the flag as soon as it runs.
        std::atomic<bool> on{true};
        std::thread thread{[this] {
            // Levels run from 0 to 99 and then start over, so they stay below the marker and
            // frames can still be told apart.
            for (int level = 0; on; level = (level + 1) % 100) {
                processVuLevels().store(level, level);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }};
        // A failed ASSERT leaves the test early, and destroying a thread that is still joinable
        // would terminate the program. Joining here covers that way out too.
        ~player()
        {
            on = false;
            thread.join();
        }
    } decode;
    bool dropped = false;
    const auto deadline = clock_t_::now() + patience;
    while (!dropped && clock_t_::now() < deadline) {
        // Reading goes on during the wait, or the fast client's own socket would fill up as well.
        // Three bytes are the marker and both levels.
        ASSERT_EQ(reader.next().size(), 3u);
        dropped = streams.streamCount() == 1;
    }
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(waitForEnd(slow.client.get()));
    EXPECT_EQ(reader.next().size(), 3u); // the reader is still served
    const auto texts = log.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "[VUMETERSTREAM] Socket error"), 1);
}
