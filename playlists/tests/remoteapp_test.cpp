/*
 * Checks playlist entries that start with "#!": the manager runs the rest as a command and takes
 * the song, and perhaps the look-ahead, from its output. The fixture puts such entries into a
 * calendar playlist above the main one, so an answer of m1.mp3 shows that the calendar playlist
 * gave nothing. A small shell script plays the well-behaved, failing, hanging and flooding
 * commands and leaves files behind that tell the tests what ran. The last tests call
 * remoteAppLines and runRemoteApp directly, without a manager.
 */
#include "playlists/tests/playlisttest.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using namespace std::chrono_literals;

// The @ stands for the test's folder, where the tests look for these files. Each run adds one line
// to args. With "hang", exec keeps the process id that was just written; with "hangkid", the sleep
// is a child of the script, so ending the script alone would leave it running.
const char* const script = R"(# run.sh MODE ARG LOOKAHEAD
echo "$3" >> @/args
case "$1" in
  cat) cat "$2" ;;
  fail) exit 2 ;;
  hang) echo $$ > @/pid; echo $PPID > @/ppid; exec sleep 30 ;;
  hangkid) sleep 30 & echo $! > @/pid; wait ;;
  silent) ;;
  flood) head -c 5000 /dev/zero | tr '\0' a ;;
  slow) touch @/started; while [ ! -e @/go ]; do sleep 0.01; done; echo "$2" ;;
esac
)";

// Main playlist m1..m3; the calendar playlist "remote" (id 8, priority 5) holds the entries given.
class remoteAppTest : public ::testing::Test {
protected:
    remoteAppTest() : f("plremote")
    {
        f.songs({"m1.mp3", "m2.mp3", "m3.mp3", "e1.mp3", "e2.mp3", "e3.mp3", "e4.mp3"});
        f.folder.write("run.sh", script);
        f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3", "m2.mp3", "m3.mp3"})), "", "");
        // Commands get 400 ms and 1000 bytes of output; tests whose command waits for the test
        // itself raise the time.
        f.mgr.setRemoteAppLimits({std::chrono::milliseconds(400), 1000});
    }
    std::string entry(const std::string& mode, const std::string& arg = "x") const
    {
        // The manager adds the look-ahead limit as a further argument, which the script sees as
        // $3.
        return "#!/bin/sh " + f.folder.path("run.sh") + " " + mode + " " + arg;
    }
    void remote(const std::vector<std::string>& entries, bool loop = true)
    {
        f.mgr.registerPlaylistLocked("remote", uniString::utf8(f.list("remote.lst", entries)), false);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(f.mgr.activatePlaylistLocked(8, "remote", loop, 5, false, 0, 0));
    }
    // A file of output lines for the "cat" mode.
    std::string output(const std::string& name, const std::string& text) const
    {
        return f.folder.write(name, text);
    }
    // Counts the script's runs by the lines in args; zero when the script has not run and the file
    // does not exist.
    size_t runs() const
    {
        std::ifstream in(f.folder.path("args"));
        size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }

    optionScope options{{"shuffle", "0"}, {"nextlookahead", "3"}};
    playlistFixture f;
};

