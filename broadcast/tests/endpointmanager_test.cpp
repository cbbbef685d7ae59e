// The source-and-endpoint manager: endpoint set-up, the current source, the
// titles kept per source, and each title's time on each endpoint.
#include "broadcast/endpointmanager.h"
#include "broadcast/register.h"
#include "broadcast/sender.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/corvaneserver.h"
#include "broadcast/tests/support/plrnserver.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/runfixture.h"
#include "audio/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>

namespace {

using server = fakeCorvaneServer;
using entry_t = metadataSink::metaEntry;
using std::chrono::milliseconds;

// How far a title may stray from its audio unnoticed. A sender's login and
// header lines still queued for the server count in a title's time too, and
// on a loaded machine they may still be queued: a few ms.
constexpr int64_t unnoticedMs = 100;

// A manager over fake encoders, at a fixed clock, with the sources the test sets.
class managerRun : public broadcastRun {
public:
    explicit managerRun(int64_t speed = 1) : broadcastRun(speed)
    {
        run.registrations().dj = &dj;
        run.registrations().relay = &relay;
        captureRunningFlag = false;
    }
    ~managerRun()
    {
        setkill(true);
        manager.reset();
        captureRunningFlag = false;
    }
    void add(const config::endpointInfo_t& e) { gConfig.setEndpoint(e); }
    // A Pelorin 2.0 endpoint that sends 0x3902 titles, then a Corvane 1 one.
    void addPelorinAndCorvane(int plrnPort, int corvanePort, int corvaneBitrate = 128000)
    {
        config::endpointInfo_t p2 = corvaneEndpoint("p2", plrnPort, 128000, "pw", config::PROTO_PLRN2);
        p2.networkInfo.plrnNewMetadata = true;
        add(p2);
        add(corvaneEndpoint("c1", corvanePort, corvaneBitrate));
    }
    sourceAndEndpointManager& make(decoderEncoderLink* link = nullptr)
    {
        manager = std::make_unique<sourceAndEndpointManager>(
            stalls, nullptr, link, run.registrations(),
            [this](const config::endpointInfo_t& e) {
                auto enc = std::make_unique<fakeEncoder>(e.encoderInfo.bitrate);
                encoders.push_back(enc.get());
                return enc;
            },
            [this] { return clock.load(); });
        return *manager;
    }
    // Waits until nothing sender n wrote (its login) waits in the socket for
    // the server, so that its titles are timed by the encoder buffer alone.
    void drained(unsigned long n)
    {
        metadataSink* sink = manager->titleSink(n);
        EXPECT_TRUE(eventually([&] { return sink->getTimingAdjustment().first == 0; })) << "sender " << n;
    }
    // Waits until sink n has taken the title; its time then, in epoch milliseconds.
    int64_t sentTime(unsigned long n, const std::string& title)
    {
        metadataSink* sink = manager->titleSink(n);
        EXPECT_TRUE(eventually([&] { return sink->getLastLocal()->title == title; })) << title;
        const metadataSink::timedEntry e = sink->getLastLocal();
        EXPECT_EQ(e.sendTime, e.sendTimeMs / 1000) << "the two forms of the time agree";
        return e.sendTimeMs;
    }

