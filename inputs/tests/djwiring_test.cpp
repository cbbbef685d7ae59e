// The DJ manager and the Corvane 1 DJ listener as the service makes them:
// the calendar lets a DJ in and out, the admin kick drops and bans it, and
// stopping the DJ servers leaves no DJ on the air.

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/calendarwiring.h"
#include "engine/run.h"
#include "engine/control.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/runfixture.h"
#include "inputs/register.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"
#include "playlists/tests/calendarfakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using djtest::corvaneAccepted;
using djtest::corvaneLogin;
using djtest::corvaneRefused;
using djtest::djClient;
using djtest::waitUntil;
using namespace std::chrono_literals;

// The start order matters: SetUp asserts that parts().djs exists once the DJ manager runs, fills
// it with the one account owl, and only then starts the DJ server. Every test therefore begins
// with a known account that no calendar event has enabled yet.
class DJWiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gConfig is global, so it is emptied before loading and again in TearDown; otherwise
        // options of one test would still be set in the next.
        gConfig.clearAll();
        ASSERT_TRUE(gConfig.load(folder.write("c.conf", "screenlog=0\ndjport=" + std::to_string(djPort) + "\n")));
        registerInputComponents(run.kinds());
        run.liveRings();
        ASSERT_TRUE(run.run.start("DJ manager"));
        ASSERT_NE(run.parts().djs, nullptr);
        run.parts().djs->setDJMap({{"owl", djMapInfo(1, "owl", "owl-secret")}});
        ASSERT_TRUE(run.run.start("DJ server"));
        ASSERT_TRUE(run.run.running("DJ server"));
    }
    void TearDown() override
    {
        // The reverse of the start order, so the server is gone before the manager that holds its
        // accounts.
        run.run.stop("DJ server");
        run.run.stop("DJ manager");
        gConfig.clearAll();
    }
    bool onAir()
    {
        // The out-parameters are needed for the call, but only the return value and the type count
        // here. The type is "mpeg" after the client has sent content-type:audio/mpeg, so this is
        // stricter than djActive(), which takes any active DJ.
        djMapInfo r;
        std::string type, peer;
        int port = 0;
        return run.parts().djs->activeDJInfo(r, type, peer, port) && type == "mpeg";
    }
    bool djActive()
    {
        djMapInfo r;
        std::string type, peer;
        int port = 0;
        return run.parts().djs->activeDJInfo(r, type, peer, port);
    }
    void kick(const std::string& duration)
    {
        // Goes through the admin page's own action with a request built by hand, so the duration
        // is parsed from text as it would be from the URL.
        fakes::request r(controlUrlTag("/kickdj"), {{"duration", duration}});
        kickDJAction(run.parts(), r);
    }

    // Members are destroyed in reverse order, so run goes first, while the folder with its
    // configuration file and the log capture still exist.
    logCapture log;
    tempFolder folder{"djwiring"};
    const int djPort = djonair::freeDJPortPair();
    runFixture run;
};

// The daemon tests' DJ slot lets the DJ in at the first pass whatever the hour,
// also when that pass comes after midnight, and keeps it in for a while.
TEST(DJOnAirCalendar, LetsTheDJInAtAnyTimeOfDay)
{
    berlinTimeZone zone;
    // The times are chosen around day and clock changes. 23:59:30 plus 40 s puts the first pass at
    // 00:00:10 the next day; 01:59:50 on 29 March plus 15 s crosses the jump from 02:00 to 03:00
    // in Berlin; 24 October runs into the day the clocks go back.
    const struct {
        const char* written;
        long firstPass; // seconds after writing
    } cases[] = {
        {"2026-03-02 12:00:00", 1},  {"2026-03-02 23:58:30", 30}, {"2026-03-02 23:59:30", 40},
        {"2026-03-02 23:59:59", 2},  {"2026-03-03 00:00:20", 5},  {"2026-03-28 23:59:50", 15},
        {"2026-03-29 01:59:50", 15}, {"2026-10-24 23:59:50", 15},
    };
    for (const auto& c : cases) {
        fakeSwitch target;
        testClock clock;
        clock.set(c.written);
        calendarMgr mgr(target, clock.function());
        ASSERT_TRUE(mgr.loadCalendarText(djonair::calendarLettingIn("owl", clock.now()), "calendar.xml"));
        clock.advance(c.firstPass);
        mgr.timeSlice();
        EXPECT_EQ(target.take(), "+D:owl") << "written at " << c.written;
        // Nothing recorded an hour later means both that the DJ was not enabled a second time and
        // that its slot has not ended.
        clock.advance(3600);
        mgr.timeSlice();
        EXPECT_EQ(target.take(), "") << "an hour later, written at " << c.written;
    }
}

