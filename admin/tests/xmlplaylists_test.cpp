/*
 * Runs the playlist operations against a real playlist manager and real files in a temporary
 * folder, and checks the reply, the manager's registry and the files together. Requests go through
 * run, which hands the operation the global configuration and the fixture's manager. Much of the
 * testing is about paths: files may be registered, written or deleted just inside the playlist and
 * archive folders, judged by where a path really leads. The last test calls that path check
 * directly.
 */
#include "admin/xmlplaylists.h"

#include "admin/tests/xmltest.h"
#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets an option the way its registry entry does it, through the member function stored there. A
// key that is not registered makes at() throw, so a misspelled option fails the test. The change
// goes into the global gConfig and must be undone with clearAll.
void setOption(const std::string& key, const std::string& value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

class xmlPlaylists : public ::testing::Test {
protected:
    // Builds the folders, five tracks, a main playlist naming them and a second list that is not
    // registered yet. The manager and the two options are given the same folders, so what the
    // operations allow agrees with where the manager keeps its lists.
    void SetUp() override
    {
        fs::create_directories(dir.path("priority/archived"));
        fs::create_directories(dir.path("music"));
        for (const char* f : {"a", "b", "c", "d", "e"}) dir.file(std::string("music/") + f + ".mp3");
        dir.write("main.lst", "@/music/a.mp3\n@/music/b.mp3\n@/music/c.mp3\n@/music/d.mp3\n@/music/e.mp3\n");
        dir.write("priority/rock.lst", "@/music/a.mp3\n@/music/b.mp3\n");
        setOption("playlists", dir.path("priority/"));
        setOption("archive", dir.path("priority/archived/"));
        manager = std::make_unique<playlistMgr>();
        manager->installMainPlaylist(uniString::utf8(dir.path("main.lst")), uniString::utf8(dir.path("priority/")),
                                     uniString::utf8(dir.path("priority/archived/")));
    }
    void TearDown() override
    {
        // The manager goes first, while the options it was set up with are still in place;
        // clearAll then resets the global configuration for the next test.
        manager.reset();
        gConfig.clearAll();
    }

    xmlReply run(apiOperation op, const apiParams& form) { return runXml(op, services(), form); }
    // Made anew for each call from the current manager. It holds a plain pointer, and the fixture
    // stays the owner.
    apiServices services() { return {&gConfig, manager.get(), nullptr, nullptr}; }
    std::map<uniString::utf8, uniString::utf8> registry() { return manager->getMap(); }
    bool registered(const std::string& name) { return registry().count(uniString::utf8(name)) != 0; }
    // Throws for a name that is not registered, so a test that asks for the path also checks the
    // registration.
    std::string pathOf(const std::string& name) { return registry().at(uniString::utf8(name)).hideAsString(); }
    // Lists what really lies in the archive folder, in no fixed order, whether it is registered or
    // not.
    std::vector<std::string> archived()
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path("priority/archived"))) names.push_back(e.path().string());
        return names;
    }

    logCapture log;
    // Declared before the manager, so the folder is still there if the manager is destroyed along
    // with the fixture.
    tempFolder dir{"xmlplaylists"};
    std::unique_ptr<playlistMgr> manager;
};

// The second name holds an ampersand and angle brackets and must come back unchanged after
// parsing. Nothing else has been started, so the main playlist is also the current one.
TEST_F(xmlPlaylists, ListNamesTheMainAndPlayingPlaylistAndEveryRegisteredOne)
{
    manager->registerPlaylistLocked("r&b <live>", uniString::utf8(dir.path("priority/rock.lst")), false);
    const xmlReply r = run(xmlListPlaylists, {});
    EXPECT_EQ(r.at("/response/data/currentplaylist"), "main");
    EXPECT_EQ(r.at("/response/data/masterplaylist"), "main");
    EXPECT_EQ(r.all("/response/data/playlists/playlist/name"), (std::vector<std::string>{"main", "r&b <live>"}));
    EXPECT_EQ(r.all("/response/data/playlists/playlist/path"),
              (std::vector<std::string>{dir.path("main.lst"), dir.path("priority/rock.lst")}));
}

