// The Corvane 1 title updater: the title text and request of every kind of
// entry, and the exchange with a test server (escaping, replies, retries,
// stale titles, send times).
#include "broadcast/corvanemetadata.h"
#include "broadcast/sender.h"
#include "broadcast/titletext.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/corvaneserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;
using server = fakeCorvaneServer;
using entry_t = metadataSink::metaEntry;

// The leading space ends the song value, so a match against the whole request also proves that
// nothing follows the title. The empty header line closes the request. With an empty title the
// text reads "song= HTTP/1.0".
const std::string requestEnd = " HTTP/1.0\r\nUser-Agent:Ravenfold Title Update(Mozilla)\r\n\r\n";

// Makes an entry whose title text is taken as it stands, not from tags or a path. Send times keep
// their defaults, so a test that posts the entry to a running updater sets sendTime or sendTimeMs
// first.
entry_t djTitle(const std::string& text)
{
    entry_t e;
    e.title = text;
    e.fromCorvaneDJ() = true;
    return e;
}

// The flag picks which source the entry claims, and with it the document layout the cases use:
// true goes with a song element holding name and artist, false with TPE1 and TIT2 elements
// directly under metadata.
entry_t plrnTitle(const std::string& document, bool songDocument)
{
    entry_t e;
    e.rawMetadata = document;
    (songDocument ? e.fromPlrnDJ1() : e.fromPlrnDJ2()) = true;
    return e;
}

// With no tags given, the title has to come from the path, which is how the file name cases get
// theirs.
entry_t fileTitle(const std::string& path, const metadata& md = metadata()) { return entry_t(path, md, 0); }

// One entry and the song value its request must carry. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits and underscores.
struct urlCase {
    const char* name;
    entry_t entry;
    std::string song; // escaped
};

