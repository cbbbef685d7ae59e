// The calendar manager: its pass with deferred deactivations and removals, the
// lock order against the playlist manager, and the admin operations.

#include "playlists/calendarmgr.h"
#include "playlists/tests/calendarfakes.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Drives the calendar manager through its passes and admin calls and reads the effects from a
// recording switch, the captured log and the event count. Time moves only when a test sets the
// clock, and timeSlice does the due work for that moment. A request through deactivateByID is
// queued until the next pass, while aborting and removing act at once. Events that share a DJ
// account or relay url also share its switching off, which is left to the last active one.
class calendarManager : public ::testing::Test {
protected:
    // Runs after the members are built, so the text is already read as Berlin time. The day is a
    // Monday.
    calendarManager() { clock.set("2026-03-02 08:00:00"); }

    // A once-only playlist event that the next pass switches on.
    int addNow(const char* name = "pl")
    {
        return mgr.addPlaylistEventLocked("", "", "", "", "", "", "", "", "", name);
    }
    // Repeat 127 stands for every day, so the event stays in the calendar after it is switched
    // off. With an empty start time it is due at the next pass.
    int addDJ(const char* name, const char* startTime = "")
    {
        return mgr.addDJEventLocked("", "", startTime, "", "", "127", "", name);
    }
    int addRelay(const char* url, const char* startTime = "")
    {
        return mgr.addRelayEventLocked("", "", startTime, "", "", "127", url, "");
    }

    // First member, so the time zone is set before the others are built and put back after they
    // are gone.
    berlinTimeZone zone;
    logCapture log;
    fakeSwitch target;
    testClock clock;
    calendarMgr mgr{target, clock.function()};
};

TEST_F(calendarManager, emptyPassOnlyReadsTheClock)
{
    mgr.timeSlice();
    EXPECT_TRUE(log.texts().empty());
    // Goes back to "0" at the end of the test; the configuration is global, and the extra log line
    // would upset later tests.
    const optionSetting debug("calendardebug", "1", "0");
    mgr.timeSlice();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CALENDARMGR] timeSlice"});
}

TEST_F(calendarManager, idsCountFromOneAndAreNotGivenTwice)
{
    EXPECT_EQ(addNow(), 1);
    EXPECT_THROW(mgr.addDJEventLocked("", "", "", "", "", "", "", ""), std::runtime_error);
    EXPECT_EQ(addDJ("d"), 2) << "a refused add takes no id";
    // The highest id is freed, yet the next add gets 3. A late request for id 2 therefore cannot
    // reach a different event.
    mgr.removeEventLocked(2);
    EXPECT_EQ(addRelay("http://h/"), 3);
}

TEST_F(calendarManager, deferredDeactivationEndsAOnceOnlyEvent)
{
    addNow("a");
    addNow("b");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+P:a +P:b");
    log.texts();

    // Requests are merely queued here. The negative ids are dropped without a log line, unlike the
    // unknown positive id in the next test.
    mgr.deactivateByID(2);
    mgr.deactivateByID(2);
    mgr.deactivateByID(-1);
    mgr.deactivateByID(-2);
    EXPECT_TRUE(log.texts().empty());
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "-P:2") << "asked twice: switched off once, as it is no longer active";
    // Event b had no repeat, so being switched off ends it and the same pass removes it; a is
    // still active.
    EXPECT_EQ(mgr.eventCount(), 1u);
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("[CALENDARMGR] Removing event  m_playlist=b", 0), 0u) << texts[0];
}

// An id is looked up twice: when it is requested, where an unknown one is logged and not queued,
// and again in the pass, since the event may have been removed in between.
TEST_F(calendarManager, deferredIdsThatAreGone)
{
    const int id = addDJ("d", "23:00:00");
    mgr.deactivateByID(id);
    mgr.removeEventLocked(id);
    log.texts();
    mgr.timeSlice();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CALENDARMGR] timeSlice id 1 not found"});
    mgr.deactivateByID(7);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[CALENDARMGR] deactivateByID id 7 not found"});
    mgr.timeSlice();
    EXPECT_TRUE(log.texts().empty()) << "nothing was queued";
}