// The output supplies the look-ahead only if it has enough lines: with a limit of 3 that is 1 + 3
// = 4. With fewer, only the first line counts, and the look-ahead follows the looping list after
// the command: e1.mp3, the command's own entry, e1.mp3.
TEST_F(remoteAppTest, outputNamesTheNextSongAndTheLookAhead)
{
    const struct {
        const char* what;
        std::string output;
        strings expected; // next song, then the look-ahead
    } cases[] = {
        {"four lines", "a.mp3\nb.mp3\nc.mp3\nd.mp3\n", {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}},
        {"carriage returns and blanks", "  a.mp3 \r\n\r\nb.mp3\r\n\tc.mp3\r\nd.mp3", {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}},
        {"two lines: look-ahead from the play order", "a.mp3\nb.mp3\n", {"a.mp3", "e1.mp3", "CMD", "e1.mp3"}},
        {"one line without a line feed", "only.mp3", {"only.mp3", "e1.mp3", "CMD", "e1.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cmd = entry("cat", output("out.txt", c.output));
        remote({cmd, "e1.mp3"});
        strings expected = c.expected;
        // The entry contains the folder's path, so the table holds a placeholder. A command in the
        // look-ahead appears as its text.
        for (auto& e : expected)
            if (e == "CMD") e = cmd;
        EXPECT_EQ(f.next(), expected);
        EXPECT_EQ(f.last.comingSoon().filename(), f.last.lookAhead(0).filename());
        // Removes the playlist so that the next case starts again at the command.
        f.mgr.deactivatePlaylist(8);
    }
    std::ifstream args(f.folder.path("args"));
    std::string first;
    std::getline(args, first);
    EXPECT_EQ(first, "3"); // the look-ahead limit follows the command
}

// Output of nothing but blanks is no error: the playlist stays in use and its next entry answers
// in the same selection.
TEST_F(remoteAppTest, blankOutputTakesTheNextEntryAndLimitZeroGivesNoLookAhead)
{
    remote({entry("cat", output("blank.txt", " \n\r\n")), "e2.mp3"});
    EXPECT_EQ(f.next()[0], "e2.mp3");
    f.mgr.deactivatePlaylist(8);
    optionScope::set("nextlookahead", "0");
    remote({entry("cat", output("one.txt", "a.mp3\n")), "e2.mp3"});
    EXPECT_EQ(f.next(), (strings{"a.mp3"}));
}

// Exit status 2 costs the whole playlist its place, so e1.mp3 behind the command is not played.
// The record holds the command without "#!" and with the look-ahead limit 3 at its end.
TEST_F(remoteAppTest, failingCommandDropsItsPlaylistAndTheNextAnswers)
{
    const std::string cmd = entry("fail");
    remote({cmd, "e1.mp3"});
    f.log.texts();
    EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] runRemoteApp WEXITSTATUS() == 2 [" + cmd.substr(2) + " 3]"));
    EXPECT_EQ(f.deactivated, (std::vector<int>{8}));
}

bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain one, so the last one is searched for. A zombie (Z) counts as ended.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST_F(remoteAppTest, hangingCommandIsKilledAndReaped)
{
    for (const char* mode : {"hang", "hangkid"}) {
        SCOPED_TRACE(mode);
        remote({entry(mode), "e1.mp3"});
        f.log.texts();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f.next()[0], "m1.mp3");
        // The script would sleep for 30 s, so a short wait shows that the time-out ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(contains(f.log.texts(), "runRemoteApp timed out after 400 ms"));
        const pid_t pid = std::stoi(f.folder.read("pid"));
        if (std::string(mode) == "hang") {
            // The shell that the manager started is its child: reaped, so gone from /proc.
            const pid_t parent = std::stoi(f.folder.read("ppid"));
            // The shell started by the manager may replace itself with the script, whose parent is
            // then this process, or start it as a child. In the second case the script's parent is
            // the process to look for.
            const pid_t child = parent == ::getpid() ? pid : parent;
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));
        }
        // The manager does not reap a grandchild, which may take a moment to vanish after the
        // kill, so it gets up to a second.
        for (int i = 0; i < 100 && running(pid); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(running(pid));
        f.mgr.deactivatePlaylist(8);
        // Together with the reload this makes the main playlist start over; otherwise the second
        // mode would get m2.mp3.
        f.mgr.deactivatePlaylist(-1);
        reloadPlaylistFlag = 1;
    }
}

// The script writes 5000 bytes against a limit of 1000, and the main playlist answers instead.
TEST_F(remoteAppTest, floodingCommandIsCutOff)
{
    remote({entry("flood")});
    f.log.texts();
    EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_TRUE(contains(f.log.texts(), "runRemoteApp output exceeds 1000 bytes"));
}

// The playlist loops, so without a bound the selection would run the two silent commands again and
// again. Two selections make 2 + 2 = 4 runs, yet only one record. Unlike a failing command,
// silence leaves the playlist in the queue.
TEST_F(remoteAppTest, entriesThatPrintNothingCannotLoopForEver)
{
    remote({entry("silent"), entry("silent", "y")});
    f.log.texts();
    EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_EQ(runs(), 2u); // one pass through the list
    EXPECT_EQ(f.next()[0], "m2.mp3");
    EXPECT_EQ(runs(), 4u);
    EXPECT_EQ(countOf(f.log.texts(), "Playlist remote gave no song"), 1u);
    EXPECT_EQ(f.mgr.queuedPlaylists().front().first, "remote"); // still queued
}

// The command waits for the file "go", which the test writes only after its own
// call to the manager returned: with the lock held, that call would wait for the
// time-out, and the song would not come from the command.
TEST_F(remoteAppTest, managerStaysAvailableWhileACommandRuns)
{
    // Longer than the default 400 ms, because the command ends only after the test has written
    // "go".
    f.mgr.setRemoteAppLimits({std::chrono::milliseconds(10000), 1000});
    remote({entry("slow", "late.mp3")});
    auto selection = std::async(std::launch::async, [&] { return f.mgr.getNextSongSet(); });
    while (!fs::exists(f.folder.path("started"))) std::this_thread::sleep_for(1ms);
    uniString::utf8 a, b, c, d;
    f.mgr.getStatus(a, b, c, d);
    // The selection is still waiting for its command, so getStatus() did not merely return after
    // it had finished.
    EXPECT_EQ(selection.wait_for(0s), std::future_status::timeout);
    f.folder.file("go");
    EXPECT_EQ(selection.get().nextSong().filename(), "late.mp3");
}

