/*
 * Exercises playlist uploads against a real archive folder inside a temporary directory. Each test
 * hands a name and entries to the manager, then checks the returned error text, the playlist map
 * and the files on disk. Refused or failed uploads must leave neither a file nor a map entry, and
 * resource limits are lowered for a moment to force failures halfway through.
 */
#include "playlists/tests/playlisttest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <exception>

namespace {

namespace fs = std::filesystem;
using entries_t = std::vector<uniString::utf8>;

class uploadTest : public ::testing::Test {
protected:
    // The archive folder must exist before an upload, which does not create it. Installing the
    // main playlist puts the one entry in the map that later tests count.
    uploadTest() : f("plupload")
    {
        fs::create_directories(f.folder.path("archive"));
        f.songs({"m1.mp3"});
        f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3"})), "",
                                  uniString::utf8(f.folder.path("archive")));
    }
    size_t archived() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(f.folder.path("archive")), fs::directory_iterator()));
    }
    // The error text of an upload that must fail.
    std::string refusal(const uniString::utf8& name, const entries_t& entries, bool flag = false)
    {
        // Only runtime_error becomes text; another exception type escapes and fails the test.
        // "accepted" stands for no exception, so both outcomes compare as strings.
        try {
            f.mgr.addUploadedPlaylist(name, entries, flag);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    }

    // Declared before f, so shuffle is already off when the fixture is constructed.
    optionScope options{{"shuffle", "0"}};
    playlistFixture f;
};

TEST_F(uploadTest, writesTheEntriesAndRegistersThem)
{
    // Seeding twice reveals the number the upload will draw first. A file with that name is put in
    // its way, so the exclusive open fails with EEXIST and the loop must draw another number.
    std::srand(5);
    const int number = std::rand();
    std::srand(5);
    const std::string taken = f.folder.path("archive/rock_" + std::to_string(number) + ".lst");
    f.folder.file("archive/rock_" + std::to_string(number) + ".lst", "old");
    f.mgr.addUploadedPlaylist("rock", {"a.mp3", "b.mp3"}, false);
    const std::string path = f.mgr.getMap().at("rock").hideAsString();
    EXPECT_NE(path, taken); // an existing file is never written over
    EXPECT_EQ(f.folder.read("archive/rock_" + std::to_string(number) + ".lst"), "old");
    EXPECT_TRUE(path.starts_with(f.folder.path("archive/rock_")) && path.ends_with(".lst")) << path;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a.mp3\r\nb.mp3\r\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u); // never group- or world-writable
    for (const char* ok : {"Rock 2010", "my_list-1.0", "A"})
        EXPECT_EQ(refusal(ok, {"x.mp3"}), "accepted") << ok;
}

// Any name is taken; a separator in it becomes '_' in the file name, so the
// file is always one name in the archive folder.
TEST_F(uploadTest, namesBecomeOneFileNameInTheArchiveFolder)
{
    // Only the slash is replaced: "../../x" becomes ".._.._x", followed by "_", the random number
    // and ".lst". Dots, backslashes, tabs and UTF-8 bytes stay as they are.
    const struct {
        std::string name, filePrefix;
    } cases[] = {
        {"a/b", "a_b_"},          {"caf\xC3\xA9", "caf\xC3\xA9_"}, {"R&B", "R&B_"},     {"../../x", ".._.._x_"},
        {"..", ".._"},            {"/", "__"},                     {"a\\b", "a\\b_"}, {"tab\tname", "tab\tname_"},
        {".hidden", ".hidden_"},
    };
    // Both sides are made canonical, since the temporary folder may itself be reached through a
    // symbolic link.
    const std::string archive = fs::canonical(f.folder.path("archive")).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(refusal(uniString::utf8(c.name), {"x.mp3"}), "accepted");
        // The map key is the name as uploaded, not its altered file name form.
        const std::string path = f.mgr.getMap().at(uniString::utf8(c.name)).hideAsString();
        const std::string file = fs::path(path).filename().string();
        EXPECT_TRUE(file.starts_with(c.filePrefix) && file.ends_with(".lst")) << path;
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(fs::canonical(path).parent_path().string(), archive) << path;
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x.mp3\r\n");
    }
    EXPECT_EQ(archived(), std::size(cases));
}

