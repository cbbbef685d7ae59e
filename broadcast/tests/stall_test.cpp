// The stall manager's rule, the stall waits of a sender, the refusal of
// special files and the send pacing.
#include "broadcast/broadcaster.h"
#include "broadcast/corvanestream.h"
#include "broadcast/pacing.h"
#include "broadcast/plrnbroadcaster.h"
#include "broadcast/senderthread.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "broadcast/tests/support/plrnserver.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <stdexcept>
#include <vector>
#include <sys/stat.h>

namespace {

// A sender with its waits opened up for the test.
class testSender : public baseBroadcaster {
public:
    using baseBroadcaster::baseBroadcaster;
    uniString::utf8 name() const override { return "Test 1.0"; }
    using baseBroadcaster::delivering;
    using baseBroadcaster::heldBacklog;
    using baseBroadcaster::sendBlocked;
    using baseBroadcaster::sendMoved;
    using baseBroadcaster::stallSleep;
    using baseBroadcaster::waitForBufferReload;
};

std::string logicError(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(StallManager, MisuseNamesTheOperation)
{
    broadcastStallManager m;
    int a = 0, b = 0;
    auto* x = reinterpret_cast<baseBroadcaster*>(&a);
    auto* y = reinterpret_cast<baseBroadcaster*>(&b);
    m.registerBroadcaster(x);
    EXPECT_EQ(logicError([&] { m.registerBroadcaster(x); }), "registerBroadcaster broadcaster already registered");
    EXPECT_EQ(logicError([&] { m.unregisterBroadcaster(y); }), "unregisterBroadcaster broadcaster not registered");
    EXPECT_EQ(logicError([&] { m.setStall(y, true); }), "setStall broadcaster not registered");
    EXPECT_EQ(logicError([&] { m.clearWhileWaiting(y); }), "clearWhileWaiting broadcaster not registered");
    EXPECT_EQ(logicError([&] { m.clearWhileWaiting(x); }), "clearWhileWaiting broadcaster is not marked as stalled");
}

TEST(StallManager, ClearsOnlyWhileSomeoneDeliversOrTheSourceIsLive)
{
    broadcastRun run;
    broadcastStallManager& m = run.stalls;
    int a = 0, b = 0;
    auto* x = reinterpret_cast<baseBroadcaster*>(&a);
    auto* y = reinterpret_cast<baseBroadcaster*>(&b);
    m.registerBroadcaster(x);
    m.setStall(x, true);
    m.setStall(x, true); // no second count
    EXPECT_FALSE(m.clearWhileWaiting(x)) << "the only sender is down: keep the audio";
    m.registerBroadcaster(y);
    EXPECT_TRUE(m.clearWhileWaiting(x)) << "the other sender delivers";
    m.setStall(y, true);
    EXPECT_FALSE(m.clearWhileWaiting(x));
    // A sender that goes while stalled leaves the count right.
    m.unregisterBroadcaster(y);
    EXPECT_FALSE(m.clearWhileWaiting(x));
    m.setTimedContent(true);
    m.setTimedContent(true);
    EXPECT_TRUE(m.clearWhileWaiting(x)) << "live content drops the backlog";
    m.setTimedContent(false);
    EXPECT_EQ(run.countLog("[BROADCASTSTALLMANAGER] Timed content set to TRUE"), 1u);
    EXPECT_EQ(run.countLog("[BROADCASTSTALLMANAGER] Timed content set to FALSE"), 1u);
    m.unregisterBroadcaster(x);
}

TEST(StallManager, ASenderRegistersWithTheManagerItIsHandedAlone)
{
    broadcastStallManager first, second;
    {
        testSender sender(second);
        EXPECT_TRUE(second.clearWhileWaiting(&sender) == false) << "registered, stalled, alone";
        EXPECT_EQ(logicError([&] { first.clearWhileWaiting(&sender); }),
                  "clearWhileWaiting broadcaster not registered");
    }
    int a = 0;
    auto* gone = reinterpret_cast<baseBroadcaster*>(&a);
    first.registerBroadcaster(gone);
    first.setStall(gone, true);
    EXPECT_FALSE(first.clearWhileWaiting(gone)) << "the sender that went left no mark in another manager";
}

struct stallCase {
    const char* name;
    bool otherDelivering;
    bool timed;
    bool dropped;
};

class StallWait : public ::testing::TestWithParam<stallCase> {};

TEST_P(StallWait, DropsTheBacklogOnlyByTheRule)
{
    broadcastRun run(100); // a second of waiting is 10 ms
    testSender sender(run.stalls);
    testSender other(run.stalls);
    if (GetParam().otherDelivering) other.delivering();
    run.stalls.setTimedContent(GetParam().timed);
    encoderBuffer buf;
    std::vector<char> audio(100000, 'a');
    buf.write(audio.data(), audio.size());
    sender.stallSleep(3, buf);
    EXPECT_EQ(buf.readAvail(), GetParam().dropped ? 0u : 100000u);
}

INSTANTIATE_TEST_SUITE_P(Rule, StallWait,
                         ::testing::Values(stallCase{"all_down_playlist", false, false, false},
                                           stallCase{"other_delivers", true, false, true},
                                           stallCase{"live_source", false, true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StallWait, WaitsLastTheirTimeUnlessHalfABufferOrAStopEndsThem)
{
    broadcastRun run(10); // a second is 100 ms
    testSender sender(run.stalls);
    encoderBuffer buf;
    const auto timed = [](auto f) {
        const auto begin = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - begin;
    };
    EXPECT_LT(timed([&] { sender.stallSleep(0, buf); }), std::chrono::milliseconds(50));
    // Short of half a buffer the reload wait lasts its whole time.
    std::vector<char> almost(buf.bufSize() / 2 - 1, 'h');
    buf.write(almost.data(), almost.size());
    EXPECT_GE(timed([&] { sender.waitForBufferReload(5, buf); }), std::chrono::milliseconds(490));
    EXPECT_EQ(buf.readAvail(), almost.size()) << "the reload wait keeps the audio";
    buf.write("h", 1);
    EXPECT_LT(timed([&] { sender.waitForBufferReload(5, buf); }), std::chrono::milliseconds(250)) << "half full";
    sender.stop();
    EXPECT_LT(timed([&] { sender.stallSleep(25, buf); }), std::chrono::milliseconds(50));
    EXPECT_LT(timed([&] { sender.waitForBufferReload(5, buf); }), std::chrono::milliseconds(50));
}

TEST(SpecialFiles, ACorvaneSenderRefusesThemAndTheFileGoes)
{
    broadcastRun run;
    testSender sender(run.stalls);
    tempFolder folder;
    const std::string path = folder.write("intro.mp3", "data");
    specialFileHandle file(std::fopen(path.c_str(), "rb"), path);
    try {
        sender.relaySpecialFile(std::move(file), specialFileConverter::intro);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Internal error. Test 1.0 does not support special file relays");
    }
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "the handed-over file is deleted";
    EXPECT_THROW(sender.clearSpecialFile(specialFileConverter::backup), std::runtime_error);
}

// ---- pacing

struct fakeClock {
    int64_t now = 1000000;
    sendPacer::clock_t fn()
    {
        return [this] { return now; };
    }
};

struct creditCase {
    const char* name;
    int bitrate;
    double measured; // negative: not measured yet
    int64_t elapsedMs;
    uint64_t taken;
    uint64_t credit;
};

class Pacing : public ::testing::TestWithParam<creditCase> {};

TEST_P(Pacing, CreditIsTheElapsedTimeAtTheRateLessTheTakenBytes)
{
    const creditCase& c = GetParam();
    fakeClock clock;
    sendPacer pacer(streamRate(c.bitrate), "[TEST]", clock.fn());
    pacer.taken(c.taken);
    clock.now += c.elapsedMs;
    EXPECT_EQ(pacer.computeSendCredit(c.measured, false), c.credit);
}

INSTANTIATE_TEST_SUITE_P(Rule, Pacing,
                         ::testing::Values(creditCase{"below_floor", 128000, 128000, 10, 0, 0},
                                           creditCase{"third_of_a_second", 128000, 128000, 400, 0, 6400},
                                           creditCase{"taken_bytes_count", 128000, 128000, 1000, 10000, 6000},
                                           creditCase{"measured_rate_wins", 128000, 64000, 1000, 0, 8000},
                                           creditCase{"unmeasured_uses_configured", 128000, -1.0, 1000, 0, 16000},
                                           creditCase{"zero_measured_uses_configured", 128000, 0.0, 1000, 0, 16000},
                                           creditCase{"ahead_gives_nothing", 128000, 128000, 1000, 20000, 0},
                                           creditCase{"tiny_bit_rate", 8, 8, 1000, 0, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Pacing, TakesAreCappedAtOneSecondAndTheWaitEndsWhenCreditIsDue)
{
    fakeClock clock;
    sendPacer pacer(streamRate(128000), "[TEST]", clock.fn());
    EXPECT_EQ(pacer.maxTake(), 16000u);
    // 5333 bytes (the floor) are worth 333.3 ms at 128 kbit/s.
    EXPECT_EQ(pacer.msUntilCredit(128000), 334);
    clock.now += 334;
    EXPECT_GE(pacer.computeSendCredit(128000, false), 5333u);
    pacer.taken(5344);
    EXPECT_EQ(pacer.computeSendCredit(128000, false), 0u);
    EXPECT_EQ(pacer.msUntilCredit(128000), 334) << "next += one chunk";
}

// A sender that takes whatever it is granted, every `stepMs` of the clock.
uint64_t takenOver(sendPacer& pacer, fakeClock& clock, double rate, int64_t ms, int64_t stepMs)
{
    uint64_t total = 0;
    for (int64_t t = 0; t < ms; t += stepMs) {
        clock.now += stepMs;
        const uint64_t n = std::min(pacer.computeSendCredit(rate, false), pacer.maxTake());
        pacer.taken(n);
        total += n;
    }
    return total;
}

// After the machine held the sender still, it catches up by a few seconds
// at most and then keeps to its rate; a hold shorter than that is made up in full.
TEST(Pacing, ASenderHeldStillCatchesUpAFewSecondsAtMostAndKeepsItsRate)
{
    const double rate = 96000; // 12000 bytes a second
    const uint64_t second = 12000;
    struct holdCase {
        int64_t heldMs;
        uint64_t caughtUp; // what the first take after the hold may be worth
    };
    for (const holdCase& c : {holdCase{2000, 2 * second}, holdCase{94000, 3 * second}}) {
        SCOPED_TRACE(c.heldMs);
        fakeClock clock;
        sendPacer pacer(streamRate(96000), "[TEST]", clock.fn());
        EXPECT_EQ(takenOver(pacer, clock, rate, 10000, 100), 10 * second) << "before: its rate";
        clock.now += c.heldMs;
        EXPECT_EQ(pacer.computeSendCredit(rate, false), c.caughtUp);
        // Taken at most a second at a time, as a sender does, over the next
        // 20 s; some of the last third of a second is not granted yet.
        const uint64_t after = takenOver(pacer, clock, rate, 20000, 100);
        EXPECT_LE(after, c.caughtUp + 20 * second);
        EXPECT_GE(after, c.caughtUp + 20 * second - second / 2);
        // Then at its rate again.
        EXPECT_NEAR(static_cast<double>(takenOver(pacer, clock, rate, 60000, 100)), 60.0 * second, 4000.0);
    }
}

TEST(Pacing, AClockGoingBackWarnsAndGrantsTheFloorOnce)
{
    broadcastRun run;
    fakeClock clock;
    sendPacer pacer(streamRate(128000), "[STREAM] 7", clock.fn());
    clock.now -= 5000;
    EXPECT_EQ(pacer.computeSendCredit(128000, false), 5333u);
    EXPECT_EQ(run.countLog("[STREAM] 7 error: Timer skew negative!"), 1u);
    EXPECT_EQ(pacer.computeSendCredit(128000, false), 0u) << "a new period starts at the earlier time";
}

TEST(Pacing, DebugRecordCarriesTheFields)
{
    broadcastRun run;
    fakeClock clock;
    sendPacer pacer(streamRate(128000), "[STREAM] 7", clock.fn());
    clock.now += 500;
    EXPECT_EQ(pacer.computeSendCredit(128000, true), 8000u);
    EXPECT_EQ(run.countLog("[STREAM] 7 delta=500 raw_credit=8000 credit=8000 BPS=16000"), 1u);
}

} // namespace

// ---- a Pelorin sender beside a Corvane 1 sender

// A stall wait on its own thread; the test sees what happened to its buffer.
class stalledSender {
public:
    stalledSender(broadcastStallManager& stalls, int seconds) : sender(stalls)
    {
        std::vector<char> audio(100000, 'a');
        buf.write(audio.data(), audio.size());
        m_thread = std::thread([this, seconds] {
            sender.stallSleep(seconds, buf);
            done = true;
        });
    }
    ~stalledSender()
    {
        sender.stop();
        m_thread.join();
    }
    stalledSender(const stalledSender&) = delete;
    stalledSender& operator=(const stalledSender&) = delete;

    testSender sender;
    encoderBuffer buf;
    std::atomic<bool> done{false};

private:
    std::thread m_thread;
};

// A wait that looked again once a second would miss the 800 ms each drop is
// given: it must come from the change itself.
TEST(StallWait, DropsTheBacklogAsSoonAsTheRuleSaysSo)
{
    broadcastRun run(1);
    enum change_t { liveSource, otherDelivers };
    for (change_t c : {liveSource, otherDelivers}) {
        testSender other(run.stalls);
        run.stalls.setTimedContent(false);
        stalledSender s(run.stalls, 3600);
        ASSERT_TRUE(eventually([&] { return run.stalls.stallWaiters() == 1; }));
        EXPECT_EQ(s.buf.readAvail(), 100000u) << "nobody delivers and the source is the playlist";
        if (c == liveSource) run.stalls.setTimedContent(true);
        else other.delivering();
        EXPECT_TRUE(eventually([&] { return s.buf.readAvail() == 0; }, std::chrono::milliseconds(800))) << c;
        // Audio that arrives while the rule holds goes as well, and the wait goes on.
        std::vector<char> more(5000, 'b');
        s.buf.write(more.data(), more.size());
        EXPECT_TRUE(eventually([&] { return s.buf.readAvail() == 0; }, std::chrono::milliseconds(800))) << c;
        EXPECT_FALSE(s.done);
    }
    run.stalls.setTimedContent(false);
}

// The encoder's write that brings the buffer to half ends the wait, not a
// look once a second; and stop() ends it before that.
TEST(ReloadWait, EndsWhenTheEncoderHasRefilledHalfTheBufferOrOnStop)
{
    broadcastRun run(1);
    for (const bool refill : {true, false}) {
        SCOPED_TRACE(refill ? "refilled" : "stopped");
        testSender sender(run.stalls);
        encoderBuffer buf;
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            sender.waitForBufferReload(3600, buf);
            done = true;
        });
        std::vector<char> audio(buf.bufSize() / 4, 'a');
        buf.write(audio.data(), audio.size());
        buf.write(audio.data(), audio.size() - 1);
        if (refill) buf.write(audio.data(), 1);
        else sender.stop();
        EXPECT_TRUE(eventually([&] { return done.load(); }, std::chrono::milliseconds(800)));
        if (!done) sender.stop();
        waiter.join();
        EXPECT_EQ(buf.readAvail(), buf.bufSize() / 2 - (refill ? 0 : 1));
    }
}

TEST(StallWait, KeepsTheBacklogWhileAllAreDownAndEndsAtOnceOnStop)
{
    broadcastRun run(1);
    testSender other(run.stalls); // stalled too: nobody delivers
    std::unique_ptr<stalledSender> s = std::make_unique<stalledSender>(run.stalls, 3600);
    ASSERT_TRUE(eventually([&] { return run.stalls.stallWaiters() == 1; }));
    std::vector<char> more(5000, 'b');
    s->buf.write(more.data(), more.size());
    run.stalls.setTimedContent(false); // no change: still all down
    s->sender.stop();
    EXPECT_TRUE(eventually([&] { return s->done.load(); }, std::chrono::milliseconds(800)));
    EXPECT_EQ(s->buf.readAvail(), 105000u);
    EXPECT_EQ(run.stalls.stallWaiters(), 0u);
}

namespace {

TEST(StallBeside, APelorinSenderThatStreamsAgainLetsADownCorvaneSenderDropItsBacklog)
{
    broadcastRun run(100);
    fakePlrnServer plrn;
    fakeCorvaneServer corvane;
    corvane.down();
    fakeEncoder plrnEnc(128000), corvaneEnc(128000);
    plrnEnc.fill(100000);
    plrn2Broadcaster::settings s;
    s.host = "127.0.0.1";
    s.port = plrn.port();
    s.encoderType = "mp3";
    s.bitrate = 128000;
    plrn2Broadcaster::timeouts patient;
    patient.connect = patient.reply = patient.fileReply = patient.sendStall = 2000000;
    senderThread<plrn2Broadcaster> pelorin(s, plrnEnc.getBufferReference(), run.stalls);
    pelorin.setTimeouts(patient);
    pelorin.start();
    const auto streams = [&](size_t n) {
        return plrn.waitFor([&] {
            const auto& all = plrn.sessionsLocked();
            if (all.size() <= n) return false;
            for (const auto& f : all[n].frames)
                if (f.type == 0x7000) return true;
            return false;
        });
    };
    ASSERT_TRUE(streams(0));
    // After a reconnect the Pelorin sender delivers again.
    plrn.dropConnections();
    plrnEnc.fill(100000);
    ASSERT_TRUE(streams(1));

    // The Corvane sender cannot reach its server: its backlog goes, since the other delivers.
    senderThread<corvaneStream> stream("127.0.0.1", corvane.port(), "pw", streamRate(128000), "mp3",
                                       corvaneEnc.getBufferReference(), run.stalls);
    corvaneEnc.fill(100000);
    stream.start();
    EXPECT_TRUE(eventually([&] { return corvaneEnc.getBufferReference().readAvail() == 0; }));
    stream.stop();
    stream.join();
    pelorin.stop();
    pelorin.join();
}

} // namespace

// ---- a stream send that the server does not take

namespace {

// One sender of either protocol on its own thread, with its test server.
class blockableSender {
public:
    // answersLogin false: the server takes the connection and never answers the login.
    blockableSender(bool pelorin, broadcastStallManager& stalls, encoderBuffer& buf, bool answersLogin = true)
        : m_pelorin(pelorin)
    {
        if (!answersLogin) {
            m_plrn.setPolicy([](const fakePlrnServer::frame&, size_t) {
                return fakePlrnServer::answer{fakePlrnServer::answer::silent, ""};
            });
            m_corvane.setLogin(fakeCorvaneServer::login::silent);
        }
        if (pelorin) {
            plrn2Broadcaster::settings s;
            s.host = "127.0.0.1";
            s.port = m_plrn.port();
            s.encoderType = "mp3";
            s.bitrate = 128000;
            plrn2Broadcaster::timeouts patient;
            patient.connect = patient.reply = patient.fileReply = patient.sendStall = 24LL * 3600 * 1000;
            m_p = std::make_unique<senderThread<plrn2Broadcaster>>(s, buf, stalls);
            m_p->setTimeouts(patient);
            m_p->start();
        } else {
            corvaneStream::timeouts patient;
            patient.reply = patient.sendStall = 24LL * 3600 * 1000;
            m_c = std::make_unique<senderThread<corvaneStream>>("127.0.0.1", m_corvane.port(), "pw",
                                                                streamRate(128000), "mp3", buf, stalls);
            m_c->setTimeouts(patient);
            m_c->start();
        }
    }
    ~blockableSender()
    {
        if (m_p) {
            m_p->stop();
            m_p->join();
        } else {
            m_c->stop();
            m_c->join();
        }
    }
    void serverReads(bool on) { m_pelorin ? m_plrn.setReading(on) : m_corvane.setReading(on); }
    size_t connections() const { return m_pelorin ? m_plrn.sessions().size() : m_corvane.sourceConnections(); }

private:
    const bool m_pelorin;
    fakePlrnServer m_plrn;
    fakeCorvaneServer m_corvane;
    std::unique_ptr<senderThread<plrn2Broadcaster>> m_p;
    std::unique_ptr<senderThread<corvaneStream>> m_c;
};

TEST(BlockedSend, CountsAsStalledFromThreeQuartersFullForTheGraceUntilItMovesAgain)
{
    broadcastRun run(100);
    encoderBuffer sizes;
    const unsigned threeQuarters = sizes.bufSize() - sizes.bufSize() / 4;
    for (const auto& [fill, stalled] : {std::pair{threeQuarters - 1, false}, std::pair{threeQuarters, true}}) {
        SCOPED_TRACE(fill);
        testSender sender(run.stalls);
        testSender probe(run.stalls); // stalled: tells whether the sender delivers
        sender.delivering();
        encoderBuffer buf;
        std::vector<char> audio(fill, 'a');
        buf.write(audio.data(), fill);
        sender.sendBlocked(buf);
        EXPECT_TRUE(run.stalls.clearWhileWaiting(&probe)) << "a moment's block is no stall";
        if (stalled) {
            EXPECT_TRUE(eventually([&] {
                sender.sendBlocked(buf);
                return !run.stalls.clearWhileWaiting(&probe);
            }));
        } else {
            std::this_thread::sleep_for(2 * scaledToReal(baseBroadcaster::heldGraceMs));
            sender.sendBlocked(buf);
            EXPECT_TRUE(run.stalls.clearWhileWaiting(&probe));
        }
        EXPECT_EQ(buf.readAvail(), fill) << "nobody else delivers: the backlog stays";
        sender.sendMoved();
        EXPECT_TRUE(run.stalls.clearWhileWaiting(&probe));
    }
    // A sender stalled by a failure does not deliver because some send moved.
    testSender failed(run.stalls);
    testSender probe(run.stalls);
    encoderBuffer buf;
    failed.stallSleep(0, buf);
    failed.sendMoved();
    EXPECT_FALSE(run.stalls.clearWhileWaiting(&probe));
}

// The encoder runs ahead of real time and fills a sender's buffer at once
// while it logs in: only a hold that lasts lets the stall rule take it.
TEST(HeldBacklog, GoesByTheStallRuleOnlyOnceTheHoldHasLastedTheGrace)
{
    broadcastRun run(100);
    testSender other(run.stalls);
    other.delivering(); // so a stalled sender's backlog goes
    testSender sender(run.stalls);
    encoderBuffer buf;
    const auto fill = [&] {
        std::vector<char> audio(buf.writeSpace(), 'a');
        buf.write(audio.data(), static_cast<unsigned>(audio.size()));
    };
    fill();
    const auto from = std::chrono::steady_clock::now();
    sender.heldBacklog(buf);
    EXPECT_EQ(buf.readAvail(), buf.bufSize()) << "a full buffer at the start of a hold stays";
    ASSERT_TRUE(eventually([&] {
        sender.heldBacklog(buf);
        return buf.readAvail() == 0;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - from, scaledToReal(baseBroadcaster::heldGraceMs));
    EXPECT_EQ(sender.droppedBacklog(), buf.bufSize());

    // A hold that ends, and one whose buffer has room, start the grace again.
    for (const auto& end : std::vector<std::function<void()>>{[&] { sender.sendMoved(); }, [&] {
             buf.reset();
             sender.heldBacklog(buf);
         }}) {
        fill();
        sender.heldBacklog(buf);
        std::this_thread::sleep_for(scaledToReal(baseBroadcaster::heldGraceMs));
        end();
        fill();
        sender.heldBacklog(buf);
        EXPECT_EQ(buf.readAvail(), buf.bufSize());
    }
}

class BlockedSend : public ::testing::TestWithParam<bool> {};

// The encoder of a blocked send must not fill and then hold the link, and
// with it every other endpoint: whatever the protocol, once its buffer is
// three-quarters full the stall rule decides about its backlog.
TEST_P(BlockedSend, ItsFullBacklogFollowsTheStallRuleAndItDeliversOnceItMovesAgain)
{
    broadcastRun run(100);
    fakeEncoder enc(128000);
    encoderBuffer& buf = enc.getBufferReference();
    // Stalled itself, the probe tells whether the sender delivers.
    testSender probe(run.stalls);
    const auto senderDelivers = [&] { return run.stalls.clearWhileWaiting(&probe); };
    blockableSender sender(GetParam(), run.stalls, buf);
    enc.fill(16000);
    ASSERT_TRUE(eventually(senderDelivers)) << "never streamed";

    // Nobody else delivers and the source is the playlist: the full backlog
    // stays. (A stuck socket may still take a few bytes now and then.)
    sender.serverReads(false);
    const auto fullAndStalled = [&] {
        return eventually([&] {
            enc.fill(buf.writeSpace());
            return !senderDelivers() && buf.writeSpace() == 0;
        });
    };
    ASSERT_TRUE(fullAndStalled()) << "a blocked sender with a full encoder buffer still counts as delivering";
    EXPECT_GT(buf.readAvail(), buf.bufSize() / 2);

    // Another sender delivers: the backlog goes, the connection stays.
    probe.delivering();
    EXPECT_TRUE(eventually([&] { return buf.readAvail() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(sender.connections(), 1u);

    // Stalled again with nobody else delivering; the server reads again: the
    // sender delivers once more and its backlog goes out.
    encoderBuffer scratch;
    probe.stallSleep(0, scratch);
    ASSERT_TRUE(fullAndStalled());
    sender.serverReads(true);
    EXPECT_TRUE(eventually([&] { return senderDelivers() && buf.readAvail() < buf.bufSize() / 2; }));
    EXPECT_EQ(sender.connections(), 1u);
    EXPECT_EQ(run.countLog("Send timed out"), 0u);
}

// A server that takes the connection and never answers the login must not
// fill the sender's encoder either.
TEST_P(BlockedSend, ALoginWithoutReplyLetsTheBacklogGoWhileAnotherDelivers)
{
    broadcastRun run(100);
    fakeEncoder enc(128000);
    encoderBuffer& buf = enc.getBufferReference();
    testSender other(run.stalls);
    other.delivering();
    blockableSender sender(GetParam(), run.stalls, buf, false);
    ASSERT_TRUE(eventually([&] { return sender.connections() == 1; }));
    enc.fill(buf.bufSize());
    EXPECT_TRUE(eventually([&] { return buf.readAvail() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(sender.connections(), 1u) << "still waiting for the reply";
}

INSTANTIATE_TEST_SUITE_P(Protocols, BlockedSend, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "pelorin" : "corvane1"); });

} // namespace
