/*
 * Checks how a song record loads its tags through a decoder, and how a set of next songs queues
 * records and turns them into title XML. Song files hold one "artist|title" line in a temporary
 * folder, and a fake decoder installed by SetUp parses that line. Tests and decoder talk through
 * the global gFake: a test sets the failure flag before a load and reads the open count or
 * descriptor state afterwards. The later tests cover the look-ahead limit, and the fallback from
 * tags to file names.
 */
#include "audio/decoders/decoder.h"
#include "metadata/valuefactory.h"
#include "playlists/songinfo.h"
#include "playlists/songtitle.h"
#include "playlists/tests/playlisttest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Reads tags from the file's first line ("artist|title") and counts its opens.
struct fakeDecoderState {
    int opens = 0;
    bool throws = false;
    bool closeOnExec = false; // of the stream the decoder got
};
// Global because makeFake builds the decoder out of the test's reach. SetUp resets it, so counts
// start at zero in each fixture test.
fakeDecoderState gFake;

class fakeDecoder : public abstractDecoder {
public:
    std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&&, const uniString::utf8&, metadata&, pcmOutput_t) override
    {
        return {};
    }
    bool diskDecode() override { return false; }
    void openFile(const uniString::utf8&, FILE* file, metadata& tags, uint64_t& length, double& seconds) override
    {
        // Counted before the possible throw, so a failing decode is an open too.
        ++gFake.opens;
        // The flag has to be read here, while the stream handed to the decoder is still open.
        gFake.closeOnExec = (::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC) != 0;
        char line[256] = {};
        // An empty file makes fgets return null; the text is then empty and no tags are set.
        if (!std::fgets(line, sizeof line, file)) line[0] = 0;
        // Throws before any tag is inserted, which is what lets the failure test expect empty
        // metadata.
        if (gFake.throws) throw std::runtime_error("fake: bad file");
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto bar = text.find('|');
        // For "Artist|Title" the bar is at 6, so the artist is bytes 0 to 5 and the title starts
        // at 7. Without a bar the tags stay empty, but length and seconds are still set.
        if (bar != std::string::npos) {
            tags.insert(metadata::ARTIST(), makeMetaValue(metadata::ARTIST(), {uniString::utf8(text.substr(0, bar))}));
            tags.insert(metadata::NAME(), makeMetaValue(metadata::NAME(), {uniString::utf8(text.substr(bar + 1))}));
        }
        length = 1234;
        seconds = 2.5;
    }
};

// Any type but these two gets a null decoder, which load() reports as "no decoder registered".
std::unique_ptr<abstractDecoder> makeFake(const uniString::utf8& type)
{
    if (type == "mp3" || type == "ogg") return std::make_unique<fakeDecoder>();
    return nullptr;
}

class songInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFake = {};
        songInfo::setDecoderMaker(&makeFake);
    }
    void TearDown() override { songInfo::setDecoderMaker(nullptr); }
    uniString::utf8 song(const std::string& name, const std::string& firstLine)
    {
        return uniString::utf8(folder.file(name, firstLine + "\n"));
    }
    optionScope options;
    logCapture log;
    tempFolder folder{"songinfo"};
};

TEST_F(songInfoTest, loadsOnceAndCopiesShareTheResult)
{
    songInfo s(song("a.mp3", "Artist|Title"));
    EXPECT_FALSE(s.empty());
    s.load();
    s.load();
    // Copied after the load, so the copy's own load() must find the result present and leave the
    // open count at 1.
    songInfo copy = s;
    copy.load();
    EXPECT_EQ(gFake.opens, 1);
    EXPECT_TRUE(copy.loaded());
    EXPECT_EQ(copy.meta_data().getValueString(metadata::NAME()), "Title");
    EXPECT_EQ(copy.length(), 1234u);
    EXPECT_DOUBLE_EQ(copy.seconds(), 2.5);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(copy.loaded());
    EXPECT_TRUE(copy.meta_data().empty());
    EXPECT_TRUE(s.loaded()); // the original keeps its tags
}

TEST_F(songInfoTest, failuresLeaveTheRecordNotLoaded)
{
    // The rows fail at three successive stages: no decoder for the type, a decoder but no file,
    // and a decoder that throws on an open file. The @ in an error is where folder.expand puts the
    // folder's path.
    const struct {
        std::string name;
        bool create;
        bool decoderThrows;
        std::string error;
    } cases[] = {
        {"song.txt", true, false, "There is no decoder registered for @/song.txt"},
        {"gone.mp3", false, false, "could not open file @/gone.mp3"},
        {"bad.ogg", true, true, "fake: bad file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gFake.throws = c.decoderThrows;
        // For gone.mp3 only the path is built; song() would create the file.
        songInfo s(c.create ? song(c.name, "A|T") : uniString::utf8(folder.path(c.name)));
        try {
            s.load();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), folder.expand(c.error));
        }
        EXPECT_FALSE(s.loaded());
        EXPECT_TRUE(s.meta_data().empty());
    }
}

TEST_F(songInfoTest, givenStreamIsReadThroughADuplicateAndStaysOpen)
{
    const auto path = song("b.mp3", "X|Y");
    FILE* mine = std::fopen(path.hideAsString().c_str(), "rb");
    ASSERT_NE(mine, nullptr);
    songInfo s(path);
    s.load(mine);
    EXPECT_EQ(s.meta_data().getValueString(metadata::ARTIST()), "X");
    // F_GETFD on a closed descriptor returns -1, so any other value shows that load() closed only
    // its duplicate.
    EXPECT_NE(::fcntl(::fileno(mine), F_GETFD), -1); // still open
    EXPECT_TRUE(gFake.closeOnExec);                  // a remote application must not inherit it
    std::fclose(mine);
}

