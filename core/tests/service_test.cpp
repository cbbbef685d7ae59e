// The service framework in this process with a scripted service and
// configuration, and the process shell through core_shell_fixture (the real
// shell around a scripted service) as a child process.

#include "core/service.h"
#include "core/shell.h"
#include "core/tests/fixtures/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;
using namespace testproc;

namespace {

using words_t = std::vector<utf8>;
using pass_t = std::function<int(stdServiceBase&)>;

// Kept outside testService because the framework constructs that object itself, which leaves a
// test no instance to hand its script to.
std::deque<pass_t> passes; // one per call of go, in order
int customElementCalls = 0;

void info(const std::string& text)
{
    // Needs a live globalLogger, so the tests call this from inside a pass.
    globalLogger->postMessage(OVN_logger::message::makeInfo(text));
}

class testService {
public:
    explicit testService(stdServiceBase&) {}
    int go(stdServiceBase& service)
    {
        // Takes the pass off the queue before running it, so a pass that throws is used up too.
        // The queue must not be empty here, as front() on an empty deque is undefined.
        pass_t pass = passes.front();
        passes.pop_front();
        return pass(service);
    }
    static void addCustomLogElements() { ++customElementCalls; }
};

class testConfig {
public:
    // Takes the first word as the configuration file and returns the rest, which run reports as
    // bad parameters. {a.conf, x, y} records a.conf and returns {x, y}. Without words it records
    // nothing, so loaded counts the loads that named a file.
    words_t preflightLoad(const words_t& words)
    {
        if (!words.empty()) loaded.push_back(words.front().hideAsString());
        return words.empty() ? words_t() : words_t(words.begin() + 1, words.end());
    }
    utf8 logFileIfEnabled() const { return logFile; }
    bool screenLogEnabled() const { return screenLog; }
    // A file chosen by a pass wins over the last one loaded, which is how a restart comes to load
    // the chosen file. With neither, the name is empty.
    utf8 confFile() const { return chosen.empty() ? (loaded.empty() ? "" : loaded.back()) : chosen; }

    std::vector<std::string> loaded;
    std::string chosen; // what a pass picked in place of the first word
    std::string logFile;
    bool screenLog = false;
};

bool quitEventSet()
{
    // A time-out of 0 makes this a poll. A set event gives 1 here, unlike the Win32 function of
    // the same name, which returns 0 for it.
    return WaitForSingleObject(quitEvent, 0) == 1;
}

class ServiceFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script and the counter are globals, so passes left over from a failed test would
        // otherwise run in the next one.
        passes.clear();
        customElementCalls = 0;
        cfg.logFile = dir.file("s.log");
    }
    // run has to remove its logger before it returns, after failures as well. One left behind
    // would carry over into the next test.
    void TearDown() override { ASSERT_EQ(globalLogger, nullptr); }

    int run(const words_t& words)
    {
        // The framework object lasts for one run, while cfg belongs to the fixture, so a test can
        // read afterwards what was loaded.
        stdServiceUnix<testService, testConfig> service(cfg, "9.8.7", "tester");
        return service.run(words);
    }

    tempDir dir;
    testConfig cfg;
};

pass_t logAndReturn(const std::string& text, int result)
{
    // Captures by value because the lambda runs later, from the queue, when the references it was
    // built from may be gone.
    return [=](stdServiceBase&) {
        info(text);
        return result;
    };
}

