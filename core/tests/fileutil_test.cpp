/*
 * Pins down the path and file helpers by comparing their results, errno values and exceptions with
 * fixed expectations. The splitting tests are pure string work and run the same table through
 * std::string and utf8, which must agree. The file tests make real entries in a temporary folder
 * of their own, so they do not depend on each other. Tests that change the working directory,
 * which the whole process shares, declare a cwdGuard after the folder: it is destroyed first, so
 * the process has left the folder before the folder's destructor runs.
 */
#include "core/fileutil.h"

#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <string>

namespace {

using uniString::utf8;


// Restores the working directory whatever the test does.
struct cwdGuard {
    // Taken when the guard is constructed, so the guard must come before the first chdir of a
    // test.
    std::string saved = std::filesystem::current_path().string();
    // A destructor has no way to report a failed chdir, so the result is dropped on purpose.
    ~cwdGuard() { (void)::chdir(saved.c_str()); }
};

// One path with its four expected parts. dir followed by name gives path again in each row. With a
// dot in the path, so does stem, dot, suffix; without one, suffix is empty and stem is the whole
// path.
struct splitCase {
    const char* path;
    const char* suffix;
    const char* stem;
    const char* name;
    const char* dir;
};

// The last dot of the whole string decides, even one in a folder name: "music.old/track" splits
// into "music" and "old/track". To get the suffix of the file name alone, stripPath has to run
// first. A leading dot counts too, so ".hidden" has an empty stem.
const splitCase splitCases[] = {
    {"song.mp3", "mp3", "song", "song.mp3", ""},
    {"archive.tar.gz", "gz", "archive.tar", "archive.tar.gz", ""},
    {"noext", "", "noext", "noext", ""},
    {"trailing.", "", "trailing", "trailing.", ""},
    {".hidden", "hidden", "", ".hidden", ""},
    {"music.old/track", "old/track", "music", "track", "music.old/"},
    {"/music/a/Track.MP3", "MP3", "/music/a/Track", "Track.MP3", "/music/a/"},
    {"/music/a/", "", "/music/a/", "", "/music/a/"},
    {"/", "", "/", "", "/"},
    {"", "", "", "", ""},
};

TEST(FileUtilSplit, TableForBothStringTypes)
{
    for (const auto& c : splitCases) {
        SCOPED_TRACE(c.path);
        const std::string s(c.path);
        EXPECT_EQ(fileUtil::getSuffix(s), c.suffix);
        EXPECT_EQ(fileUtil::stripSuffix(s), c.stem);
        EXPECT_EQ(fileUtil::stripPath(s), c.name);
        EXPECT_EQ(fileUtil::onlyPath(s), c.dir);
        const utf8 u(c.path);
        EXPECT_EQ(fileUtil::getSuffix(u).hideAsString(), c.suffix);
        EXPECT_EQ(fileUtil::stripSuffix(u).hideAsString(), c.stem);
        EXPECT_EQ(fileUtil::stripPath(u).hideAsString(), c.name);
        EXPECT_EQ(fileUtil::onlyPath(u).hideAsString(), c.dir);
    }
}

TEST(FileUtilSplit, OtherSeparators)
{
    EXPECT_EQ(fileUtil::stripPath(std::string("C:\\music\\a.mp3"), "\\"), "a.mp3");
    // For paths the second argument is a set of characters: ":/" never occurs here as a pair, yet
    // the last colon splits the name off.
    EXPECT_EQ(fileUtil::stripPath(std::string("disk:folder:a.mp3"), ":/"), "a.mp3");
    EXPECT_EQ(fileUtil::onlyPath(std::string("a\\b/c"), "/\\"), "a\\b/");
    // For suffixes the separator is matched as a whole. Taken as a set of characters, the last '-'
    // would split the string and leave "a--b-".
    EXPECT_EQ(fileUtil::stripSuffix(std::string("a--b--c"), "--"), "a--b");
}

TEST(FileUtilPath, ConvertPathSeparators)
{
    utf8 p("music\\rock\\song.mp3");
    // The result tells whether a separator was changed, not whether the call worked: a path
    // already in order and an empty one both give false.
    EXPECT_TRUE(fileUtil::convertPathSeparators(p));
    EXPECT_EQ(p.hideAsString(), "music/rock/song.mp3");
    utf8 q("music/rock");
    EXPECT_FALSE(fileUtil::convertPathSeparators(q));
    EXPECT_EQ(q.hideAsString(), "music/rock");
    utf8 e;
    EXPECT_FALSE(fileUtil::convertPathSeparators(e));
}

TEST(FileUtilFiles, ExistsSizeUnlinkOpen)
{
    tempFolder d("fileutil");
    const std::string empty = d.file("empty");
    const std::string five = d.file("five", "12345");
    // A folder counts as existing too; fileExists does not ask for a regular file.
    EXPECT_TRUE(fileUtil::fileExists(d.path()));
    EXPECT_TRUE(fileUtil::fileExists(utf8(five)));
    EXPECT_FALSE(fileUtil::fileExists(d.path() + "/missing"));
    EXPECT_EQ(fileUtil::fileSize(utf8(five)), 5u);
    EXPECT_EQ(fileUtil::fileSize(utf8(empty)), 0u);
    // A missing file and an empty one both give 0, so a caller who must tell them apart needs
    // fileExists as well.
    EXPECT_EQ(fileUtil::fileSize(utf8(d.path() + "/missing")), 0u);

    EXPECT_EQ(fileUtil::fopen(utf8(d.path() + "/missing"), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    fileUtil::filePtr f = fileUtil::openFile(utf8(five), "rb");
    ASSERT_TRUE(f);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f.get()), 5u);

    fileUtil::unlink(utf8(five));
    EXPECT_FALSE(fileUtil::fileExists(five));
    fileUtil::unlink(utf8(five)); // a second time: nothing to report
}

TEST(FileUtilFiles, OnlyRegularFilesOpenAndNothingBlocks)
{
    tempFolder d("fileutil");
    const std::string five = d.file("five", "12345");
    const std::string fifo = d.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct refusal {
        std::string path;
        int error;
    };
    // A FIFO with no writer would block a plain open for good.
    for (const refusal& r : {refusal{fifo, EINVAL}, refusal{d.path(), EISDIR}, refusal{d.path("missing"), ENOENT},
                             refusal{"/dev/null", EINVAL}}) {
        SCOPED_TRACE(r.path);
        // Cleared before each call, so that the value checked next cannot be left over from an
        // earlier one.
        errno = 0;
        EXPECT_FALSE(fileUtil::openRegularFile(utf8(r.path)));
        EXPECT_EQ(errno, r.error);
        if (r.error == ENOENT) continue; // the append form creates it
        errno = 0;
        EXPECT_EQ(fileUtil::openRegularFileForAppend(utf8(r.path), 0, 0600), -1);
        EXPECT_NE(errno, 0); // a FIFO without a reader already fails the open (ENXIO)
    }
    // EINVAL is the code these helpers use for something that is there but is not a regular file,
    // as with the FIFO and /dev/null above, so it gets a text of its own. Other codes, such as
    // ENOENT, keep the system's text.
    EXPECT_EQ(fileUtil::openErrorText(EINVAL), "is not a regular file");
    EXPECT_EQ(fileUtil::openErrorText(ENOENT), std::strerror(ENOENT));

    fileUtil::filePtr f = fileUtil::openRegularFile(utf8(five));
    ASSERT_TRUE(f);
    // Whatever the open did to avoid hanging on a FIFO, the stream handed out must be in blocking
    // mode. Close-on-exec keeps the descriptor out of programs started later.
    EXPECT_EQ(::fcntl(::fileno(f.get()), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(::fileno(f.get()), F_GETFD) & FD_CLOEXEC, 0);
    char buf[8] = {};
    // Moves the original off the start, so that the five bytes read from the copy show that it
    // does not carry on from the original's position.
    ASSERT_EQ(std::fread(buf, 1, 2, f.get()), 2u);

    // The copy outlives the original and reads from the start.
    fileUtil::filePtr copy = fileUtil::duplicateFile(f.get(), "test");
    f.reset();
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), copy.get()), 5u);
    EXPECT_EQ(std::string(buf, 5), "12345");
    EXPECT_THROW(fileUtil::duplicateFile(nullptr, "test"), std::system_error);

    const std::string log = d.path("new.log");
    // The second argument adds open flags, here one that refuses a symbolic link as the last part
    // of the path; the third is the mode for a file that has to be created.
    const int fd = fileUtil::openRegularFileForAppend(utf8(log), O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(fileUtil::fileSize(utf8(log)), 1u);
}

