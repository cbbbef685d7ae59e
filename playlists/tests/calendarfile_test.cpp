// calendar.xml: reading, writing back, malformed files, and that a failed load
// or a failed write never costs the operator the file.

#include "playlists/calendarmgr.h"
#include "playlists/tests/calendarfakes.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace {

// Checks that a calendar survives the trip through its XML file and that trouble on the way leaves
// the file on disk as it was. The fixture gives a calendar manager a recording switch and a
// hand-set clock; tests put XML into a temporary folder, load it, write it back and compare bytes,
// ids and log texts. Loads and writes are linked: when an existing file fails to load, the same
// manager refuses to write to that path later. The text below is already in the writer's own form,
// so it can be compared byte for byte.
const std::string exampleFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<eventlist>\n"
    "<event type=\"playlist\">\n"
    "<playlist loopatend=\"1\" shuffle=\"inherit\" priority=\"5\" >Morning</playlist>\n"
    "<calendar  starttime=\"06:00:00\" startdate=\"2026/01/05\" duration=\"03:00:00\" timeoffset=\"00:00:00\" "
    "repeat=\"62\" />\n"
    "</event>\n"
    "<event type=\"dj\">\n"
    "<dj archive=\"inherit\">nightowl</dj>\n"
    "<calendar  starttime=\"22:00:00\" duration=\"02:00:00\" repeat=\"64\" />\n"
    "</event>\n"
    "</eventlist>\n";

// Adds the bare root element, without XML declaration or line breaks, so that tests can join event
// fragments freely; a load needs neither.
std::string eventList(const std::string& events) { return "<eventlist>" + events + "</eventlist>"; }

class calendarFile : public ::testing::Test {
protected:
    // 08:00 is the start time used in loadedEventsRun, so that event is due at its first pass. The
    // text is read in the time zone of the process, as this fixture sets none.
    calendarFile() { clock.set(localTime("2026-03-02 08:00:00")); }

    std::string path(const char* name = "calendar.xml") const { return dir.path(name); }

    tempFolder dir{"calendar"};
    logCapture log;
    fakeSwitch target;
    testClock clock;
    // The clock function captures the address of clock, and the manager calls target during its
    // passes, so both must stay declared above mgr: members are built in this order and destroyed
    // in reverse.
    calendarMgr mgr{target, clock.function()};
};

// The second event has no startdate or timeoffset; these must stay absent after the round trip
// instead of turning into written defaults.
TEST_F(calendarFile, exampleReadsAndWritesBackUnchanged)
{
    dir.write("calendar.xml", exampleFile);
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    EXPECT_EQ(mgr.eventCount(), 2u);
    // Written under a second name, so that the comparison cannot pass merely because the original
    // was left untouched.
    ASSERT_TRUE(mgr.writeCalendarFile(path("copy.xml")));
    EXPECT_EQ(dir.read("copy.xml"), exampleFile);
}

