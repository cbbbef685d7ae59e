// Replacing a file through a temporary file: what the new file looks like, and
// that every failure, each injected once, leaves the old file and no temporary.

#include "core/atomicfile.h"

#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// The writer holds its own copy of t, so it may outlive the argument. ASSERT_EQ is allowed here
// because the lambda returns nothing: on a mismatch it records the failure and returns to replace,
// which carries on.
atomicFile::writer_t text(const std::string& t)
{
    return [t](FILE* f) { ASSERT_EQ(std::fwrite(t.data(), 1, t.size(), f), t.size()); };
}

mode_t modeOf(const std::string& path)
{
    // Zero-initialised, so that a failed stat records a test failure and then yields mode 0 rather
    // than stack garbage.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100640 becomes
    // 0640.
    return st.st_mode & 07777;
}

struct atomicFileTest : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so the entry counts below cover just what
    // that test made.
    tempFolder dir{"atomicfile"};
};

TEST_F(atomicFileTest, ReplacesKeepingTheModeAndMakesANewFile0600)
{
    const std::string old = dir.file("a.conf", "old text\n");
    // 0640 differs from the 0600 of a new file, so the later check can tell a mode taken over from
    // the default one.
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    atomicFile::replace(old, text("new text\n"));
    EXPECT_EQ(dir.read("a.conf"), "new text\n");
    EXPECT_EQ(modeOf(old), 0640u);

    // With no bits masked off, 0600 has to come from replace itself; a umask of 077 would turn
    // even 0666 into 0600. The mask belongs to the whole process, so it is put back at once.
    const mode_t mask = ::umask(0);
    atomicFile::replace(dir.path("b.conf"), text("b"));
    ::umask(mask);
    EXPECT_EQ(dir.read("b.conf"), "b");
    EXPECT_EQ(modeOf(dir.path("b.conf")), 0600u);
    EXPECT_EQ(dir.entries(), 2u);
}

TEST_F(atomicFileTest, WritesThroughSymbolicLinksAndKeepsThem)
{
    fs::create_directory(dir.path("real"));
    dir.file("real/cal.xml", "old");
    // A relative link target counts from the link's own folder, not from the working directory.
    ASSERT_EQ(::symlink("real/cal.xml", dir.path("link.xml").c_str()), 0);
    // A link to a file that does not exist yet, through a second link.
    ASSERT_EQ(::symlink("real/later.xml", dir.path("dangling").c_str()), 0);
    // The chain mixes both kinds of target: chain holds an absolute path to dangling, which holds
    // a relative one to the missing file.
    ASSERT_EQ(::symlink(dir.path("dangling").c_str(), dir.path("chain").c_str()), 0);

    atomicFile::replace(dir.path("link.xml"), text("new"));
    atomicFile::replace(dir.path("chain"), text("later"));

    EXPECT_TRUE(fs::is_symlink(dir.path("link.xml")));
    EXPECT_TRUE(fs::is_symlink(dir.path("dangling")));
    EXPECT_TRUE(fs::is_symlink(dir.path("chain")));
    EXPECT_EQ(dir.read("real/cal.xml"), "new");
    EXPECT_EQ(dir.read("real/later.xml"), "later");
    // The four entries are real, link.xml, dangling and chain; the files inside real are not
    // counted.
    EXPECT_EQ(dir.entries(), 4u);
}

TEST_F(atomicFileTest, AFolderInPlaceOfTheFileIsRefused)
{
    fs::create_directory(dir.path("d.conf"));
    try {
        atomicFile::replace(dir.path("d.conf"), text("x"));
        ADD_FAILURE() << "nothing thrown";
    } catch (const atomicFile::error& e) {
        // The step matters as well as the code, since renaming a file over a folder can also end
        // in EISDIR.
        EXPECT_EQ(e.step(), atomicFile::error::TARGET);
        EXPECT_EQ(e.code().value(), EISDIR);
    }
    EXPECT_TRUE(fs::is_directory(dir.path("d.conf")));
    EXPECT_EQ(dir.entries(), 1u);
}

enum class fault { MAKE, MODE, FILE_SYNC, RENAME };

