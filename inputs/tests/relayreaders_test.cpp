// The relay's two stream readers over a socket pair: audio reaches the ring
// byte for byte, titles arrive as plain text, bad input is bounded, and the
// end of a connection empties the ring and forgets the relay's title.

#include "broadcast/plrnframe.h"
#include "core/tests/support/logcapture.h"
#include "inputs/relaycorvane1.h"
#include "inputs/relaycorvane2.h"
#include "inputs/tests/support/relayfakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

std::string ringText(inputBuffer_t& ring)
{
    std::string out(ring.readAvail(), '\0');
    out.resize(ring.peek(out.data(), static_cast<unsigned int>(out.size())));
    return out;
}

// Audio bytes that never look like a sync byte or a title.
std::string audio(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i) % 26);
    return s;
}

// One ICY metadata block for the text, padded to whole 16-byte units.
std::string icyBlock(const std::string& text)
{
    const size_t units = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(units));
    b += text;
    b.resize(1 + units * 16, '\0');
    return b;
}

class readers : public ::testing::Test {
protected:
    relayOutput out() { return relayOutput{ring, titles, false}; }
    logCapture log;
    inputBuffer_t ring{1 << 16};
    fakeRelayTitles titles;
    streamPair pair;
};

TEST_F(readers, corvane1AudioExactAndTitlesDecoded)
{
    std::string expected;
    std::string stream;
    const int interval = 100;
    const std::string blocks[] = {
        "StreamTitle='Artist - Song';StreamUrl='';",
        "",
        "StreamTitle='Caf\xc3\xa9 50%41 it''s';",
        "StreamUrl='x';",
        "StreamTitle='Caf\xe9 latin';",
        "StreamTitle='cut at the end",
    };
    char seed = 0;
    for (const auto& b : blocks) {
        const std::string a = audio(interval, seed++);
        expected += a;
        stream += a + (b.empty() ? std::string(1, '\0') : icyBlock(b));
    }
    const std::string tail = audio(37, seed);
    expected += tail;
    stream += tail;
    {
        relay_corvane1 reader(out(), "mpeg", interval);
        // Dribbled in pieces that cut blocks and the length bytes anywhere.
        for (size_t at = 0; at < stream.size(); at += 7) {
            pair.send(stream.substr(at, 7));
            EXPECT_TRUE(reader.timeSlice(pair.reader()).read());
        }
        pair.closeServer();
        EXPECT_EQ(sliceUntilError(reader, pair.reader()), "Connection closed by peer");
        EXPECT_EQ(ringText(ring), expected);
        EXPECT_EQ(titles.forgets, 0);
    }
    EXPECT_EQ(titles.titles(),
              (std::vector<std::string>{"Artist - Song", "Caf\xc3\xa9 50%41 it''s", "Caf\xc3\xa9 latin", "cut at the end"}));
    for (const auto& e : titles.posted) EXPECT_TRUE(e.fromCorvaneDJ());
    // The connection's end: ring emptied, the relay's last title forgotten.
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_EQ(titles.forgets, 1);
}

TEST_F(readers, corvane1PostsAndLogsATitleOnlyWhenItChanges)
{
    // A hostile upstream: a block after every 16 bytes, most of them the same title.
    const std::string big = "StreamTitle='" + std::string(4000, 'x') + "';";
    const std::string blocks[] = {"StreamTitle='';", "StreamTitle='A';", "StreamTitle='A';", "StreamUrl='u';",
                                  "StreamTitle='A';StreamUrl='v';", "StreamTitle='';", "StreamTitle='';",
                                  "StreamTitle='A';", big, big, "StreamTitle='B';"};
    std::string stream;
    for (const auto& b : blocks) stream += audio(16, 1) + icyBlock(b);
    for (int i = 0; i < 500; ++i) stream += audio(16, 2) + icyBlock("StreamTitle='B';");
    relay_corvane1 reader(out(), "mpeg", 16);
    pair.send(stream);
    pair.closeServer();
    EXPECT_EQ(sliceUntilError(reader, pair.reader()), "Connection closed by peer");
    // The empty title after another is a change: it clears the title downstream.
    EXPECT_EQ(titles.titles(), (std::vector<std::string>{"", "A", "", "A", std::string(4000, 'x'), "B"}));
    const auto lines = log.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("[SOURCERELAY] Relaying metadata ("); }),
              6)
        << lines.size();
}

TEST_F(readers, corvane1WithoutMetadataPassesEveryByte)
{
    const std::string stream = audio(50000, 3) + "StreamTitle='x';";
    relay_corvane1 reader(out(), "aacp", 0);
    pair.send(stream);
    pair.closeServer();
    EXPECT_EQ(sliceUntilError(reader, pair.reader()), "Connection closed by peer");
    EXPECT_EQ(ringText(ring), stream);
    EXPECT_TRUE(titles.titles().empty());
}