// The cases fix the order in which a title is found. A TIT2 tag wins, with "artist - " in front
// when TPE1 is there too. An artist alone is not enough: TPE1 "A" without TIT2 gives "Some Song"
// from the path. From a path, the part after the last slash or backslash counts, and just the last
// extension goes, so "one.two.flac" gives "one.two".
std::vector<urlCase> urlCases()
{
    // The spaces around the artist must be gone from the result, while the slash and the ampersand
    // must survive as %2F and %26. The album is set to show that it stays out of the default line.
    const metadata acdc = tags({{"TPE1", " AC/DC "}, {"TIT2", "Rock & Roll"}, {"TALB", "Live"}});
    return {
        {"tags", fileTitle("/music/x.mp3", acdc), "AC%2FDC%20-%20Rock%20%26%20Roll"},
        {"tags_without_artist", fileTitle("/music/x.mp3", tags({{"TIT2", "Intro"}})), "Intro"},
        {"path_without_title_tag", fileTitle("/music/Artist/Some Song.mp3", tags({{"TPE1", "A"}})), "Some%20Song"},
        {"bare_name", fileTitle("song.mp3"), "song"},
        {"backslash_and_colon", fileTitle("C:\\music\\one.two.flac"), "one.two"},
        {"capture", fileTitle("Live"), "Live"},
        {"dj_plain_text_is_escaped", djTitle("Me & You/50%\r\nHost: x"), "Me%20%26%20You%2F50%25%0D%0AHost%3A%20x"},
        {"dj_query_injection", djTitle("a&pass=other&mode=x"), "a%26pass%3Dother%26mode%3Dx"},
        {"song_document",
         plrnTitle("<?xml version=\"1.0\"?><metadata><song><name>T</name><artist>A</artist></song></metadata>", true),
         "A%20-%20T"},
        {"frame_document", plrnTitle("<metadata><TPE1>B</TPE1><TIT2>S&amp;S</TIT2></metadata>", false),
         "B%20-%20S%26S"},
        // Every character kept, escaped as UTF-8; bytes that are not UTF-8 are ISO-8859-1.
        {"latin1_file_name", fileTitle("/music/Caf\xE9 cr\xE8me.mp3"), "Caf%C3%A9%20cr%C3%A8me"},
        {"euro_dj_title", djTitle("5 \xE2\x82\xAC"), "5%20%E2%82%AC"},
        {"greek_tags", fileTitle("/x.mp3", tags({{"TIT2", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xAE"}})),
         "%CE%9A%CE%B1%CE%BB%CE%AE"},
        {"cyrillic_dj_title", djTitle("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"),
         "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82"},
        {"cjk_document", plrnTitle("<metadata><TIT2>\xE6\x9D\xB1\xE4\xBA\xAC</TIT2></metadata>", false),
         "%E6%9D%B1%E4%BA%AC"},
        // The last title must not stay on the air: these blank it.
        {"malformed_document", plrnTitle("<metadata><song>", true), ""},
        {"empty_dj_or_relay_title", djTitle(""), ""},
    };
}

class TitleUrl : public ::testing::TestWithParam<urlCase> {};

// Calls buildTitleUrl directly on a sink that has no thread, so no server is needed. The password
// goes through the same escaping as the title: "p&ss w" becomes "p%26ss%20w", since a raw
// ampersand would start a new query parameter.
TEST_P(TitleUrl, EveryTitleIsEscapedAndAnEmptyOneIsSentToo)
{
    broadcastRun run;
    corvaneMetadata sink("127.0.0.1", 8000, "p&ss w");
    const std::string url = sink.buildTitleUrl(GetParam().entry);
    EXPECT_EQ(url, "GET /admin.cgi?pass=p%26ss%20w&mode=updinfo&song=" + GetParam().song + requestEnd);
    // The request holds the password, so a log line that quoted the request or its raw parts would
    // give it away. This looks for the unescaped form.
    for (const auto& t : run.logTexts()) EXPECT_EQ(t.find("p&ss w"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Entries, TitleUrl, ::testing::ValuesIn(urlCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TitleUrl, UseMetadataOffTitlesFromThePathAndBadDocumentsAreReported)
{
    broadcastRun run;
    corvaneMetadata sink("127.0.0.1", 8000, "pw");
    // With metadata off the TIT2 tag must be passed over: the entry below is tagged "Tagged" and
    // still has to come out as "file name".
    gConfig.assign_useMetadata(0, "0");
    EXPECT_NE(sink.buildTitleUrl(fileTitle("/m/file name.ogg", tags({{"TIT2", "Tagged"}}))).find("song=file%20name "),
              std::string::npos);
    // A document that cannot be parsed still makes a request, with an empty song value, and leaves
    // one parser error in the log.
    EXPECT_NE(sink.buildTitleUrl(plrnTitle("<oops", false)).find("&song= HTTP/1.0"), std::string::npos);
    EXPECT_EQ(run.countLog("buildTitleUrl Could not parse 3902 metadata XML parser error"), 1u);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Metadata string [file name]"), 1u);
}

// The hook replaces the default "artist - title" line altogether, and what it returns is still
// escaped: the bars it puts between the fields arrive as %7C. The arguments come as artist, album,
// name, year, genre, while this hook puts the name first, so swapped arguments would show.
TEST(TitleUrl, TheExpanderHookMakesTheLine)
{
    broadcastRun run;
    setDisplayPatternExpander([](const uniString::utf8& artist, const uniString::utf8& album,
                                 const uniString::utf8& name, const uniString::utf8& year,
                                 const uniString::utf8& genre) {
        return uniString::utf8(name + "|" + artist + "|" + album + "|" + year + "|" + genre);
    });
    corvaneMetadata sink("127.0.0.1", 8000, "pw");
    const metadata md = tags({{"TPE1", "A"}, {"TIT2", "N"}, {"TALB", "L"}, {"TYER", "1999"}, {"TCON", "Rock"}});
    EXPECT_NE(sink.buildTitleUrl(fileTitle("/x.mp3", md)).find("song=N%7CA%7CL%7C1999%7CRock "), std::string::npos);
    // The hook is set through a free function and not on the sink, so it would outlast this test
    // and change the titles of later ones. The check above is an EXPECT, which lets a failing run
    // get here as well.
    setDisplayPatternExpander(nullptr);
}

// A title updater on its own thread against a test server.
class titleRun {
public:
    // Builds the updater without starting it, so that a test can queue titles or replace the clock
    // before the thread takes its first look at the queue.
    explicit titleRun(const server& srv, const std::string& password = "secret")
        : sink(std::make_unique<Tthread<corvaneMetadata>>("127.0.0.1", srv.port(), password))
    {
        // The reply time-out and the pause before a retry, in unscaled milliseconds. The number
        // given to broadcastRun divides them: with 50, the 5000 become 100 ms.
        sink->setTimeouts(15000, 5000);
    }
    void start() { sink->start(); }
    // Stopping comes before joining, or the join would wait on a thread that has no reason to end.
    // The isRunning check covers a test that has joined the thread itself. Tests declare this
    // object after the server and the run, so it goes first, while both still exist.
    ~titleRun()
    {
        sink->stop();
        if (sink->isRunning()) sink->join();
    }
    std::unique_ptr<Tthread<corvaneMetadata>> sink;
};

// Whole seconds with the fraction dropped, so a title stamped with now() is already due when it is
// posted.
long now() { return static_cast<long>(std::time(nullptr)); }

// The line break in the title is the point here: unescaped, it would end the request line and turn
// "X-Header: 1" into a header of its own. The three checks follow the title through three forms:
// percent-escaped on the wire, \x0d\x0a in the log, and unchanged in getLastLocal().
TEST(TitleUpdate, ArrivesEscapedAndWholeOnItsOwnConnection)
{
    broadcastRun run;
    server srv;
    titleRun titles(srv, "pw");
    titles.start();
    entry_t e = djTitle("A&B / 100% \r\nX-Header: 1");
    e.sendTime = now();
    titles.sink->postMetadata(e);
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 1; }));
    EXPECT_EQ(srv.titles()[0].text,
              "GET /admin.cgi?pass=pw&mode=updinfo&song=A%26B%20%2F%20100%25%20%0D%0AX-Header%3A%201" + requestEnd);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Metadata string [A&B / 100% \\x0d\\x0aX-Header: 1]"), 1u);
    EXPECT_EQ(titles.sink->getLastLocal()->title, "A&B / 100% \r\nX-Header: 1");
}

// A relay's fresh mount starts with an empty title: the playlist's last one
// must not stay on the air.
TEST(TitleUpdate, AnEmptyTitleBlanksTheServersTitle)
{
    broadcastRun run;
    server srv;
    titleRun titles(srv, "pw");
    titles.start();
    size_t n = 0;
    for (const char* text : {"Last song", ""}) {
        entry_t e = djTitle(text);
        e.sendTime = now();
        titles.sink->postMetadata(e);
        ++n;
        // Each title must have reached the server before the next is posted. Both are due at once,
        // so if they were queued together the empty one would overtake "Last song" and a single
        // request would arrive.
        ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == n; }));
    }
    EXPECT_EQ(srv.titles()[0].text, "GET /admin.cgi?pass=pw&mode=updinfo&song=Last%20song" + requestEnd);
    EXPECT_EQ(srv.titles()[1].text, "GET /admin.cgi?pass=pw&mode=updinfo&song=" + requestEnd);
}

// A title port that answers each request with fixed bytes and then closes,
// or holds the connection open without a word.
class replyPort {
public:
    // The address has port 0, so the system picks a free port and getsockname reads it back. The
    // socket is listening before the thread starts, so a client that connects early waits in the
    // backlog and is not refused.
    explicit replyPort(std::string reply, bool silent = false) : m_reply(std::move(reply)), m_silent(silent)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("replyPort: cannot listen");
        m_port = ntohs(a.sin_port);
        // Started last, because serve() uses m_fd as soon as it runs.
        m_thread = std::thread([this] { serve(); });
    }
    ~replyPort()
    {
        ::shutdown(m_fd, SHUT_RDWR); // ends the accept
        // The serving thread owns m_open and still uses m_fd until it ends, so both are closed
        // after the join and not before.
        m_thread.join();
        for (int fd : m_open) ::close(fd);
        ::close(m_fd);
    }
    int port() const { return m_port; }
    size_t requests() const { return m_requests; }

private:
    // Serves one connection at a time: reads up to the empty line that ends the request, or until
    // the client closes, then counts it and answers. A failing accept, which the destructor brings
    // about, ends the loop.
    void serve()
    {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[512];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(c, buf, sizeof buf, 0);
                if (got <= 0) break;
                in.append(buf, static_cast<size_t>(got));
            }
            // Counted before the reply goes out, so a test that sees the count rise cannot assume
            // that the updater has read the answer yet.
            ++m_requests;
            if (m_silent) {
                // Keeping the descriptor open leaves the client with neither data nor an end of
                // stream, so just its own time-out can end the wait. An empty reply without the
                // silent flag is the other case: the connection closes at once.
                m_open.push_back(c);
                continue;
            }
            (void)::send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    const std::string m_reply;
    const bool m_silent;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<size_t> m_requests{0};
    std::vector<int> m_open; // the serving thread's until it ends
    std::thread m_thread;
};

