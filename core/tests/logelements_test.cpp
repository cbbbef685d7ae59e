/*
 * Checks the elements that write log records out: the text of a line, the split between stdout and
 * stderr, and the log file with its numbered backups. The file tests share a fixture that holds a
 * temporary folder, the log path and a clock the test moves by hand; each builds an element from
 * these, logs or rotates, and reads the files back. Failures come from real obstacles such as a
 * removed folder, a FIFO or a symlink, or from replaced write and truncate calls. Two tests run
 * the elements inside a logger thread to see how their exceptions turn into error records.
 */
#include "core/logelements.h"

#include "core/tests/support/tempfolder.h"

#include "core/tests/support/consolecapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using OVN_logger::fileLogger_element;
using OVN_logger::message;
using uniString::utf8;
namespace fs = std::filesystem;

// Milliseconds in 24 hours. Ten times this, 864,000,000, still fits the 32-bit clock used below.
constexpr int day = 86'400'000;


// A file that is missing or cannot be opened reads as an empty string, so where existence matters
// a test also has to ask fs::exists.
std::string slurp(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// The stamp is taken from the record itself, so the expected line stays right even if the second
// changes between making and writing it.
std::string lineOf(const message& m, char letter, const std::string& text)
{
    return m.getTimestamp().hideAsString() + "\t" + letter + "\tmsg:" + text + "\n";
}

// Only std::runtime_error is turned into text; another exception type passes through and fails the
// test. The fixed text for "nothing thrown" differs from the expected messages, so a missing
// exception shows up in the comparison.
std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}


TEST(LogLine, ExactFormatKeyOrderEmptyKeyAndNoEscaping)
{
    const message loaded = message::makeInfo("Loaded");
    EXPECT_EQ(OVN_logger::formatLine(loaded).hideAsString(), loaded.getTimestamp().hideAsString() + "\tI\tmsg:Loaded\n");
    EXPECT_EQ(loaded.getTimestamp().size(), 19u);

    // Fields come out in key order, alpha before zeta, whatever order they were given in. The
    // field with the empty key is left out, and the tab and newline inside a value are written as
    // they are.
    const message m(message::MT_WARNING, {{utf8("zeta"), utf8("last")}, {utf8(""), utf8("hidden")},
                                          {utf8("alpha"), utf8("tab\there\nnewline")}});
    EXPECT_EQ(OVN_logger::formatLine(m).hideAsString(),
              m.getTimestamp().hideAsString() + "\tW\talpha:tab\there\nnewline\tzeta:last\n");
}

TEST(ConsoleElement, ErrorsToStderrOthersToStdout)
{
    OVN_logger::consoleLogger_element c("cvmixd");
    const message e = message::makeError("bad"), w = message::makeWarning("careful"), i = message::makeInfo("fine"),
                  d = message::makeDebug("detail");
    consoleCapture cap;
    // The error is logged between the others, so a line sent to the wrong stream would show in
    // both comparisons.
    for (const message* m : {&w, &e, &i, &d}) c.log(*m);
    const auto [out, err] = cap.finish();
    EXPECT_EQ(out, lineOf(w, 'W', "careful") + lineOf(i, 'I', "fine") + lineOf(d, 'D', "detail"));
    EXPECT_EQ(err, lineOf(e, 'E', "bad"));
}

TEST(ConsoleElement, FailedWriteThrowsExactText)
{
    OVN_logger::consoleLogger_element c("cvmixd");
    // Text already buffered must leave through the real stdout now; flushed after the swap it
    // would go to a descriptor that cannot be written.
    std::fflush(stdout);
    const int saved = ::dup(1);
    // A descriptor opened read-only makes a write to it fail, without needing a full disk or a
    // closed stdout.
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ::dup2(readOnly, 1);
    // The text is stored first and compared only after descriptor 1 is restored, because a failure
    // report from the test framework goes to stdout too.
    const std::string what = thrownText([&] { c.log(message::makeInfo("x")); });
    ::dup2(saved, 1);
    ::close(saved);
    ::close(readOnly);
    EXPECT_EQ(what, "virtual void OVN_logger::consoleLogger_element::log(const OVN_logger::message&)"
                    " Error writing to console");
}