TEST_F(readers, corvane1RefusesIntervalsOutOfRange)
{
    for (int interval : {-1, 65537, 1 << 30}) EXPECT_THROW(relay_corvane1(out(), "mpeg", interval), std::invalid_argument);
    // The largest interval holds no more than one receive buffer at a time.
    relay_corvane1 reader(out(), "mpeg", 65536);
    const std::string a = audio(65536, 1);
    pair.send(a + icyBlock("StreamTitle='big';"));
    pair.closeServer();
    EXPECT_EQ(sliceUntilError(reader, pair.reader()), "Connection closed by peer");
    EXPECT_EQ(ringText(ring), a);
    EXPECT_EQ(titles.titles(), std::vector<std::string>{"big"});
}

TEST_F(readers, fullRingDropsWhatItHoldsAndSaysSoOnlyOnAir)
{
    inputBuffer_t small(4096);
    for (bool onAir : {false, true}) {
        SCOPED_TRACE(onAir);
        small.reset();
        titles.onAir = onAir;
        streamPair p;
        relay_corvane1 reader(relayOutput{small, titles, false}, "mpeg", 0);
        p.send(audio(3000, 0));
        EXPECT_TRUE(reader.timeSlice(p.reader()).read());
        EXPECT_EQ(small.readAvail(), 3000u);
        p.send(audio(2000, 1));
        EXPECT_TRUE(reader.timeSlice(p.reader()).read());
        EXPECT_EQ(small.readAvail(), 0u);
        const auto lines = log.texts();
        const bool logged = std::count(lines.begin(), lines.end(), "[SOURCERELAY] Data arriving too fast. Some has been lost") == 1;
        EXPECT_EQ(logged, onAir);
    }
}

// ---- Pelorin framed streams

std::string piece(uint16_t id, uint16_t span, uint16_t index, const std::string& text)
{
    std::string p;
    for (uint16_t v : {id, span, index}) {
        p.push_back(static_cast<char>(v >> 8));
        p.push_back(static_cast<char>(v & 0xFF));
    }
    return p + text;
}

std::string metaFrame(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string& text)
{
    return plrnFrame(type, piece(id, span, index, text));
}

class plrnReader : public readers {
protected:
    // Sends the stream, closes, runs the reader to the end; the log records.
    std::vector<std::string> run(const std::string& stream)
    {
        relay_corvane2 reader(out(), "aacp", 16377);
        pair.send(stream);
        pair.closeServer();
        EXPECT_EQ(sliceUntilError(reader, pair.reader()), "Connection closed by peer");
        ringSeen = ringText(ring);
        return log.texts();
    }
    std::vector<std::string> raw()
    {
        std::vector<std::string> r;
        for (const auto& e : titles.posted) r.push_back(e.rawMetadata.hideAsString());
        return r;
    }
    std::string ringSeen;
};

TEST_F(plrnReader, audioFramesOfEveryAudioTypeInOrder)
{
    const std::string a = audio(16377, 0), b = audio(10, 5), c = audio(1, 9);
    const auto lines =
        run("xy" + plrnFrame(plrnMsg::AUDIO_AAC, a) + plrnFrame(plrnMsg::AUDIO_MPEG, b) + plrnFrame(0x3903, "zz") +
            plrnFrame(plrnMsg::AUDIO_OGG, c) + plrnFrame(plrnMsg::AUDIO_AAC, ""));
    EXPECT_EQ(ringSeen, a + b + c);
    // The two stray bytes are one lost-sync spell: logged as it begins and ends.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SOURCERELAY] Sync search"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SOURCERELAY] Sync found after 2 bytes"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SOURCERELAY] Unsupported packet type 3903"), 1);
    EXPECT_EQ(titles.forgets, 1);
    EXPECT_EQ(ring.readAvail(), 0u);
}

TEST_F(plrnReader, framesPastTheBufferAreSkippedNeverStored)
{
    // A false sync byte whose length field is far past what the reader holds,
    // then a frame with a bad terminator; both dropped, the stream goes on.
    std::string huge(plrnFrameHeader(plrnMsg::AUDIO_AAC, 0xFFFF).data(), plrnHeaderSize);
    std::string badEnd = plrnFrame(plrnMsg::AUDIO_AAC, "qq");
    badEnd.back() = 'Q';
    const std::string good = audio(100, 2);
    const auto lines = run(huge + badEnd + plrnFrame(plrnMsg::AUDIO_AAC, good));
    EXPECT_EQ(ringSeen, good);
    // One spell: its first drop as it begins, the count as the good frame ends it.
    EXPECT_EQ(lines, (std::vector<std::string>{"[SOURCERELAY] Payload is larger than allowed maximum, frame dropped",
                                               "[SOURCERELAY] Sync found after 15 bytes, 2 frames dropped"}));
}

