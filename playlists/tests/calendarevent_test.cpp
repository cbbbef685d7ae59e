// Calendar events: reading and writing their texts, their XML and log forms,
// and what switching them on and off asks of the components.

#include "playlists/calendarevent.h"
#include "playlists/tests/calendarfakes.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// One reader case. Where ok is false the expected fields are 7, the preset value, which shows that
// refused text leaves the record alone.
struct timeTextCase {
    const char* text;
    bool ok;
    int hour, minute, second;
};

TEST(calendarText, timeReader)
{
    // Empty parts are skipped, so "12::30:00" and ":1:2:3:" both count as three parts; two or four
    // parts are refused. Ranges are not checked, text without a leading number reads as 0, and a
    // number too large for an int stops at INT_MAX.
    const timeTextCase cases[] = {
        {"8:5:0", true, 8, 5, 0},       {"12::30:00", true, 12, 30, 0}, {":1:2:3:", true, 1, 2, 3},
        {"25:99:99", true, 25, 99, 99}, {"10:00", false, 7, 7, 7},      {"1:2:3:4", false, 7, 7, 7},
        {"", false, 7, 7, 7},           {"a:b:c", true, 0, 0, 0},       {" 9x:-5:+3", true, 9, -5, 3},
        {"99999999999:0:0", true, INT_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        tm t{};
        // The preset is neither 0 nor an expected value of an accepted case, so a field that was
        // not written shows up.
        t.tm_hour = t.tm_min = t.tm_sec = 7;
        t.tm_mday = 4;
        EXPECT_EQ(calendarEntry::tmFromTimeString(t, c.text), c.ok) << c.text;
        EXPECT_EQ(t.tm_hour, c.hour) << c.text;
        EXPECT_EQ(t.tm_min, c.minute) << c.text;
        EXPECT_EQ(t.tm_sec, c.second) << c.text;
        EXPECT_EQ(t.tm_mday, 4) << "other fields stay: " << c.text;
    }
}

TEST(calendarText, dateReader)
{
    tm t{};
    t.tm_hour = 5;
    EXPECT_TRUE(calendarEntry::tmFromDateString(t, "2026/03/07"));
    // tm counts years from 1900 and months from 0, so 2026/03 becomes 126 and 2.
    EXPECT_EQ(t.tm_year, 126);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 7);
    // With -1, mktime() works out by itself whether daylight saving time applies on that date.
    EXPECT_EQ(t.tm_isdst, -1);
    EXPECT_EQ(t.tm_hour, 0) << "the whole record is cleared";

    EXPECT_TRUE(calendarEntry::tmFromDateString(t, "2026/2/30")) << "not normalised";
    EXPECT_EQ(t.tm_mday, 30);

    // Unlike the time reader, the date reader clears the record even when it refuses the text;
    // tm_isdst is then 0, not -1.
    EXPECT_FALSE(calendarEntry::tmFromDateString(t, "7.3.2026"));
    EXPECT_EQ(calendarEntry::tmAsString(t), "year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0");
    // Subtracting 1900 from the smallest int would overflow, so the year is expected to stop at
    // INT_MIN.
    EXPECT_TRUE(calendarEntry::tmFromDateString(t, "-2147483648/-2147483648/1")) << "no overflow";
    EXPECT_EQ(t.tm_year, INT_MIN);
}

TEST(calendarText, writers)
{
    EXPECT_EQ(calendarEntry::time_tToString(0), "00:00:00");
    EXPECT_EQ(calendarEntry::time_tToString(3725), "01:02:05");
    // Hours run on past a day instead of wrapping: 129600 / 3600 = 36. These texts serve for
    // durations as well as times of day.
    EXPECT_EQ(calendarEntry::time_tToString(129600), "36:00:00");
    EXPECT_EQ(calendarEntry::time_tToString(360000), "100:00:00");
    tm t{};
    // The date has to be read first, because its reader clears the hour, minute and second.
    ASSERT_TRUE(calendarEntry::tmFromDateString(t, "2026/5/13"));
    ASSERT_TRUE(calendarEntry::tmFromTimeString(t, "14:5:0"));
    EXPECT_EQ(calendarEntry::tmDateToString(t), "2026/05/13");
    EXPECT_EQ(calendarEntry::tmTimeToString(t), "14:05:00");
    // 13 May 2026 is a Wednesday, yet wday and yday stay 0: the readers set only what the text
    // holds and do not normalise.
    EXPECT_EQ(calendarEntry::tmAsString(t), "year:126,mon:4,mday:13,hour:14,min:5,sec:0,isdst:-1,wday:0,yday:0");
}