TEST_F(calendarManager, removalsAreLoggedInDescendingIdOrder)
{
    // A once-only event whose switching on is refused is finished, so all three end in one pass
    // and the order of their removal shows in the log.
    target.refused = {"a", "b", "c"};
    addNow("a");
    addNow("b");
    addNow("c");
    log.texts();
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "xP:a xP:b xP:c") << "stepped in ascending id order";
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("m_playlist=c "), std::string::npos);
    EXPECT_NE(texts[1].find("m_playlist=b "), std::string::npos);
    EXPECT_NE(texts[2].find("m_playlist=a "), std::string::npos);
    EXPECT_EQ(mgr.eventCount(), 0u);
}

// The main thread waits inside an activation for the playlist manager's lock,
// which the decode thread holds while it calls deactivateByID.
TEST_F(calendarManager, noLockIsHeldWhileAnEventSwitches)
{
    std::mutex playlistLock;
    std::atomic<bool> entered{false};
    // Runs inside activatePlaylist on the thread of the pass and blocks there, as the playlist
    // manager would with its lock taken.
    target.onActivatePlaylist = [&] {
        entered = true;
        std::lock_guard<std::mutex> wait(playlistLock);
    };
    const int id = addNow();
    // Taken before the pass starts, so the activation is certain to block.
    std::unique_lock<std::mutex> decodeThreadHolds(playlistLock);
    std::thread mainThread([&] { mgr.timeSlice(); });
    while (!entered) std::this_thread::yield();
    // Runs on a thread of its own, because the call would hang this one if the pass held the
    // calendar's lock across the activation.
    auto deactivation = std::async(std::launch::async, [&] { mgr.deactivateByID(id); });
    // The time limit turns a deadlock into a failed check instead of a test run that never ends.
    const bool done = deactivation.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Released before the outcome is checked: the pass, and a blocked deactivation behind it, can
    // then finish and be joined in either case.
    decodeThreadHolds.unlock();
    mainThread.join();
    deactivation.wait();
    EXPECT_TRUE(done) << "deactivateByID waited for the calendar lock held across an activation";
    // The hook refers to local variables of this test and is not needed for the second pass.
    target.onActivatePlaylist = nullptr;
    mgr.timeSlice();
    // The request arrived while its event was still being switched on, and it must not be lost.
    EXPECT_EQ(target.take(), "+P:pl -P:1");
}

TEST_F(calendarManager, addWithOnlyANameUsesTheDefaults)
{
    addNow("Jazz");
    // The listing for admins adds the active flag and the id, which the calendar file does not
    // hold.
    EXPECT_EQ(mgr.listEvents().hideAsString(),
              "<event type=\"playlist\">\n"
              "<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >Jazz</playlist>\n"
              "<active>0</active>\n"
              "<id>1</id>\n"
              "<calendar  starttime=\"00:00:00\" timeoffset=\"00:00:00\" />\n"
              "</event>\n");
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("[CALENDARMGR] Adding playlist event: m_playlist=Jazz m_loopAtEnd=0", 0), 0u);
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+P:Jazz");
    EXPECT_EQ(target.lastPlaylist.priority, 1);
    EXPECT_NE(mgr.listEvents().hideAsString().find("<active>1</active>"), std::string::npos);
}

TEST_F(calendarManager, namesReachTheLogEscaped)
{
    // Unescaped, the line break would let the rest of the name pass for a log line of its own, and
    // the escape character would reach a terminal.
    const int playlist = addNow("Jazz\r\nFAKE\x1b[2J");
    const int dj = addDJ("dj\nW\tforged");
    const int relay = addRelay("http://a/\r\n");
    for (const int id : {playlist, dj, relay}) mgr.removeEvent(id);
    const std::vector<std::string> texts = log.texts();
    // Three adds and three removals; both log the name, so both have to escape it.
    ASSERT_EQ(texts.size(), 6u);
    for (const std::string& t : texts)
        for (const char c : t) EXPECT_FALSE(c == '\r' || c == '\n' || c == '\x1b' || c == '\t') << t;
    EXPECT_NE(texts[0].find("Jazz\\x0d\\x0aFAKE\\x1b[2J"), std::string::npos) << texts[0];
}