TEST_F(ServiceFramework, EveryPassAfter45GetsFreshConfigurationAndLogger)
{
    // A result of 45 asks for another pass, and the 0 of the third ends run. Three passes
    // therefore mean three loads, three loggers and three calls for custom log elements.
    passes = {logAndReturn("pass 1", 45), logAndReturn("pass 2", 45), logAndReturn("pass 3", 0)};
    // Cleared first, so the check at the end shows that this run set the event.
    quitEvent.reset();
    EXPECT_EQ(run({"a.conf"}), 0);

    EXPECT_EQ(cfg.loaded, (std::vector<std::string>{"a.conf", "a.conf", "a.conf"}));
    EXPECT_EQ(customElementCalls, 3);
    const std::vector<std::string> last{"I\tmsg:<***>\tLogger startup", "I\tmsg:<***>\tversion 9.8.7",
                                        "D\tmsg:<***>\t", "I\tmsg:pass 3", "I\tmsg:<***>\tLogger shutdown"};
    EXPECT_EQ(logLines(cfg.logFile), last);
    // Each new logger rotated the file of the pass before.
    EXPECT_TRUE(fileContains(dir.file("s_1.log"), "\tI\tmsg:pass 2\n"));
    EXPECT_TRUE(fileContains(dir.file("s_2.log"), "\tI\tmsg:pass 1\n"));
    EXPECT_TRUE(quitEventSet());
    EXPECT_EQ(baseDirectory.hideAsString(), std::filesystem::current_path().string() + "/");
}

