// cvmixd_service::go in this process: one pass on the test's thread, driven
// through the shell's events by a helper thread once the pass has logged that
// its configuration is loaded.

#include "engine/service.h"

#include "config/config.h"
#include "core/runflag.h"
#include "core/service.h"
#include "core/shell.h"
#include "core/tests/fixtures/subprocess.h"
#include "engine/msg/msgqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testproc;

namespace {

class ServicePass : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = dir.file("p.log");
        conf = writeConf("p.conf", "");
    }
    void TearDown() override { daemonMode = false; }

    std::string writeConf(const std::string& name, const std::string& extra)
    {
        dir.write(name, "logfile=" + log + "\nscreenlog=0\n" + extra);
        return dir.file(name);
    }

    // Loads a configuration as the framework would, starts the logger and runs
    // go; `drive` runs on a helper thread once the pass has loaded its
    // configuration. `load` is what the pass finds loaded (the logger starts
    // on conf's settings either way).
    int runPass(const std::function<void()>& drive, const std::string& load = "")
    {
        quitEvent.reset();
        gConfig.load(conf);
        service.startNormalLogger("t", false);
        if (!load.empty()) gConfig.load(load);
        std::thread helper([&] {
            waitUntil([&] { return isLoaded() || WaitForSingleObject(quitEvent, 0) == 1; });
            if (isLoaded()) drive();
        });
        const int result = cvmixd_service(service).go(service);
        SetEvent(quitEvent); // a pass that ended early leaves the helper nothing to wait for
        helper.join();
        service.stopLogger();
        return result;
    }

    bool isLoaded() const { return fileContains(log, "[MAIN] Loaded config from "); }

    // The "I\tmsg:text" part of every line of the current log file.
    std::vector<std::string> lines(const std::string& path) const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
        return out;
    }
    bool logged(const std::string& path, const std::string& line) const
    {
        const auto all = lines(path);
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    tempDir dir;
    std::string log, conf;
    stdServiceUnix<cvmixd_service, config> service{gConfig, "t", "cvmixd"};
};

TEST_F(ServicePass, QuitEndsThePassAndShutsDown)
{
    conf = writeConf("p.conf", "timemultiplier=3\nbogus=1\nshuffle=0\n");
    restartPending = true;
    const int result = runPass([] { quitEvent.set(); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(iskilled());
    EXPECT_EQ(WaitForSingleObject(quitEvent, 0), 1);
    EXPECT_FALSE(restartPending);
    EXPECT_EQ(clockMultiplier, 3);
    EXPECT_EQ(gMsgQueue, nullptr);
    EXPECT_EQ(gConfig.shuffle(), 1); // every option cleared
    const std::vector<std::string> expected{"W\tmsg:[CONFIG] Invalid item on line 4",
                                            "I\tmsg:[MAIN] Loaded config from " + conf, "I\tmsg:[MAIN] Exiting loop",
                                            "I\tmsg:<***>\tLogger shutdown"};
    auto all = lines(log);
    ASSERT_GE(all.size(), 2u);
    all.erase(all.begin(), all.begin() + 2); // logger startup and version
    EXPECT_EQ(all, expected);
    // configrewrite is off: the file is as it was written.
    EXPECT_EQ(readFile(conf), "logfile=" + log + "\nscreenlog=0\ntimemultiplier=3\nbogus=1\nshuffle=0\n");
}

TEST_F(ServicePass, RestartRequestEndsThePassWith45)
{
    EXPECT_EQ(runPass([] { cvmixd_service::requestRestart(); }), 45);
    EXPECT_TRUE(logged(log, "I\tmsg:[MAIN] Exiting loop"));
    // The next pass starts without the request.
    EXPECT_EQ(runPass([] { quitEvent.set(); }), 0);
}

TEST_F(ServicePass, SignalEventsRunTheirActions)
{
    const std::string rotated = dir.file("p_1.log");
    const int result = runPass([&] {
        const std::vector<std::pair<event*, std::string>> cases{
            {&nextSongEvent, "I\tmsg:[MAIN] SIGWINCH; Next Song"},
            {&reloadPlaylistEvent, "I\tmsg:[MAIN] SIGUSR1; Reload Playlist"},
            {&toggleShuffleEvent, "I\tmsg:[MAIN] SIGUSR2; Toggle Shuffle off"},
            {&toggleShuffleEvent, "I\tmsg:[MAIN] SIGUSR2; Toggle Shuffle on"},
        };
        for (const auto& [e, line] : cases) {
            const size_t before = lines(log).size();
            e->set();
            EXPECT_TRUE(waitUntil([&] { return lines(log).size() == before + 1; })) << line;
            EXPECT_EQ(lines(log).back(), line);
        }
        rotateLogEvent.set();
        EXPECT_TRUE(waitUntil([&] { return logged(rotated, "I\tmsg:[MAIN] SIGHUP; Rotating Log File"); }));
        quitEvent.set();
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logged(rotated, "I\tmsg:[MAIN] Loaded config from " + conf));
    EXPECT_FALSE(logged(log, "I\tmsg:[MAIN] Loaded config from " + conf));
    EXPECT_TRUE(logged(log, "I\tmsg:[MAIN] Exiting loop"));
}

TEST_F(ServicePass, ConfigurationIsWrittenBackWhenAsked)
{
    std::filesystem::create_directory(dir.file("sub"));
    dir.write("sub/w.conf", "configrewrite=1\nlogfile=" + log + "\nscreenlog=0\nadminport=8123\n");
    const std::string written = dir.file("sub/w.conf");
    EXPECT_EQ(runPass([] { quitEvent.set(); }, written), 0);
    EXPECT_NE(readFile(written).find("\nadminport=8123\n"), std::string::npos);
    EXPECT_NE(readFile(written).find("\nxfade="), std::string::npos); // every option, not the lines read

    // A file that can no longer be written is reported, and the pass still stops normally.
    const int result = runPass([&] { std::filesystem::remove_all(dir.file("sub")); quitEvent.set(); }, written);
    EXPECT_EQ(result, 0);
    const auto all = lines(log);
    const bool reported = std::any_of(all.begin(), all.end(), [](const std::string& l) {
        return l.starts_with("E\tmsg:[MAIN] Could not write the configuration back: ");
    });
    EXPECT_TRUE(reported) << readFile(log);
}

TEST_F(ServicePass, MissingConfigFileEndsThePassWithMinus2)
{
    daemonMode = true; // the chooser asks nobody
    const std::string missing = dir.file("missing.conf");
    EXPECT_EQ(runPass([] {}, missing), -2);
    EXPECT_TRUE(logged(log, "E\tmsg:[MAIN] Passed config file does not exist (check the file path exists)"));
    EXPECT_FALSE(logged(log, "I\tmsg:[MAIN] Exiting loop"));
    EXPECT_TRUE(iskilled());
    EXPECT_EQ(WaitForSingleObject(quitEvent, 0), 1);
}

} // namespace