TEST_F(xmlPlaylists, RepliesHaveTheirFixedBytes)
{
    manager->registerPlaylistLocked("r&b", uniString::utf8(dir.path("priority/rock.lst")), false);
    EXPECT_EQ(run(xmlListPlaylists, {}).body,
              "<data>\n<currentplaylist>main</currentplaylist>\n<masterplaylist>main</masterplaylist>\n"
              "<playlists>\n<playlist>\n\t<name>main</name>\n\t<path>" +
                  dir.path("main.lst") + "</path>\n</playlist>\n<playlist>\n\t<name>r&amp;b</name>\n\t<path>" +
                  dir.path("priority/rock.lst") + "</path>\n</playlist>\n</playlists>\n</data>\n");

    // Pages count from 0, so page 1 with 2 entries each skips a and b and shows c and d. The total
    // stays 5, the size of the whole playlist.
    EXPECT_EQ(run(xmlPlaylistData, xmlForm({{"name", "main"}, {"max", "2"}, {"page", "1"}})).body,
              "<data><playlist total=\"5\">\n<entry>" + dir.path("music/c.mp3") + "</entry>\n<entry>" +
                  dir.path("music/d.mp3") + "</entry>\n</playlist></data>\n");
    // A page past the end is an empty playlist and not an error.
    EXPECT_EQ(run(xmlPlaylistData, xmlForm({{"name", "main"}, {"max", "2"}, {"page", "9"}})).body,
              "<data><playlist total=\"5\">\n</playlist></data>\n");
    EXPECT_EQ(run(xmlPlaylistData, xmlForm({{"name", "x"}})).body, "<error>(x) x not found</error>\n");

    const apiParams upload = xmlForm({{"name", "jazz"}, {"format", "list"}, {"entry0", dir.path("music/a.mp3")}});
    // Success has no content of its own: adding and deleting both answer with an empty body.
    EXPECT_EQ(run(xmlAddPlaylist, upload).body, "");
    // The name is registered by now, but the missing format is what gets reported. The blank
    // before the closing tag is where the format would stand.
    EXPECT_EQ(run(xmlAddPlaylist, xmlForm({{"name", "jazz"}})).body, "<error>Unknown format type </error>\n");
    EXPECT_EQ(run(xmlDeletePlaylist, xmlForm({{"name", "jazz"}})).body, "");
    EXPECT_EQ(run(xmlDeletePlaylist, xmlForm({{"name", "main"}})).body,
              "<error>You cannot delete the main playlist</error>\n");
}

// The start is max times page: 3 and 1 begin at the fourth entry and give d and e, while 2 and 3
// would begin at the seventh and give nothing. Two empty values count as not given and bring the
// whole list. A page of "x" reads as 0, and a max of 0 or -1 yields no entries.
TEST_F(xmlPlaylists, DataPagesThroughTheEntries)
{
    const struct {
        std::string max, page;
        std::vector<std::string> entries;
    } cases[] = {
        {"", "", {"a", "b", "c", "d", "e"}}, {"2", "1", {"c", "d"}}, {"3", "1", {"d", "e"}}, {"0", "0", {}},
        {"2", "3", {}},                      {"2", "x", {"a", "b"}}, {"-1", "1", {}},
    };
    for (const auto& c : cases) {
        const xmlReply r = run(xmlPlaylistData, xmlForm({{"name", "main"}, {"max", c.max}, {"page", c.page}}));
        SCOPED_TRACE(c.max + "/" + c.page);
        ASSERT_FALSE(r.failed()) << r.text;
        // The total does not depend on the page asked for, so a caller can work out the number of
        // pages from any reply.
        EXPECT_EQ(ovnxml::attributeOrDefault(r.find("/response/data/playlist"), "total", ""), "5");
        std::vector<std::string> expected;
        for (const auto& e : c.entries) expected.push_back(dir.path("music/" + e + ".mp3"));
        EXPECT_EQ(r.all("/response/data/playlist/entry"), expected);
    }
}

// Each message begins with the requested name in brackets, which stay empty when no name was sent.
// Giving max without page, or the reverse, is refused instead of filling in the other. The last
// row checks that a name outside ASCII passes through with its bytes intact.
TEST_F(xmlPlaylists, DataErrorsNameTheRequestedPlaylist)
{
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {
        {{}, "() Name parameter can not be empty"},
        {xmlForm({{"name", "main"}, {"max", "10"}}), "(main) Both max and page parameters must be provided"},
        {xmlForm({{"name", "main"}, {"page", "1"}}), "(main) Both max and page parameters must be provided"},
        {xmlForm({{"name", "x"}}), "(x) x not found"},
        {xmlForm({{"name", "caf\xC3\xA9"}}), "(caf\xC3\xA9) caf\xC3\xA9 not found"},
    };
    for (const auto& c : cases) {
        const xmlReply r = run(xmlPlaylistData, c.form);
        EXPECT_EQ(r.error(), c.error);
        // An error must not come with a partly written data element.
        EXPECT_EQ(r.find("/response/data"), nullptr);
    }
}