    serviceRun run{componentKinds{}}; // holds the registrations of the sources below
    fakes::liveSource dj;
    fakes::liveSource relay;
    std::atomic<int64_t> clock{epochMs()};
    std::vector<fakeEncoder*> encoders;
    std::unique_ptr<sourceAndEndpointManager> manager;
};

bool streaming(const server& s)
{
    const auto& all = s.sessionsLocked();
    return !all.empty() && !all.back().header.empty();
}

entry_t titled(const std::string& text)
{
    entry_t e;
    e.title = text;
    e.fromCorvaneDJ() = true;
    return e;
}

TEST(SourceKinds, OrderAndEquality)
{
    using s = source_t;
    EXPECT_TRUE(s() == s::S_KILL());
    EXPECT_FALSE(s::S_DJ("") == s::S_DISK());
    EXPECT_TRUE(s::S_DJ("ann") == s::S_DJ("ann"));
    EXPECT_FALSE(s::S_DJ("ann") == s::S_DJ("bob"));
    std::map<s, int> m{{s::S_KILL(), 5},    {s::S_RELAY(), 4},   {s::S_LIVE(), 3},
                       {s::S_DJ("bob"), 2}, {s::S_DJ("ann"), 1}, {s::S_DISK(), 0}};
    int expected = 0;
    for (const auto& [key, order] : m) EXPECT_EQ(order, expected++);
}

TEST(SourceKinds, EntryCopiesKeepTimeAndFlags)
{
    entry_t e(uniString::utf8("t"), metadata(), 42);
    e.fromPlrnDJ2() = true;
    const entry_t copy(e);
    entry_t assigned;
    assigned = e;
    for (const entry_t* x : {static_cast<const entry_t*>(&copy), static_cast<const entry_t*>(&assigned)}) {
        EXPECT_EQ(x->sendTime, 42);
        EXPECT_FALSE(x->fromCorvaneDJ());
        EXPECT_FALSE(x->fromPlrnDJ1());
        EXPECT_TRUE(x->fromPlrnDJ2());
    }
}

TEST(Manager, WhichFollowsStopCaptureDJRelayPlaylist)
{
    managerRun run;
    sourceAndEndpointManager& m = run.make();
    EXPECT_TRUE(m.which() == source_t::S_DISK());
    run.relay.activate("mp3");
    EXPECT_TRUE(m.which() == source_t::S_RELAY());
    run.dj.activate("mp3", "ann");
    EXPECT_TRUE(m.which() == source_t::S_DJ("ann")) << "a DJ over a relay";
    captureRunningFlag = true;
    EXPECT_TRUE(m.which() == source_t::S_LIVE()) << "capture over a DJ";
    setkill(true);
    EXPECT_TRUE(m.which() == source_t::S_KILL());
}

TEST(Manager, RefusesEndpointsItCannotSetUp)
{
    struct setUpCase {
        const char* name;
        config::endpointInfo_t endpoint;
        const char* error;
    };
    config::endpointInfo_t slow = corvaneEndpoint("slow", 8000, 7);
    config::endpointInfo_t odd = corvaneEndpoint("odd", 8000, 128000);
    odd.encoderInfo.encoder = "ogg";
    const setUpCase cases[] = {
        {"bit rate", slow, "[SOURCEANDENDPOINTMANAGER] Bit rate 7 of endpoint 1 is too low"},
        {"encoder", odd, "[SOURCEANDENDPOINTMANAGER] Unknown encoder type ogg"},
    };
    for (const auto& c : cases) {
        decoderEncoderLink link;
        managerRun run;
        run.add(c.endpoint);
        sourceAndEndpointManager m(run.stalls, nullptr, &link, run.run.registrations()); // the real encoder factory
        try {
            m.init();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
        EXPECT_EQ(m.broadcasterCount(), 0u);
        setkill(true);
    }
}

TEST(Manager, PelorinAndCorvaneEndpointsRunSideBySide)
{
    managerRun run;
    server corvane;
    fakePlrnServer plrn;
    run.addPelorinAndCorvane(plrn.port(), corvane.port());
    sourceAndEndpointManager& m = run.make();
    m.init();
    ASSERT_EQ(m.broadcasterCount(), 2u);
    ASSERT_EQ(run.encoders.size(), 2u);
    EXPECT_EQ(run.encoders[0]->threadName, "enc1");
    EXPECT_EQ(run.encoders[1]->threadName, "enc2");
    EXPECT_EQ(m.broadcaster(0)->name(), "Corvane 2.0/2.1");
    EXPECT_EQ(m.broadcaster(1)->name(), "Corvane 1.0");
    // One Pelorin broadcaster is both the endpoint's sender and its title sink.
    EXPECT_EQ(dynamic_cast<metadataSink*>(m.broadcaster(0)), m.titleSink(0));
    EXPECT_EQ(run.countLog("[SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting"), 1u);
    EXPECT_EQ(run.countLog("[SOURCEANDENDPOINTMANAGER] Broadcast thread 2 starting"), 1u);

    run.drained(1);
    m.distributeMetadata(titled("both"), source_t::S_DISK(), false);
    // Nothing buffered: the title goes with the next audio.
    EXPECT_NEAR(static_cast<double>(run.sentTime(1, "both") - run.clock), 0.0, unnoticedMs);
    ASSERT_TRUE(corvane.waitFor([&] { return corvane.titlesLocked().size() == 1; }, std::chrono::seconds(10)));
    const bool titleFrame = plrn.waitFor([&] {
        for (const auto& session : plrn.sessionsLocked())
            for (const auto& f : session.frames)
                if (f.type == 0x3902) return true;
        return false;
    });
    std::string seen;
    for (const auto& session : plrn.sessions())
        for (const auto& f : session.frames) seen += std::to_string(f.type) + " ";
    EXPECT_TRUE(titleFrame) << "no title document reached the Pelorin server; frames: " << seen;
    try {
        m.broadcaster(2);
        ADD_FAILURE() << "index 2 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broadcaster index 2 out of range");
    }
}

TEST(Manager, TitlesAreTimedByEachEndpointsBufferAndRate)
{
    managerRun run;
    server slowServer, fastServer;
    slowServer.setLogin(server::login::refuse); // nobody drains the buffers
    fastServer.setLogin(server::login::refuse);
    run.add(corvaneEndpoint("slow", slowServer.port(), 128000)); // 16000 bytes a second
    run.add(corvaneEndpoint("fast", fastServer.port(), 448000)); // 56000 bytes a second
    sourceAndEndpointManager& m = run.make();
    m.init();
    run.encoders[0]->fill(36000);
    run.encoders[1]->fill(84000);
    const int64_t t0 = run.clock;
    run.drained(0);
    run.drained(1);
    m.distributeMetadata(titled("one"), source_t::S_DISK(), false);
    // 36000 / 16000 = 2.25 s and 84000 / 56000 = 1.5 s, to the millisecond:
    // the slow endpoint does not hold back the fast one. A refused sender
    // logs in again, and a login line still queued counts too (a few ms).
    const int64_t one0 = run.sentTime(0, "one") - t0;
    const int64_t one1 = run.sentTime(1, "one") - t0;
    EXPECT_NEAR(one0, 2250, unnoticedMs);
    EXPECT_NEAR(one1, 1500, unnoticedMs);
    ASSERT_TRUE(fastServer.waitFor([&] { return fastServer.titlesLocked().size() == 1; }, std::chrono::seconds(6)));
    ASSERT_TRUE(slowServer.waitFor([&] { return slowServer.titlesLocked().size() == 1; }, std::chrono::seconds(6)));
    EXPECT_LT(fastServer.titles()[0].when, slowServer.titles()[0].when);

    // Emptier buffers would put the next title before this one: each endpoint's times only rise.
    run.encoders[0]->getBufferReference().reset();
    run.encoders[1]->getBufferReference().reset();
    m.distributeMetadata(titled("two"), source_t::S_DISK(), false);
    const int64_t two0 = run.sentTime(0, "two") - t0;
    const int64_t two1 = run.sentTime(1, "two") - t0;
    EXPECT_GE(two0, one0);
    EXPECT_GE(two1, one1);
    EXPECT_LE(two0 - one0, unnoticedMs);
    EXPECT_LE(two1 - one1, unnoticedMs);
}

TEST(Manager, EveryEndpointSharesTheOneEntryAtItsOwnTime)
{
    managerRun run;
    server slowServer, fastServer;
    slowServer.setLogin(server::login::refuse);
    fastServer.setLogin(server::login::refuse);
    run.add(corvaneEndpoint("slow", slowServer.port(), 128000));
    run.add(corvaneEndpoint("fast", fastServer.port(), 448000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    run.encoders[0]->fill(16000); // one second ahead of the slow endpoint's title
    const int64_t t0 = run.clock;
    run.drained(0);
    run.drained(1);
    auto posted = std::make_shared<entry_t>(titled("shared"));
    posted->songMetadata = tags({{"TIT2", "Name"}, {"APIC", std::string(4096, 'p')}});
    const entry_t* original = posted.get();
    m.distributeSharedMetadata(posted, source_t::S_DISK(), false);
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "shared") - t0), 1000.0, unnoticedMs);
    EXPECT_NEAR(static_cast<double>(run.sentTime(1, "shared") - t0), 0.0, unnoticedMs);
    EXPECT_EQ(m.titleSink(0)->getLastLocal().entry.get(), original);
    EXPECT_EQ(m.titleSink(1)->getLastLocal().entry.get(), original);
    EXPECT_EQ(original->sendTimeMs, 0) << "the shared entry carries no endpoint's time";

