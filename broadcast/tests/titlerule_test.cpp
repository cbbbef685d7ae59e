// One rule for every sender: a title is plain text. The Corvane 1 updater
// escapes it for its URL, the Pelorin sender for its XML; neither decodes it.
#include "broadcast/corvanemetadata.h"
#include "broadcast/plrnbroadcaster.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/plrnserver.h"
#include "core/urlutils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

// Checks that both senders treat a title as plain text: each row of the table pairs one title with
// its expected form in the Corvane request and in the Pelorin XML. The first test only builds
// request strings and needs no server. The second runs a real sender thread against a fake server
// and compares the documents that server received. Both make their entries with djTitle.
struct titleCase {
    std::string title;
    std::string inUrl; // the song= value
    std::string inXml; // the TIT2 element
};

// The first title holds something that looks like a URL escape. A sender that decoded it would
// send "50A off"; the right request escapes the percent sign itself, so %41 becomes %2541.
const titleCase cases[] = {
    {"50%41 off", "50%2541%20off", "<TIT2>50%41 off</TIT2>"},
    {"A & B <c>", "A%20%26%20B%20%3Cc%3E", "<TIT2>A &amp; B &lt;c&gt;</TIT2>"},
    {"Caf\xC3\xA9 \xC3\x91" "and\xC3\xBA", "Caf%C3%A9%20%C3%91and%C3%BA", "<TIT2>Caf\xC3\xA9 \xC3\x91" "and\xC3\xBA</TIT2>"},
};

metadataSink::metaEntry djTitle(const std::string& title)
{
    metadataSink::metaEntry e;
    e.title = title;
    e.fromCorvaneDJ() = true;
    e.sendTime = std::time(nullptr);
    return e;
}

// Returns the still escaped text between "&song=" (6 characters) and the next "&" or space. A
// properly escaped title holds neither, so an unescaped one is cut short here and fails the
// comparison. When no end is found, the count is huge and substr stops at the end of the string.
std::string songValue(const std::string& request)
{
    const size_t from = request.find("&song=");
    if (from == std::string::npos) return "";
    const size_t end = request.find_first_of("& ", from + 6);
    return request.substr(from + 6, end - from - 6);
}

TEST(TitleRule, TheCorvaneUpdaterEscapesThePlainTitleOnce)
{
    broadcastRun run;
    corvaneMetadata updater("127.0.0.1", 8000, "pw");
    for (const titleCase& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string request = updater.buildTitleUrl(djTitle(c.title));
        EXPECT_EQ(songValue(request), c.inUrl) << request;
        // Unescaping once must give the title back; a title escaped twice would come back as
        // "50%2541%20off".
        EXPECT_EQ(urlUtils::unescapeString(songValue(request)).hideAsString(), c.title);
    }
    // songValue returns "" both for an empty value and for a missing parameter, so this looks for
    // the literal text instead.
    EXPECT_NE(updater.buildTitleUrl(djTitle("")).find("&song= HTTP/1.0"), std::string::npos)
        << "an empty title blanks the server's";
}

TEST(TitleRule, ThePelorinSenderCarriesThePlainTitleInItsDocuments)
{
    broadcastRun run(100);
    fakePlrnServer srv;
    fakeEncoder enc(128000);
    enc.fill(20000);
    plrn2Broadcaster::settings s;
    s.host = "127.0.0.1";
    s.port = srv.port();
    s.encoderType = "mp3";
    s.bitrate = 128000;
    s.radioMetadata = true; // 0x3901 as well
    plrn2Broadcaster::timeouts patient;
    patient.connect = patient.reply = patient.fileReply = patient.sendStall = 2000000;
    auto sender = std::make_unique<plrnBroadcasterThread>(s, enc.getBufferReference(), run.stalls);
    sender->setTimeouts(patient);
    sender->start();
    // Collects the payloads of one frame type from the first session, without their first 6 bytes.
    // The result is empty until a session exists, since at(0) would throw.
    const auto documents = [&](uint16_t type) {
        std::vector<std::string> docs;
        if (srv.sessionsLocked().empty()) return docs;
        for (const auto& f : srv.sessionsLocked().at(0).frames)
            if (f.type == type) docs.push_back(f.payload.substr(6)); // one chunk each
        return docs;
    };
    // One at a time: a title the next one overtakes before it is due is dropped.
    std::vector<std::string> titles;
    for (const titleCase& c : cases) titles.push_back(c.title);
    titles.push_back("");
    titles.push_back("last");
    bool all = true;
    for (size_t i = 0; i < titles.size() && all; ++i) {
        sender->postMetadata(djTitle(titles[i]));
        // Waits until the server holds one more 0x3902 document than before; the first timeout
        // ends the loop.
        all = srv.waitFor([&] { return documents(0x3902).size() == i + 1; });
    }
    sender->stop();
    sender->join();
    // Asserted only after the join, because a failed ASSERT returns from the test and would leave
    // the thread running.
    ASSERT_TRUE(all);
    std::vector<std::string> radio, song;
    {
        const auto s0 = srv.sessions().at(0);
        for (const auto& f : s0.frames) {
            if (f.type == 0x3902) radio.push_back(f.payload.substr(6));
            if (f.type == 0x3901) song.push_back(f.payload.substr(6));
        }
    }
    ASSERT_EQ(radio.size(), std::size(cases) + 2);
    // Equal counts let index i stand for the same title in both lists.
    ASSERT_EQ(song.size(), radio.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        EXPECT_NE(radio[i].find(cases[i].inXml), std::string::npos) << radio[i];
        std::string name = cases[i].inXml;
        // Swaps the 6-character opening and 7-character closing tag, so "<TIT2>50%41 off</TIT2>"
        // becomes "<name>50%41 off</name>" with the same escaping inside.
        name.replace(0, 6, "<name>");
        name.replace(name.size() - 7, 7, "</name>");
        EXPECT_NE(song[i].find(name), std::string::npos) << song[i];
    }
    // The empty title goes out empty, not as its neighbour's text.
    EXPECT_NE(radio[std::size(cases)].find("<TIT2></TIT2>"), std::string::npos) << radio[std::size(cases)];
}

} // namespace