TEST(FileUtilGlob, AbsoluteRelativeAndEmpty)
{
    tempFolder d("fileutil");
    d.file("a.conf");
    d.file("b.conf");
    d.file("c.txt");

    auto abs = fileUtil::directoryListing(d.path() + "/*.conf");
    // Sorted before comparing, so the test does not depend on the order of the listing.
    std::sort(abs.begin(), abs.end());
    EXPECT_EQ(abs, (std::vector<std::string>{d.path() + "/a.conf", d.path() + "/b.conf"}));
    EXPECT_TRUE(fileUtil::fileExists_glob(d.path() + "/*.txt"));
    EXPECT_FALSE(fileUtil::fileExists_glob(d.path() + "/*.none"));
    EXPECT_TRUE(fileUtil::directoryListing(d.path() + "/*.none").empty());
    EXPECT_TRUE(fileUtil::directoryListing(std::string()).empty());
    // No tilde or brace expansion.
    EXPECT_TRUE(fileUtil::directoryListing(d.path() + "/{a,b}.conf").empty());

    cwdGuard g;
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    // A pattern without a folder comes back with "./" in front, so "*.conf" yields "./a.conf". One
    // that already starts with "./" gets no second prefix, as the "./c.*" line shows.
    auto rel = fileUtil::directoryListing(utf8("*.conf"));
    std::sort(rel.begin(), rel.end());
    EXPECT_EQ(rel, (std::vector<std::string>{"./a.conf", "./b.conf"}));
    EXPECT_EQ(fileUtil::directoryListing(std::string("./c.*")), std::vector<std::string>{"./c.txt"});
    EXPECT_TRUE(fileUtil::fileExists_glob(utf8("c.txt")));
}