    // The copying entry point makes one copy for all.
    m.distributeMetadata(titled("copied"), source_t::S_DISK(), false);
    run.sentTime(0, "copied");
    run.sentTime(1, "copied");
    const auto first = m.titleSink(0)->getLastLocal().entry;
    EXPECT_NE(first.get(), original);
    EXPECT_EQ(m.titleSink(1)->getLastLocal().entry, first);
}

TEST(Manager, CrossfadeAndFudgeAddToTheTime)
{
    managerRun run;
    server srv;
    srv.setLogin(server::login::refuse);
    gConfig.assign_crossfadeSeconds(0, "4");
    gConfig.assign_corvaneMetadataFudgefactor(0, "2.5");
    run.add(corvaneEndpoint("one", srv.port(), 448000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    const int64_t t0 = run.clock;
    run.encoders[0]->fill(28000);
    // No link exists, so the cross-fader is off and the crossfade flag adds nothing.
    run.drained(0);
    m.distributeMetadata(titled("x"), source_t::S_DISK(), true);
    // 0.5 s of audio + 2.5 s of fudge (+ a login line the refused sender may have queued again)
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "x") - t0), 3000.0, unnoticedMs);
}

// An encoder of the audio path that only holds its place in the link.
class linkedPlace : public encoderBase {
public:
    linkedPlace() : encoderBase(true, 44100, 2) {}
    void setup() override {}
    int demand_process(const char*, int, char*, int) override { return 0; }
};