TEST(calendarText, writtenTextsReadBack)
{
    // For -300 the hour part is 0, so a minus sign on the hours alone would be lost and read back
    // as +300. The sum of the three fields is compared, which leaves the writer free in how it
    // carries the sign.
    for (const long seconds : {0L, 59L, 3600L, 86399L, 172800L, -3600L, -300L}) {
        tm t{};
        ASSERT_TRUE(calendarEntry::tmFromTimeString(t, calendarEntry::time_tToString(seconds)));
        EXPECT_EQ(t.tm_hour * 3600L + t.tm_min * 60L + t.tm_sec, seconds);
    }
    tm d{};
    // A year before 1900 makes tm_year negative, here 900 - 1900 = -1000, and must still survive
    // the round trip.
    ASSERT_TRUE(calendarEntry::tmFromDateString(d, "900/1/2"));
    tm back{};
    ASSERT_TRUE(calendarEntry::tmFromDateString(back, calendarEntry::tmDateToString(d)));
    EXPECT_EQ(calendarEntry::tmAsString(back), calendarEntry::tmAsString(d));
}

// Builds a looping playlist event with id 3 starting on 2026/03/07, leaving the end date and time
// offset empty. The event calls the switch when it is turned on or off, so s must outlive it.
std::unique_ptr<calendarEntry_playlist> playlistEvent(fakeSwitch& s, const std::string& startTime,
                                                      const std::string& duration, const std::string& repeat,
                                                      const std::string& priority = "1",
                                                      const std::string& shuffle = "inherit")
{
    return std::make_unique<calendarEntry_playlist>(s, 1000, 3, "2026/03/07", "", startTime, duration, "", repeat,
                                                    "1", shuffle, priority, "Morning");
}

TEST(calendarEvent, constructorReadsWhatItCan)
{
    fakeSwitch s;
    auto e = playlistEvent(s, "8:5:0", "36:00:00", "62");
    EXPECT_EQ(calendarEntry::tmTimeToString(e->startDate()), "08:05:00");
    EXPECT_EQ(e->startDate().tm_mday, 7) << "the start time does not wipe the date";
    EXPECT_TRUE(e->hasDuration());
    EXPECT_EQ(e->duration(), 129600);
    EXPECT_EQ(e->repeat(), 62);
    EXPECT_FALSE(e->isActive());
    EXPECT_EQ(e->activationCount(), 0);

    // Texts that cannot be read do not make the constructor throw. "10:00" has only two parts, so
    // the start time stays at midnight and the duration counts as not given; "abc" as repeat
    // becomes 0.
    e = playlistEvent(s, "10:00", "10:00", "abc");
    EXPECT_EQ(calendarEntry::tmTimeToString(e->startDate()), "00:00:00");
    EXPECT_FALSE(e->hasDuration());
    EXPECT_EQ(e->duration(), 0);
    EXPECT_EQ(e->repeat(), 0);

    e = playlistEvent(s, "", "00:00:00", "");
    // duration() is 0 both here and in the case above, so only hasDuration() tells a zero length
    // from none.
    EXPECT_TRUE(e->hasDuration()) << "a duration of 0 is a duration";
}