struct replyCase {
    const char* name;
    std::string reply;
    bool silent;
    bool sent; // counts as sent: no second try
};

// Runs one title against a port with a fixed answer. A title fails when a complete line arrives
// that lacks 200, and an empty line is such a line. With no complete line, be it a close, a
// time-out or "OK" without a line end, it counts as sent.
class TitleReply : public ::testing::TestWithParam<replyCase> {};

TEST_P(TitleReply, OnlyAStatusLineWithout200IsAFailure)
{
    broadcastRun run(50); // the five-second pause is 100 ms
    replyPort port(GetParam().reply, GetParam().silent);
    auto sink = std::make_unique<Tthread<corvaneMetadata>>("127.0.0.1", port.port(), "pw");
    // Silent: no reply within 10 ms counts as none.
    sink->setTimeouts(GetParam().silent ? 500 : 15000, 5000);
    sink->start();
    entry_t e = djTitle("t");
    e.sendTime = now();
    sink->postMetadata(e);
    ASSERT_TRUE(eventually([&] { return port.requests() >= 1; }));
    // A failed title is tried again after 100 ms; one that counts as sent never.
    if (GetParam().sent) {
        // Six times the 100 ms pause, so a second try would have shown up by now.
        std::this_thread::sleep_for(milliseconds(600));
        EXPECT_EQ(port.requests(), 1u);
        EXPECT_EQ(run.countLog("[CORVANEMETADATA] waitToSend"), 0u);
    } else {
        // The updater sends one try after another, so a third request means that two failures have
        // been dealt with. The single log line checked below therefore covers a repeat as well.
        ASSERT_TRUE(eventually([&] { return port.requests() >= 3; }));
        // The message ends with the reply's first line, cut here at its first line-end character.
        // For the reply that is just a line end this leaves nothing, and the text stops after
        // "error. ".
        EXPECT_EQ(run.countLog("[CORVANEMETADATA] waitToSend - sendTitle title response returned error. " +
                               GetParam().reply.substr(0, GetParam().reply.find_first_of("\r\n"))),
                  1u)
            << "once per spell";
    }
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Metadata response read timeout"), GetParam().silent ? 1u : 0u);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Sending metadata"), 1u) << "retries log no progress";
    sink->stop();
    sink->join();
}