// The link of the audio path with the cross-fader on, as the service sets it.
class crossfadingPath {
public:
    explicit crossfadingPath(const char* seconds)
    {
        gConfig.assign_crossfadeSeconds(0, seconds);
        link->setUseCrossfade(true);
        place.linkTo(*link);
    }
    // Half-second blocks of 44.1 kHz stereo, each taken by the encoder at once.
    void decode(double seconds)
    {
        const std::vector<char> half(88200, '\x11');
        for (double done = 0; done < seconds; done += 0.5) {
            link->setDecodedData(44100, 2, half.data(), half.size());
            link->encoderDataConsumed(&place, link->encoderDataAvailable(&place));
        }
    }
    std::unique_ptr<decoderEncoderLink> link = std::make_unique<decoderEncoderLink>();
    linkedPlace place; // goes before the link

private:
    crossfadingPath(const crossfadingPath&) = delete;
};

TEST(Manager, StreamEncodersRegisterWithTheHandedLink)
{
    decoderEncoderLink link; // outlives the manager's encoders
    managerRun run;
    server srv;
    run.add(corvaneEndpoint("one", srv.port(), 128000));
    run.add(corvaneEndpoint("two", srv.port(), 64000));
    {
        sourceAndEndpointManager unlinked(run.stalls, nullptr, nullptr, run.run.registrations());
        EXPECT_THROW(unlinked.init(), std::logic_error);
        EXPECT_EQ(unlinked.broadcasterCount(), 0u);
    }
    ASSERT_EQ(gDecoderEncoderLink, nullptr);
    run.manager = std::make_unique<sourceAndEndpointManager>(run.stalls, nullptr, &link, run.run.registrations());
    run.manager->init();
    EXPECT_EQ(link.encoderCount(), 2u);
    EXPECT_EQ(run.manager->broadcasterCount(), 2u);
    setkill(true); // the encoders' threads wait for audio until then
    run.manager->clear();
    EXPECT_EQ(link.encoderCount(), 0u);
}

