// The Corvane 1 stream client against a test server on loopback: login and
// header bytes, pacing, reconnection, time-outs and the stall rule.
#include "broadcast/corvanestream.h"
#include "broadcast/senderthread.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/corvaneserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;
using server = fakeCorvaneServer;

// A sender on its own thread, stopped and joined when it goes.
class runningSender {
public:
    // The time-outs and the failure callback are set before the thread starts, so the first
    // connection attempt already runs with them.
    runningSender(broadcastStallManager& stalls, int port, int bitrate, encoderBuffer& buf,
                  const std::string& password = "secret", const std::string& type = "mp3",
                  corvaneStream::timeouts t = {})
        : m_thread(std::make_unique<senderThread<corvaneStream>>("127.0.0.1", port, password, streamRate(bitrate),
                                                                 type, buf, stalls))
    {
        m_thread->setTimeouts(t);
        m_thread->onStreamFailure([this] { ++failures; });
        m_thread->start();
    }
    ~runningSender() { stop(); }
    // Can be called more than once, by a test and then by the destructor, because the join is
    // skipped when the thread is no longer running. That also covers a thread that ended by itself
    // on the kill flag.
    milliseconds stop()
    {
        const auto begin = clk::now();
        m_thread->stop();
        if (m_thread->isRunning()) m_thread->join();
        return std::chrono::duration_cast<milliseconds>(clk::now() - begin);
    }
    corvaneStream* operator->() { return m_thread.get(); }
    // Counts streams that were lost after they ran. A login that is turned down does not add to
    // it, as the refused login test checks. Atomic, because the sender's thread raises it while
    // the test reads it.
    std::atomic<int> failures{0};

private:
    std::unique_ptr<senderThread<corvaneStream>> m_thread;
};

// Uses the Locked accessor, as the other conditions passed to waitFor do, and is meant for use
// inside them.
bool streaming(const server& s) { return s.streamingLocked(); }

// Compares the password line, the header and the audio as whole strings, so an extra or missing
// byte anywhere fails. The password goes out as it is, without the escaping that the title request
// applies.
TEST(CorvaneStream, LogsInAndSendsTheHeaderByteForByte)
{
    broadcastRun run;
    // The line break is dropped and the rest joined on, giving "NightX-Injected: 1" in a single
    // header line. Kept, it would have made a second header out of the station name.
    gConfig.assign_icyName(0, "Night\r\nX-Injected: 1");
    gConfig.assign_icyGenre(0, "Jazz");
    gConfig.assign_icyUrl(0, "http://radio.example/");
    gConfig.assign_icyPub(0, "1");
    server srv;
    fakeEncoder enc(128000);
    enc.fill(20000);
    runningSender sender(run.stalls, srv.port(), 128000, enc.getBufferReference(), "pa ss&word", "aacp");

    ASSERT_TRUE(
        srv.waitFor([&] { return !srv.sessionsLocked().empty() && srv.sessionsLocked()[0].audio.size() >= 20000; }));
    const server::session s = srv.sessions().at(0);
    EXPECT_EQ(s.passwordLine, "pa ss&word\r\n");
    // Two numbers follow from the rate of 128000 bits per second. icy-br is 128000 / 1000 = 128,
    // and the prebuffer is four seconds of audio: 128000 / 8 * 4 = 64000 bytes.
    EXPECT_EQ(s.header, "icy-name:NightX-Injected: 1\r\n"
                        "icy-genre:Jazz\r\n"
                        "icy-url:http://radio.example/\r\n"
                        "icy-irc:N/A\r\n"
                        "icy-icq:N/A\r\n"
                        "icy-zek:N/A\r\n"
                        "icy-pub:1\r\n"
                        "content-type:audio/aacp\r\n"
                        "icy-prebuffer:64000\r\n"
                        "icy-br:128\r\n"
                        "\r\n");
    EXPECT_EQ(s.audio, fakeEncoder::pattern(20000));
    EXPECT_EQ(sender->getStatus(), "OK");
    EXPECT_TRUE(eventually([&] { return sender->getBytesSent() == 20000u; }))
        << "audio only, not the password line or the header: " << sender->getBytesSent();
    for (const auto& t : run.logTexts()) EXPECT_EQ(t.find("pa ss&word"), std::string::npos) << t;
    EXPECT_EQ(run.countLog("Host server gave success (OK2)"), 1u);
    EXPECT_EQ(run.countLog(" Stream to 127.0.0.1 established"), 1u);
}