TEST(FileElement, BackupNames)
{
    // The number goes before the last dot of the file name: "cv.tar.log" gives "cv.tar_1.log". A
    // name without a dot gets one at the end, so "log" gives "log_1.". Dots in folder names do not
    // count, as "/srv/a.b/log" shows.
    const struct {
        const char* path;
        int i;
        const char* backup;
    } cases[] = {
        {"/var/log/cvmixd.log", 1, "/var/log/cvmixd_1.log"},
        {"/var/log/cvmixd.log", 5, "/var/log/cvmixd_5.log"},
        {"/tmp/radiolog", 1, "/tmp/radiolog_1."},
        {"/srv/a.b/log", 2, "/srv/a.b/log_2."},
        {"/srv/dir.d/cv.log", 3, "/srv/dir.d/cv_3.log"},
        {"cv.tar.log", 1, "cv.tar_1.log"},
        {"log", 1, "log_1."},
    };
    for (const auto& c : cases) EXPECT_EQ(fileLogger_element::backupName(c.path, c.i).hideAsString(), c.backup);
}

struct fileElementTest : ::testing::Test {
    // Declared before path, whose initializer calls dir.path(); members are initialized in order
    // of declaration.
    tempFolder dir{"logelements"};
    std::string path = dir.path() + "/cvmixd.log";
    int32_t now = 1000;
    std::string backup(int i) const { return fileLogger_element::backupName(path, i).hideAsString(); }
    // The clock lambda reads the fixture's now through this, so a change to now counts from the
    // element's next look at the clock, and the element must not outlive the fixture. The path is
    // read at the call, which lets a test set another one first.
    std::unique_ptr<fileLogger_element> make(int backups = 5)
    {
        return std::make_unique<fileLogger_element>("cvmixd", path, day, backups, [this] { return now; });
    }
};

TEST_F(fileElementTest, NewFileIsCreatedRotatedAndWritten)
{
    auto f = make();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(slurp(backup(1)), "");
    EXPECT_FALSE(fs::exists(backup(2)));
    const message a = message::makeInfo("Loaded"), b = message::makeError("Broken");
    f->log(a);
    f->log(b);
    EXPECT_EQ(slurp(path), lineOf(a, 'I', "Loaded") + lineOf(b, 'E', "Broken"));
}

TEST_F(fileElementTest, StartWithFiveFullBackupsShiftsThemAndDropsTheOldest)
{
    spit(path, "log");
    // The backups hold b1 to b5. Starting moves "log" to 1, b1 to 2 and so on up to b4 to 5, and
    // b5 is lost. The rotation further down shifts once more, so backup 2 holds "log" and backup 5
    // holds b3.
    for (int i = 1; i <= 5; ++i) spit(backup(i), "b" + std::to_string(i));
    auto f = make();
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(slurp(backup(1)), "log");
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(slurp(backup(i)), "b" + std::to_string(i - 1));
    EXPECT_FALSE(fs::exists(backup(6)));

    f->log(message::makeInfo("x"));
    f->rotate();
    EXPECT_EQ(slurp(path), "");
    EXPECT_NE(slurp(backup(1)).find("msg:x"), std::string::npos);
    EXPECT_EQ(slurp(backup(2)), "log");
    EXPECT_EQ(slurp(backup(5)), "b3");
}

