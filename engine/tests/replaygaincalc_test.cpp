#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/tempfolder.h"
#include "engine/replaygaincalc.h"
#include "audio/tests/support/testcodecs.h"
#include "metadata/tests/support/writerfixtures.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

using namespace writerfixture;

namespace {

void setOption(const std::string& key, const std::string& value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

std::string tone(const std::string& folder, const std::string& name)
{
    const std::string wav = folder + "/" + name;
    run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 sine 1000 vol 0.5 2>&1");
    return wav;
}

class ReplayGainCalc : public ::testing::Test {
protected:
    void SetUp() override
    {
        setkill(false);
        std::filesystem::create_directory(tmp);
        setOption("replaygaintmpdir", tmp + "/");
        setOption("calculatereplaygain", "1");
        setOption("replaygainrunahead", "2");
    }
    void TearDown() override
    {
        setkill(false);
        gConfig.clearAll();
    }
    tempFolder folder{"rgcalc"};
    std::string tmp = folder.path("tmp");
};

} // namespace

TEST_F(ReplayGainCalc, MeasuresTagsAndReplacesEachFormat)
{
    const std::string flac = makeTone(folder.path(), "a.flac", "-T TITLE=Tune");
    const std::string ogg = makeTone(folder.path(), "b.ogg", "-c TITLE=Tune");
    const std::string flacBefore = flacAudio(flac);
    const float gain = calcFileGain(gConfig, uniString::utf8(flac));
    EXPECT_EQ(flacAudio(flac), flacBefore);
    EXPECT_NE(run("metaflac --export-tags-to=- '" + flac + "'").find("REPLAYGAIN_TRACK_GAIN=" + replayGainValueText(gain)),
              std::string::npos);
    EXPECT_TRUE(fileHasReplayGain(uniString::utf8(flac)));

    calcFileGain(gConfig, uniString::utf8(ogg));
    EXPECT_NE(run("vorbiscomment -l '" + ogg + "'").find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);

    const std::string mp3 = makeTone(folder.path(), "c.MP3", "--id3v2-only --tt Tune");
    const std::string mp3Before = mp3Audio(mp3);
    calcFileGain(gConfig, uniString::utf8(mp3));
    EXPECT_EQ(mp3Audio(mp3), mp3Before);
    EXPECT_TRUE(fileHasReplayGain(uniString::utf8(mp3)));

    // The reference level: a 1 kHz sine at half scale.
    const std::string wav = tone(folder.path(), "sine.wav");
    const std::string wavBefore = slurp(wav);
    EXPECT_NEAR(calcFileGain(gConfig, uniString::utf8(wav)), -8.15, 0.02);
    EXPECT_EQ(slurp(wav), wavBefore); // no writer for WAV: the copy is unchanged
    EXPECT_TRUE(folderEntries(tmp).empty());

    EXPECT_EQ(replayGainValueText(-7.35f), "-7.35 db");
    EXPECT_EQ(replayGainValueText(0.0f), "0 db");
}

TEST_F(ReplayGainCalc, AFailedFileIsLeftAsItWas)
{
    const std::string junk = folder.file("junk.flac", std::string(3000, 'j'));
    EXPECT_THROW(calcFileGain(gConfig, uniString::utf8(junk)), std::runtime_error);
    EXPECT_EQ(slurp(junk), std::string(3000, 'j'));
    EXPECT_TRUE(folderEntries(tmp).empty());

    setOption("replaygaintmpdir", folder.path("missing") + "/");
    const std::string flac = makeTone(folder.path(), "a.flac");
    const std::string before = slurp(flac);
    EXPECT_THROW(calcFileGain(gConfig, uniString::utf8(flac)), std::runtime_error);
    EXPECT_EQ(slurp(flac), before);
}

TEST_F(ReplayGainCalc, ThreadMeasuresAPlaylistAndGivesTheHeadStart)
{
    const std::string a = makeTone(folder.path(), "a.flac", "-T TITLE=A");
    const std::string b = makeTone(folder.path(), "b.ogg", "-c TITLE=B");
    const std::string c = makeTone(folder.path(), "c.flac", "--no-padding -T TITLE=C");
    const std::string d = makeTone(folder.path(), "d.mp3");
    const std::string audioA = flacAudio(a), audioC = flacAudio(c), audioD = mp3Audio(d);
    playlistMgr playlists;
    playlists.registerPlaylistLocked("main", folder.write("main.lst", a + "\n" + b + "\n" + c + "\n" + d + "\n"),
                                     true);

    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig);
    EXPECT_FALSE(calc->waitForHeadStart(0));
    std::atomic<bool> headStart{false};
    // The decode thread's wait.
    std::thread decode([&] { headStart = calc->waitForHeadStart(60000); });
    calc->start();
    decode.join();
    EXPECT_TRUE(headStart);

    auto tagged = [](const std::string& tags) { return tags.find("REPLAYGAIN_TRACK_GAIN=") != std::string::npos; };
    EXPECT_TRUE(testcodecs::waitUntil(
        [&] {
            return tagged(run("metaflac --export-tags-to=- '" + c + "'")) &&
                   tagged(run("metaflac --export-tags-to=- '" + a + "'")) &&
                   tagged(run("vorbiscomment -l '" + b + "'")) && fileHasReplayGain(uniString::utf8(d));
        },
        60000));
    calc->stop();
    calc->join();
    EXPECT_EQ(flacAudio(a), audioA);
    EXPECT_EQ(flacAudio(c), audioC);
    EXPECT_EQ(mp3Audio(d), audioD);
    EXPECT_TRUE(folderEntries(tmp).empty());
}