TEST(Manager, TheCrossfaderAddsWhatItHoldsAheadOfTheNextAudio)
{
    managerRun run;
    server srv;
    srv.setLogin(server::login::refuse);
    crossfadingPath path("2");
    run.clock = epochMs() - 100000; // every title is due at once
    run.add(corvaneEndpoint("one", srv.port(), 128000));
    sourceAndEndpointManager& m = run.make(path.link.get());
    m.init();
    run.encoders[0]->fill(8000); // half a second
    // A song that does not fade waits behind all the ring holds: 1 s of the
    // first block's audio while the ring fills, then the whole 2 s.
    path.decode(1.0);
    m.distributeMetadata(titled("first"), source_t::S_DISK(), false);
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "first") - run.clock), 1500.0, unnoticedMs);
    path.decode(3.0);
    run.clock += 5000;
    m.distributeMetadata(titled("no fade"), source_t::S_DISK(), false);
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "no fade") - run.clock), 2500.0, unnoticedMs);
    // A fade mixes the new song in at once: only the encoder's buffer lies ahead.
    path.link->startCrossfade();
    run.clock += 5000;
    m.distributeMetadata(titled("fades"), source_t::S_DISK(), true);
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "fades") - run.clock), 500.0, unnoticedMs);
}

TEST(Manager, TitlesCountTheStreamBytesQueuedForTheServer)
{
    // Corvane 1: the stream socket's queue. Pelorin: the broadcaster's own
    // send buffer and the socket's queue (faster time fills the kernel's
    // buffers sooner).
    struct queueCase {
        const char* name;
        config::broadcastProtocol_t protocol;
        int64_t speed;
    };
    for (const queueCase c : {queueCase{"corvane", config::PROTO_CORVANE1, 5},
                              queueCase{"pelorin", config::PROTO_PLRN2, 50}}) {
        SCOPED_TRACE(c.name);
        managerRun run(c.speed);
        run.clock = epochMs() - 100000; // the title is due once the server reads again
        server corvane;
        fakePlrnServer plrn;
        const bool pelorin = c.protocol != config::PROTO_CORVANE1;
        run.add(corvaneEndpoint(c.name, pelorin ? plrn.port() : corvane.port(), 128000, "pw", c.protocol));
        sourceAndEndpointManager& m = run.make();
        m.init();
        if (pelorin) {
            ASSERT_TRUE(eventually([&] { return m.broadcaster(0)->getStatus() == "OK"; }));
            plrn.setReading(false);
        } else {
            ASSERT_TRUE(corvane.waitFor([&] { return streaming(corvane); }));
            corvane.setReading(false);
        }
        encoderBuffer& buf = run.encoders[0]->getBufferReference();
        metadataSink* sink = m.titleSink(0);
        ASSERT_TRUE(eventually([&] {
            if (buf.readAvail() < buf.bufSize() / 2) run.encoders[0]->fill(buf.bufSize() / 2);
            return sink->getTimingAdjustment().first > 0;
        })) << "nothing stays queued for the server";
        // Then the sender is stuck: nothing moves for a while.
        const auto ahead = [&] { return buf.readAvail() + static_cast<unsigned long>(sink->getTimingAdjustment().first); };
        unsigned long before = 0;
        int still = 0;
        ASSERT_TRUE(eventually([&] {
            const unsigned long now = ahead();
            still = now == before ? still + 1 : 0;
            before = now;
            std::this_thread::sleep_for(milliseconds(100));
            return still >= 3;
        }));
        // A Pelorin sender holds at most one frame itself: the rest is the socket's queue.
        if (pelorin) {
            EXPECT_GT(sink->getTimingAdjustment().first, 32000);
        }
        m.distributeMetadata(titled("behind the queue"), source_t::S_DISK(), false);
        (pelorin ? plrn.setReading(true) : corvane.setReading(true));
        EXPECT_NEAR(static_cast<double>(run.sentTime(0, "behind the queue") - run.clock),
                    static_cast<double>(before) / 16.0, unnoticedMs);
        setkill(true);
    }
}