TEST_F(DJWiring, TheCalendarLetsTheDJInAndOut)
{
    calendarWiring& calendar = run.run.calendarSwitch();
    {
        // The password is right, so only the missing calendar permission can cause the refusal.
        // The scope ends this client before the real login.
        djClient early(djPort + 1);
        EXPECT_EQ(corvaneLogin(early, "owl", "owl-secret"), corvaneRefused) << "not yet enabled";
    }
    ASSERT_TRUE(calendar.enableDJ("owl", false));
    djClient dj(djPort + 1);
    ASSERT_EQ(corvaneLogin(dj, "owl", "owl-secret"), corvaneAccepted);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\nsound"));
    // "sound" is 5 bytes. Exactly 5 in the ring shows that the audio arrived and that none of the
    // header lines were passed on as sound.
    ASSERT_TRUE(waitUntil([&] { return onAir() && run.djRing().readAvail() == 5; }));
    calendar.disableDJ("owl");
    EXPECT_TRUE(dj.waitClosed());
    // Polled on its own, as the client may see its socket close before the manager has cleared the
    // active DJ.
    EXPECT_TRUE(waitUntil([&] { return !djActive(); }));
}

TEST_F(DJWiring, AKickDropsAndBansTheDJOnTheAir)
{
    ASSERT_TRUE(run.run.calendarSwitch().enableDJ("owl", false));
    djClient dj(djPort + 1);
    ASSERT_EQ(corvaneLogin(dj, "owl", "owl-secret"), corvaneAccepted);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return onAir(); }));
    kick("00:10:00");
    EXPECT_TRUE(dj.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return !djActive(); }));
    // The calendar still has owl enabled and the password is unchanged, so the refusal comes from
    // the ban alone.
    djClient again(djPort + 1);
    EXPECT_EQ(corvaneLogin(again, "owl", "owl-secret"), corvaneRefused) << "banned";
    const std::list<djMapInfo> accounts = run.parts().djs->listDJs();
    ASSERT_EQ(accounts.size(), 1u);
    // 00:10:00 is 600 s from the kick; asking for more than 500 leaves 100 s for a slow run.
    EXPECT_GT(accounts.front().banTime, ::time(nullptr) + 500);
}

TEST_F(DJWiring, StoppingTheServersLeavesNoDJOnTheAir)
{
    ASSERT_TRUE(run.run.calendarSwitch().enableDJ("owl", false));
    djClient dj(djPort + 1);
    ASSERT_EQ(corvaneLogin(dj, "owl", "owl-secret"), corvaneAccepted);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return onAir(); }));
    run.run.stop("DJ server");
    EXPECT_FALSE(run.run.running("DJ server"));
    // Checked without waiting, unlike in the other tests: by the time stop() returns, the DJ must
    // already be off the air.
    EXPECT_FALSE(djActive());
    EXPECT_TRUE(dj.waitClosed());
}

TEST_F(DJWiring, AccountsChangedOverTheAdminInterfaceAreWrittenBack)
{
    // The file numbers the accounts anew: fox, added after owl, becomes 1 and owl 2. The changed
    // password and priority must move with owl to the new number.
    run.parts().djs->addDJ("fox", "fox-secret", 3);
    run.parts().djs->modifyDJ("owl", "new-owl-secret", 2);
    uniString::utf8 error;
    ASSERT_TRUE(gConfig.rewriteConfigFile(error)) << error.hideAsString();
    std::ifstream in(folder.path("c.conf"));
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"djlogin_1=fox", "djpassword_1=fox-secret", "djpriority_1=3", "djlogin_2=owl",
                             "djpassword_2=new-owl-secret", "djpriority_2=2"})
        EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;

    // Without the manager the options' own accounts are written, as before.
    run.run.stop("DJ server");
    run.run.stop("DJ manager");
    ASSERT_EQ(run.parts().djs, nullptr);
    ASSERT_TRUE(gConfig.rewriteConfigFile(error)) << error.hideAsString();
    std::ifstream again(folder.path("c.conf"));
    const std::string plain((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    // The configuration loaded in SetUp held only screenlog and djport. The accounts given to the
    // manager, and the earlier rewrite, must not have left logins in the options.
    EXPECT_EQ(plain.find("djlogin_"), std::string::npos) << plain;
}

} // namespace