// Asks headerBlock directly, with no sender or server. The types "mp3" and "mpeg" share one
// content type. The last check repeats the rate arithmetic for 32000: 32000 / 8 * 4 = 16000 bytes
// of prebuffer and a rate of 32.
TEST(CorvaneStream, ContentTypeFollowsTheEncoderType)
{
    broadcastRun run;
    const std::pair<const char*, const char*> cases[] = {{"mp3", "content-type:audio/mpeg\r\n"},
                                                         {"mpeg", "content-type:audio/mpeg\r\n"},
                                                         {"aac", "content-type:audio/aac\r\n"},
                                                         {"aacp", "content-type:audio/aacp\r\n"}};
    for (const auto& [type, line] : cases)
        EXPECT_NE(corvaneStream::headerBlock(streamRate(32000), type).find(line), std::string::npos) << type;
    EXPECT_NE(corvaneStream::headerBlock(streamRate(32000), "mp3").find("icy-prebuffer:16000\r\nicy-br:32\r\n\r\n"),
              std::string::npos);
}

// A measured value of zero or less means that none is set on the buffer. The expected speed is the
// deciding bit rate divided by eight: 64000 gives 8000, and a measured 32000 gives 4000 although
// 64000 is configured.
struct rateCase {
    const char* name;
    int configured;
    double measured;
    double bytesPerSecond;
};

class PacedStream : public ::testing::TestWithParam<rateCase> {};

// Measures the speed at the server's end. At 8000 bytes a second the 262144 bytes filled in last
// about 32 s, so the buffer does not run dry during the measurement.
TEST_P(PacedStream, SendsAtTheStreamRate)
{
    broadcastRun run;
    server srv;
    fakeEncoder enc(GetParam().configured);
    enc.fill(262144);
    if (GetParam().measured > 0) enc.getBufferReference().setMeasuredBitrate(GetParam().measured);
    runningSender sender(run.stalls, srv.port(), GetParam().configured, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv) && !srv.sessionsLocked().back().audio.empty(); }));
    // Leaves the start of the stream out of the measurement, so that bytes sent in a first burst
    // do not raise the rate.
    std::this_thread::sleep_for(milliseconds(500));
    const auto t1 = clk::now();
    const size_t s1 = srv.sessions().back().audio.size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto t2 = clk::now();
    const size_t s2 = srv.sessions().back().audio.size();
    // Divides by the time that really passed, since a sleep may overrun its three seconds on a
    // busy machine. The tolerance of 15 percent lets 8000 range from 6800 to 9200.
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    const double rate = static_cast<double>(s2 - s1) / seconds;
    EXPECT_NEAR(rate, GetParam().bytesPerSecond, GetParam().bytesPerSecond * 0.15);
}

INSTANTIATE_TEST_SUITE_P(Rate, PacedStream,
                         ::testing::Values(rateCase{"configured", 64000, -1.0, 8000},
                                           rateCase{"measured", 64000, 32000, 4000}),
                         [](const auto& p) { return std::string(p.param.name); });

// The factor of 100 turns the announced ten seconds into 100 ms, yet the log still names the
// unscaled figure. The refusal text holds an escape character, which must reach the log as the
// visible text \x1b, so that a server cannot send control codes to a terminal showing the log.
TEST(CorvaneStream, RefusedLoginIsLoggedOnceEscapedAndRetriedUntilAccepted)
{
    broadcastRun run(100);
    server srv;
    srv.setLogin(server::login::refuse);
    srv.setRefusal("bad\x1b[2Jpass");
    fakeEncoder enc(32000);
    runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return srv.sourceConnectionsLocked() >= 3; }));
    // The header may follow only an accepted password, so a refused session must have none.
    for (const auto& s : srv.sessions()) EXPECT_TRUE(s.header.empty());
    EXPECT_EQ(run.countLog(" Got response from server[bad\\x1b[2Jpass]"), 1u) << "once per spell, escaped";
    EXPECT_EQ(run.countLog(" Disconnecting from stream host [waiting 10s]"), 1u);
    EXPECT_EQ(sender.failures, 0) << "no stream ran";

    srv.setLogin(server::login::accept);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv); }));
    ASSERT_TRUE(eventually([&] { return sender->getStatus() == "OK"; }));
}