TEST_F(plrnReader, junkIsOneRecordPerSpellWithItsCount)
{
    // False sync bytes whose frames are dropped, between bytes that are no sync
    // at all: once hundreds of warnings a second.
    std::string junk;
    for (int i = 0; i < 2000; ++i) junk += std::string("ab\x5a\x00\xff\xff\xff\xff", 8);
    const std::string a = audio(100, 1), b = audio(50, 2);
    auto lines = run(junk + plrnFrame(plrnMsg::AUDIO_AAC, a) + "cd" + plrnFrame(plrnMsg::AUDIO_AAC, b) + "tail");
    for (const auto& l : log.texts()) lines.push_back(l); // the reader's end
    EXPECT_EQ(ringSeen, a + b);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[SOURCERELAY] Sync search", "[SOURCERELAY] Sync found after 16000 bytes, 2000 frames dropped",
                         "[SOURCERELAY] Sync search", "[SOURCERELAY] Sync found after 2 bytes",
                         // The connection ends inside a spell: its count still comes.
                         "[SOURCERELAY] Sync search", "[SOURCERELAY] Connection ended in a sync search after 4 bytes"}));
}

TEST_F(plrnReader, metadataPiecesPutTogether)
{
    const uint16_t XML = plrnMsg::METADATAXML, NEW = plrnMsg::METADATAXMLNEW;
    const std::string stream =
        // Three pieces out of order, a 0x3902 text between them: each type collects on its own.
        metaFrame(XML, 1, 3, 1, "<a>") + metaFrame(XML, 1, 3, 3, "</a>") +
        metaFrame(NEW, 9, 1, 1, std::string("solo\0\0", 6)) + metaFrame(XML, 1, 3, 2, "mid") +
        // Another id in the middle starts over: the interrupted text never comes.
        metaFrame(XML, 2, 2, 1, "lost") + metaFrame(XML, 3, 2, 1, "<b>") + metaFrame(XML, 3, 2, 2, "</b>") +
        metaFrame(XML, 2, 2, 2, "never") +
        // A text sent again unchanged is no news, after another it is; an
        // empty piece counts as received.
        metaFrame(NEW, 9, 1, 1, "solo") + metaFrame(NEW, 9, 1, 1, "two") + metaFrame(NEW, 9, 1, 1, "solo") +
        metaFrame(XML, 4, 1, 1, "") +
        // Refused pieces, in the order of the checks.
        plrnFrame(XML, "12345") + metaFrame(XML, 5, 0, 1, "x") + metaFrame(XML, 5, 33, 1, "x") +
        metaFrame(XML, 5, 4, 33, "x") + metaFrame(XML, 5, 2, 3, "x");
    const auto lines = run(stream);
    EXPECT_EQ(raw(), (std::vector<std::string>{"solo", "<a>mid</a>", "<b></b>", "two", "solo", ""}));
    const std::vector<bool> first{false, true, true, false, false, true};
    for (size_t i = 0; i < titles.posted.size() && i < first.size(); ++i) {
        EXPECT_EQ(titles.posted[i].fromPlrnDJ1(), first[i]) << i;
        EXPECT_EQ(titles.posted[i].fromPlrnDJ2(), !first[i]) << i;
    }
    for (const char* line :
         {"[SOURCERELAY] Metadata packet size is too small", "[SOURCERELAY] Metadata has out of range span 0",
          "[SOURCERELAY] Metadata has out of range span 33", "[SOURCERELAY] Metadata index is out of range 33",
          "[SOURCERELAY] Metadata index is greater than span 2/3", "[SOURCERELAY] Relaying metadata.<a>mid</a>"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << ::testing::PrintToString(lines);
    EXPECT_TRUE(ringSeen.empty());
}

TEST_F(plrnReader, metadataTextIsEscapedInTheLog)
{
    const auto lines = run(metaFrame(plrnMsg::METADATAXMLNEW, 1, 1, 1, "<t>\x1b[31mred\n</t>"));
    ASSERT_EQ(raw(), std::vector<std::string>{"<t>\x1b[31mred\n</t>"});
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[SOURCERELAY] Relaying metadata.<t>\\x1b[31mred\\x0a</t>"), 1)
        << ::testing::PrintToString(lines);
}

} // namespace