INSTANTIATE_TEST_SUITE_P(Replies, TitleReply,
                         ::testing::Values(replyCase{"ok", "HTTP/1.0 200 OK\r\n\r\n", false, true},
                                           replyCase{"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", false, false},
                                           replyCase{"bare_line_end", "HTTP/1.0 500 Oops\n", false, false},
                                           replyCase{"empty_line", "\r\n", false, false},
                                           replyCase{"closed_without_reply", "", false, true},
                                           replyCase{"no_line_end", "OK", false, true},
                                           replyCase{"no_reply_in_time", "", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Follows one spell of failures from start to end: one line when it begins, silence during the
// retries, one line when a title gets through.
TEST(TitleUpdate, AFailingSpellIsLoggedOnceAndOnceWhenItEnds)
{
    broadcastRun run(50);
    server srv;
    srv.setTitleReply(server::titleReply::forbidden);
    titleRun titles(srv);
    for (const char* text : {"one", "two"}) {
        entry_t e = djTitle(text);
        e.sendTime = now();
        titles.sink->postMetadata(e);
    }
    // Started after both posts, so that the thread finds the two titles together. Started earlier,
    // it could try "one" before "two" was queued, and the overtaking would be left to chance.
    titles.start();
    // "one" is overtaken by "two", which is due as well: only "two" is tried.
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() >= 4; }));
    srv.setTitleReply(server::titleReply::ok);
    const size_t tries = srv.titles().size();
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() > tries; }));
    // Four retry pauses of 100 ms: a title wrongly kept after its success would be sent again
    // within this time.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_LE(srv.titles().size(), tries + 1) << "sent once it succeeded";
    for (const auto& t : srv.titles()) EXPECT_NE(t.text.find("song=two "), std::string::npos) << t.text;
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] waitToSend - sendTitle"), 1u);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Title updates reach the server again"), 1u);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Sending metadata"), 1u);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] Dropped metadata that the next title overtook"), 1u);
}

