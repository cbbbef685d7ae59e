// Event timing through the calendar pass: a test clock is moved over one event
// and every pass is checked for what it switched. Local times are those of
// Europe/Berlin (DST from the last Sunday of March to the last Sunday of
// October); 2026-03-02 is a Monday.

#include "playlists/calendarevent.h"
#include "playlists/tests/calendarfakes.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

namespace {

// One point on a case's timeline: the clock is set to at, one timeSlice runs, and the text
// recorded by the switch during that pass must equal calls. An empty calls is a check too: it
// demands that the pass switched nothing.
struct step {
    const char* at;    // local time of the pass
    const char* calls; // what that pass switched
};

// One row of the table. The string fields go unchanged into addPlaylistEventLocked, so an empty
// one tests how a field that was left out is handled. The steps of a row share one manager, so a
// step also depends on what the passes before it left running.
struct timingCase {
    const char* name;
    const char* startDate;
    const char* endDate;
    // Time of day at which the window opens, except in the rows whose repeat holds 128: there it
    // is the length of the period. 01:00:00 then means once an hour, and 00:00:00 means once a
    // day.
    const char* startTime;
    // Length of the window, counted from its opening. Left empty, the event runs until the end
    // date has passed, as in the row that opens on 2 March and is switched off at 00:00:00 on 5
    // March after an end date of 4 March.
    const char* duration;
    // Shift of the boundaries of a periodic event. A period of 01:00:00 with an offset of 00:30:00
    // runs at half past each hour, and period 0 with offset 06:00:00 runs daily at six.
    const char* timeOffset;
    // A sum of bits: 2 is Monday, 4 is Tuesday, 62 is Monday to Friday and 127 is the whole week.
    // 128 makes the event time periodic, so 130 is a periodic event held to Mondays. 0 or an empty
    // string gives an event that runs once.
    const char* repeat;
    // Clock value while the event is added. It matters for periodic events, whose first run is the
    // first boundary after it: added at 10:45:00 with an hourly period at half past, the event
    // stays quiet until 11:30:00.
    const char* created;
    std::vector<step> steps;
    // Number of events the manager still holds after the last step. 0 means that the passes
    // removed the event themselves, because it had run once or its end date had gone by.
    size_t eventsLeft;
};

// The fake switch writes a plus and the playlist name for switching on, and a minus and the event
// id for switching off. The id 1 fits each row because a row adds a single event to a new manager.
const char* const switchedOn = "+P:pl";
const char* const switchedOff = "-P:1";

// Both ends of a window belong to it. 09:00:00 plus 02:00:00 gives 11:00:00, so a pass at 11:00:00
// switches nothing and the one at 11:00:01 switches off. Many rows therefore test the second on
// either side of a limit. A window longer than its period blocks the next run until it closes: 30
// minutes of period with 45 minutes of duration, opened at 10:00:00, closes at 10:45:01 and opens
// again in that same pass, which gives "-P:1 +P:pl".
const timingCase timingCases[] = {
    {"weekdays 9 to 11",
     "", "", "09:00:00", "02:00:00", "", "62", "2026-03-02 08:00:00",
     {{"2026-03-02 08:59:59", ""}, {"2026-03-02 09:00:00", switchedOn}, {"2026-03-02 11:00:00", ""},
      {"2026-03-02 11:00:01", switchedOff}, {"2026-03-02 12:00:00", ""}, {"2026-03-03 09:00:00", switchedOn},
      {"2026-03-03 11:00:01", switchedOff}, {"2026-03-07 09:30:00", ""}, {"2026-03-08 09:30:00", ""}},
     1},
    {"weekdays, started inside the window",
     "", "", "09:00:00", "02:00:00", "", "62", "2026-03-03 10:29:00",
     {{"2026-03-03 10:30:00", switchedOn}, {"2026-03-03 10:59:59", ""}, {"2026-03-03 11:00:01", switchedOff}},
     1},
    {"weekdays, started after the window",
     "", "", "09:00:00", "02:00:00", "", "62", "2026-03-03 11:29:00",
     {{"2026-03-03 11:30:00", ""}, {"2026-03-03 23:59:59", ""}, {"2026-03-04 09:00:00", switchedOn}},
     1},
    {"weekdays without a duration run until the end date",
     "", "2026/03/04", "20:00:00", "", "", "127", "2026-03-02 08:00:00",
     {{"2026-03-02 20:00:00", switchedOn}, {"2026-03-03 20:00:00", ""}, {"2026-03-04 23:59:59", ""},
      {"2026-03-05 00:00:00", switchedOff}},
     0},
    {"once today",
     "2026/03/02", "", "20:00:00", "01:00:00", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-02 19:59:59", ""}, {"2026-03-02 20:00:00", switchedOn}, {"2026-03-02 21:00:01", switchedOff}},
     0},
    {"once, start date gone by without a run",
     "2026/03/01", "", "20:00:00", "01:00:00", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-02 20:00:00", ""}, {"2026-03-09 20:00:00", ""}},
     1},
    {"once without a start date: the first day whose window a pass meets",
     "", "", "09:00:00", "01:00:00", "", "", "2026-03-02 10:30:00",
     {{"2026-03-02 10:30:00", ""}, {"2026-03-03 09:00:00", switchedOn}, {"2026-03-03 10:00:01", switchedOff}},
     0},
    {"once across midnight",
     "2026/03/02", "", "23:00:00", "02:00:00", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-02 23:00:00", switchedOn}, {"2026-03-03 00:30:00", ""}, {"2026-03-03 01:00:01", switchedOff}},
     0},
    {"Mondays across midnight",
     "", "", "23:00:00", "02:00:00", "", "2", "2026-03-02 08:00:00",
     {{"2026-03-02 23:00:00", switchedOn}, {"2026-03-03 00:59:59", ""}, {"2026-03-03 01:00:01", switchedOff},
      {"2026-03-03 23:00:00", ""}, {"2026-03-09 23:00:00", switchedOn}},
     1},
    {"time periodic, first boundary after loading",
     "", "", "01:00:00", "00:10:00", "00:30:00", "128", "2026-03-02 10:45:00",
     {{"2026-03-02 10:45:00", ""}, {"2026-03-02 11:29:59", ""}, {"2026-03-02 11:30:00", switchedOn},
      {"2026-03-02 11:40:00", ""}, {"2026-03-02 11:40:01", switchedOff}, {"2026-03-02 12:29:59", ""},
      {"2026-03-02 12:30:05", switchedOn}, {"2026-03-02 12:40:06", switchedOff}},
     1},
    {"time periodic on Mondays only",
     "", "", "01:00:00", "00:10:00", "00:00:00", "130", "2026-03-08 10:00:00",
     {{"2026-03-08 11:00:00", ""}, {"2026-03-09 00:00:00", switchedOn}, {"2026-03-09 00:10:01", switchedOff},
      {"2026-03-10 01:00:00", ""}},
     1},
    {"time periodic with period 0 runs once a day at its offset",
     "", "", "00:00:00", "01:00:00", "06:00:00", "128", "2026-03-02 05:00:00",
     {{"2026-03-02 06:00:00", switchedOn}, {"2026-03-02 07:00:01", switchedOff}, {"2026-03-02 08:00:00", ""},
      {"2026-03-03 06:00:00", switchedOn}},
     1},
    {"time periodic longer than its period runs again at once",
     "", "", "00:30:00", "00:45:00", "00:00:00", "128", "2026-03-02 09:50:00",
     {{"2026-03-02 10:00:00", switchedOn}, {"2026-03-02 10:30:00", ""}, {"2026-03-02 10:45:01", "-P:1 +P:pl"}},
     1},
    {"repeat 256 selects no day",
     "", "2026/03/03", "09:00:00", "", "", "256", "2026-03-02 08:00:00",
     {{"2026-03-02 09:00:00", ""}, {"2026-03-03 09:00:00", ""}, {"2026-03-04 00:00:00", ""}},
     0},
    {"a duration outlasts the end date",
     "", "2026/03/02", "23:00:00", "02:00:00", "", "127", "2026-03-02 08:00:00",
     {{"2026-03-02 23:00:00", switchedOn}, {"2026-03-03 00:30:00", ""}, {"2026-03-03 01:00:01", switchedOff}},
     0},
    {"end date before start date",
     "2026/03/05", "2026/03/03", "09:00:00", "", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-02 09:00:00", ""}, {"2026-03-03 23:59:59", ""}, {"2026-03-04 00:00:00", ""}},
     0},
    {"a duration of 0 never opens",
     "", "", "09:00:00", "00:00:00", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-02 09:00:00", ""}, {"2026-03-03 09:00:00", ""}},
     1},
    // Windows that run past midnight, met by a first pass after it (a start or restart).
    {"every day 23:00 for 3 h, loaded in yesterday's window",
     "", "", "23:00:00", "03:00:00", "", "127", "2026-03-03 00:04:00",
     {{"2026-03-03 00:05:00", switchedOn}, {"2026-03-03 02:00:00", ""}, {"2026-03-03 02:00:01", switchedOff},
      {"2026-03-03 22:59:59", ""}, {"2026-03-03 23:00:00", switchedOn}},
     1},
    {"every day 23:00 for 3 h, loaded after yesterday's window closed",
     "", "", "23:00:00", "03:00:00", "", "127", "2026-03-03 02:29:00",
     {{"2026-03-03 02:30:00", ""}, {"2026-03-03 22:59:59", ""}, {"2026-03-03 23:00:00", switchedOn}},
     1},
    {"Mondays 23:00, loaded on Tuesday in Monday's window",
     "", "", "23:00:00", "03:00:00", "", "2", "2026-03-03 00:04:00",
     {{"2026-03-03 00:05:00", switchedOn}, {"2026-03-03 02:00:01", switchedOff}, {"2026-03-03 23:00:00", ""}},
     1},
    {"Tuesdays 23:00, loaded on Tuesday after midnight: yesterday is not in the mask",
     "", "", "23:00:00", "03:00:00", "", "4", "2026-03-03 00:04:00",
     {{"2026-03-03 00:05:00", ""}, {"2026-03-03 23:00:00", switchedOn}, {"2026-03-04 00:30:00", ""},
      {"2026-03-04 02:00:01", switchedOff}},
     1},
    {"yesterday's window lies before the start date",
     "2026/03/03", "", "23:00:00", "03:00:00", "", "127", "2026-03-03 00:04:00",
     {{"2026-03-03 00:05:00", ""}, {"2026-03-03 23:00:00", switchedOn}},
     1},
    {"the end date's window still runs after midnight",
     "", "2026/03/02", "23:00:00", "03:00:00", "", "127", "2026-03-03 00:04:00",
     {{"2026-03-03 00:05:00", switchedOn}, {"2026-03-03 02:00:01", switchedOff}},
     0},
    {"a window of more than a day: the newest open one runs, then the next at once",
     "", "", "23:00:00", "26:00:00", "", "127", "2026-03-04 00:29:00",
     {{"2026-03-04 00:30:00", switchedOn}, {"2026-03-04 01:00:01", ""}, {"2026-03-04 23:00:00", ""},
      {"2026-03-05 01:00:01", "-P:1 +P:pl"}},
     1},
    {"Mondays 20:00 for 30 h, loaded on Tuesday night",
     "", "", "20:00:00", "30:00:00", "", "2", "2026-03-03 22:59:00",
     {{"2026-03-03 23:00:00", switchedOn}, {"2026-03-04 02:00:00", ""}, {"2026-03-04 02:00:01", switchedOff},
      {"2026-03-04 20:00:00", ""}},
     1},
    {"once across midnight, loaded after midnight on its end date's next day",
     "2026/03/02", "2026/03/02", "23:00:00", "02:00:00", "", "0", "2026-03-03 00:29:00",
     {{"2026-03-03 00:30:00", switchedOn}, {"2026-03-03 01:00:01", switchedOff}},
     0},
    {"once, loaded after its window of yesterday closed",
     "2026/03/02", "", "23:00:00", "02:00:00", "", "0", "2026-03-03 01:29:00",
     {{"2026-03-03 01:30:00", ""}, {"2026-03-03 23:30:00", ""}},
     1},
    {"once with a duration, end date before start date",
     "2026/03/05", "2026/03/04", "09:00:00", "01:00:00", "", "0", "2026-03-02 08:00:00",
     {{"2026-03-04 09:30:00", ""}, {"2026-03-05 09:30:00", ""}},
     0},
    // Yesterday's window opens at 23:00 of yesterday's date: today's 23:00 less 24 h is an hour off on a change day.
    {"yesterday's window counts real hours across the spring change",
     "", "", "23:00:00", "04:00:00", "", "127", "2026-03-29 03:29:00",
     {{"2026-03-29 03:30:00", switchedOn}, {"2026-03-29 04:00:00", ""}, {"2026-03-29 04:00:01", switchedOff}},
     1},
    {"yesterday's window counts real hours across the autumn change",
     "", "", "23:00:00", "05:00:00", "", "127", "2026-10-25 00:29:00",
     {{"2026-10-25 00:30:00", switchedOn}, {"2026-10-25 03:00:00", ""}, {"2026-10-25 03:00:01", switchedOff}},
     1},
    // Daylight saving: 2026-03-29 02:00 CET becomes 03:00 CEST, 2026-10-25 03:00 CEST becomes 02:00 CET.
    {"weekdays keep 09:00 across the spring change",
     "", "", "09:00:00", "01:00:00", "", "127", "2026-03-28 08:00:00",
     {{"2026-03-28 09:00:00", switchedOn}, {"2026-03-28 10:00:01", switchedOff}, {"2026-03-29 08:59:59", ""},
      {"2026-03-29 09:00:00", switchedOn}, {"2026-03-29 10:00:01", switchedOff}},
     1},
    {"a window opened before the spring change counts from its winter time",
     "", "", "01:30:00", "10:15:00", "", "127", "2026-03-29 09:59:00",
     {{"2026-03-29 10:00:00", switchedOn}, {"2026-03-29 12:00:00", ""}, {"2026-03-29 12:45:00", ""},
      {"2026-03-29 12:45:01", switchedOff}},
     1},
    {"a window opened before the autumn change counts from its summer time",
     "", "", "01:30:00", "09:00:00", "", "127", "2026-10-25 09:59:00",
     {{"2026-10-25 10:00:00", ""}, {"2026-10-26 01:30:00", switchedOn}},
     1},
    {"once with a start date on the spring change day",
     "2026/03/29", "", "04:00:00", "01:00:00", "", "0", "2026-03-28 12:00:00",
     {{"2026-03-29 03:59:59", ""}, {"2026-03-29 04:00:00", switchedOn}, {"2026-03-29 05:00:01", switchedOff}},
     0},
    {"time periodic keeps half past across the spring change",
     "", "", "01:00:00", "00:10:00", "00:30:00", "128", "2026-03-28 23:00:00",
     {{"2026-03-29 00:30:00", switchedOn}, {"2026-03-29 00:40:01", switchedOff}, {"2026-03-29 01:30:00", switchedOn},
      {"2026-03-29 01:40:01", switchedOff}, {"2026-03-29 03:29:59", ""}, {"2026-03-29 03:30:00", switchedOn}},
     1},
};

// State shared by the timing tests. Members are built in the order of declaration, so the time
// zone stands before the clock is used and is given up last. The managers are locals of the test
// bodies and are therefore destroyed before the switch and the clock they were given.
class calendarTiming : public ::testing::Test {
protected:
    berlinTimeZone zone;
    logCapture log;
    // Records the switching calls as text. take() hands that text out and empties the record, so
    // each comparison covers just the calls made since the previous take().
    fakeSwitch target;
    testClock clock;
};

// Runs the table. The switch and the clock serve all the rows, while the manager is new for each,
// so whatever a row leaves in the switch has to be cleared before the next one starts.
TEST_F(calendarTiming, eventCases)
{
    for (const timingCase& c : timingCases) {
        // Set before the event is added, because a periodic event works out its first boundary
        // from the time at which it is added. Adding it first would start it from the clock of the
        // row before.
        clock.set(c.created);
        // A new manager per row starts counting event ids from 1 again, which the fixed text of
        // switchedOff depends on.
        calendarMgr mgr(target, clock.function());
        mgr.addPlaylistEventLocked(c.startDate, c.endDate, c.startTime, c.duration, c.timeOffset, c.repeat, "", "",
                                   "", "pl");
        // No passes run between the listed times, so a jump from one step to the next also shows
        // what a late pass does, such as the one at 12:30:05 for a boundary at 12:30:00.
        for (const step& s : c.steps) {
            clock.set(s.at);
            mgr.timeSlice();
            // Two calls in one pass come back joined by a blank in the order in which they were
            // made, so the comparison checks that the old window is closed before the new one
            // opens.
            EXPECT_EQ(target.take(), s.calls) << c.name << ", pass at " << s.at;
        }
        // Counted before the cleanup below, so the number shows what the passes removed and not
        // what the abort did.
        EXPECT_EQ(mgr.eventCount(), c.eventsLeft) << c.name;
        // Some rows end with their event still switched on, for example the Monday one that opens
        // again on 9 March. Whatever the abort records is thrown away by the take() that follows,
        // or it would turn up in the first step of the next row.
        mgr.abortAllEvents();
        target.take();
    }
}

// A window that was switched off early, by an abort or by the end of its
// playlist, does not come back after midnight; the next day's window runs.
TEST_F(calendarTiming, aWindowSwitchedOffEarlyStaysOffPastMidnight)
{
    clock.set("2026-03-02 22:00:00");
    calendarMgr mgr(target, clock.function());
    // Opens daily at 23:00 and lasts until 02:00 of the next day, so the passes after midnight
    // below still lie inside the window that was cut short.
    mgr.addPlaylistEventLocked("", "", "23:00:00", "03:00:00", "", "127", "", "", "", "pl");
    clock.set("2026-03-02 23:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), switchedOn);
    // The switch-off is recorded by the call itself: it is read here without another timeSlice.
    mgr.abortEvent(1);
    EXPECT_EQ(target.take(), switchedOff);
    // The two passes after midnight are the delicate ones. A first pass after a restart does open
    // yesterday's window, as the table shows, and here the manager has to remember that this
    // window already ran.
    for (const char* at : {"2026-03-02 23:30:00", "2026-03-03 00:00:00", "2026-03-03 01:00:00"}) {
        clock.set(at);
        mgr.timeSlice();
        EXPECT_EQ(target.take(), "") << at;
    }
    // The abort ended one window and not the event, so the window of the following day opens as
    // usual.
    clock.set("2026-03-03 23:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), switchedOn);
    // The record is read after the pass at 00:10, so it covers this call and that pass together.
    // Had the pass opened the window again, the text would hold a switch-on behind the switch-off.
    mgr.deactivateByID(1);
    clock.set("2026-03-04 00:10:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), switchedOff);
    clock.set("2026-03-04 00:20:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "");
    EXPECT_EQ(mgr.eventCount(), 1u);
}

// An event that runs once or on weekdays gets a single try: when the switch refuses it, the same
// pass removes it, even if its mask still has days to come.
TEST_F(calendarTiming, refusedOnceOrWeekdayEventIsRemoved)
{
    // Names listed here are refused by the fake, which records the attempt with an x in place of
    // the plus.
    target.refused = {"missing", "ghost"};
    clock.set("2026-03-02 08:00:00");
    calendarMgr mgr(target, clock.function());
    mgr.addPlaylistEventLocked("", "", "09:00:00", "", "", "0", "", "", "", "missing");
    mgr.addDJEventLocked("", "", "09:00:00", "", "", "62", "", "ghost");
    clock.set("2026-03-02 09:00:00");
    mgr.timeSlice();
    // One pass serves both events in the order in which they were added. The letter tells a
    // playlist from a DJ.
    EXPECT_EQ(target.take(), "xP:missing xD:ghost");
    EXPECT_EQ(mgr.eventCount(), 0u);
}

// A periodic event is kept after a refusal and tried again at its next boundary, not in the next
// pass. Trying again in each pass would flood the log and the switch for the whole window.
TEST_F(calendarTiming, refusedPeriodicEventRetriesOncePerBoundary)
{
    target.refused = {"ghost"};
    clock.set("2026-03-02 08:30:00");
    calendarMgr mgr(target, clock.function());
    // An hourly period with offset 0, added at 08:30, puts the boundaries at 09:00, 10:00 and
    // 11:00 within the loop below.
    mgr.addDJEventLocked("", "", "01:00:00", "00:10:00", "00:00:00", "128", "", "ghost");
    // Reading the log empties it, so the records written while adding the event do not count in
    // the comparison further down.
    log.texts();
    int tries = 0;
    // Steps second by second from 08:30:00 to 11:29:59, which makes 10800 passes. A retry that is
    // not tied to a boundary would show up as extra tries.
    for (; clock.now() < localTime("2026-03-02 11:30:00"); clock.advance(1)) {
        mgr.timeSlice();
        const std::string calls = target.take();
        if (!calls.empty()) {
            EXPECT_EQ(calls, "xD:ghost");
            ++tries;
        }
    }
    EXPECT_EQ(tries, 3) << "09:00, 10:00 and 11:00";
    const std::vector<std::string> expected(
        3, "[CALENDARMGR] id=1 could not be switched on. Trying again at its next period boundary");
    // The whole log is compared, so the passes between the boundaries must not have written
    // anything.
    EXPECT_EQ(log.texts(), expected);
    EXPECT_EQ(mgr.eventCount(), 1u);

    // Once the switch accepts the name, the boundary at 12:00 switches it on, which shows that the
    // earlier refusals left the event in working order.
    target.refused.clear();
    clock.set("2026-03-02 12:00:00");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:ghost");
}

// Times that cannot be converted are noticed in a pass and not while adding: the log is emptied
// after both calls, and the errors appear after timeSlice. The events are then removed.
TEST_F(calendarTiming, conversionErrorRemovesTheEvent)
{
    clock.set("2026-03-02 08:00:00");
    calendarMgr mgr(target, clock.function());
    mgr.addPlaylistEventLocked("", "", "-99999999:0:0", "", "", "62", "", "", "", "pl");
    // The periodic event carries the bad value in its offset, so it fails while its next boundary
    // is worked out. That is the second message, the one with "(next)".
    mgr.addPlaylistEventLocked("", "", "", "", "-99999999:0:0", "128", "", "", "", "pl");
    log.texts();
    mgr.timeSlice();
    EXPECT_EQ(mgr.eventCount(), 0u);
    const std::vector<std::string> texts = log.texts();
    // Stops the test before the indexing below could run past the end. The first two records are
    // the errors in the order of the events; the other two are just counted.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "[CALENDARMGR] Fatal date/time conversion error. id=1");
    EXPECT_EQ(texts[1], "[CALENDARMGR] Fatal date/time conversion error (next). id=2");
}

// Pins the debug records of an event that runs once, from the check that opens it to its removal.
// The order of the records is the order of the manager's checks, so moving a check changes this
// test too.
TEST_F(calendarTiming, debugRecordsTellTheSteps)
{
    const optionSetting debug("calendardebug", "1", "0");
    clock.set("2026-03-02 08:00:00");
    calendarMgr mgr(target, clock.function());
    mgr.addPlaylistEventLocked("2026/03/02", "", "09:00:00", "01:00:00", "", "0", "", "", "", "pl");
    log.texts();
    clock.set("2026-03-02 09:00:00");
    mgr.timeSlice();
    // The exact list for the opening pass. The event has a start date, so the record about the
    // start date being today appears among them.
    const std::vector<std::string> on = {"[CALENDARMGR] timeSlice",
                                         "[CALENDARMGR] id=1 is not active. running activation check.",
                                         "[CALENDARMGR] id=1 start date range is ok",
                                         "[CALENDARMGR] id=1 end date range is ok",
                                         "[CALENDARMGR] id=1 is a non-repeating event",
                                         "[CALENDARMGR] id=1 start date is today",
                                         "[CALENDARMGR] id=1 has not yet run",
                                         "[CALENDARMGR] id=1 non-repeating event activating."};
    EXPECT_EQ(log.texts(), on);
    // One second past the end of the window that opened at 09:00:00 for an hour.
    clock.set("2026-03-02 10:00:01");
    mgr.timeSlice();
    // Switching off and removal happen in the same pass: once the event is off, the check for
    // removal follows straight away.
    const std::vector<std::string> off = {"[CALENDARMGR] timeSlice",
                                          "[CALENDARMGR] id=1 is active. running deactivation check",
                                          "[CALENDARMGR] id=1 Deactivating. duration exceeded",
                                          "[CALENDARMGR] id=1 is not active. Checking for removal",
                                          "[CALENDARMGR] id=1 non-repating event concluded. removing"};
    std::vector<std::string> texts = log.texts();
    // The extra record is the line about the removal. The assertion also makes end() - 1 and
    // back() below valid.
    ASSERT_EQ(texts.size(), off.size() + 1);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), off);
    // rfind with position 0 can match at the start alone, so this compares a prefix and leaves the
    // rest of the record open.
    EXPECT_EQ(texts.back().rfind("[CALENDARMGR] Removing event  m_playlist=pl", 0), 0u) << texts.back();
}

} // namespace