TEST_F(fileElementTest, RotatesBeforeTheRecordWhenTheClockSaysSo)
{
    // Rotation needs more than the interval: exactly one day keeps the file, one millisecond more
    // does not. A clock below its starting value also rotates. That covers the wrap case, where
    // only 16 ms pass from INT32_MAX - 10 to INT32_MIN + 5 but the number becomes negative.
    const struct {
        const char* what;
        int32_t start;
        int32_t later;
        bool rotates;
    } cases[] = {
        {"exactly the interval", 1000, 1000 + day, false},
        {"one ms past the interval", 1000, 1000 + day + 1, true},
        {"clock set back one hour", 10 * day, 10 * day - 3'600'000, true},
        {"32-bit wrap", INT32_MAX - 10, INT32_MIN + 5, true},
        {"just after a wrap, within the interval", INT32_MIN + 5, INT32_MIN + 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        now = c.start;
        // Each case starts on the files of the one before. The rotation at the start moves the old
        // log away, so the new element begins with an empty file.
        auto f = make();
        const message first = message::makeInfo("first"), second = message::makeInfo("second");
        f->log(first);
        now = c.later;
        f->log(second);
        if (c.rotates) {
            EXPECT_EQ(slurp(path), lineOf(second, 'I', "second"));
            // The check comes before the write: the record that finds the interval over goes to
            // the new file, and the backup holds only the earlier one.
            EXPECT_EQ(slurp(backup(1)), lineOf(first, 'I', "first"));
        } else {
            EXPECT_EQ(slurp(path), lineOf(first, 'I', "first") + lineOf(second, 'I', "second"));
        }
    }
}

// The interval counts from the last rotation. Asked for at 1000 + day / 2, it is exactly one day
// old when the record comes, which is not yet past the limit; counted from the start it would be.
TEST_F(fileElementTest, RotateRequestRestartsTheInterval)
{
    auto f = make();
    now += day / 2;
    f->rotate();
    now += day; // a day after the request, a day and a half after the start
    const message m = message::makeInfo("kept");
    f->log(m);
    EXPECT_EQ(slurp(path), lineOf(m, 'I', "kept"));
    EXPECT_EQ(slurp(backup(1)), "");
}

TEST_F(fileElementTest, KeepsTheProcessMaskAndRefusesAPlantedSymlink)
{
    // The mask belongs to the whole process, so the old one is kept and put back for the tests
    // that follow.
    const mode_t old = ::umask(027);
    {
        auto f = make();
        // The mask can only be read by setting it; setting 027 again returns the current value and
        // changes nothing if the element left it alone.
        EXPECT_EQ(::umask(027), 027) << "the file element changed the process's mask";
        // Mask 027 takes write access from the group and everything from others, so for example
        // 0666 becomes 0640.
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    }
    ::umask(old);

    const std::string victim = dir.path() + "/victim";
    spit(victim, "precious");
    // The element above left a regular file here, and create_symlink fails if the name is taken.
    fs::remove(path);
    fs::create_symlink(victim, path);
    EXPECT_EQ(thrownText([&] { make(); }), "logger could not open file " + path);
    EXPECT_EQ(slurp(victim), "precious");
    // The link is still in place, so the refusal comes before any rotation could rename it, and
    // its target is neither emptied nor written.
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(fileElementTest, RotatesInAFolderWithADotInItsName)
{
    fs::create_directory(dir.path() + "/dir.d");
    path = dir.path() + "/dir.d/log";
    auto f = make();
    const message m = message::makeInfo("first");
    f->log(m);
    f->rotate();
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(slurp(dir.path() + "/dir.d/log_1."), lineOf(m, 'I', "first"));
}

TEST_F(fileElementTest, AFailedRotationIsReportedAfterTheRecord)
{
    // The oldest backup's name taken by a folder that is not empty: it cannot be removed.
    fs::create_directories(backup(5) + "/inside");
    auto f = make();
    const std::string failure =
        "[LOGGER] Log file rotation failed: cannot remove " + backup(5) + ": Directory not empty";
    const message a = message::makeInfo("a"), b = message::makeInfo("b");
    // The rotation at the start has already failed, but the constructor does not throw. The
    // failure is kept until the first record and thrown once that record is in the file; the
    // second record then passes without an exception.
    EXPECT_EQ(thrownText([&] { f->log(a); }), failure);
    f->log(b);
    EXPECT_EQ(slurp(path), lineOf(a, 'I', "a") + lineOf(b, 'I', "b"));
    // A rotation asked for directly reports its failure at once, and the current file stays open
    // for further records.
    EXPECT_EQ(thrownText([&] { f->rotate(); }), failure);
    EXPECT_TRUE(f->hasFile());
}

TEST_F(fileElementTest, AFifoIsRefusedWithoutWaiting)
{
    // Opening a FIFO for writing normally waits until a reader appears. There is none here, so an
    // open that waits would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(thrownText([&] { make(); }), "logger could not open file " + path + ": is not a regular file");
}

TEST_F(fileElementTest, RemovedFolderFailsThenRecoversAtTheNextRecordOrRotation)
{
    const std::string sub = dir.path() + "/logs";
    fs::create_directory(sub);
    path = sub + "/cvmixd.log";
    auto f = make();
    const std::string writeError = "virtual void OVN_logger::fileLogger_element::log(const OVN_logger::message&)"
                                   " Error writing to log file " +
                                   path;

    // Removing the folder unlinks the log, but the element's open descriptor stays valid, so the
    // next record raises no error.
    fs::remove_all(sub);
    f->log(message::makeInfo("to the nameless file")); // the open file still takes lines
    // Rotation gives up the old file and cannot create a new one without the folder. It does not
    // throw; hasFile() tells that there is no file, and the next record reports the cause.
    f->rotate();
    EXPECT_FALSE(f->hasFile());
    EXPECT_EQ(thrownText([&] { f->log(message::makeInfo("lost")); }), writeError + ": No such file or directory");
    f->rotate();
    EXPECT_FALSE(f->hasFile());

    fs::create_directory(sub);
    const message back = message::makeInfo("back");
    // With no file open, log() first tries to open one, so the record that finds the folder back
    // is itself written.
    f->log(back);
    EXPECT_TRUE(f->hasFile());
    EXPECT_EQ(slurp(path), lineOf(back, 'I', "back"));

    // The same loss again, this time mended by a second rotation instead of a record.
    fs::remove_all(sub);
    f->rotate();
    fs::create_directory(sub);
    f->rotate();
    EXPECT_TRUE(f->hasFile());
}

// Posts the records, then runs the logger thread until they are all written.
void runLogger(OVN_logger::loggerThread_t& t, std::initializer_list<message> records)
{
    for (const auto& m : records) t.postMessage(m);
    // The done record has to come last: the thread stops there and would leave later records in
    // the queue. As all is queued before the start, join() returns once everything is written.
    t.postMessage(message::makeDone());
    t.start();
    t.join();
}

TEST_F(fileElementTest, LoggerShowsTheFailedReopenOnTheConsoleAndRecovers)
{
    const std::string sub = dir.path() + "/logs";
    fs::create_directory(sub);
    path = sub + "/cvmixd.log";
    OVN_logger::loggerThread_t t;
    // The logger owns its elements and keeps them between runs, so the three runs below use the
    // same file element and its state.
    t.addElement(make());
    t.addElement(std::make_unique<OVN_logger::consoleLogger_element>("cvmixd"));

    consoleCapture cap;
    runLogger(t, {message::makeInfo("one")});
    fs::remove_all(sub);
    // The rotation loses the file quietly. Writing "two" then throws in the file element, which
    // the logger turns into an error record for stderr, while "two" itself still reaches the
    // console on stdout.
    runLogger(t, {message::makeRotate(), message::makeInfo("two")});
    fs::create_directory(sub);
    const message three = message::makeInfo("three");
    runLogger(t, {three});
    const auto [out, err] = cap.finish();

    EXPECT_NE(out.find("\tI\tmsg:two\n"), std::string::npos);
    EXPECT_NE(err.find("\tE\tmsg:virtual void OVN_logger::fileLogger_element::log(const OVN_logger::message&)"
                       " Error writing to log file " +
                       path + ": No such file or directory\n"),
              std::string::npos)
        << err;
    // The file was created anew for this record, so nothing from the earlier runs is in it.
    EXPECT_EQ(slurp(path), lineOf(three, 'I', "three"));
}

TEST_F(fileElementTest, LoggerShowsAFailedRotationAsAnError)
{
    OVN_logger::loggerThread_t t;
    t.addElement(make());
    t.addElement(std::make_unique<OVN_logger::consoleLogger_element>("cvmixd"));
    // The obstacle is made after the element, so the rotation at the start succeeds and only the
    // one asked for by the record fails.
    fs::create_directories(backup(5) + "/inside");
    consoleCapture cap;
    runLogger(t, {message::makeRotate(), message::makeInfo("after")});
    const auto [out, err] = cap.finish();
    const std::string failure = "\tE\tmsg:[LOGGER] Log file rotation failed: cannot remove " + backup(5);
    EXPECT_NE(err.find(failure), std::string::npos) << err;
    // The failed rotation leaves the log file open, so the error record lands there as well as on
    // the console.
    EXPECT_NE(slurp(path).find(failure), std::string::npos);
    EXPECT_NE(out.find("\tI\tmsg:after\n"), std::string::npos);
}

} // namespace

// A disk that fills up in the middle of a line: the first write takes half of
// it, the next finds no space; later ones succeed (space came back). The cut
// may be taken back or not.
struct fullDisk {
    // While false, writes pass through untouched, so the element can start and log a record before
    // the disk "fills".
    bool armed = false;
    bool truncateWorks = true;
    // Counts only writes made while armed: the first takes half, the second fails.
    int calls = 0;
    // Both functions hold a pointer to this object, so it has to outlive the element that uses
    // them.
    fileLogger_element::fileOps ops()
    {
        return {[this](int fd, const void* data, size_t size) -> ssize_t {
                    if (!armed) return ::write(fd, data, size);
                    // A short write is no error for write(); the caller has to go on with the
                    // rest, and that second call is the one that meets ENOSPC.
                    if (calls++ == 0) return ::write(fd, data, size / 2);
                    // Disarmed before failing, so writes after this one succeed again.
                    armed = false;
                    errno = ENOSPC;
                    return -1;
                },
                [this](int fd, off_t size) {
                    if (truncateWorks) return ::ftruncate(fd, size);
                    errno = EIO;
                    return -1;
                }};
    }
};

TEST_F(fileElementTest, AFullDiskLeavesNoCutRecordAndNamesTheCause)
{
    for (const bool truncateWorks : {true, false}) {
        SCOPED_TRACE(truncateWorks ? "the cut is taken back" : "the cut stays");
        // Clears the file of the previous round. In the first round there is none, and remove()
        // then just returns false.
        fs::remove(path);
        // Declared before f, so it is destroyed after it.
        fullDisk disk;
        disk.truncateWorks = truncateWorks;
        fileLogger_element f("cvmixd", path, day, 0, [this] { return now; }, disk.ops());
        const message a = message::makeInfo("before"), b = message::makeInfo("cut by the full disk"),
                      c = message::makeInfo("after");
        f.log(a);
        disk.armed = true;
        EXPECT_EQ(thrownText([&] { f.log(b); }), "virtual void OVN_logger::fileLogger_element::log(const "
                                                  "OVN_logger::message&) Error writing to log file " +
                                                      path + ": No space left on device");
        // Half is rounded down as in the replaced write: the line has 47 bytes, so 23 stay, which
        // are the stamp, the letter with its two tabs and the "m" of "msg:".
        const std::string cut = lineOf(b, 'I', "cut by the full disk").substr(0, lineOf(b, 'I', "cut by the full disk").size() / 2);
        EXPECT_EQ(slurp(path), lineOf(a, 'I', "before") + (truncateWorks ? "" : cut));
        f.log(c);
        // If the cut could not be taken back, the next record first ends it with a newline, so
        // "after" still starts on a line of its own.
        EXPECT_EQ(slurp(path), lineOf(a, 'I', "before") + (truncateWorks ? "" : cut + "\n") + lineOf(c, 'I', "after"));
    }
}