TEST_F(uploadTest, refusesNamesThatCannotBeStored)
{
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        {"", "Playlist name is missing"},
        {"x\n", "Playlist name may not hold line breaks"},
        {"a\rb", "Playlist name may not hold line breaks"},
        {std::string(201, 'n'), "Playlist name is too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(uniString::utf8(c.name), {"a.mp3"}), c.error) << c.name;
    EXPECT_EQ(archived(), 0u);
    // The one entry is the main playlist from the constructor.
    EXPECT_EQ(f.mgr.getMap().size(), 1u);
    // The limit counts bytes and is inclusive: 200 passes, 201 does not.
    EXPECT_EQ(refusal(uniString::utf8(std::string(200, 'n')), {"a.mp3"}), "accepted");
}

TEST_F(uploadTest, refusesEntriesThatWouldRunACommand)
{
    const std::string remote = "Uploaded playlists may not hold remote-application entries (lines beginning with #!)";
    const std::string breaks = "Playlist entries may not hold line breaks or NUL bytes";
    // The marker is also refused behind a byte order mark, behind "File1=", and after 1023 other
    // bytes, where a reader with a 1024-byte buffer would begin a new piece. The line break check
    // runs first, so an entry hiding "#!id" behind "\r\n" gets that error. The NUL case needs the
    // explicit length 3, or the string would end at "a".
    const struct {
        entries_t entries;
        std::string error;
    } cases[] = {
        {{"a.mp3", "#!rm -rf /"}, remote},
        {{"\xEF\xBB\xBF#!id"}, remote},
        {{"[playlist]", "File1=#!id"}, remote},
        {{uniString::utf8(std::string(1023, 'a') + "#!id")}, remote},
        {{"a.mp3\r\n#!id"}, breaks},
        {{uniString::utf8(std::string("a\0b", 3))}, breaks},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal("bad", c.entries), c.error);
    EXPECT_EQ(archived(), 0u);
    // A plain comment line and a marker after a leading space are ordinary entries.
    EXPECT_EQ(refusal("fine", {"#comment", " #!not at the start.mp3"}), "accepted");
}

// Limits of this process while it lives: file size or open descriptors.
class limitScope {
public:
    limitScope(int resource, rlim_t soft) : m_resource(resource)
    {
        ::getrlimit(resource, &m_saved);
        rlimit l = m_saved;
        // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft
        // one again without privileges.
        l.rlim_cur = soft;
        ::setrlimit(resource, &l);
    }
    ~limitScope() { ::setrlimit(m_resource, &m_saved); }
    // A copy would restore the limit a second time, perhaps while the other object still needs it
    // lowered.
    limitScope(const limitScope&) = delete;
    limitScope& operator=(const limitScope&) = delete;

private:
    int m_resource;
    rlimit m_saved;
};

TEST_F(uploadTest, shortWriteLeavesNoFileAndRegistersNothing)
{
    std::string error;
    {
        // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored,
        // it lets write() fail with EFBIG instead.
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        // The content is 35 bytes: the first write stores 8, the next one fails, and the partly
        // written file must be removed.
        limitScope fileSize(RLIMIT_FSIZE, 8);
        error = refusal("big", {"first-entry.mp3", "second-entry.mp3"});
        ::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_TRUE(error.starts_with("error writing to file " + f.folder.path("archive/big_"))) << error;
    EXPECT_EQ(archived(), 0u);
    EXPECT_EQ(f.mgr.getMap().count("big"), 0u);
}

TEST_F(uploadTest, failedRegistrationLeavesNoFile)
{
    // Finds the lowest free descriptor number. If it is 5, the limit below becomes 6, so 5 is the
    // last number that can be opened.
    const int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Holds the exception until the limit is lifted, so its text is examined with descriptors
    // available again.
    std::exception_ptr failure;
    {
        // The upload's own file takes the last descriptor; reading it back to queue its
        // files for ReplayGain then fails. Only the upload itself runs under the limit: the
        // sanitizers' runtime checks need descriptors of their own.
        limitScope files(RLIMIT_NOFILE, static_cast<rlim_t>(probe) + 1);
        try {
            f.mgr.addUploadedPlaylist("rg", {"a.mp3"}, true);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::string error = "accepted";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    // This text comes from registration, which shows that the file had been created and written
    // before the failure.
    EXPECT_TRUE(error.starts_with("no playlist file found " + f.folder.path("archive/rg_"))) << error;
    EXPECT_EQ(archived(), 0u);
    EXPECT_EQ(f.mgr.getMap().count("rg"), 0u);
}

TEST_F(uploadTest, missingArchiveFolderIsAnOpenError)
{
    // Removes only an empty folder, which it is here. The open then fails with ENOENT, not EEXIST,
    // so the upload gives up at once instead of trying more numbers.
    fs::remove(f.folder.path("archive"));
    const std::string error = refusal("rock", {"a.mp3"});
    EXPECT_TRUE(error.starts_with("could not open file " + f.folder.path("archive/rock_"))) << error;
    EXPECT_TRUE(error.ends_with(".lst for writing")) << error;
}

} // namespace