TEST_F(calendarManager, addDefaultsOfDJAndRelayEvents)
{
    // Text that is no number gives priority 0, whereas the empty text in the next call gives the
    // default 1.
    mgr.addRelayEventLocked("", "", "", "", "", "", "http://a/", "x");
    mgr.addRelayEventLocked("", "", "", "", "", "", "http://b/", "");
    mgr.addDJEventLocked("", "", "", "", "", "", "", "d");
    const std::string xml = mgr.listEvents().hideAsString();
    EXPECT_NE(xml.find("<relay priority=\"0\" url=\"http://a/\" />"), std::string::npos);
    EXPECT_NE(xml.find("<relay priority=\"1\" url=\"http://b/\" />"), std::string::npos);
    EXPECT_NE(xml.find("<dj archive=\"inherit\">d</dj>"), std::string::npos);
    EXPECT_EQ(xml.find("timeoffset"), std::string::npos) << "only playlist events get a time offset";
    EXPECT_EQ(xml.find("repeat="), std::string::npos);
}

// Ids below 1 are out of range, while 9 is a possible id that no event has; the two get different
// texts. After the refusals the calendar must still be empty.
TEST_F(calendarManager, refusals)
{
    struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { mgr.addPlaylistEventLocked("", "", "", "", "", "", "", "", "", ""); }, "Playlist name cannot be empty"},
        {[&] { mgr.addDJEventLocked("", "", "", "", "", "", "", ""); }, "DJ name cannot be empty"},
        {[&] { mgr.addRelayEventLocked("", "", "", "", "", "", "", ""); }, "Relay url cannot be empty"},
        {[&] { mgr.abortEvent(0); }, "id value is out of range"},
        {[&] { mgr.removeEventLocked(-3); }, "id value is out of range"},
        {[&] { mgr.abortEvent(9); }, "id not found"},
        {[&] { mgr.removeEventLocked(9); }, "id not found"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "not refused: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    EXPECT_EQ(mgr.eventCount(), 0u);
    EXPECT_EQ(mgr.listEvents().hideAsString(), "");
}

TEST_F(calendarManager, abortSwitchesOffOnlyActiveEvents)
{
    // At 08:00 the first event is already due and the second is not, so one of two events for the
    // same account is active.
    const int early = addDJ("nightowl", "07:00:00");
    const int late = addDJ("nightowl", "22:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:nightowl");
    mgr.abortEvent(late);
    mgr.removeEventLocked(late);
    EXPECT_EQ(target.take(), "") << "the waiting event must not disable the account the other one enabled";
    mgr.abortEvent(early);
    EXPECT_EQ(target.take(), "-D:nightowl");
    // 07:00 has passed and the event has no end time, yet the abort holds for the rest of the day;
    // it returns the next morning.
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "") << "a weekday event waits for its next day";
    EXPECT_EQ(mgr.eventCount(), 1u);
    clock.set("2026-03-03 07:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:nightowl");
}

TEST_F(calendarManager, removingAWaitingRelayKeepsTheActiveOne)
{
    const int active = addRelay("http://h:8000/live", "07:00:00");
    const int waiting = addRelay("http://h:8000/live", "21:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+R:http://h:8000/live");
    mgr.removeEventLocked(waiting);
    EXPECT_EQ(target.take(), "");
    // Switches the relay off right away, without waiting for a pass.
    mgr.removeEventLocked(active);
    EXPECT_EQ(target.take(), "-R:http://h:8000/live");
    EXPECT_EQ(mgr.eventCount(), 0u);
}