TEST(calendarEvent, kindTextsAndDefaults)
{
    fakeSwitch s;
    // An empty priority means 1, while one that is no number reads as 0. Shuffle takes only "0"
    // and "1" literally; any other text listed here, "true" included, becomes inherit.
    struct {
        const char* priority;
        const char* shuffle;
        const char* expect;
    } cases[] = {
        {"", "1", "priority=\"1\""},   {"x", "1", "priority=\"0\""},         {"7", "0", "shuffle=\"0\""},
        {"7", "1", "shuffle=\"1\""},   {"7", "inherit", "shuffle=\"inherit\""}, {"7", "2", "shuffle=\"inherit\""},
        {"7", "", "shuffle=\"inherit\""}, {"7", "true", "shuffle=\"inherit\""},
    };
    for (const auto& c : cases)
        EXPECT_NE(playlistEvent(s, "", "", "0", c.priority, c.shuffle)->asXML(true).hideAsString().find(c.expect),
                  std::string::npos)
            << c.priority << " " << c.shuffle;

    const calendarEntry_playlist noLoop(s, 0, 1, "", "", "", "", "", "", "true", "", "", "p");
    EXPECT_NE(noLoop.asXML(true).hideAsString().find("loopatend=\"0\""), std::string::npos) << "only \"1\" loops";
    // The archive setting follows the shuffle rule: "yes" is neither "0" nor "1", so it becomes
    // inherit.
    const calendarEntry_dj dj(s, 0, 1, "", "", "", "", "", "", "yes", "nightowl");
    EXPECT_NE(dj.asXML(true).hideAsString().find("<dj archive=\"inherit\">nightowl</dj>"), std::string::npos);
}

TEST(calendarEvent, xmlForms)
{
    fakeSwitch s;
    const calendarEntry_playlist p(s, 0, 7, "2026/01/05", "2026/02/01", "06:00:00", "03:00:00", "00:00:00", "62",
                                   "1", "inherit", "5", "Rock & Roll");
    // With true, the active and id elements are left out; the relay case below passes false and
    // gets both. The whole text is compared, so element order and the double space after
    // "calendar" count too.
    EXPECT_EQ(p.asXML(true).hideAsString(),
              "<event type=\"playlist\">\n"
              "<playlist loopatend=\"1\" shuffle=\"inherit\" priority=\"5\" >Rock &amp; Roll</playlist>\n"
              "<calendar  starttime=\"06:00:00\" startdate=\"2026/01/05\" enddate=\"2026/02/01\" "
              "duration=\"03:00:00\" timeoffset=\"00:00:00\" repeat=\"62\" />\n"
              "</event>\n");

    // Calendar attributes that were given empty are omitted, and so is a repeat of "0", but
    // starttime is written even when none was given. The & and the quotes of the address must be
    // escaped to keep the attribute well formed.
    const calendarEntry_relay r(s, 0, 7, "", "", "", "", "", "0", "http://h:8000/a?x=1&y=\"2\"", 3);
    EXPECT_EQ(r.asXML(false).hideAsString(), "<event type=\"relay\">\n"
                                             "<relay priority=\"3\" url=\"http://h:8000/a?x=1&amp;y=&quot;2&quot;\" />\n"
                                             "<active>0</active>\n"
                                             "<id>7</id>\n"
                                             "<calendar  starttime=\"00:00:00\" />\n"
                                             "</event>\n");

    // The apostrophe and the tab are escaped in element text as well, not only in attributes.
    const calendarEntry_dj d(s, 0, 2, "", "", "22:00:00", "02:00:00", "", "64", "1", "o'neil\tx");
    EXPECT_EQ(d.asXML(true).hideAsString(), "<event type=\"dj\">\n"
                                            "<dj archive=\"1\">o&apos;neil&#9;x</dj>\n"
                                            "<calendar  starttime=\"22:00:00\" duration=\"02:00:00\" repeat=\"64\" />\n"
                                            "</event>\n");
}

TEST(calendarEvent, debugInfoOfEachKind)
{
    fakeSwitch s;
    // The part common to the three kinds, as it looks when the calendar texts are empty: unset
    // dates print as zeroed records, and the m_has flags tell them from real ones.
    const std::string base = " m_id=4 m_startDate=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0"
                             " m_endDate=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0 m_duration=0"
                             " m_timeOffset=year:0,mon:0,mday:0,hour:0,min:0,sec:0,isdst:0,wday:0,yday:0"
                             " m_hasStartDate=0 m_hasEndDate=0 m_hasDuration=0 m_hasTimeOffset=0 m_repeat=0";
    // The log shows this shuffle setting as 2, where the XML writes "inherit".
    EXPECT_EQ(calendarEntry_playlist(s, 0, 4, "", "", "", "", "", "", "1", "2", "9", "p").debugInfo().hideAsString(),
              " m_playlist=p m_loopAtEnd=1 m_priority=9 m_shuffle=2 " + base);
    EXPECT_EQ(calendarEntry_dj(s, 0, 4, "", "", "", "", "", "", "0", "d").debugInfo().hideAsString(),
              " m_djName=d  m_archive=0 " + base);
    EXPECT_EQ(calendarEntry_relay(s, 0, 4, "", "", "", "", "", "", "http://u:secret@h:8000/x", 2)
                  .debugInfo()
                  .hideAsString(),
              " m_url=http://h:8000/x  m_priority=2 " + base)
        << "credentials stay out of the log";
}