TEST_F(ReplayGainCalc, AFileThatChangesWhileItIsMeasuredIsLeftAsItBecame)
{
    const struct {
        const char* how;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"grown", [](const std::string& f) { spit(f, slurp(f) + "more"); }},
        {"cut", [](const std::string& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) - 10); }},
        {"touched only", [](const std::string& f) {
             struct stat st{};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec += 5; // same bytes, same size
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string flac = makeTone(folder.path(), "a.flac", "-T TITLE=Tune");
        std::string changed;
        calcFileGainSeams seams;
        seams.beforeReplace = [&] {
            c.change(flac);
            changed = slurp(flac);
        };
        try {
            calcFileGain(gConfig, uniString::utf8(flac), seams);
            ADD_FAILURE() << "replaced";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("changed while it was measured"), std::string::npos) << e.what();
        }
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(slurp(flac), changed);
        EXPECT_TRUE(folderEntries(tmp).empty());
        EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"a.flac", "tmp"}));
    }
}

namespace {

// A child process that runs body and ends; it shares nothing with the test
// but the files. A body that throws ends it with status 2.
pid_t forkChild(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    return pid;
}

// true when a byte arrived within ms.
bool readSignal(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 1;
}

void killAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

// A process killed anywhere in a measure-and-write leaves the file whole: the
// old one until the rename, the new one after it. What a kill can leave behind
// is a temporary file: the copy in the temporary folder and the replacement
// beside the file (".<name>.XXXXXX"); neither is a playlist entry, and the next
// run makes fresh ones.
TEST_F(ReplayGainCalc, AKilledWriteLeavesTheOldFileOrTheNewOne)
{
    const std::string original = slurp(makeTone(folder.path(), "a.flac", "--no-padding -T TITLE=Tune"));
    const std::string target = folder.path("a.flac");
    const std::string probe = folder.path("probe.flac");
    spit(probe, original);
    const auto began = std::chrono::steady_clock::now();
    calcFileGain(gConfig, uniString::utf8(probe));
    const auto oneRun = std::chrono::steady_clock::now() - began;
    const std::string tagged = slurp(probe);
    calcFileGain(gConfig, uniString::utf8(probe));
    ASSERT_EQ(slurp(probe), tagged); // a second run writes the same bytes
    std::filesystem::remove(probe);
    ASSERT_NE(tagged, original);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    auto signalAndHang = [&] {
        const char c = 's';
        (void)!::write(pipeFds[1], &c, 1);
        for (;;) ::pause();
    };

    // Stops at one point of the run, where the test kills it.
    enum point_t { MEASURED, TEMPORARY_SYNCED, RENAMING, RENAMED };
    const struct {
        point_t at;
        const char* name;
        bool expectNew;
    } points[] = {{MEASURED, "measured", false},
                  {TEMPORARY_SYNCED, "temporary synced", false},
                  {RENAMING, "renaming", false},
                  {RENAMED, "renamed", true}};
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        spit(target, original);
        const pid_t pid = forkChild([&] {
            calcFileGainSeams seams;
            int syncs = 0;
            if (p.at == MEASURED) seams.beforeReplace = signalAndHang;
            seams.replaceCalls.sync = [&](int fd) {
                const int r = ::fsync(fd);
                // The first sync is the temporary file's, the second the folder's after the rename.
                if ((p.at == TEMPORARY_SYNCED && syncs == 0) || (p.at == RENAMED && syncs == 1)) signalAndHang();
                ++syncs;
                return r;
            };
            seams.replaceCalls.rename = [&](const char* from, const char* to) {
                if (p.at == RENAMING) signalAndHang();
                return ::rename(from, to);
            };
            calcFileGain(gConfig, uniString::utf8(target), seams);
        });
        ASSERT_GT(pid, 0);
        const bool reached = readSignal(pipeFds[0], 60000);
        killAndReap(pid);
        ASSERT_TRUE(reached);
        EXPECT_EQ(slurp(target), p.expectNew ? tagged : original);
    }

    // Kills at moments spread over whole runs, the child writing again and again.
    std::mt19937 random(20240611);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(oneRun) * 3 / 2;
    int sawOld = 0, sawNew = 0;
    for (int i = 0; i < 24; ++i) {
        spit(target, original);
        const pid_t pid = forkChild([&] {
            for (;;) calcFileGain(gConfig, uniString::utf8(target));
        });
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
        killAndReap(pid);
        const std::string now = slurp(target);
        EXPECT_TRUE(now == original || now == tagged) << "kill " << i << ": " << now.size() << " bytes";
        (now == original ? sawOld : sawNew)++;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    RecordProperty("killedWithTheOldFile", sawOld);
    RecordProperty("killedWithTheNewFile", sawNew);

    const std::regex leftover(R"(\.a\.flac\.[A-Za-z0-9]{6})");
    for (const std::string& name : folderEntries(folder.path()))
        EXPECT_TRUE(name == "a.flac" || name == "tmp" || std::regex_match(name, leftover)) << name;
    for (const std::string& name : folderEntries(tmp)) EXPECT_TRUE(name.starts_with("cvm-")) << name;
    // The next run is not disturbed by what the killed ones left.
    spit(target, original);
    calcFileGain(gConfig, uniString::utf8(target));
    EXPECT_EQ(slurp(target), tagged);
}
