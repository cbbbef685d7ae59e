// The process shell of the real daemon, through child processes: command words,
// foreground and daemon mode, signals.

#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/heldport.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

// Runs the built daemon binary as a child process and judges it from outside, by exit status,
// captured output, log records and /proc. The fixture writes a configuration into a temporary
// folder, and loaded waits for the record that shows the daemon has read it. Signals are sent
// after that wait, except in the start-up test, where a preloaded library takes part. Tests of the
// daemon word deal with two processes: the launcher, which exits, and the detached daemon, whose
// pid is parsed from the launcher's output and held in a pidGuard until it is reaped.
const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

// gtest builds a new fixture for each test, so file names may repeat between tests. Within one
// test a reused name needs its old log removed first, or loaded could be satisfied by the record
// of an earlier run.
class Shell : public ::testing::Test {
protected:
    // Orphaned daemons become children of this process, so they can be reaped.
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // A configuration for the daemon that logs to NAME.log in the folder,
    // with the lines of extra after it.
    std::string daemonConfig(const std::string& name, const std::string& extra = "")
    {
        // extra goes last because a later line wins: a second logfile= in it replaces the one
        // written here. Each line of extra must bring its own newline.
        dir.write(name + ".conf", "logfile=" + dir.file(name + ".log") + "\nscreenlog=0\n" + extra);
        return dir.file(name + ".conf");
    }
    // Polls, since another process writes the log and the file may not exist yet. conf must be
    // spelled as the daemon logs it, which for a relative argument is the absolute path; the
    // closing newline keeps a longer path from matching.
    static bool loaded(const std::string& log, const std::string& conf)
    {
        return waitUntil([&] { return fileContains(log, "\tI\tmsg:[MAIN] Loaded config from " + conf + "\n"); });
    }

    tempDir dir;
};

TEST_F(Shell, CommandWordsThatEndAtOnce)
{
    // This file is never written; the surplus words alone must end the run.
    const std::string none = dir.file("none.conf");
    struct testCase {
        std::vector<std::string> words;
        std::string err; // standard error holds this
        bool serviceRan;  // the panic logger's shutdown line then goes to standard output
    };
    // The mixed-case words show that case is ignored, while the answer is in lower case. In the
    // last case there is no command word, so the first word is the file and the two left over are
    // reported, each followed by a blank.
    const std::vector<testCase> cases{
        {{"install"}, "install not supported on this platform\n", false},
        {{"INSTALL", "x.conf"}, "install not supported on this platform\n", false},
        {{"unInstall"}, "uninstall not supported on this platform\n", false},
        {{"run", none, "extra"}, "\tE\tmsg:<***>\tBad cmd line parameters extra \n", true},
        {{none, "extra", "more"}, "\tE\tmsg:<***>\tBad cmd line parameters extra more \n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front() + " ...");
        std::vector<std::string> argv{daemonPath};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        childProcess child(argv);
        // 255 is what remains of an exit status of -1, of which the system keeps the low eight
        // bits.
        ASSERT_EQ(child.wait(), 255);
        const std::string err = child.err();
        // A logged record has more around it than the expected text, so it is searched for; a
        // plain refusal must be the whole output.
        if (c.serviceRan) {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(child.out(), "");
        }
    }
}

// Help, mistyped words and a daemon that could not run are answered on the
// terminal, and no daemon is left behind.
TEST_F(Shell, UsageAndWordsRefusedBeforeAnythingRuns)
{
    // words.conf is usable and missing.conf is never created, so a refusal of the first can only
    // come from the words around it.
    const std::string conf = daemonConfig("words"), missing = dir.file("missing.conf");
    struct testCase {
        std::vector<std::string> words;
        int status;
        std::string out; // standard output begins with this
        std::string err; // standard error holds this ("": is empty)
    };
    const std::string usage = "Usage: cvmixd [run] file.conf";
    // runx guards against matching a command word by its beginning only. The two unreadable cases
    // differ in cause: one path does not exist, the other is a folder.
    const std::vector<testCase> cases{
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"run", "--help"}, 0, usage, ""},
        {{"bogus", conf}, 255, "", "Unknown command word `bogus' (run, daemon, install or uninstall)\n" + usage},
        {{"runx", conf}, 255, "", "Unknown command word `runx'"},
        {{"-v", conf}, 255, "", "Unknown option `-v'\n" + usage},
        {{"daemon"}, 255, "", "daemon needs a configuration file"},
        {{"daemon", missing}, 255, "", "Cannot read the configuration file `" + missing + "': No such file or directory\n"},
        {{"daemon", dir.path()}, 255, "", "Cannot read the configuration file `" + dir.path() + "': is not a regular file\n"},
        {{"daemon", conf, "extra"}, 255, "", "Bad cmd line parameters extra \n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{daemonPath};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(argv[1] + (argv.size() > 2 ? " " + argv[2] : ""));
        childProcess child(argv);
        ASSERT_EQ(child.wait(), c.status);
        const std::string out = child.out(), err = child.err();
        EXPECT_TRUE(out.starts_with(c.out)) << out;
        // Every string starts with "", so the check above proves nothing when no output is
        // expected.
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        }
        if (c.err.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
        EXPECT_EQ(err.find(conf), std::string::npos) << "the file is not the bad word: " << err;
    }
    // The cases that name words.conf would have logged here, so one look after the loop covers
    // them all.
    EXPECT_FALSE(std::filesystem::exists(dir.file("words.log"))) << "no service ran";
}