// The announced wait is the most it waits: its stall share lasts, and the
// reload share ends once the encoder's buffer is half full (here at once).
TEST(CorvaneStream, TheNextLoginWaitsOutTheStallShareOfTheAnnouncedWait)
{
    broadcastRun run(10); // the announced 10 s are 1 s, its stall share 0.5 s
    // The hook adds to the list while the test reads it, so both take this lock. Lock and list are
    // declared before the server and so outlive it.
    std::mutex lock;
    std::vector<clk::time_point> logins;
    corvaneServerHooks h;
    h.acceptsPassword = [&](const std::string&) {
        std::lock_guard<std::mutex> l(lock);
        logins.push_back(clk::now());
        return false;
    };
    corvaneServerCore srv(0, h);
    fakeEncoder enc(32000);
    // A full buffer does not cut the stall share short.
    enc.fill(enc.getBufferReference().bufSize());
    runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return logins.size() >= 3;
    }));
    EXPECT_EQ(run.countLog(" Disconnecting from stream host [waiting 10s]"), 1u);
    // Held to the end of the test, since the sender goes on trying. As the last local declared it
    // is released first, before the sender and the server are taken down, so a hook waiting for it
    // can finish.
    std::lock_guard<std::mutex> l(lock);
    // Half of the one-second wait is 500 ms, less 10 ms of slack. With the buffer full the reload
    // share ends at once, so the stall share alone has to keep the logins apart.
    for (size_t i = 1; i < logins.size(); ++i) EXPECT_GE(logins[i] - logins[i - 1], milliseconds(490)) << i;
}

// Stops the server from reading so that sent bytes pile up on the way, then lets it go on. The
// count must rise above zero and come back to zero together with an empty encoder buffer.
TEST(CorvaneStream, QueuedBytesAreWhatTheServerHasNotTaken)
{
    broadcastRun run(5);
    server srv;
    fakeEncoder enc(128000);
    runningSender sender(run.stalls, srv.port(), 128000, enc.getBufferReference());
    EXPECT_EQ(sender->queuedBytes(), 0u) << "not connected";
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv); }));
    // Reading stops before the buffer is filled. The other way round, the server could take the
    // audio as it came, and the queue might never be seen to grow.
    srv.setReading(false);
    enc.fill(enc.getBufferReference().bufSize());
    ASSERT_TRUE(eventually([&] { return sender->queuedBytes() > 0; }));
    srv.setReading(true);
    ASSERT_TRUE(eventually([&] { return enc.getBufferReference().readAvail() == 0 && sender->queuedBytes() == 0; }));
}

// A reply line of 5000 characters must cost no more than its own connection: the sender connects
// again, the kill flag stays clear, and the log has one line for the spell.
TEST(CorvaneStream, AnOverlongReplyLineDropsOnlyThatConnection)
{
    broadcastRun run(100);
    server srv;
    srv.setLogin(server::login::refuse);
    srv.setRefusal(std::string(5000, 'x'));
    fakeEncoder enc(32000);
    runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return srv.sourceConnectionsLocked() >= 2; }));
    EXPECT_FALSE(iskilled()) << "the daemon goes on";
    EXPECT_EQ(run.countLog(" Reply line from server too long"), 1u);
}

TEST(CorvaneStream, ASilentServerTimesOutWithoutEverShowingOK)
{
    broadcastRun run(50);
    server srv;
    srv.setLogin(server::login::silent);
    fakeEncoder enc(32000);
    // Written by the watching thread and read by the test, hence atomic. The watcher looks at the
    // status every 2 ms across the attempts, because an early "OK" would be gone again after the
    // time-out and a single look at the end would miss it.
    std::atomic<bool> sawOK{false};
    runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
    std::thread watch([&] {
        while (srv.sourceConnections() < 3) {
            if (sender->getStatus() == "OK") sawOK = true;
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    ASSERT_TRUE(srv.waitFor([&] { return srv.sourceConnectionsLocked() >= 3; }));
    watch.join();
    EXPECT_FALSE(sawOK);
    EXPECT_EQ(run.countLog(" Timed out waiting for the server's reply"), 1u);
}

TEST(CorvaneStream, ADropMidStreamReschedulesTheTitleAndReconnects)
{
    broadcastRun run(20);
    server srv;
    // Cuts the stream after 20000 bytes. The 262144 bytes in the buffer are about 16 s of audio at
    // 16000 bytes a second, so there is some left for the second session.
    srv.closeStreamAfter(20000);
    fakeEncoder enc(128000);
    enc.fill(262144);
    runningSender sender(run.stalls, srv.port(), 128000, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return srv.sessionsLocked().size() >= 2 && streaming(srv); }));
    EXPECT_GE(srv.sessions().at(0).audio.size(), 20000u);
    EXPECT_GE(sender.failures, 1);
    EXPECT_EQ(run.countLog(" Disconnecting from stream host [waiting 10s]"), 1u);
    ASSERT_TRUE(srv.waitFor([&] { return srv.sessionsLocked().back().audio.size() > 0; }));
}

// Covers both the quiet log and the audio kept back. The server comes up after several scaled
// waits of 300 ms, and the 10000 bytes queued before it did must all arrive. At 4000 bytes a
// second they take about 2.5 s, hence the longer limit on the last wait.
TEST(CorvaneStream, ADownServerIsLoggedOnceAndStreamedToOnceItIsUp)
{
    broadcastRun run(100);
    server srv;
    srv.down();
    fakeEncoder enc(32000);
    enc.fill(10000);
    runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
    ASSERT_TRUE(eventually([&] { return sender->getStatus() == "Error connecting to stream host"; }));
    std::this_thread::sleep_for(milliseconds(1000)); // about three 30-second spells
    EXPECT_EQ(run.countLog(" Error connecting to stream host [waiting 30s]"), 1u);
    EXPECT_EQ(run.countLog(" Creating stream socket"), 1u) << "no attempt chatter during the spell";
    srv.up();
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv) && srv.sessionsLocked().back().audio.size() == 10000; },
                            std::chrono::seconds(10)));
}