// The calendar's text before the write is the yardstick for both the file and the reloaded
// calendar. That works because the text holds no ids, which differ after a load.
TEST_F(calendarFile, roundTripKeepsEveryField)
{
    // Values chosen to stress the writer: a date and a time without leading zeros, a duration
    // longer than a day, a negative number and an ampersand that must be escaped.
    mgr.addPlaylistEventLocked("2026/3/7", "2026/12/31", "8:5:0", "48:00:00", "", "0", "1", "0", "-4", "Rock & Roll");
    mgr.addPlaylistEventLocked("", "", "", "", "", "", "", "", "", "  padded  ");
    mgr.addDJEventLocked("", "", "23:00:00", "", "", "", "1", "o'neil\t<x>");
    // The url ends up in an attribute, where an XML parser turns a raw line break into a blank. It
    // comes back intact only if the writer puts it there as a character reference.
    mgr.addRelayEventLocked("", "2026/04/01", "", "01:00:00", "00:15:00", "130", "http://h/s?a=1&b=\"2\"\nc", "3");
    const std::string first = mgr.calendarText();
    ASSERT_TRUE(mgr.writeCalendarFile(path()));
    EXPECT_EQ(dir.read("calendar.xml"), first);
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    // Four and not eight: the loaded events take the place of those added above.
    EXPECT_EQ(mgr.eventCount(), 4u);
    std::string expected = first;
    // Ten characters are replaced: "padded" with two blanks on either side. The blanks reach the
    // file, and it is the load that strips them.
    expected.replace(expected.find("  padded  "), 10, "padded");
    EXPECT_EQ(mgr.calendarText(), expected) << "only surrounding white space of names is lost";
    EXPECT_NE(first.find("<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >  padded  </playlist>\n"
                         "<calendar  starttime=\"00:00:00\" timeoffset=\"00:00:00\" />"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("Rock &amp; Roll"), std::string::npos);
    EXPECT_NE(first.find("duration=\"48:00:00\""), std::string::npos);
}

// Even without events the root element is written. A file of no bytes would fail the next load, as
// the "empty file" case below shows.
TEST_F(calendarFile, emptyCalendar)
{
    ASSERT_TRUE(mgr.writeCalendarFile(path()));
    EXPECT_EQ(dir.read("calendar.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");
}

struct loadCase {
    const char* name;
    const char* content; // null: no file
    bool result;
    std::vector<int> ids; // events loaded, as listed
    // Parts of the expected error texts, one for each logged error and in the order of logging.
    std::vector<std::string> errors;
};

// A plain pointer, so two of them cannot be joined with +; one operand has to be a std::string, as
// in good + std::string(good).
const char* const good = "<event type=\"dj\"><dj>d</dj><calendar starttime=\"1:0:0\"/></event>";

// Two kinds of failure are told apart. A bad entry is logged and skipped while reading goes on, so
// "missing calendar" still yields ids 1 and 2. An empty relay url ends the load: three good events
// follow it, yet only id 1 is there. Both make the result false.
TEST_F(calendarFile, malformedFiles)
{
    const std::string noCal = "<event type=\"dj\"><dj>d</dj></event>";
    const std::string emptyUrl = "<event type=\"relay\"><relay url=\"\"/><calendar/></event>";
    // Named storage for the texts, because loadCase keeps bare pointers to them; it must outlive
    // the table below.
    const std::string files[] = {
        "", "<eventlist>\n<event type=\"dj\">\n  <dj>d</dx>\n</event></eventlist>", "<other>" + std::string(good) + "</other>",
        eventList(good + noCal + good), eventList("<event type=\"Playlist\"><calendar/></event>"),
        eventList(good + std::string(good) + "<event><calendar/></event>"),
        eventList("<event type=\"playlist\"><playlist>   </playlist><calendar/></event>"
                  "<event type=\"playlist\"><calendar/></event><event type=\"dj\"><calendar/><dj/></event>"
                  "<event type=\"relay\"><calendar/></event><event type=\"mystery\"/>"),
        eventList(good + emptyUrl + good + good + good),
    };
    const std::string missingFile = "[CALENDARMGR] Could not load calendar file (" + path("none.xml") +
                                    ") could not open file.";
    // Entry numbers count from 0 in file order, ids from 1 over accepted events. In the "XML
    // error" case the third line is two blanks, "<dj>", "d" and "</dx>", so column 10 is where the
    // wrong closing name starts.
    const loadCase cases[] = {
        {"no file", nullptr, false, {}, {missingFile}},
        {"empty file", files[0].c_str(), false, {}, {"XML parser error"}},
        {"XML error", files[1].c_str(), false, {}, {"XML parser error: mismatched tag at line 3, column 10"}},
        {"other root", files[2].c_str(), true, {}, {}},
        {"missing calendar", files[3].c_str(), false, {1, 2},
         {"[CALENDARMGR] Bad entry. missing calendar node. Entry number 1"}},
        {"type case", files[4].c_str(), false, {}, {"[CALENDARMGR] Bad entry type (Playlist) for entry number 0"}},
        {"no type", files[5].c_str(), false, {1, 2}, {"[CALENDARMGR] Bad entry type () for entry number 2"}},
        {"bad subtags", files[6].c_str(), false, {},
         {"[CALENDARMGR] Bad entry. playlist is empty. Entry number 0",
          "[CALENDARMGR] Bad entry. Missing playlist subtag for entry number 1",
          "[CALENDARMGR] Bad entry. dj name is empty for entry number 2",
          "[CALENDARMGR] Bad entry. Missing relay subtag for entry number 3",
          "[CALENDARMGR] Bad entry. missing calendar node. Entry number 4"}},
        {"empty relay url", files[7].c_str(), false, {1}, {"Relay url cannot be empty"}},
    };
    for (const loadCase& c : cases) {
        // A fresh manager for each case, since ids would otherwise go on counting and the expected
        // lists start at 1.
        calendarMgr m(target, clock.function());
        const std::string file = c.content ? dir.write("case.xml", c.content) : path("none.xml");
        // Called for its side effect: taking the texts empties the capture, so errors of the
        // previous case are not counted again.
        log.texts();
        EXPECT_EQ(m.loadCalendarFile(file), c.result) << c.name;
        std::vector<std::string> errors;
        // A record starts with its level letter and one separator, hence the test for 'E' and the
        // cut after two characters.
        for (const std::string& r : log.records())
            if (r[0] == 'E') errors.push_back(r.substr(2));
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
        for (size_t i = 0; i < errors.size(); ++i) {
            EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << c.name << ": " << errors[i];
            // Errors that are not about a single entry must name the file at the very start; rfind
            // with position 0 yields 0 only for a text that begins with the prefix.
            if (!c.result && errors[i].find("] Bad entry") == std::string::npos) {
                EXPECT_EQ(errors[i].rfind("[CALENDARMGR] Could not load calendar file (" + file + ") ", 0), 0u)
                    << c.name << ": " << errors[i];
            }
        }
        std::string ids;
        for (const int id : c.ids) ids += "<id>" + std::to_string(id) + "</id>";
        std::string listed;
        const std::string xml = m.listEvents().hideAsString();
        // Cuts out each id element with its tags. For "<id>12</id>" at 0 the closing tag is found
        // at 6, and 6 + 5 - 0 gives the 11 characters.
        for (size_t p = xml.find("<id>"); p != std::string::npos; p = xml.find("<id>", p + 1))
            listed += xml.substr(p, xml.find("</id>", p) + 5 - p);
        EXPECT_EQ(listed, ids) << c.name;
    }
}

// The old event had id 1, so the loaded ones get 2 and 3. An id remembered from before the load
// therefore cannot hit a new event.
TEST_F(calendarFile, aLoadReplacesTheCalendarButKeepsCountingIds)
{
    mgr.addDJEventLocked("", "", "", "", "", "", "", "old");
    dir.write("calendar.xml", exampleFile);
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    const std::string xml = mgr.listEvents().hideAsString();
    EXPECT_EQ(xml.find(">old<"), std::string::npos);
    EXPECT_NE(xml.find("<id>2</id>"), std::string::npos);
    EXPECT_NE(xml.find("<id>3</id>"), std::string::npos);
}

// A load drops the old events without switching anything off; what they held
// must not keep the new events from switching off.
TEST_F(calendarFile, aLoadForgetsWhatTheOldEventsHeld)
{
    mgr.addDJEventLocked("", "", "", "", "", "127", "", "d");
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+D:d");
    dir.write("calendar.xml", eventList("<event type=\"dj\"><dj>d</dj><calendar repeat=\"127\"/></event>"));
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    mgr.timeSlice();
    mgr.abortAllEvents();
    // The second "+D:d" comes from the loaded event. Had the old event's hold on the account
    // survived the load, the account would still count as in use and "-D:d" would be missing.
    EXPECT_EQ(target.take(), "+D:d -D:d");
}

TEST_F(calendarFile, aFileThatFailedToLoadIsNotOverwritten)
{
    // Every text holds at least one good event plus something the manager does not take in, so a
    // rewrite from memory would drop part of it.
    const std::string broken[] = {
        eventList(good) + "<trailing/>",
        eventList(good + std::string("<event type=\"relay\"><relay/><calendar/></event>") + good),
        // Refused entries: the rewrite would keep only the good event.
        eventList(good + std::string("<event type=\"dj\"><dj>d</dj><calender starttime=\"1:0:0\"/></event>")),
        eventList(good + std::string("<event type=\"Relay\"><relay url=\"http://r/\"/><calendar/></event>")),
    };
    for (const std::string& content : broken) {
        calendarMgr m(target, clock.function());
        dir.write("calendar.xml", content);
        EXPECT_FALSE(m.loadCalendarFile(path()));
        // Gives the manager something new to save, so the refusal is not just the result of having
        // no changes.
        m.addDJEventLocked("", "", "", "", "", "", "", "added later");
        log.texts();
        EXPECT_FALSE(m.writeCalendarFile(path()));
        EXPECT_EQ(dir.read("calendar.xml"), content);
        const std::vector<std::string> texts = log.texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], "[CALENDARMGR] Not writing calendar file (" + path() +
                                "): it did not load completely, and writing it would lose the events it holds");
        EXPECT_TRUE(m.writeCalendarFile(path("elsewhere.xml"))) << "another file may be written";
    }
}