TEST(Manager, ATitleTheNextOneOvertookIsNotSent)
{
    managerRun run;
    server corvane;
    fakePlrnServer plrn;
    run.addPelorinAndCorvane(plrn.port(), corvane.port());
    sourceAndEndpointManager& m = run.make();
    m.init();
    // Both due a second from now, when audio that is not encoded yet has gone
    // out: neither can fall due before both are queued.
    run.clock = epochMs() + 1000;
    // A file that gave no audio: the next title follows at the same moment.
    m.distributeMetadata(titled("no audio"), source_t::S_DISK(), false);
    m.distributeMetadata(titled("next song"), source_t::S_DISK(), false);
    for (fakeEncoder* e : run.encoders) e->fill(24000);
    const auto pelorinTitles = [&] {
        std::string seen;
        for (const auto& session : plrn.sessionsLocked())
            for (const auto& f : session.frames)
                if (f.type == 0x3902) seen += f.payload;
        return seen;
    };
    ASSERT_TRUE(plrn.waitFor([&] { return pelorinTitles().find("next song") != std::string::npos; }));
    ASSERT_TRUE(corvane.waitFor([&] { return !corvane.titlesLocked().empty(); }));
    EXPECT_NE(corvane.titles()[0].text.find("song=next%20song "), std::string::npos) << corvane.titles()[0].text;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(corvane.titles().size(), 1u);
    EXPECT_EQ(plrn.waitFor([&] { return pelorinTitles().find("no audio") != std::string::npos; }, milliseconds(300)),
              false);
}

