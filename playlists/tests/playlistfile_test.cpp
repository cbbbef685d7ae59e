/*
 * Checks how a playlist file becomes a list of songs: which lines give entries, what is logged
 * about the others, and which paths are refused. Most tests write a list into a temporary folder,
 * pass it to readPlaylistFile and compare the file names that come out. The line splitter and the
 * search for remote-application lines are fed with bytes directly, since they need no file. The
 * last test goes through the manager, which answers for the main playlist from a cache until a
 * reload is asked for and the next selection carries it out.
 */
#include "playlists/playlistfile.h"
#include "playlists/tests/playlisttest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

// One row of the table. The folder is new for each row, and its name is put in for "@" in the
// text, the expected names and the log fragments alike.
struct fileCase {
    const char* what;
    std::vector<std::string> files; // created empty in the folder first
    std::string text;               // the playlist file; "@" stands for the folder
    std::vector<std::string> expected;
    // For index inconsistencies the number counts as well: a row that names none demands that none
    // was logged.
    std::vector<std::string> logged; // fragments of records that must be written
};

// The byte order mark of UTF-8. It is skipped at the start of the file; in front of a later line
// it belongs to the file name, which is why one row creates a file with these bytes in its name.
const std::string bom = "\xEF\xBB\xBF";

// In the row of large indexes, each complaint names the index that was due. An index out of range
// counts as one step, so File2 follows it without a complaint and 3 is due next. After
// File2147483647 the due index is 2147483648, which no longer fits a 32-bit int. The entries are
// taken in spite of the complaints.
std::vector<fileCase> fileCases()
{
    // The row with the long line starts with "#" and 1022 letters, together 1023 bytes and so
    // exactly one piece. What follows is read as a line of its own, and x.mp3 becomes an entry
    // although it stands in a comment line.
    return {
        {"comments and blank lines", {"a.mp3", "b.ogg"}, "#EXTM3U\n#\n\n# note\n@/a.mp3\n\n@/b.ogg\n", {"@/a.mp3", "@/b.ogg"}, {}},
        {"end marker", {"b.mp3", "c.mp3"}, "b.mp3\n###!EOF\nc.mp3\n", {"@/b.mp3"}, {}},
        {"CR LF and a last line without LF", {"a.mp3", "b.wav"}, "a.mp3\r\nb.wav", {"@/a.mp3", "@/b.wav"}, {}},
        {"BOM skipped on the first line only", {"a.mp3", bom + "c.mp3"}, bom + "@/a.mp3\n" + bom + "c.mp3\n",
         {"@/a.mp3", "@/" + bom + "c.mp3"}, {}},
        {"remote-application line kept whole", {}, "#!/usr/local/bin/pick --station 2\n",
         {"#!/usr/local/bin/pick --station 2"}, {}},
        {"suffixes", {"song.MP3", "song.aac", "song.m4a", "x.flac"}, "song.MP3\nsong.aac\nsong.m4a\nx.flac\n",
         {"@/song.MP3", "@/x.flac"},
         {"Playlist entry [song.aac] is not supported.", "Playlist entry [song.m4a] is not supported."}},
        {"dot only in a folder name", {}, "/music/album.2/track\n", {},
         {"Playlist entry [/music/album.2/track] is not supported."}},
        {"missing file", {"a.mp3"}, "gone.mp3\na.mp3\n", {"@/a.mp3"}, {"The playlist entry @/gone.mp3 generated no entries"}},
        {"backslashes and relative folders", {"sub/x.mp3"}, "sub\\x.mp3\n", {"@/sub/x.mp3"}, {}},
        {"wildcards", {"d/one.mp3", "d/two.ogg"}, "d/*\nd/*.*\nd/*.wav\n",
         {"@/d/one.mp3", "@/d/two.ogg", "@/d/one.mp3", "@/d/two.ogg"}, {"The playlist entry @/d/*.wav generated no entries"}},
        {"PLS form with an index gap", {"a.mp3", "c.mp3"},
         "[playlist]\nNumberOfEntries=2\nFile1=@/a.mp3\nTitle1=A\nFile3=@/c.mp3\nVersion=2\nplain.mp3\n",
         {"@/a.mp3", "@/c.mp3"}, {"Inconsistency parsing playlist file. Expected file index 2 but found 3"}},
        {"PLS indexes beyond the range of int", {"a.mp3", "b.mp3", "c.mp3", "d.mp3"},
         "[playlist]\nFile9223372036854775807=@/a.mp3\nFile2=@/b.mp3\nFile2147483647=@/c.mp3\n"
         "File-99999999999999999999=@/d.mp3\n",
         {"@/a.mp3", "@/b.mp3", "@/c.mp3", "@/d.mp3"},
         {"Expected file index 1 but found an index out of range",
          "Expected file index 3 but found 2147483647",
          "Expected file index 2147483648 but found an index out of range"}},
        {"long line read in pieces of 1023 bytes", {"x.mp3"}, "#" + std::string(1022, 'c') + "x.mp3\n", {"@/x.mp3"}, {}},
    };
}