// Each request fails at a different check. "File" is refused because the format respects case, and
// a list that begins with entry1 counts as empty because reading starts at entry0.
TEST_F(xmlPlaylists, AddRefusesBadRequests)
{
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {
        {xmlForm({{"format", "file"}, {"filename", "x.lst"}}), "Name is missing"},
        {xmlForm({{"name", "n"}, {"format", "File"}}), "Unknown format type File"},
        {xmlForm({{"name", "n"}}), "Unknown format type"},
        {xmlForm({{"name", "n"}, {"format", "file"}}), "Missing filename"},
        {xmlForm({{"name", "n"}, {"format", "list"}, {"entry1", "a.mp3"}}), "Entry list is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(xmlAddPlaylist, c.form).error(), c.error);
    // The reader trims the text; the reply itself keeps the blank.
    EXPECT_NE(run(xmlAddPlaylist, xmlForm({{"name", "n"}})).text.find("<error>Unknown format type </error>"),
              std::string::npos);
    // None of the refused requests may leave a trace, neither a registration nor a file in the
    // archive.
    EXPECT_FALSE(registered("n"));
    EXPECT_TRUE(archived().empty());
}

// Entries are read by number until one is missing: entry0 is there and entry1 is not, so entry2 is
// dropped without an error.
TEST_F(xmlPlaylists, AddListWritesTheEntriesUpToTheFirstGapIntoTheArchive)
{
    const xmlReply r = run(xmlAddPlaylist, xmlForm({{"name", "jazz"}, {"format", "list"}, {"entry0", "a.mp3"},
                                                    {"entry2", "c.mp3"}}));
    ASSERT_FALSE(r.failed()) << r.text;
    EXPECT_EQ(r.children("/response"), std::vector<std::string>{});
    ASSERT_TRUE(registered("jazz"));
    const std::string path = pathOf("jazz");
    // The file name starts with the playlist name and an underscore and ends in .lst. What stands
    // between them is not fixed, so the test checks both ends.
    const std::string prefix = dir.path("priority/archived/jazz_");
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".lst");
    // The entry is written just as it was sent, with no folder put before it, and the line ends in
    // a carriage return and a line feed.
    EXPECT_EQ(dir.read("priority/archived/" + fs::path(path).filename().string()), "a.mp3\r\n");
}

// A separator in the name is written as '_': the file stays one name in the
// archive folder, and the playlist keeps the name it was given.
TEST_F(xmlPlaylists, AnUploadedNameCannotLeaveTheArchive)
{
    // Both sides are compared as real paths, because the temporary folder may itself be reached
    // through a symbolic link.
    const std::string archive = fs::canonical(dir.path("priority/archived")).string();
    // The names try to climb out, add a folder, stand for the parent folder itself, and start at
    // the root.
    for (const char* name : {"../escape", "a/b", "..", "/tmp/x"}) {
        const xmlReply r = run(xmlAddPlaylist, xmlForm({{"name", name}, {"format", "list"}, {"entry0", "a.mp3"}}));
        ASSERT_FALSE(r.failed()) << name << r.text;
        EXPECT_EQ(fs::canonical(pathOf(name)).parent_path().string(), archive) << pathOf(name);
    }
    // Four uploads must give four files, so no name may overwrite the file of another or fail to
    // write one.
    EXPECT_EQ(archived().size(), 4u);
    EXPECT_FALSE(fs::exists(dir.path("priority/escape")));
    EXPECT_TRUE(fs::path(pathOf("a/b")).filename().string().starts_with("a_b_")) << pathOf("a/b");
}

// A file need not exist to be registered as long as its folder does and lies within the playlist
// folders. With calcrg set the file itself is needed, so the same path is refused.
TEST_F(xmlPlaylists, AddFileRegistersOnlyFilesInThePlaylistFolders)
{
    const std::string missing = dir.path("priority/later.lst");
    EXPECT_FALSE(run(xmlAddPlaylist, xmlForm({{"name", "later"}, {"format", "file"}, {"filename", missing}})).failed());
    EXPECT_EQ(pathOf("later"), missing);

    const xmlReply rg = run(xmlAddPlaylist, xmlForm({{"name", "rg"}, {"format", "file"}, {"filename", missing},
                                                     {"calcrg", "1"}}));
    EXPECT_EQ(rg.error(), "no playlist file found " + missing);
    EXPECT_FALSE(registered("rg"));

    const std::string outside = dir.write("outside.lst", "@/music/a.mp3\n");
    // The link lies in the playlist folder, but its target does not; the target is what decides.
    fs::create_symlink(outside, dir.path("priority/link.lst"));
    // The rows are a plain path outside, one that leaves through "..", the link, a system file,
    // and a path below a folder that does not exist, whose real place cannot be resolved.
    for (const std::string& path : {outside, dir.path("priority/../outside.lst"), dir.path("priority/link.lst"),
                                    std::string("/etc/passwd"), dir.path("priority/nofolder/x.lst")}) {
        const xmlReply r = run(xmlAddPlaylist, xmlForm({{"name", "out"}, {"format", "file"}, {"filename", path}}));
        EXPECT_EQ(r.error(), "Playlist file " + path + " is not in the playlist folders");
        EXPECT_FALSE(registered("out")) << path;
    }

    // Adding a name that is already registered replaces its path instead of being refused.
    run(xmlAddPlaylist, xmlForm({{"name", "later"}, {"format", "file"},
                                 {"filename", dir.path("priority/rock.lst")}}));
    EXPECT_EQ(pathOf("later"), dir.path("priority/rock.lst"));
}

// The main playlist is protected with and without deletefile, and an unknown name is reported even
// when the file is to be deleted as well.
TEST_F(xmlPlaylists, DeleteRefusesTheMainAndUnknownPlaylists)
{
    const struct {
        apiParams form;
        std::string error;
    } cases[] = {
        {{}, "Name is missing"},
        {xmlForm({{"name", "main"}, {"deletefile", "1"}}), "You cannot delete the main playlist"},
        {xmlForm({{"name", "main"}}), "You cannot delete the main playlist"},
        {xmlForm({{"name", "none"}, {"deletefile", "1"}}), "none not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(xmlDeletePlaylist, c.form).error(), c.error);
    EXPECT_TRUE(registered("main"));
    EXPECT_TRUE(fs::exists(dir.path("main.lst")));
}

// A deletefile of "true" does not count as a request to delete: the playlist is unregistered and
// its file stays. With "1" both go.
TEST_F(xmlPlaylists, DeleteRemovesTheFileOnlyOnRequest)
{
    run(xmlAddPlaylist, xmlForm({{"name", "up"}, {"format", "list"}, {"entry0", "a.mp3"}}));
    const std::string uploaded = pathOf("up");
    manager->registerPlaylistLocked("rock", uniString::utf8(dir.path("priority/rock.lst")), false);

    EXPECT_FALSE(run(xmlDeletePlaylist, xmlForm({{"name", "rock"}, {"deletefile", "true"}})).failed());
    EXPECT_FALSE(registered("rock"));
    EXPECT_TRUE(fs::exists(dir.path("priority/rock.lst")));

    const xmlReply r = run(xmlDeletePlaylist, xmlForm({{"name", "up"}, {"deletefile", "1"}}));
    EXPECT_FALSE(r.failed()) << r.text;
    EXPECT_FALSE(registered("up"));
    EXPECT_FALSE(fs::exists(uploaded));
}

// Registers paths directly with the manager, which does not apply the folder check of the add
// operation, and then asks for the files to be deleted. The rows reach outside by a plain path,
// through "..", through a linked file and through a linked folder; the last two lie inside but
// name a folder and a file that is gone.
TEST_F(xmlPlaylists, DeleteNeverRemovesAFileOutsideThePlaylistFolders)
{
    const std::string outside = dir.write("keep.lst", "@/music/a.mp3\n");
    fs::create_symlink(outside, dir.path("priority/archived/link.lst"));
    fs::create_symlink(dir.path("music"), dir.path("priority/musiclink"));
    const struct {
        std::string name, path, error;
    } cases[] = {
        {"plain", outside, "Playlist file " + outside + " is not in the playlist folders"},
        {"dotdot", dir.path("priority/archived/../../keep.lst"),
         "Playlist file " + dir.path("priority/archived/../../keep.lst") + " is not in the playlist folders"},
        {"link", dir.path("priority/archived/link.lst"),
         "Playlist file " + dir.path("priority/archived/link.lst") + " is not in the playlist folders"},
        {"viafolder", dir.path("priority/musiclink/a.mp3"),
         "Playlist file " + dir.path("priority/musiclink/a.mp3") + " is not in the playlist folders"},
        {"folder", dir.path("priority/archived"),
         "Playlist file " + dir.path("priority/archived") + " is not a file"},
        {"gone", dir.path("priority/gone.lst"),
         "Could not delete " + dir.path("priority/gone.lst") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        manager->registerPlaylistLocked(uniString::utf8(c.name), uniString::utf8(c.path), false);
        const xmlReply r = run(xmlDeletePlaylist, xmlForm({{"name", c.name}, {"deletefile", "1"}}));
        EXPECT_EQ(r.error(), c.error);
        // When the file cannot be removed the playlist stays registered, so the request can be
        // repeated.
        EXPECT_TRUE(registered(c.name)) << c.name;
    }
    EXPECT_TRUE(fs::exists(outside));
    // The link must survive as well: refusing means that neither the target nor the link is
    // touched.
    EXPECT_TRUE(fs::is_symlink(dir.path("priority/archived/link.lst")));
    EXPECT_TRUE(fs::exists(dir.path("music/a.mp3")));
}

TEST_F(xmlPlaylists, AFailedDeletionIsReportedAndKeepsTheRegistration)
{
    manager->registerPlaylistLocked("rock", uniString::utf8(dir.path("priority/rock.lst")), false);
    apiServices failing = services();
    // Stands in for the removal of a file and fails as the system call would, with -1 and the
    // reason in errno. EROFS is what the message turns into "Read-only file system". Just this
    // copy of the services is changed.
    failing.removeFile = [](const char*) {
        errno = EROFS;
        return -1;
    };
    const xmlReply r = runXml(xmlDeletePlaylist, failing, xmlForm({{"name", "rock"}, {"deletefile", "1"}}));
    EXPECT_EQ(r.error(), "Could not delete " + dir.path("priority/rock.lst") + ": Read-only file system");
    EXPECT_TRUE(registered("rock"));
    EXPECT_TRUE(fs::exists(dir.path("priority/rock.lst")));
}

TEST(xmlPathInside, ResolvesByRealPaths)
{
    tempFolder dir("xmlpathinside");
    fs::create_directories(dir.path("in/sub"));
    fs::create_directories(dir.path("out"));
    dir.file("in/sub/x.lst");
    dir.file("out/y.lst");
    // A link inside the folder that leads out: both an existing file and a new one below it must
    // be refused.
    fs::create_symlink(dir.path("out"), dir.path("in/away"));
    // The second folder does not exist, so it admits nothing, not even a path that begins with its
    // name.
    const std::vector<std::string> folders = {dir.path("in/"), dir.path("missing/")};
    const struct {
        std::string path;
        bool inside;
    } cases[] = {
        {dir.path("in/sub/x.lst"), true}, {dir.path("in/new.lst"), true},   {dir.path("in/sub/../sub/x.lst"), true},
        {dir.path("in"), false},          {dir.path("in/.."), false},        {dir.path("out/y.lst"), false},
        {dir.path("in/away/y.lst"), false}, {dir.path("in/away/new.lst"), false}, {dir.path("missing/z"), false},
        {dir.path("in/nofolder/z.lst"), false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!xmlPathInside(c.path, folders).empty(), c.inside) << c.path;

    // A folder admits what lies below it, not a sibling whose name it begins.
    fs::create_directories(dir.path("pl"));
    fs::create_directories(dir.path("pl2"));
    dir.file("pl2/x.lst");
    // The result must not depend on whether the folder is written with a slash at its end.
    for (const std::string& folder : {dir.path("pl"), dir.path("pl/")}) {
        EXPECT_EQ(xmlPathInside(dir.path("pl2/x.lst"), {folder}), "") << folder;
        EXPECT_EQ(xmlPathInside(dir.path("pl2/new.lst"), {folder}), "") << folder;
        EXPECT_EQ(xmlPathInside(dir.path("pl2"), {folder}), "") << folder;
        // Shows that the folder does admit its own files, so the refusals above are not simply a
        // refusal of everything.
        EXPECT_NE(xmlPathInside(dir.path("pl/new.lst"), {folder}), "") << folder;
    }

    // An unset folder option does not stand for the working directory.
    const std::string cwd = fs::current_path().string();
    EXPECT_EQ(xmlPathInside(cwd + "/any.lst", {""}), "");
    // The empty folder stands beside a usable one here, and a relative path must match neither.
    EXPECT_EQ(xmlPathInside("any.lst", {"", dir.path("in/")}), "");
}

} // namespace