// A FIFO would block the open for good; neither it nor a folder is replaced.
TEST_F(calendarFile, aFileThatIsNoRegularFileIsRefusedAndKept)
{
    ASSERT_EQ(::mkfifo(path("fifo.xml").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("dir.xml").c_str(), 0700), 0);
    for (const char* name : {"fifo.xml", "dir.xml"}) {
        calendarMgr m(target, clock.function());
        log.texts();
        EXPECT_FALSE(m.loadCalendarFile(path(name)));
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[CALENDARMGR] Could not load calendar file (" + path(name) +
                                                        ") could not open file: is not a regular file."});
        EXPECT_FALSE(m.writeCalendarFile(path(name)));
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        // Checks the type and not just the refusal: renaming a finished temporary file over a FIFO
        // would succeed and put a regular file in its place.
        EXPECT_FALSE(S_ISREG(st.st_mode)) << name;
    }
}

// Load fails here too, but there is no file whose events could be lost, so the later write must go
// through; otherwise a first calendar could never be saved.
TEST_F(calendarFile, aMissingFileIsWrittenAtShutDown)
{
    EXPECT_FALSE(mgr.loadCalendarFile(path()));
    mgr.addDJEventLocked("", "", "", "", "", "", "", "d");
    EXPECT_TRUE(mgr.writeCalendarFile(path()));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "relay URLs may carry credentials";
    calendarMgr again(target, clock.function());
    EXPECT_TRUE(again.loadCalendarFile(path()));
    EXPECT_EQ(again.eventCount(), 1u);
}