TEST(FileUtilDir, WorkingDirectoryHasOneTrailingSlash)
{
    tempFolder d("fileutil");
    cwdGuard g;
    // The root already ends in a slash, so adding one blindly would give "//".
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(fileUtil::getCurrentWorkingDirectory(), "/");
    ASSERT_EQ(::chdir(d.path().c_str()), 0);
    // The system reports the working directory with symbolic links resolved, while the temporary
    // folder's path may lead through one; canonical makes the two comparable.
    EXPECT_EQ(fileUtil::getCurrentWorkingDirectory(), std::filesystem::canonical(d.path()).string() + "/");
}

TEST(FileUtilRead, ContentAndErrors)
{
    tempFolder d("fileutil");
    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold just "a". All five bytes, zero and newline included, must come back.
    const std::string bin("a\0b\nc", 5);
    EXPECT_EQ(fileUtil::readFileIntoString(d.file("bin", bin)), bin);
    // An empty file is a valid result and must not be taken for a failed read, which throws.
    EXPECT_EQ(fileUtil::readFileIntoString(d.file("empty")), "");

    const std::string missing = d.path() + "/missing";
    try {
        fileUtil::readFileIntoString(missing);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open " + missing);
    }
    try {
        // An empty name is reported with its own text, not as a failed open with nothing after
        // "Failed to open".
        fileUtil::readFileIntoString("");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "File name is empty");
    }
}

} // namespace