// Keeps the encoder buffer full while it lives.
class feeder {
public:
    // Tops the buffer up every 5 ms by just the space that is free. The encoder has to outlive
    // this object, so tests declare it first.
    explicit feeder(fakeEncoder& enc)
        : m_thread([this, &enc] {
              while (m_on) {
                  enc.fill(enc.getBufferReference().writeSpace());
                  std::this_thread::sleep_for(milliseconds(5));
              }
          })
    {
    }
    ~feeder()
    {
        // The flag has to be cleared before the join, as the loop has no other way to end.
        m_on = false;
        m_thread.join();
    }

private:
    // Declared before the thread, because members are initialised in that order and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

// A server restarting takes a connection and drops it at once: that try is
// a failure of its own, not the lost stream again, and is logged with its
// wait. Its repeats stay quiet, down to the connect.
TEST(CorvaneStream, ATryThatFailsAfterTheConnectIsLoggedWithItsWait)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "hang-up");
        broadcastRun run(100);
        server srv;
        fakeEncoder enc(32000);
        feeder feed(enc);
        runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
        ASSERT_TRUE(srv.waitFor([&] { return streaming(srv) && !srv.sessionsLocked().back().audio.empty(); }));
        // The new login behaviour is in place before the stream is dropped, so the first reconnect
        // already meets it.
        srv.setLogin(reset ? server::login::reset : server::login::hangUp);
        srv.dropSources(reset);
        // The fifth connection is the fourth after the lost stream, so at least three tries have
        // failed by now and the counts below also cover repeats.
        ASSERT_TRUE(srv.waitFor([&] { return srv.sourceConnectionsLocked() >= 5; }));
        EXPECT_EQ(run.countLog(" Disconnecting from stream host [waiting 10s]"), 2u)
            << "the lost stream, then the failed try";
        EXPECT_EQ(run.countLog(" Error logging in to stream host: "), 1u) << "once per spell";
        EXPECT_EQ(run.countLog(" Connected to host server"), 1u) << "no attempt chatter during the spell";
        EXPECT_GE(sender.failures, 1);
        srv.setLogin(server::login::accept);
        ASSERT_TRUE(srv.waitFor([&] { return streaming(srv) && !srv.sessionsLocked().back().audio.empty(); }));
    }
}

// True once the sender's byte count stops moving: it is blocked in its send.
bool sendBlocks(runningSender& sender, uint64_t& count)
{
    count = 0;
    return eventually(
        [&] {
            const uint64_t now = sender->getBytesSent();
            const bool still = now == count && now > 0;
            count = now;
            std::this_thread::sleep_for(milliseconds(200));
            return still;
        },
        std::chrono::seconds(30));
}