TEST_F(Shell, RunWordsRunTheServiceInTheForeground)
{
    // The empty list is the daemon started with nothing but the file name.
    const std::vector<std::vector<std::string>> cases{{"run"}, {"RUN"}, {}};
    for (size_t i = 0; i < cases.size(); ++i) {
        // A name for each round keeps loaded from finding the previous round's record.
        const std::string name = "fg" + std::to_string(i), conf = daemonConfig(name), log = dir.file(name + ".log");
        std::vector<std::string> argv{daemonPath};
        argv.insert(argv.end(), cases[i].begin(), cases[i].end());
        argv.push_back(conf);
        SCOPED_TRACE(argv.size() > 2 ? argv[1] : "no word");
        childProcess child(argv);
        ASSERT_TRUE(loaded(log, conf)) << readFile(log);
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(), 0);
        // One read is enough: the process has ended, so nothing is still to be written.
        EXPECT_TRUE(fileContains(log, "\tI\tmsg:[MAIN] Exiting loop\n"));
    }
}

TEST_F(Shell, SignalsReachTheMainLoop)
{
    const std::string conf = daemonConfig("sig"), log = dir.file("sig.log"), rotated = dir.file("sig_1.log");
    childProcess child({daemonPath, conf});
    ASSERT_TRUE(loaded(log, conf)) << readFile(log);
    // One daemon takes these in order, so the state carries over: shuffle starts on, the first
    // SIGUSR2 turns it off and the second on again. An empty text means no record is expected;
    // that SIGPIPE, deadly by default, did not end the daemon shows when it still answers SIGHUP
    // below.
    const std::vector<std::pair<int, std::string>> cases{
        {SIGWINCH, "[MAIN] SIGWINCH; Next Song"},
        {SIGUSR1, "[MAIN] SIGUSR1; Reload Playlist"},
        {SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle off"},
        {SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle on"},
        {SIGPIPE, ""},
        {SIGCHLD, ""},
    };
    for (const auto& [sig, text] : cases) {
        SCOPED_TRACE(sig);
        // Taken before the signal is sent, so that a record already in the log cannot pass for the
        // answer.
        const size_t before = logLines(log).size();
        ::kill(child.pid(), sig);
        if (!text.empty()) {
            // Other threads of the daemon may log in between: look for the line, not at the count.
            EXPECT_TRUE(waitUntil([&] {
                const auto lines = logLines(log);
                // The min keeps the start of the search inside the vector should this reading have
                // fewer lines than the first.
                return std::find(lines.begin() + std::min(before, lines.size()), lines.end(), "I\tmsg:" + text) !=
                       lines.end();
            }));
        }
    }
    ::kill(child.pid(), SIGHUP);
    // The rotation moves the file, with the record that announced it, to _1.
    ASSERT_TRUE(waitUntil([&] { return fileContains(rotated, "\tI\tmsg:[MAIN] SIGHUP; Rotating Log File\n"); }));
    EXPECT_TRUE(fileContains(rotated, "[MAIN] Loaded config from"));
    // The new file may appear a moment after the old one was moved, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(log); }));
    // Nothing has made the main loop log since the rotation, so its announcement must not show up
    // in the new file as well.
    EXPECT_FALSE(fileContains(log, "[MAIN]"));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(fileContains(log, "\tI\tmsg:[MAIN] Exiting loop\n"));
    EXPECT_FALSE(fileContains(log, "Loaded config"));
}

// A stop signal at any point of the start-up, even before the signal thread
// exists, ends the daemon as an ordinary stop does, not by the signal.
TEST_F(Shell, StopSignalDuringStartUpEndsWithStatusZero)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "nothing may be preloaded before the sanitizer runtime";
#endif
    const std::string conf = daemonConfig("early");
    // Each number is a run of its own, with the stop falling later in the start-up as the number
    // grows.
    for (const std::string n : {"1", "2", "5", "20", "80", "200"}) {
        SCOPED_TRACE("signal at operator new number " + n);
        // The test itself sends no signal here: the preloaded library reads the number from the
        // environment.
        childProcess child({daemonPath, conf}, {"LD_PRELOAD=" CVMIXD_EARLYSTOP_PRELOAD, "CVMIXD_STOP_AT_NEW=" + n});
        const int status = child.wait(60s);
        ASSERT_NE(status, -1) << "still running";
        EXPECT_EQ(status, 0) << child.err();
    }
}

TEST_F(Shell, DaemonPrintsItsPidAndRunsDetached)
{
    const std::string conf = daemonConfig("d"), log = dir.file("d.log");
    childProcess parent({daemonPath, "daemon", conf});
    ASSERT_EQ(parent.wait(), 0);
    const std::string out = parent.out();
    const std::string prefix = "cvmixd going daemon with PID [", suffix = "]\n";
    ASSERT_TRUE(out.starts_with(prefix) && out.ends_with(suffix)) << out;
    // With pid 1234 the output is 36 characters, the prefix 30 and the suffix 2, which leaves the
    // 4 digits.
    const std::string number = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
    // Digits only, so no minus sign gets through: kill with a negative number would address a
    // process group.
    ASSERT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << out;
    pidGuard daemon(std::stoi(number));
    EXPECT_EQ(parent.err(), "");

    ASSERT_TRUE(loaded(log, conf)) << readFile(log);
    const std::string proc = "/proc/" + std::to_string(daemon.get());
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(std::filesystem::read_symlink(proc + fd), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    // A process whose session id is its own pid leads its session, so it has left the one of the
    // terminal.
    EXPECT_EQ(::getsid(daemon.get()), daemon.get());
    // This mask takes write from the group and everything from others: 0660 & ~0027 is 0640,
    EXPECT_TRUE(fileContains(proc + "/status", "\nUmask:\t0027\n"));
    // so the log file's 0660 becomes 0640.
    struct stat st{};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    ::kill(daemon.get(), SIGTERM);
    // Waiting works only because this process is a subreaper: when the launcher exited, the daemon
    // became its child.
    EXPECT_EQ(waitPid(daemon.get(), 10s), 0);
    // Once reaped, the pid may be given to another process, so the guard must no longer hold it.
    daemon.release();
    EXPECT_TRUE(fileContains(log, "\tI\tmsg:[MAIN] Exiting loop\n"));
}

// What the daemon's start would refuse is said on the terminal before the
// fork, and no daemon is left: its child would have nobody to tell.
TEST_F(Shell, DaemonSaysBeforeTheForkWhatItsStartWouldRefuse)
{
    // Must live through the whole loop, as the adminport case needs the port to be occupied.
    const heldPort taken;
    const std::string missing = dir.file("gone/d.log"), port = std::to_string(taken.port());
    const struct {
        std::string extra;
        std::string err;
    } cases[] = {
        {"logfile=" + missing + "\n",
         "The log file " + missing + " cannot be opened for appending: No such file or directory\n"},
        {"adminport=" + port + "\n", "API server startup error. Could not bind to :" + port + " because Address already in use\n"},
        {"outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=9\nencoder_1=ogg\nbitrate_1=128000\nsamplerate_1=44100\n"
         "channels_1=2\n",
         "Endpoint 1 (endpoint1): encoder refused: there is no encoder of type \"ogg\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        childProcess parent({daemonPath, "daemon", daemonConfig("refused", c.extra)});
        ASSERT_EQ(parent.wait(), 255);
        EXPECT_EQ(parent.out(), "");
        EXPECT_NE(parent.err().find(c.err), std::string::npos);
        int status = 0;
        // With WNOHANG, -1 means there is no child at all; a daemon still running would give 0 and
        // one that ended its pid. The launcher does not count, since wait has already reaped it.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a daemon was left";
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));
}

// A relative name is taken from where the command was given, not from the
// daemon's "/".
TEST_F(Shell, DaemonWithARelativePathRuns)
{
    const std::string conf = daemonConfig("rel"), log = dir.file("rel.log");
    const std::string relative = std::filesystem::relative(conf).string();
    ASSERT_NE(relative.front(), '/');
    childProcess parent({daemonPath, "daemon", relative});
    ASSERT_EQ(parent.wait(), 0) << parent.err();
    const std::string out = parent.out(), prefix = "cvmixd going daemon with PID [";
    ASSERT_TRUE(out.starts_with(prefix)) << out;
    // stoi stops at the closing bracket, so the suffix need not be cut off.
    pidGuard daemon(std::stoi(out.substr(prefix.size())));
    EXPECT_EQ(parent.err(), "");

    // canonical also resolves symbolic links in the folder's path, to match the name the daemon
    // logs.
    const std::string absolute = std::filesystem::canonical(dir.path()).string() + "/rel.conf";
    ASSERT_TRUE(loaded(log, absolute)) << readFile(log);
    ::kill(daemon.get(), SIGTERM);
    EXPECT_EQ(waitPid(daemon.get(), 10s), 0);
    daemon.release();
    EXPECT_TRUE(fileContains(log, "\tI\tmsg:[MAIN] Exiting loop\n"));
}

// The TCP sockets in the LISTEN state that the process holds.
size_t listeningSockets(pid_t pid)
{
    // The net tables list the sockets of the whole network namespace, so the inodes behind the
    // process's own descriptors are collected first and used to pick out its rows.
    std::vector<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // For "socket:[12345]", 14 characters long, this skips the 8 before the number and takes
        // 14 - 9 = 5, leaving out the bracket.
        if (!ec && target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
    size_t listening = 0;
    for (const char* table : {"/tcp", "/tcp6"}) {
        std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/net" + table));
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            // Column 3 is the state, where 0A is LISTEN, and column 9 the inode; the size check
            // comes first so that a short row is not read past its end.
            if (f.size() > 9 && f[3] == "0A" && std::find(inodes.begin(), inodes.end(), f[9]) != inodes.end())
                ++listening;
        }
    }
    return listening;
}

// Without a valid adminport (nor a DJ or Flash policy port) the daemon
// listens nowhere, and says whether the port was left out or not valid.
TEST_F(Shell, NoAdminPortNoAdminServer)
{
    const std::string invalid = "W\tmsg:[MAIN] No admin server: adminport `";
    // The last case puts a raw escape byte into the value, and the record must show it as the four
    // visible characters \x1b.
    const struct {
        std::string extra;
        std::string record;
    } cases[] = {
        {"", "I\tmsg:[MAIN] No admin server: adminport is not set"},
        {"adminport=99999\n", invalid + "99999' is not a valid port (1 to 65535)"},
        {"adminport=-5\n", invalid + "-5' is not a valid port (1 to 65535)"},
        {"adminport=abc\n", invalid + "abc' is not a valid port (1 to 65535)"},
        {"adminport=\x1b[2J\n", invalid + "\\x1b[2J' is not a valid port (1 to 65535)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const std::string conf = daemonConfig("noadmin", c.extra), log = dir.file("noadmin.log");
        // Every round uses the same log name; a leftover file would satisfy loaded at once and
        // upset the counts below.
        std::filesystem::remove(log);
        childProcess child({daemonPath, conf});
        ASSERT_TRUE(loaded(log, conf)) << readFile(log);
        // The main loop answers only once the start-up is over.
        ::kill(child.pid(), SIGWINCH);
        ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[MAIN] SIGWINCH; Next Song"); })) << readFile(log);
        EXPECT_EQ(listeningSockets(child.pid()), 0u);
        const auto lines = logLines(log);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.record), 1) << readFile(log);
        // Counts the message in any wording, so a second record with a different reason fails too.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("No admin server") != std::string::npos; }),
                  1)
            << readFile(log);
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(), 0);
    }
}

} // namespace