// Checks the age limit on both sides with a clock the test sets. The time stands still at clock +
// shift, so the real sleep below does not age the title; raising shift does.
TEST(TitleUpdate, ADownServerIsRetriedAndAStaleTitleDropped)
{
    broadcastRun run(50);
    server srv;
    srv.down();
    titleRun titles(srv);
    const int64_t clock = epochMs();
    std::atomic<int64_t> shift{0};
    titles.sink->setClock([&] { return clock + shift.load(); });
    titles.start();
    entry_t e = djTitle("late");
    e.sendTimeMs = clock;
    titles.sink->postMetadata(e);
    ASSERT_TRUE(eventually([&] { return run.countLog("Could not connect to Corvane server") == 1; }));
    std::this_thread::sleep_for(milliseconds(500)); // about five retries
    EXPECT_EQ(run.countLog("Could not connect to Corvane server"), 1u) << "once per spell";
    shift = 300001; // the next retry finds it stale
    // Waiting for the drop before the server comes up keeps "late" from slipping through. At shift
    // 300001 it is 300001 ms old and over the limit, while "fresh", stamped one millisecond later,
    // is exactly 300000 ms old and still goes out.
    ASSERT_TRUE(eventually([&] { return run.countLog("[CORVANEMETADATA] Dropped stale metadata") == 1; }));
    srv.up();
    entry_t next = djTitle("fresh");
    next.sendTimeMs = clock + 1; // exactly 300 s late: still sent
    titles.sink->postMetadata(next);
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 1; }));
    EXPECT_NE(srv.titles()[0].text.find("song=fresh "), std::string::npos);
}

// The second title has the earlier time and still must not pass the first: titles leave in the
// order they were posted, and here neither replaces the other.
TEST(TitleUpdate, WaitsForItsTimeAndHoldsBackLaterTitles)
{
    broadcastRun run;
    server srv;
    titleRun titles(srv);
    titles.start();
    const auto begin = clk::now();
    entry_t first = djTitle("first");
    // Two seconds are added because now() drops the fraction. Posted at 10.9 s, the title is due
    // at 12 s, 1.1 s later; with one second added the wait could shrink to almost nothing.
    first.sendTime = now() + 2;
    entry_t second = djTitle("second");
    second.sendTime = now();
    titles.sink->postMetadata(first);
    titles.sink->postMetadata(second);
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 2; }));
    const auto got = srv.titles();
    EXPECT_NE(got[0].text.find("song=first "), std::string::npos);
    EXPECT_NE(got[1].text.find("song=second "), std::string::npos);
    // Due at least a second after begin on the wall clock; the server's steady
    // clock may run a little apart from it (a slewed wall clock).
    EXPECT_GE(got[0].when - begin, milliseconds(900));
    EXPECT_LT(got[0].when - begin, milliseconds(6000)) << "a loaded machine may add seconds, not minutes";
}

// The title is due in an hour, so a stop that did not wake the waiting thread would leave the join
// hanging far beyond the 500 ms allowed. getLastLocal() already names the title although it has
// not been sent.
TEST(TitleUpdate, StopEndsTheWaitForAFarTitle)
{
    broadcastRun run;
    server srv;
    titleRun titles(srv);
    titles.start();
    entry_t e = djTitle("later");
    e.sendTime = now() + 3600;
    titles.sink->postMetadata(e);
    ASSERT_TRUE(eventually([&] { return titles.sink->getLastLocal()->title == "later"; }));
    const auto begin = clk::now();
    titles.sink->stop();
    titles.sink->join();
    EXPECT_LT(clk::now() - begin, milliseconds(500));
    EXPECT_TRUE(srv.titles().empty());
}