// A server that stops reading is given time here: the sender must stay in its send and go on over
// the same connection once reading resumes.
TEST(CorvaneStream, ASendThatWouldBlockWaitsInsteadOfDropping)
{
    broadcastRun run(200);
    server srv;
    fakeEncoder enc(128000);
    feeder feed(enc);
    corvaneStream::timeouts patient;
    // A day divided by the factor of 200 is still 432 s, far longer than the test waits, so the
    // stall time-out cannot end the connection.
    patient.sendStall = 24LL * 3600 * 1000;
    runningSender sender(run.stalls, srv.port(), 128000, enc.getBufferReference(), "secret", "mp3", patient);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv); }));
    srv.setReading(false);
    uint64_t count = 0;
    EXPECT_TRUE(sendBlocks(sender, count));
    srv.setReading(true);
    ASSERT_TRUE(eventually([&] { return sender->getBytesSent() > count + 100000; }));
    EXPECT_EQ(srv.sourceConnections(), 1u) << "the connection stayed";
    EXPECT_EQ(run.countLog("Disconnecting"), 0u);
}

// The counterpart to the patient sender above, with the default stall time. The feeder is needed
// because a sender with nothing left to send would not run into a blocked send at all.
TEST(CorvaneStream, AServerThatTakesNothingForTheStallTimeIsDropped)
{
    broadcastRun run(200);
    server srv;
    fakeEncoder enc(128000);
    feeder feed(enc);
    runningSender sender(run.stalls, srv.port(), 128000, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv); }));
    srv.setReading(false);
    // A second connection shows that the sender gave up the first one, as the server itself did
    // not close it.
    ASSERT_TRUE(srv.waitFor([&] { return srv.sourceConnectionsLocked() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(run.countLog(" Send timed out"), 1u);
    EXPECT_GE(sender.failures, 1);
}

// One situation for a sender that cannot connect: whether another sender delivers, whether the
// content is live, and whether the backlog is expected to go.
struct stallCase {
    const char* name;
    bool otherDelivering;
    bool live;
    bool dropped;
};

class StallRule : public ::testing::TestWithParam<stallCase> {};

// The backlog is kept while no sender delivers and the content is not live. Either another sender
// that delivers or live content is enough to have it dropped.
TEST_P(StallRule, ADownSenderKeepsOrDropsItsBacklog)
{
    broadcastRun run(100);
    server dead;
    dead.down();
    server live;
    run.stalls.setTimedContent(GetParam().live);
    fakeEncoder downEnc(32000);
    downEnc.fill(100000);
    // Left empty on purpose of the case: the second sender counts as delivering once its stream is
    // up, even with no audio queued.
    fakeEncoder upEnc(32000);
    runningSender down(run.stalls, dead.port(), 32000, downEnc.getBufferReference());
    std::unique_ptr<runningSender> up;
    if (GetParam().otherDelivering) {
        up = std::make_unique<runningSender>(run.stalls, live.port(), 32000, upEnc.getBufferReference());
        ASSERT_TRUE(live.waitFor([&] { return streaming(live); }));
    }
    ASSERT_TRUE(eventually([&] { return down->getStatus() == "Error connecting to stream host"; }));
    if (GetParam().dropped) {
        EXPECT_TRUE(eventually([&] { return downEnc.getBufferReference().readAvail() == 0; }, std::chrono::seconds(5)));
    } else {
        // More than two scaled waits of 300 ms. The exact count of 100000 afterwards shows that
        // nothing was taken from the buffer, not even in part.
        std::this_thread::sleep_for(milliseconds(800));
        EXPECT_EQ(downEnc.getBufferReference().readAvail(), 100000u) << "the playlist pauses instead";
    }
}

INSTANTIATE_TEST_SUITE_P(Rule, StallRule,
                         ::testing::Values(stallCase{"every_sender_down", false, false, false},
                                           stallCase{"another_delivers", true, false, true},
                                           stallCase{"live_source", false, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Runs without a time factor, so the 30-second wait is real and ending within 500 ms can only mean
// that the wait was cut short. The second round sets the kill flag and expects the thread to reach
// "Disconnected" before stop() is called.
TEST(CorvaneStream, StopOrTheStopFlagEndsALongWaitAtOnce)
{
    for (const bool flag : {false, true}) {
        broadcastRun run;
        server srv;
        srv.down();
        fakeEncoder enc(32000);
        runningSender sender(run.stalls, srv.port(), 32000, enc.getBufferReference());
        ASSERT_TRUE(eventually([&] { return sender->getStatus() == "Error connecting to stream host"; }));
        const auto begin = clk::now();
        if (flag) {
            setkill(true); // the thread must end without stop()
            ASSERT_TRUE(eventually([&] { return sender->getStatus() == "Disconnected"; }, milliseconds(500)));
        }
        sender.stop();
        EXPECT_LT(clk::now() - begin, milliseconds(500)) << "inside the 30-second wait, flag " << flag;
    }
}

} // namespace