TEST(playlistFile, readsTheCasesOfTheTable)
{
    for (const auto& c : fileCases()) {
        SCOPED_TRACE(c.what);
        logCapture log;
        tempFolder folder("plfile");
        for (const auto& f : c.files) {
            // Names such as sub/x.mp3 need their folder first. For a plain name the parent is the
            // temporary folder itself, and creating a folder that exists is no error.
            std::filesystem::create_directories(std::filesystem::path(folder.path(f)).parent_path());
            folder.file(f);
        }
        std::deque<songInfo> out;
        readPlaylistFile(uniString::utf8(folder.write("list.m3u", c.text)), out);
        std::vector<std::string> expected;
        for (const auto& e : c.expected) expected.push_back(folder.expand(e));
        // Both sides are sorted, so this test checks names and how often they occur but not their
        // order. Duplicates still count: the wildcard row expects two files twice each.
        std::sort(expected.begin(), expected.end());
        auto got = fileNames(out);
        std::sort(got.begin(), got.end()); // glob lists matches in the file system's order
        EXPECT_EQ(got, expected);
        // Kept in a variable because reading the log empties it, and two checks need the records.
        const auto texts = log.texts();
        for (const auto& l : c.logged) EXPECT_TRUE(contains(texts, folder.expand(l))) << l;
        size_t inconsistencies = 0;
        // Adds 1 for each fragment about a file index. The sum must equal the number of
        // inconsistency records, three in the row with the large indexes.
        for (const auto& l : c.logged) inconsistencies += l.find("Expected file index") != std::string::npos;
        EXPECT_EQ(countOf(texts, "Inconsistency"), inconsistencies);
    }
}

// Complements the sorted comparison of the table: plain names keep the order of the lines, and a
// name listed twice gives two entries.
TEST(playlistFile, keepsTheOrderOfTheFile)
{
    logCapture log;
    tempFolder folder("plorder");
    for (const char* n : {"c.mp3", "a.mp3", "b.mp3"}) folder.file(n);
    std::deque<songInfo> out;
    readPlaylistFile(uniString::utf8(folder.write("l.m3u", "c.mp3\na.mp3\nb.mp3\na.mp3\n")), out);
    EXPECT_EQ(fileNames(out), withPrefix(folder.path() + "/", {"c.mp3", "a.mp3", "b.mp3", "a.mp3"}));
}

TEST(playlistFile, relativeListPathGivesEntriesFromTheWorkingFolder)
{
    logCapture log;
    tempFolder folder("plrel");
    std::filesystem::create_directories(folder.path("lists"));
    folder.file("lists/b.mp3");
    folder.file("lists/l.m3u", "b.mp3\n");
    // Makes the temporary folder the working folder, so that the relative path of the list can be
    // found.
    workingFolder here(folder.path());
    std::deque<songInfo> out;
    readPlaylistFile(uniString::utf8("lists/l.m3u"), out);
    // The entry is looked for beside the list and not in the working folder, and its name stays
    // relative, with "./" in front.
    EXPECT_EQ(fileNames(out), std::vector<std::string>{"./lists/b.mp3"});
}