// The byte count comes from a callback that is asked on each call, as the change from 12345 to 700
// shows, and not from a stored copy. Before a callback is set the count is 0 and the fudge factor
// stands alone.
TEST(TitleUpdate, TimingAdjustmentIsTheQueuedStreamAndTheFudge)
{
    broadcastRun run;
    gConfig.assign_corvaneMetadataFudgefactor(0, "1.5");
    corvaneMetadata sink("127.0.0.1", 8000, "pw");
    EXPECT_EQ(sink.getTimingAdjustment(), (std::pair<int, double>(0, 1.5))) << "no stream";
    unsigned long queued = 12345;
    sink.setQueuedBytes([&] { return queued; });
    EXPECT_EQ(sink.getTimingAdjustment(), (std::pair<int, double>(12345, 1.5)));
    queued = 700;
    EXPECT_EQ(sink.getTimingAdjustment().first, 700);
    EXPECT_EQ(sink.getBufferedBytes(), (std::pair<int, double>(0, 0.0)));
}

// Three titles are due 700, 720 and 1400 ms after t0. "empty file" gives way to "next song", 20 ms
// behind it, so two requests arrive and not three.
TEST(TitleUpdate, DueToTheMillisecondAndOnlyIfTheNextTitleIsNotDueToo)
{
    broadcastRun run;
    server srv;
    titleRun titles(srv);
    // Taken before t0, so that the time from begin to a title's arrival cannot come out shorter
    // than its offset from t0 through the order of these two lines.
    const auto begin = clk::now();
    const int64_t t0 = epochMs();
    // A file without audio: its title and the next one's fall on about the same moment.
    for (const auto& [text, at] : {std::pair("empty file", 700), std::pair("next song", 720), std::pair("third", 1400)}) {
        entry_t e = djTitle(text);
        e.sendTimeMs = t0 + at;
        e.sendTime = static_cast<long>(e.sendTimeMs / 1000);
        titles.sink->postMetadata(e);
    }
    titles.start();
    ASSERT_TRUE(srv.waitFor([&] { return srv.titlesLocked().size() == 2; }));
    const auto got = srv.titles();
    EXPECT_NE(got[0].text.find("song=next%20song "), std::string::npos) << got[0].text;
    EXPECT_NE(got[1].text.find("song=third "), std::string::npos) << got[1].text;
    // The bound is the 720 ms due time less 10 ms of slack between the wall clock and the steady
    // clock; 1390 below is 1400 less the same slack.
    EXPECT_GE(got[0].when - begin, milliseconds(710));
    EXPECT_GE(got[1].when - begin, milliseconds(1390));
    // The due times are 1400 - 720 = 680 ms apart. Cut to whole seconds, both could fall on the
    // same second and arrive together.
    EXPECT_GE(got[1].when - got[0].when, milliseconds(600)) << "not rounded to whole seconds";
}

// A Corvane 1 endpoint as the endpoint manager makes it, its stream client
// and title updater, whose lost stream schedules the last title again.
class corvaneEndpointRun {
public:
    corvaneEndpointRun(broadcastRun& run, const server& srv)
        : m_endpoint(corvaneEndpoint("one", srv.port(), 32000)), m_rate(32000), m_encoder(32000)
    {
        m_encoder.fill(m_encoder.getBufferReference().bufSize()); // a minute of audio
        // The last part is the callback for a lost stream: it posts the remembered title again
        // with a fresh due time. It runs on the sender's thread, which is why post() is limited to
        // that thread once the sender has started.
        const senderParts parts{m_endpoint, 1, m_rate, m_encoder.getBufferReference(), run.stalls, nullptr,
                                [this] { post(m_last); }};
        m_sender = makeCorvane1Sender(parts);
    }
    // The join makes sure that the callback is not running when the members it uses go away.
    ~corvaneEndpointRun()
    {
        m_sender->stop();
        m_sender->join();
    }
    void start() { m_sender->start(); }
    // A title due now. Before start() or on the sender's thread only.
    void post(const std::string& text)
    {
        // Remembered for the callback. When the callback passes m_last itself this is a
        // self-assignment, which std::string allows, and text stays valid.
        m_last = text;
        entry_t e = djTitle(text);
        e.sendTimeMs = epochMs();
        e.sendTime = static_cast<long>(e.sendTimeMs / 1000);
        m_sender->titleSink().postMetadata(e);
    }
    // The sender hands out its sink by the base type. The cast throws std::bad_cast if the sink is
    // of another kind, which fails the test instead of letting it go on.
    corvaneMetadata& titles() { return dynamic_cast<corvaneMetadata&>(m_sender->titleSink()); }

private:
    const config::endpointInfo_t m_endpoint;
    const streamRate m_rate;
    fakeEncoder m_encoder;
    std::string m_last;
    // Declared last and so destroyed first, before the encoder buffer, the endpoint and the title
    // text that it was given access to.
    std::unique_ptr<endpointSender> m_sender;
};