TEST(calendarEvent, switchingAsksTheComponents)
{
    fakeSwitch s;
    const tm now{};
    calendarEntry_playlist p(s, 0, 3, "", "", "", "01:00:00", "", "", "1", "0", "4", "Morning");
    // The second argument reaches the component as its current time, while the third is kept as
    // the activation start; different values show that the two are not mixed up.
    ASSERT_TRUE(p.activate(now, 5000, 4900));
    // take() returns the calls recorded so far and empties the record, so each check sees only
    // what came after the previous one. A playlist is switched on by name but off by event id,
    // here 3.
    EXPECT_EQ(s.take(), "+P:Morning");
    EXPECT_EQ(s.lastPlaylist.id, 3);
    EXPECT_TRUE(s.lastPlaylist.loopAtEnd);
    EXPECT_EQ(s.lastPlaylist.priority, 4);
    EXPECT_FALSE(s.lastPlaylist.shuffle);
    EXPECT_EQ(s.lastPlaylist.duration, 3600);
    EXPECT_EQ(s.lastPlaylist.now, 5000);
    EXPECT_TRUE(p.isActive());
    EXPECT_EQ(p.activationCount(), 1);
    EXPECT_EQ(p.activationStart(), 4900);
    p.deactivate();
    p.deactivate();
    EXPECT_EQ(s.take(), "-P:3") << "an inactive event switches nothing off";

    // A component may refuse. The event then stays inactive with its count at 0, and the
    // deactivate() that follows must not reach the component, so only the refused attempt
    // "xD:ghost" is recorded.
    s.refused.insert("ghost");
    calendarEntry_dj d(s, 0, 1, "", "", "", "", "", "", "", "ghost");
    EXPECT_FALSE(d.activate(now, 1, 1));
    EXPECT_FALSE(d.isActive());
    EXPECT_EQ(d.activationCount(), 0);
    d.deactivate();
    EXPECT_EQ(s.take(), "xD:ghost");

    calendarEntry_relay r(s, 0, 1, "", "", "", "", "", "", "http://h/", 6);
    EXPECT_TRUE(r.activate(now, 1, 1));
    EXPECT_EQ(s.lastRelayPriority, 6);
    r.deactivate();
    // A relay is switched off by its address, not by event id as a playlist is.
    EXPECT_EQ(s.take(), "+R:http://h/ -R:http://h/");
}

TEST(calendarEvent, inheritFollowsTheOptionsAtActivation)
{
    fakeSwitch s;
    const tm now{};
    // Both events are built once and activated twice under different options. If "inherit" were
    // resolved in the constructor, the second round would still see the defaults.
    calendarEntry_playlist p(s, 0, 1, "", "", "", "", "", "", "", "inherit", "", "p");
    calendarEntry_dj d(s, 0, 2, "", "", "", "", "", "", "inherit", "d");
    ASSERT_TRUE(p.activate(now, 1, 1));
    ASSERT_TRUE(d.activate(now, 1, 1));
    EXPECT_TRUE(s.lastPlaylist.shuffle) << "shuffle defaults to 1";
    EXPECT_TRUE(s.lastArchive) << "djcapture defaults to on";
    // Switched off first, so that the second round starts from inactive events.
    p.deactivate();
    d.deactivate();
    {
        const optionSetting shuffle("shuffle", "0", "1");
        const optionSetting capture("djcapture", "0", "1");
        ASSERT_TRUE(p.activate(now, 1, 1));
        ASSERT_TRUE(d.activate(now, 1, 1));
        EXPECT_FALSE(s.lastPlaylist.shuffle);
        EXPECT_FALSE(s.lastArchive);
    }
}

} // namespace