// Titles load the coming songs on the decode thread: a FIFO must not block it.
TEST_F(songInfoTest, songThatIsNoRegularFileIsRefusedWithoutBlocking)
{
    std::filesystem::create_directory(folder.path("dir.mp3"));
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(folder.path("fifo.mp3").c_str(), 0600), 0);
    for (const char* name : {"dir.mp3", "fifo.mp3"}) {
        songInfo s(uniString::utf8(folder.path(name)));
        try {
            s.load();
            ADD_FAILURE() << "no exception for " << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "could not open file " + folder.path(name) + ": is not a regular file");
        }
        EXPECT_FALSE(s.loaded());
    }
    // The refusal comes before the decoder is given a stream.
    EXPECT_EQ(gFake.opens, 0);
}

TEST_F(songInfoTest, loadLeavesNoDescriptorOpen)
{
    // POSIX open returns the lowest free descriptor number. If this gives 5 and load() left 5
    // open, the second probe would give 6.
    const int before = ::open("/dev/null", O_RDONLY);
    ::close(before);
    songInfo s(song("c.mp3", "A|B"));
    s.load();
    const int after = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, before);
    ::close(after);
}

TEST(nextSongSet, lookAheadIsBoundedAndComingSoonNeedsAFullList)
{
    optionScope options{{"nextlookahead", "3"}};
    nextSongSet set;
    for (const char* n : {"1", "2"}) set.addNext(songInfo(uniString::utf8(n)));
    // Two songs with a limit of 3 is not a full list, so nothing is picked yet.
    set.pickComingSoon();
    EXPECT_TRUE(set.comingSoon().empty());
    set.addNext(songInfo(uniString::utf8("3")));
    set.pickComingSoon();
    EXPECT_EQ(set.comingSoon().filename(), "1");
    // Positions count from zero: 2 is the third song, and 5, past the end, gives an empty record
    // rather than an error.
    EXPECT_TRUE(set.lookAhead(5).empty());
    EXPECT_EQ(set.lookAhead(2).filename(), "3");
    try {
        set.addNext(songInfo(uniString::utf8("4")));
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "addNext look ahead list too large adding 4");
    }
    EXPECT_EQ(set.lookAheadList().size(), 4u); // appended before it threw
    set.clear();
    EXPECT_TRUE(set.nextSong().empty() && set.lookAheadList().empty() && set.comingSoon().empty());

    optionScope::set("nextlookahead", "0");
    nextSongSet none;
    // With a limit of 0 even the first song is one too many, and no coming-soon song is picked
    // afterwards.
    EXPECT_THROW(none.addNext(songInfo(uniString::utf8("x"))), std::logic_error);
    none.pickComingSoon();
    EXPECT_TRUE(none.comingSoon().empty());
}

TEST_F(songInfoTest, titleXmlEscapesTitlesAndFollowsTheLookAheadLimit)
{
    optionScope::set("nextlookahead", "2");
    nextSongSet set;
    set.nextSong() = songInfo(song("n.mp3", "AC/DC|Rock & <Roll>"));
    set.addNext(songInfo(song("l1.mp3", "Art|\"Quote\" 'Apos'")), 2);
    set.addNext(songInfo(uniString::utf8(folder.path("No Tags.ogg"))), 2); // missing: loading stops here
    // The coming-soon record is separate from the one in the list and not loaded yet. That is why
    // l1.mp3 shows its tags as title 2 but its bare file name under soon.
    set.pickComingSoon(2);
    const auto xml = nextSongSetXML(set).hideAsString();
    EXPECT_EQ(xml, "<extension>\n"
                   "\t<title seq=\"1\">AC/DC - Rock &amp; &lt;Roll&gt;</title>\n"
                   "\t<title seq=\"2\">Art - &quot;Quote&quot; &apos;Apos&apos;</title>\n"
                   "\t<title seq=\"3\">No Tags</title>\n"
                   "\t<soon>l1</soon>\n" // its load was skipped after the failure
                   "</extension>\n");
    EXPECT_TRUE(contains(log.texts(), "Could not load metadata because "));

    // The limit is read when the XML is made: the set still holds its songs, but only the next
    // song is written.
    optionScope::set("nextlookahead", "0");
    EXPECT_EQ(nextSongSetXML(set).hideAsString(),
              "<extension>\n\t<title seq=\"1\">AC/DC - Rock &amp; &lt;Roll&gt;</title>\n</extension>\n");
}

TEST_F(songInfoTest, titleComesFromTheFileNameWithoutTagsOrWhenTagsAreOff)
{
    // The dot in the folder name checks that the extension is cut from the last path part only.
    std::filesystem::create_directory(folder.path("dir.x"));
    songInfo tagged(song("dir.x/Some Song.mp3", "A|T"));
    EXPECT_EQ(songInfoTitle(tagged), "Some Song"); // not loaded: no tags yet
    tagged.load();
    EXPECT_EQ(songInfoTitle(tagged), "A - T");
    // The tags remain loaded; the option is consulted each time a title is asked for.
    optionScope::set("usemetadata", "0");
    EXPECT_EQ(songInfoTitle(tagged), "Some Song");
}

} // namespace