// A folder read as a file gives no lines, and a FIFO would block the open for good.
TEST(playlistFile, listThatIsMissingOrNoRegularFileThrowsAndLeavesTheOutputAlone)
{
    tempFolder folder("plnotfile");
    std::filesystem::create_directories(folder.path("dir.m3u"));
    ASSERT_EQ(::mkfifo(folder.path("fifo.m3u").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/nonexistent/list.m3u", "no playlist file found /nonexistent/list.m3u"},
        {folder.path("dir.m3u"), "playlist file " + folder.path("dir.m3u") + " is not a regular file"},
        {folder.path("fifo.m3u"), "playlist file " + folder.path("fifo.m3u") + " is not a regular file"},
    };
    for (const auto& c : cases) {
        // One song stands in the output beforehand, so a reader that clears or fills it before it
        // throws would be noticed.
        std::deque<songInfo> out{songInfo(uniString::utf8("keep"))};
        try {
            readPlaylistFile(uniString::utf8(c.path), out);
            ADD_FAILURE() << "no exception for " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(fileNames(out), std::vector<std::string>{"keep"});
    }
}

// Lines are cut at 1023 bytes whatever the size of the blocks fed in. The 1500 letters give a
// piece of 1023, then the remaining 477 with the LF make 478.
TEST(playlistFile, splitterCutsLongLinesAndKeepsLineEnds)
{
    playlistLineSplitter s;
    std::vector<size_t> sizes;
    const std::string text = std::string(1500, 'x') + "\nab";
    // The first block ends in the middle of the line, so the splitter has to keep the 700 bytes
    // until the second block arrives.
    s.feed(text.data(), 700, [&](const std::string& l) { sizes.push_back(l.size()); });
    s.feed(text.data() + 700, text.size() - 700, [&](const std::string& l) { sizes.push_back(l.size()); });
    // "ab" has no LF behind it and comes out here; without finish the last line would be lost.
    s.finish([&](const std::string& l) { sizes.push_back(l.size()); });
    EXPECT_EQ(sizes, (std::vector<size_t>{1023, 478, 2})); // the second piece holds its LF
}

// The search has to follow the reader's own rules, or the two would disagree about a list. A PLS
// key counts only under [playlist], nothing counts after the end marker, and a piece that starts
// with "#!" after 1023 other bytes counts like a line.
TEST(playlistFile, findsEveryWayToSpellARemoteApplicationEntry)
{
    const struct {
        std::string bytes;
        bool remote;
    } cases[] = {
        {"#!x\r\n", true},
        {"a.mp3\r\nb.mp3\r\n", false},
        {bom + "#!x\r\n", true},
        {"a.mp3\r\n" + bom + "#!x\r\n", false},
        {"[playlist]\r\nFile1=#!x\r\n", true},
        {"File1=#!x.mp3\r\n", false},
        {"###!EOF\r\n#!x\r\n", false},
        {std::string(1023, 'a') + "#!x\r\n", true},
        {"#x\r\n #!x\r\n", false},
    };
    // The message is cut to 40 bytes because one row is over a thousand bytes long.
    for (const auto& c : cases) EXPECT_EQ(holdsRemoteAppEntry(c.bytes), c.remote) << c.bytes.substr(0, 40);
}

// The manager reads the main playlist when it is installed and keeps it. A change on disk shows
// after the reload flag was set and a song was selected.
TEST(playlistFile, mainPlaylistIsReadOnceUntilAReload)
{
    optionScope options{{"shuffle", "0"}};
    playlistFixture f("plcache");
    f.songs({"a.mp3", "b.mp3"});
    const std::string main = f.list("main.lst", {"a.mp3"});
    f.mgr.installMainPlaylist(uniString::utf8(main), "", "");
    f.list("main.lst", {"a.mp3", "b.mp3"}); // changed on disk: the cache still answers
    f.log.texts();
    std::deque<songInfo> out;
    f.mgr.loadPlaylistFile(uniString::utf8(main), out);
    EXPECT_EQ(fileNames(out), std::vector<std::string>{f.song("a.mp3")});
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Loading playlist from cache"));

    // Setting the flag does not read anything yet. The selection in the next line does, and it
    // puts the flag back to 0.
    reloadPlaylistFlag = 1;
    EXPECT_EQ(f.next()[0], "a.mp3");
    EXPECT_EQ(reloadPlaylistFlag.load(), 0);
    // Emptied so that the comparison below sees the songs of the second load alone.
    out.clear();
    f.mgr.loadPlaylistFile(uniString::utf8(main), out);
    EXPECT_EQ(fileNames(out), (std::vector<std::string>{f.song("a.mp3"), f.song("b.mp3")}));
}

} // namespace