// The playlist is removed while its command runs, so late.mp3 must not be played although the
// command succeeds. The main playlist answers in the same selection.
TEST_F(remoteAppTest, resultForAPlaylistThatWentMeanwhileIsDropped)
{
    f.mgr.setRemoteAppLimits({std::chrono::milliseconds(10000), 1000});
    remote({entry("slow", "late.mp3")});
    auto selection = std::async(std::launch::async, [&] { return f.mgr.getNextSongSet(); });
    while (!fs::exists(f.folder.path("started"))) std::this_thread::sleep_for(1ms);
    f.mgr.deactivatePlaylist(8);
    f.folder.file("go");
    EXPECT_EQ(f.strip(selection.get().nextSong().filename().hideAsString()), "m1.mp3");
    EXPECT_EQ(f.deactivated, (std::vector<int>{})); // removed by the calendar, not finished by the selection
}

// Blanks are trimmed at both ends, empty lines are skipped and the last line needs no line feed.
// The bytes C2 A0, a non-breaking space in UTF-8, are kept, so only ASCII blanks are trimmed.
TEST(remoteAppOutput, splitsLinesLikeTheReader)
{
    EXPECT_EQ(remoteAppLines("\n a \r\n\nb\t\nc"), (std::vector<uniString::utf8>{"a", "b", "c"}));
    EXPECT_TRUE(remoteAppLines(" \r\n\t\n").empty());
    EXPECT_EQ(remoteAppLines("\xC3\xA4.mp3\xC2\xA0\n"), (std::vector<uniString::utf8>{"\xC3\xA4.mp3\xC2\xA0"}));
}

// A child left running in the background holds the pipe open: the shell's end,
// not the pipe's, ends the output. The children are ended here by their ids.
TEST(remoteAppRun, shellThatEndedIsReadAtOnceThoughABackgroundChildKeepsThePipe)
{
    optionScope options;
    tempFolder folder("plbg");
    const remoteAppLimits limits{std::chrono::milliseconds(20000), 100};
    const std::string background = "sleep 60 & echo $! > " + folder.path("pid");
    const struct {
        std::string command;
        const char* output; // null: the error below
        std::string error;
    } cases[] = {
        {"echo a.mp3; " + background, "a.mp3\n", ""},
        {"printf b.mp3; " + background + "; exit 3", nullptr,
         "runRemoteApp WEXITSTATUS() == 3 [printf b.mp3; " + background + "; exit 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto start = std::chrono::steady_clock::now();
        try {
            EXPECT_EQ(runRemoteApp(c.command, limits), c.output ? c.output : "(an error)");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.output ? "(no error)" : c.error);
        }
        // Well under both the 20 s limit and the child's 60 s, so neither of them ended the read.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ::kill(std::stoi(folder.read("pid")), SIGKILL);
    }
}

// Descriptors of the daemon that are not close-on-exec (a file, a pipe end, one
// far above the others) must not reach the command.
TEST(remoteAppRun, commandGetsOnlyTheStandardDescriptors)
{
    optionScope options;
    tempFolder folder("plfds");
    const int file = ::open(folder.write("held", "x").c_str(), O_RDONLY);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // dup2 leaves close-on-exec unset on the copy, so 900 would be inherited unless it is closed
    // for the command.
    const int high = ::dup2(file, 900);
    ASSERT_TRUE(file > 2 && high == 900);
    // "; :" keeps the shell from handing its process to ls: ls lists the shell's table.
    const std::string listed = runRemoteApp("ls /proc/$$/fd; :", {std::chrono::milliseconds(20000), 4096}).hideAsString();
    for (const int fd : {file, pipeEnds[0], pipeEnds[1], high}) ::close(fd);
    std::vector<std::string> fds;
    for (const auto& line : remoteAppLines(uniString::utf8(listed))) fds.push_back(line.hideAsString());
    // Standard output must be listed; an empty listing would otherwise pass the loop below.
    EXPECT_TRUE(std::find(fds.begin(), fds.end(), "1") != fds.end()) << listed;
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 2) << listed;
}

// A command ended by a signal has no exit status and so gets a message of its own. The output
// comes back as written, not split into lines.
TEST(remoteAppRun, reportsHowTheCommandEnded)
{
    optionScope options;
    const remoteAppLimits limits{std::chrono::milliseconds(2000), 100};
    EXPECT_EQ(runRemoteApp("printf 'a\\nb'", limits), "a\nb");
    const struct {
        const char* command;
        const char* error;
    } cases[] = {
        {"exit 3", "runRemoteApp WEXITSTATUS() == 3 [exit 3]"},
        {"kill -9 $$", "runRemoteApp WIFEXITED() indicated a failure [kill -9 $$]"},
    };
    for (const auto& c : cases) {
        try {
            runRemoteApp(c.command, limits);
            ADD_FAILURE() << c.command;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

} // namespace