// Two active events for one DJ account, or for one relay source: the first to
// end must not switch off what the other still needs.
TEST_F(calendarManager, sharedAccountOrRelayIsSwitchedOffByTheLastEventOnly)
{
    // Every day 08:00 for an hour and 08:30 for two hours.
    mgr.addDJEventLocked("", "", "08:00:00", "01:00:00", "", "127", "", "dj");
    // Ids 1 and 3 run from 08:00 to 09:00, ids 2 and 4 from 08:30 to 10:30, so both pairs overlap
    // for half an hour.
    mgr.addDJEventLocked("", "", "08:30:00", "02:00:00", "", "127", "", "dj");
    mgr.addRelayEventLocked("", "", "08:00:00", "01:00:00", "", "127", "http://r/", "3");
    mgr.addRelayEventLocked("", "", "08:30:00", "02:00:00", "", "127", "http://r/", "3");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:dj +R:http://r/");
    clock.set("2026-03-02 08:30:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:dj") << "the account takes the second event's archive flag; the relay is held";
    clock.set("2026-03-02 09:00:01");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "") << "the first events ended while the second ones still hold both";
    clock.set("2026-03-02 10:30:01");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "-D:dj -R:http://r/");

    // 08:45 lies within both spans, so a single pass starts all four events; the shared relay is
    // still switched on just once.
    clock.set("2026-03-03 08:45:00"); // both again; aborted one by one
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:dj +D:dj +R:http://r/");
    // This time the later events go first, which shows that the last holder counts, whichever
    // event that is.
    mgr.abortEvent(2);
    mgr.abortEvent(4);
    EXPECT_EQ(target.take(), "");
    mgr.abortAllEvents();
    EXPECT_EQ(target.take(), "-D:dj -R:http://r/");
}

TEST_F(calendarManager, abortedPeriodicEventReturnsAtItsNextBoundary)
{
    // With these values 09:00 and 10:00 are both starts. The abort at 09:05 falls inside the half
    // hour from 09:00, and the pass right after it must not start the event again.
    mgr.addPlaylistEventLocked("", "", "01:00:00", "00:30:00", "00:00:00", "128", "", "", "", "pl");
    clock.set("2026-03-02 09:00:00");
    mgr.timeSlice();
    clock.set("2026-03-02 09:05:00");
    mgr.abortEvent(1);
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+P:pl -P:1");
    clock.set("2026-03-02 10:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+P:pl");
}

TEST_F(calendarManager, abortAllTouchesOnlyActiveEvents)
{
    mgr.abortAllEvents();
    EXPECT_EQ(target.take(), "");
    addDJ("a");
    addDJ("b", "23:00:00");
    addRelay("http://r/");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:a +R:http://r/");
    mgr.abortAllEvents();
    EXPECT_EQ(target.take(), "-D:a -R:http://r/");
    EXPECT_EQ(mgr.eventCount(), 3u);
}

TEST_F(calendarManager, removeDJEventsRemovesEveryMatch)
{
    addDJ("nightowl");
    addDJ("other");
    addDJ("nightowl", "23:00:00");
    // Differs in case alone and must survive, as names are compared exactly.
    addDJ("NightOwl");
    mgr.timeSlice();
    target.take();
    log.texts();
    mgr.removeDJEvents("nightowl");
    EXPECT_EQ(target.take(), "-D:nightowl");
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    // The blanks around the id keep 1 from matching a longer number such as 10.
    EXPECT_NE(texts[0].find(" m_id=1 "), std::string::npos);
    EXPECT_NE(texts[1].find(" m_id=3 "), std::string::npos);
    EXPECT_EQ(mgr.eventCount(), 2u);
    // A name without events is no error here, whereas removing an unknown id throws.
    mgr.removeDJEvents("nobody");
    EXPECT_EQ(mgr.eventCount(), 2u);
}

TEST_F(calendarManager, anEventThatCannotBeSwitchedOffStays)
{
    target.throwing = {"http://stuck/"};
    addRelay("http://stuck/");
    mgr.timeSlice();
    target.take();
    // The event is switched off before it is erased, so the exception leaves it in the calendar,
    // where it can still be seen and removed later.
    EXPECT_THROW(mgr.removeEventLocked(1), std::runtime_error);
    EXPECT_EQ(mgr.eventCount(), 1u);
}

} // namespace