TEST_F(calendarFile, writeKeepsTheModeAndLeavesNoTemporaryFile)
{
    dir.write("calendar.xml", exampleFile);
    // 0640 differs from the 0600 a new file gets, so the check below proves that the mode was
    // taken over from the old file.
    ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    mgr.addDJEventLocked("", "", "", "", "", "", "", "new");
    ASSERT_TRUE(mgr.writeCalendarFile(path()));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), 1u);
    EXPECT_NE(dir.read("calendar.xml").find(">new</dj>"), std::string::npos);
}

// The file size limit makes the write fail part-way, as a full disk would.
TEST_F(calendarFile, aFailedWriteLeavesTheOldFile)
{
    dir.write("calendar.xml", exampleFile);
    // The dj element alone takes at least 30 bytes, so a hundred events come to over 3000, well
    // past the limit of 1000 set below.
    for (int i = 0; i < 100; ++i) mgr.addDJEventLocked("", "", "", "", "", "", "", "dj" + std::to_string(i));
    log.texts();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
    // the write call fails with an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Lowers the soft limit alone; an unprivileged process could not raise the hard limit again
    // afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after limit and handler are restored, so a failing check
    // cannot leave them changed or have its own output cut off.
    const bool written = mgr.writeCalendarFile(path());
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(dir.read("calendar.xml"), exampleFile);
    EXPECT_EQ(dir.entries(), 1u) << "the temporary file is gone";
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("[CALENDARMGR] I/O error writing to file " + path(), 0), 0u) << texts[0];

    // Fails at an earlier step than above: there is no folder to hold the temporary file.
    EXPECT_FALSE(mgr.writeCalendarFile(dir.path("no/such/folder.xml")));
    const std::string noFolder = log.texts().at(0);
    EXPECT_EQ(noFolder.rfind("[CALENDARMGR] cannot make a temporary file in the folder " + dir.path("no/such/"), 0), 0u)
        << noFolder;
}

TEST_F(calendarFile, anEventXMLCannotCarryIsLeftOutOfTheFile)
{
    // XML 1.0 has no way to carry this control character, not even as a character reference. The
    // byte 0xff in the next name never occurs in valid UTF-8.
    mgr.addDJEventLocked("", "", "", "", "", "", "", "bell\x07");
    mgr.addDJEventLocked("", "", "", "", "", "", "", "bad\xff utf8");
    mgr.addDJEventLocked("", "", "", "", "", "", "", "fine");
    log.texts();
    // Leaving events out still counts as success, so one unwritable name does not keep the others
    // from being saved.
    ASSERT_TRUE(mgr.writeCalendarFile(path()));
    const std::vector<std::string> texts = log.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "[CALENDARMGR] Not writing event id=1 to the calendar file: its name or url holds "
                        "characters that XML cannot carry");
    calendarMgr again(target, clock.function());
    ASSERT_TRUE(again.loadCalendarFile(path()));
    EXPECT_EQ(again.eventCount(), 1u);
}

TEST_F(calendarFile, loadedEventsRun)
{
    // The url is escaped in the file; the relay must be switched on with a plain "&" in it.
    dir.write("calendar.xml", eventList("<event type=\"relay\"><relay url=\"http://a/?x=1&amp;y=2\" priority=\"4\"/>"
                                        "<calendar starttime=\"08:00:00\" repeat=\"127\"/></event>"));
    ASSERT_TRUE(mgr.loadCalendarFile(path()));
    mgr.timeSlice();
    EXPECT_EQ(target.take(), "+R:http://a/?x=1&y=2");
    EXPECT_EQ(target.lastRelayPriority, 4);
}

} // namespace