// The real calls, but the one named fails once with code.
atomicFile::systemCalls failingOnce(fault which, int code)
{
    atomicFile::systemCalls calls;
    // The flag is shared so that copies of the closure still fail once between them, not once
    // each.
    auto once = std::make_shared<bool>(false);
    const auto failNow = [once, code] {
        if (*once) return false;
        *once = true;
        errno = code;
        return true;
    };
    // An untouched set of calls, copied into the lambda below, to which it passes on once the
    // failure has been used up.
    const atomicFile::systemCalls real;
    switch (which) {
    case fault::MAKE:
        calls.makeTemporary = [=](char* t) { return failNow() ? -1 : real.makeTemporary(t); };
        break;
    case fault::MODE:
        calls.changeMode = [=](int fd, mode_t m) { return failNow() ? -1 : real.changeMode(fd, m); };
        break;
    case fault::FILE_SYNC:
        // sync serves the file first and the folder after the rename; failing once therefore hits
        // the file's data.
        calls.sync = [=](int fd) { return failNow() ? -1 : real.sync(fd); };
        break;
    case fault::RENAME:
        calls.rename = [=](const char* a, const char* b) { return failNow() ? -1 : real.rename(a, b); };
        break;
    }
    return calls;
}

TEST_F(atomicFileTest, EveryFailureLeavesTheOldFileAndNoTemporary)
{
    const struct {
        const char* what;
        fault which;
        int code;
        atomicFile::error::step_t step;
        std::string named; // part of the error text; "@" is the folder
    } cases[] = {
        {"no temporary file in the folder", fault::MAKE, EACCES, atomicFile::error::TEMPORARY,
         "cannot make a temporary file in the folder @/ (the folder must be writable): Permission denied"},
        {"mode not taken over", fault::MODE, EPERM, atomicFile::error::TEMPORARY, "cannot set the mode"},
        {"data not on disk", fault::FILE_SYNC, EIO, atomicFile::error::WRITE, "cannot write the temporary file @/."},
        {"rename refused", fault::RENAME, EXDEV, atomicFile::error::RENAME, " over @/main.conf"},
    };
    // One target serves all the cases, so each of them must leave text and mode as they were for
    // the next to start alike.
    const std::string target = dir.file("main.conf", "old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            atomicFile::replace(target, text("new\n"), failingOnce(c.which, c.code));
            ADD_FAILURE() << "nothing thrown";
        } catch (const atomicFile::error& e) {
            EXPECT_EQ(e.step(), c.step);
            EXPECT_EQ(e.code().value(), c.code);
            EXPECT_NE(std::string(e.what()).find(dir.expand(c.named)), std::string::npos) << e.what();
        }
        EXPECT_EQ(dir.read("main.conf"), "old\n");
        EXPECT_EQ(modeOf(target), 0644u);
        EXPECT_EQ(dir.entries(), 1u);
    }

    SCOPED_TRACE("the writer throws after writing part of the text");
    // Here the failure comes from the caller's writer with text already written, so the clean-up
    // has to work for a foreign exception too.
    const auto halfThenThrow = [](FILE* f) {
        std::fputs("half", f);
        throw std::runtime_error("short write");
    };
    EXPECT_THROW(atomicFile::replace(target, halfThenThrow), std::runtime_error);
    EXPECT_EQ(dir.read("main.conf"), "old\n");
    EXPECT_EQ(dir.entries(), 1u);
}

TEST_F(atomicFileTest, AFailedFolderSyncAfterTheRenameIsNoFailure)
{
    const std::string target = dir.file("main.conf", "old\n");
    atomicFile::systemCalls calls;
    int syncs = 0;
    // The first sync is for the new file, the second for the folder. By then the rename has put
    // the new text in place, so replace must return normally. The counter is captured by
    // reference, so copies of the call set count in the same variable.
    calls.sync = [&syncs](int fd) {
        if (++syncs == 2) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    atomicFile::replace(target, text("new\n"), calls);
    // Shows that the injected failure was really reached; without a second sync the test would
    // prove nothing.
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(dir.read("main.conf"), "new\n");
    EXPECT_EQ(dir.entries(), 1u);
}

} // namespace