// The operator picked a file in the first pass (the first word named none, or a
// missing one): the restart must not run on built-in defaults.
TEST_F(ServiceFramework, RestartReloadsTheFileThePassChose)
{
    const auto choose = [this](const std::string& file) {
        return [this, file](stdServiceBase&) {
            cfg.chosen = file;
            return 45;
        };
    };
    const struct {
        const char* what;
        words_t words;
        // Without a word the first load records nothing, so three passes leave two entries. With a
        // missing file named, that name comes first and the two reloads follow.
        std::vector<std::string> loads;
    } cases[] = {
        {"no file named", {}, {"./b.conf", "./b.conf"}},
        {"a missing file named", {"missing.conf"}, {"missing.conf", "./b.conf", "./b.conf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.loaded.clear();
        cfg.chosen.clear();
        // The middle pass restarts without choosing a file, so the third load shows that the
        // choice lasts beyond one restart.
        passes = {choose("./b.conf"), logAndReturn("again", 45), logAndReturn("last", 0)};
        EXPECT_EQ(run(c.words), 0);
        EXPECT_EQ(cfg.loaded, c.loads);
    }
}

TEST_F(ServiceFramework, PassResultsAndFailures)
{
    // The value is copied into the lambda and thrown with its own type, a std::runtime_error or an
    // int. The return type is spelled out because a body that just throws would deduce void and
    // not fit pass_t.
    auto thrower = [](auto what) { return [=](stdServiceBase&) -> int { throw what; }; };
    struct testCase {
        const char* name;
        std::vector<pass_t> script;
        int expected;
        // Null where the log should hold no error line.
        const char* errorLine;
    };
    const std::vector<testCase> cases{
        {"stop", {logAndReturn("x", 0)}, 0, nullptr},
        {"failure result", {logAndReturn("x", -2)}, -2, nullptr},
        {"restart, then other result", {logAndReturn("x", 45), logAndReturn("y", 7)}, 7, nullptr},
        {"std::exception", {thrower(std::runtime_error("boom"))}, -1, "E\tmsg:<***>\tException in main: boom"},
        {"other exception", {thrower(5)}, -1, "E\tmsg:<***>\tUnknown exception in main()"},
        // A failed pass is a failure, not the 45 of the pass before.
        {"restart, then throw", {logAndReturn("x", 45), thrower(std::runtime_error("late"))}, -1,
         "E\tmsg:<***>\tException in main: late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        passes.assign(c.script.begin(), c.script.end());
        cfg.logFile = dir.file(std::string(c.name) + ".log");
        EXPECT_EQ(run({"a.conf"}), c.expected);
        // An empty queue shows that the scripted passes all ran, so a restart was neither skipped
        // nor cut short.
        EXPECT_TRUE(passes.empty());
        const auto lines = logLines(cfg.logFile);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "I\tmsg:<***>\tLogger shutdown");
        if (c.errorLine) {
            // The error comes right before the shutdown line, so it must be logged while the
            // pass's logger is still in place.
            EXPECT_EQ(lines[lines.size() - 2], c.errorLine);
        }
    }
}

TEST_F(ServiceFramework, ErrorsBeforeThePassGoToThePanicLog)
{
    struct testCase {
        const char* name;
        words_t words;
        std::string logFile;
        std::string expected;
    };
    // The directory "missing" does not exist, so the log file cannot be created and the logger
    // cannot start.
    const std::string missing = dir.file("missing/x.log");
    const std::vector<testCase> cases{
        {"extra words", {"a.conf", "x", "y"}, cfg.logFile, "\tE\tmsg:<***>\tBad cmd line parameters x y \n"},
        {"log file", {"a.conf"}, missing, "\tE\tmsg:<***>\tlogger could not open file " + missing + "\n"},
    };
    // Queued once for both cases: a pass that ran by mistake would shrink the queue, and the size
    // check in the loop would show it.
    passes = {logAndReturn("never", 0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.logFile = c.logFile;
        quitEvent.reset();
        ::testing::internal::CaptureStderr();
        const int result = run(c.words);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -1);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        EXPECT_EQ(passes.size(), 1u);
        EXPECT_TRUE(quitEventSet());
    }
    // The case with extra words names this file but fails before a logger opens it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("s.log")));
}

TEST_F(ServiceFramework, UnreadableWorkingDirectoryIsAPanicFailure)
{
    // The current directory belongs to the whole process, so it is saved here and put back before
    // later tests use relative paths.
    const auto previous = std::filesystem::current_path();
    std::filesystem::create_directory(dir.file("gone"));
    std::filesystem::current_path(dir.file("gone"));
    // Linux lets a process remove its own empty current directory. Asking for its path then fails,
    // which is the error wanted here.
    std::filesystem::remove(dir.file("gone"));
    passes = {logAndReturn("never", 0)};
    ::testing::internal::CaptureStderr();
    const int result = run({"a.conf"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::filesystem::current_path(previous);
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("\tE\tmsg:<***>\tCould not get current working directory\n"), std::string::npos) << err;
    EXPECT_EQ(passes.size(), 1u);
}

TEST_F(ServiceFramework, ReopenAddsTheNewLogFileAndKeepsTheOld)
{
    const std::string first = cfg.logFile, second = dir.file("second.log");
    passes = {[&](stdServiceBase& service) {
        info("before");
        cfg.logFile = second;
        // Called inside a pass with true, this adds second.log to the running logger. "after"
        // therefore lands in both files, while "before" is missing from the second.
        service.startNormalLogger("9.8.7", true);
        info("after");
        return 0;
    }};
    EXPECT_EQ(run({"a.conf"}), 0);
    // One call comes from the start of the pass, the other from the reopen.
    EXPECT_EQ(customElementCalls, 2);
    const auto old = logLines(first);
    EXPECT_NE(std::find(old.begin(), old.end(), "I\tmsg:after"), old.end());
    const std::vector<std::string> added{"I\tmsg:[MAIN] Logger updating log file to use", "I\tmsg:after",
                                         "I\tmsg:<***>\tLogger shutdown"};
    EXPECT_EQ(logLines(second), added);
}

TEST_F(ServiceFramework, FailedReopenKeepsTheWorkingLogger)
{
    passes = {[&](stdServiceBase& service) {
        info("before");
        cfg.logFile = dir.file("missing/x.log");
        // The exception is caught inside the pass, so run sees a normal result of 0 and the old
        // log file goes on receiving lines.
        EXPECT_THROW(service.startNormalLogger("9.8.7", true), std::runtime_error);
        EXPECT_NE(globalLogger, nullptr);
        info("still logging");
        return 0;
    }};
    // The pass changes cfg.logFile, so the name of the file really in use is copied before run.
    const std::string first = cfg.logFile;
    EXPECT_EQ(run({"a.conf"}), 0);
    const auto lines = logLines(first);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "I\tmsg:still logging");
    EXPECT_EQ(lines.back(), "I\tmsg:<***>\tLogger shutdown");
}

TEST_F(ServiceFramework, ConsoleElementOnlyWithScreenLog)
{
    // With an empty name there is no log file, which leaves the console as the place to look for
    // the text.
    cfg.logFile.clear();
    for (bool screen : {true, false}) {
        SCOPED_TRACE(screen);
        cfg.screenLog = screen;
        passes = {logAndReturn("on screen", 0)};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run({}), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Compares "was it found" with screen, so one line checks that the text is present in the
        // first round and absent in the second.
        EXPECT_EQ(out.find("\tI\tmsg:on screen\n") != std::string::npos, screen) << out;
        EXPECT_EQ(out.find("\tI\tmsg:<***>\tLogger startup\n") != std::string::npos, screen) << out;
    }
    EXPECT_TRUE(cfg.loaded.empty());
}

// ---- the process shell around a scripted service, through a child process ----

const std::string fixturePath = std::string(CVMIXD_BINARY_DIR) + "/core/core_shell_fixture";

class Shell : public ::testing::Test {
protected:
    tempDir dir;
};

TEST_F(Shell, RestartedServiceStillStopsOnSigterm)
{
    const std::string log = dir.file("r.log");
    childProcess child({fixturePath, "run", log}, {"CVMIXD_FIXTURE_MODE=restart-once"});
    // The signal must not be sent before pass 2 waits, or it could hit the first pass and prove
    // nothing about the restart.
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[FIXTURE] pass 2 waiting"); })) << readFile(log);
    EXPECT_TRUE(fileContains(dir.file("r_1.log"), "[FIXTURE] pass 1 restarting"));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(5s), 0);
}

TEST_F(Shell, StopSignalDuringARestartStopsTheNextPass)
{
    const std::string log = dir.file("s.log");
    childProcess child({fixturePath, log}, {"CVMIXD_FIXTURE_MODE=stop-during-restart"});
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[FIXTURE] pass 1 waiting"); })) << readFile(log);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(5s), 0);
    // Pass 2 ending at once shows that the stop request outlived the restart and was not cleared
    // with the old pass.
    EXPECT_TRUE(fileContains(log, "[FIXTURE] pass 2 quit at once"));
}

// A test process that dies without its destructors (a sanitizer's halt, a
// crash) takes the process it started with it.
TEST_F(Shell, AChildEndsWhenTheProcessThatStartedItDies)
{
    int report[2];
    // O_CLOEXEC closes the pipe in the process that runs sleep. If sleep held the write end open,
    // the read below could not see end of file when the forked process fails early.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // This process leaves through _exit, which runs no destructors, so childProcess gets no
        // chance to stop sleep itself.
        childProcess child({"/bin/sleep", "60"});
        const pid_t pid = child.pid();
        [[maybe_unused]] const ssize_t n = ::write(report[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    // With the write end closed on this side, a forked process that died before writing gives end
    // of file and a failed check instead of a hang.
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    EXPECT_EQ(waitPid(test, 10s), 0);
    // Gone, or a zombie nobody has reaped yet: it no longer runs.
    const auto running = [&] {
        const std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        // The state letter follows the process name, which is in parentheses and may itself
        // contain ") ", hence the search from the end. In "42 (sleep) S 1" the match is at 9 and
        // the letter at 11. No match counts as not running.
        const size_t state = stat.rfind(") ");
        return state != std::string::npos && stat[state + 2] != 'Z';
    };
    EXPECT_TRUE(waitUntil([&] { return !running(); }));
    // Keeps sleep from running on for its 60 seconds when the check above has failed.
    if (running()) ::kill(child, SIGKILL);
}

} // namespace