TEST(Manager, TitlesOfASourceOffTheAirWaitForItsTurn)
{
    managerRun run;
    server srv;
    srv.setLogin(server::login::refuse);
    run.add(corvaneEndpoint("one", srv.port(), 448000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    run.drained(0);
    m.distributeMetadata(titled("song"), source_t::S_DISK(), false);
    EXPECT_NEAR(static_cast<double>(run.sentTime(0, "song") - run.clock), 0.0, unnoticedMs);
    m.distributeMetadata(titled("dj's song"), source_t::S_DJ("ann"), false);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(m.titleSink(0)->getLastLocal()->title, "song") << "the DJ is not on the air";

    run.dj.activate("mp3", "ann");
    m.restoreLastMetadata(source_t::S_DJ("ann"), true, false);
    const int64_t djTime = run.sentTime(0, "dj's song");
    // The source just distributed: nothing again unless forced.
    run.clock += 10000;
    m.restoreLastMetadata(source_t::S_DJ("ann"), true, false);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(run.sentTime(0, "dj's song"), djTime);
    m.restoreLastMetadata(true, true);
    int64_t forced = 0;
    EXPECT_TRUE(eventually([&] {
        forced = m.titleSink(0)->getLastLocal().sendTimeMs;
        return forced >= run.clock && forced <= run.clock + unnoticedMs;
    }));

    // A new set under the same login forgets the last one's title: its own
    // set starts without it.
    m.clearLastMetadata(source_t::S_DJ("ann"));
    run.clock += 10000;
    m.restoreLastMetadata(source_t::S_DJ("ann"), false, false);
    EXPECT_GE(run.sentTime(0, ""), forced + 10000) << "an empty title in place of the last set's";
}

// A DJ's title ends with its set. A DJ who takes the air from another goes on
// under an empty title until it sends its own, as its set starts after the
// playlist without an earlier set's title (there the song's title stays).
TEST(Manager, ADJWhoDisplacesAnotherIsNotAnnouncedUnderTheOthersTitle)
{
    managerRun run;
    server srv;
    srv.setLogin(server::login::refuse);
    run.add(corvaneEndpoint("one", srv.port(), 448000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    run.drained(0);
    m.distributeMetadata(titled("song"), source_t::S_DISK(), false);
    run.sentTime(0, "song");
    run.dj.activate("mp3", "ann");
    m.restoreLastMetadata(source_t::S_DJ("ann"), true, false);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(m.titleSink(0)->getLastLocal()->title, "song") << "after the playlist";
    m.distributeMetadata(titled("ann's song"), source_t::S_DJ("ann"), false);
    run.sentTime(0, "ann's song");

    run.clock += 10000;
    run.dj.activate("mp3", "bob");
    m.restoreLastMetadata(source_t::S_DJ("bob"), true, false);
    EXPECT_GE(run.sentTime(0, ""), run.clock.load()) << "bob goes on without ann's title";
    m.distributeMetadata(titled("bob's song"), source_t::S_DJ("bob"), false);
    run.sentTime(0, "bob's song");

    // A source with a title of its own gets it back.
    run.clock += 10000;
    run.dj.activate("mp3", "ann");
    m.restoreLastMetadata(source_t::S_DJ("ann"), true, false);
    EXPECT_GE(run.sentTime(0, "ann's song"), run.clock.load());
}

TEST(Manager, ADeadServerDoesNotStopTheOtherEndpoint)
{
    managerRun run(20);
    server dead, live;
    dead.down();
    run.add(corvaneEndpoint("dead", dead.port(), 128000));
    run.add(corvaneEndpoint("live", live.port(), 128000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    run.encoders[0]->fill(50000);
    run.encoders[1]->fill(50000);
    ASSERT_TRUE(
        live.waitFor([&] { return !live.sessionsLocked().empty() && live.sessionsLocked()[0].audio.size() == 50000; }));
    EXPECT_TRUE(eventually([&] { return m.broadcaster(0)->getStatus() == "Error connecting to stream host"; }));
    EXPECT_EQ(m.broadcaster(1)->getStatus(), "OK");
    EXPECT_TRUE(eventually([&] { return m.broadcaster(1)->getBytesSent() == 50000u; }));
    m.distributeMetadata(titled("for all"), source_t::S_DISK(), false);
    ASSERT_TRUE(live.waitFor([&] { return live.titlesLocked().size() == 1; }));
}

TEST(Manager, ADroppedStreamSchedulesTheCurrentTitleAgain)
{
    managerRun run(20);
    server srv;
    srv.closeStreamAfter(30000);
    run.add(corvaneEndpoint("one", srv.port(), 448000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    m.distributeMetadata(titled("current"), source_t::S_DISK(), false);
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 1; }));
    run.encoders[0]->fill(100000);
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 2; }));
    EXPECT_NE(srv.titles()[1].text.find("song=current "), std::string::npos);
}

// The titles of the 0x3902 documents the Pelorin server received, in order.
std::vector<std::string> plrnTitles(const std::vector<fakePlrnServer::session>& sessions)
{
    std::vector<std::string> out;
    for (const auto& session : sessions)
        for (const auto& f : session.frames)
            if (f.type == 0x3902) {
                const size_t from = f.payload.find("<TIT2>"), to = f.payload.find("</TIT2>");
                out.push_back(from < to && to != std::string::npos ? f.payload.substr(from + 6, to - from - 6)
                                                                   : "?" + f.payload);
            }
    return out;
}

TEST(Manager, ADroppedStreamSchedulesTheTitleAgainOnItsOwnEndpointOnly)
{
    managerRun run(20);
    fakePlrnServer plrn;
    server corvane;
    corvane.closeStreamAfter(30000);
    run.addPelorinAndCorvane(plrn.port(), corvane.port(), 448000);
    sourceAndEndpointManager& m = run.make();
    m.init();
    m.distributeMetadata(titled("current"), source_t::S_DISK(), false);
    ASSERT_TRUE(corvane.waitFor([&] { return corvane.titlesLocked().size() == 1; }));
    ASSERT_TRUE(plrn.waitFor([&] { return plrnTitles(plrn.sessionsLocked()).size() == 1; }));

    // The Corvane 1 server drops the stream: it gets the title again.
    run.encoders[1]->fill(100000);
    ASSERT_TRUE(corvane.waitFor([&] { return corvane.titlesLocked().size() == 2; }));
    EXPECT_NE(corvane.titles()[1].text.find("song=current "), std::string::npos);

    // A later title, a second of audio after a second copy would have gone,
    // shows what the Pelorin server got meanwhile.
    run.clock = epochMs();
    run.encoders[0]->fill(16000);
    m.distributeMetadata(titled("next"), source_t::S_DISK(), false);
    ASSERT_TRUE(plrn.waitFor([&] {
        const auto sent = plrnTitles(plrn.sessionsLocked());
        return !sent.empty() && sent.back() == "next";
    }));
    EXPECT_EQ(plrnTitles(plrn.sessions()), (std::vector<std::string>{"current", "next"}));
}

TEST(Manager, ClearStopsEverythingPromptly)
{
    managerRun run;
    server dead;
    dead.down();
    run.add(corvaneEndpoint("a", dead.port(), 128000));
    run.add(corvaneEndpoint("b", dead.port(), 128000));
    sourceAndEndpointManager& m = run.make();
    m.init();
    ASSERT_TRUE(eventually([&] { return m.broadcaster(1)->getStatus() == "Error connecting to stream host"; }));
    setkill(true);
    const auto begin = std::chrono::steady_clock::now();
    m.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(500));
    EXPECT_EQ(m.broadcasterCount(), 0u);
}

TEST(Manager, TheProtocolTableMakesEachEndpointsSender)
{
    broadcastRun run;
    struct row {
        int protocol;
        const char* name; // empty: no sender
        bool oneThreadForBoth;
    };
    const row rows[] = {{0, "", false},
                        {config::PROTO_CORVANE1, "Corvane 1.0", false},
                        {config::PROTO_PLRN2, "Corvane 2.0/2.1", true},
                        {config::PROTO_PLRN21, "Corvane 2.0/2.1", true},
                        {4, "", false}};
    for (const row& r : rows) {
        const senderFactory make = findSenderFactory(r.protocol);
        if (std::string(r.name).empty()) {
            EXPECT_EQ(make, nullptr) << r.protocol;
            continue;
        }
        ASSERT_NE(make, nullptr) << r.protocol;
        const config::endpointInfo_t e = corvaneEndpoint("one", 8000, 128000, "pw",
                                                         static_cast<config::broadcastProtocol_t>(r.protocol));
        const streamRate rate(128000);
        encoderBuffer buf;
        const std::unique_ptr<endpointSender> sender = make({e, 1, rate, buf, run.stalls, nullptr, [] {}});
        EXPECT_EQ(sender->broadcaster().name(), r.name) << r.protocol;
        EXPECT_EQ(sender->getStatus(), "Disconnected") << r.protocol;
        const bool same = dynamic_cast<void*>(&sender->titleSink()) == dynamic_cast<void*>(&sender->broadcaster());
        EXPECT_EQ(same, r.oneThreadForBoth) << r.protocol;
    }
}

TEST(Manager, AnEndpointWithoutASenderIsRefused)
{
    managerRun run;
    run.add(corvaneEndpoint("one", 8000, 128000, "pw", static_cast<config::broadcastProtocol_t>(9)));
    sourceAndEndpointManager& m = run.make();
    try {
        m.init();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[SOURCEANDENDPOINTMANAGER] Unknown protocol 9 of endpoint 1");
    }
    EXPECT_EQ(m.broadcasterCount(), 0u);
}

// The daemon's row over a run's parts: the manager and its stall manager are
// handed to the decode thread and to the rows above while it runs, and taken
// back when it stops.
TEST(Manager, TheEndpointsRowHandsItsManagerWhileItRuns)
{
    broadcastRun quiet; // no endpoints configured
    decoderEncoderLink link;
    runFixture run;
    registerBroadcastComponents(run.kinds());
    run.parts().link = &link;
    const sourceRegistrations& sources = run.run.registrations();

    ASSERT_TRUE(run.run.start("Endpoints"));
    auto* const manager = dynamic_cast<sourceAndEndpointManager*>(run.parts().endpoints);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(sources.source.load(), static_cast<currentSourceProvider*>(manager));
    EXPECT_NE(dynamic_cast<broadcastStallManager*>(sources.timedContent.load()), nullptr);
    EXPECT_EQ(manager->broadcasterCount(), 0u);
    EXPECT_EQ(quiet.countLog("[MAIN] Streaming thread starting"), 1u);

    run.run.stop("Endpoints");
    EXPECT_FALSE(run.run.running("Endpoints"));
    EXPECT_EQ(run.parts().endpoints, nullptr);
    EXPECT_EQ(sources.source.load(), nullptr);
    EXPECT_EQ(sources.timedContent.load(), nullptr);
    run.parts().link = nullptr;
}

// An endpoint it cannot set up stops the daemon's start: the row may not fail.
TEST(Manager, AnEndpointTheRowCannotSetUpFailsItsStart)
{
    broadcastRun quiet;
    gConfig.setEndpoint(corvaneEndpoint("slow", 8000, 7));
    decoderEncoderLink link;
    runFixture run;
    registerBroadcastComponents(run.kinds());
    run.parts().link = &link;
    try {
        run.run.start("Endpoints");
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[SOURCEANDENDPOINTMANAGER] Bit rate 7 of endpoint 1 is too low");
    }
    run.run.shutDown();
    EXPECT_EQ(run.parts().endpoints, nullptr);
    EXPECT_EQ(run.run.registrations().source.load(), nullptr);
    run.parts().link = nullptr;
}

} // namespace