// The first title the server takes after session n came up, from title
// index `from` on, comes within a second of the stream, and none before it.
void expectTitleOnStream(const server& srv, size_t n, size_t from)
{
    // A failed ASSERT leaves this helper but not the test that called it; here it keeps the lines
    // below from reading an empty result.
    const auto t = srv.titleAfterStream(n, from);
    ASSERT_TRUE(t) << "session " << n;
    EXPECT_EQ(t->early, 0u) << "titles before the stream was up";
    EXPECT_LT(t->lag, milliseconds(1000)) << "a listener would see the title late";
}

// The server answers the login only after a while, and a title for a source
// it does not have yet with 400.
TEST(TitleUpdate, TheFirstTitleOfAConnectionWaitsForTheStream)
{
    broadcastRun run(20); // the waits before a reconnect are 0.5 s
    server srv;
    srv.setTitleReply(server::titleReply::sourceOnly);
    corvaneEndpointRun endpoint(run, srv);
    // Brings up session n with a login held open for half a second. Holding is switched on before
    // the old stream is dropped, since the reconnect could otherwise be accepted at once. The wait
    // for the password line makes sure that the client really is in the middle of its login.
    const auto slowLogin = [&](size_t n) {
        srv.setLogin(server::login::held);
        if (n > 0) srv.dropSources();
        ASSERT_TRUE(srv.waitFor(
            [&] { return srv.sessionsLocked().size() > n && !srv.sessionsLocked()[n].passwordLine.empty(); }));
        std::this_thread::sleep_for(milliseconds(500)); // the server's own pace
        srv.setLogin(server::login::accept);
    };
    endpoint.post("first");
    endpoint.start();
    slowLogin(0);
    expectTitleOnStream(srv, 0, 0);
    // Marks where the second round begins: titles from index before on belong to it, and next is
    // the index of the session that the reconnect will open.
    const size_t before = srv.titles().size();
    const size_t next = srv.sessions().size();
    slowLogin(next); // the lost stream schedules the title again
    expectTitleOnStream(srv, next, before);
    EXPECT_EQ(run.countLog("[CORVANEMETADATA] waitToSend"), 0u) << "no title failed";
}

// A try that fails lets the titles go as they are due; one the server turns
// down for want of a stream goes again as soon as the stream is up.
TEST(TitleUpdate, ATitleRefusedForWantOfTheStreamGoesOnceTheStreamIsUp)
{
    broadcastRun run(20);
    server srv;
    srv.setTitleReply(server::titleReply::sourceOnly);
    srv.setLogin(server::login::refuse);
    corvaneEndpointRun endpoint(run, srv);
    // 60000 ms divided by 20 is 3 s, well over the one second that expectTitleOnStream allows. A
    // title that waited out its pause would be too late, so passing shows that the stream coming
    // up triggered the new try.
    endpoint.titles().setTimeouts(15000, 60000); // the pause before a retry: 3 s
    endpoint.post("song");
    endpoint.start();
    ASSERT_TRUE(srv.waitFor([&] { return !srv.titlesLocked().empty(); }));
    EXPECT_EQ(srv.titles()[0].status, 400);
    srv.setLogin(server::login::accept);
    ASSERT_TRUE(srv.waitFor([&] { return srv.streamingLocked(); }));
    // Looks from index 1 on, because index 0 is the title that was answered with 400 before there
    // was a stream.
    expectTitleOnStream(srv, srv.sessions().size() - 1, 1);
    // Logged once the reply is read, after the server has counted the title.
    const std::string recovered = "[CORVANEMETADATA] Title updates reach the server again";
    EXPECT_TRUE(eventually([&] { return run.countLog(recovered) == 1; }));
}

} // namespace
