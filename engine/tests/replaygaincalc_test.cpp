#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/replaygaincalc.h"
#include "audio/loudness.h"
#include "audio/tests/support/divergingfilter.h"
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
#include <condition_variable>
#include <mutex>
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

namespace {

// Three seconds of noise: larger than one block of the copy, so that an
// edit "during the copy" comes with part of the file still to be read.
std::string noiseFlac(const std::string& folder, const std::string& name)
{
    const std::string wav = folder + "/" + name + ".wav", out = folder + "/" + name;
    run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 pinknoise vol 0.3 2>&1");
    run("flac -s -f -T TITLE=Noise -o '" + out + "' '" + wav + "' 2>&1");
    std::filesystem::remove(wav);
    return out;
}

// A gate that a calculator step waits at until the test opens it.
class gate {
public:
    void passOrWait()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(l, [&] { return m_open; });
    }
    bool waitReached(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, limit, [&] { return m_reached; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false, m_open = false;
};

} // namespace

TEST_F(ReplayGainCalc, AFileThatChangesAtAnyStageIsLeftAsItBecame)
{
    const auto setTimes = [](const std::string& f, const struct stat& st) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    };
    const struct {
        const char* how;
        std::function<void(const std::string&)> change;
    } edits[] = {
        {"metaflac --set-tag", [](const std::string& f) { run("metaflac --set-tag=EDITED=yes '" + f + "'"); }},
        {"grown", [](const std::string& f) { spit(f, slurp(f) + "more"); }},
        {"cut", [](const std::string& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) - 10); }},
        {"touched only", [&](const std::string& f) {
             struct stat st{};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             st.st_mtim.tv_sec += 5; // same bytes, same size
             setTimes(f, st);
         }},
        // Only the change time tells these two.
        {"same size, modification time put back", [&](const std::string& f) {
             struct stat st{};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             std::string bytes = slurp(f);
             bytes[bytes.size() / 2] ^= 0x55;
             spit(f, bytes);
             setTimes(f, st);
         }},
        {"replaced by a copy with its times", [&](const std::string& f) {
             struct stat st{};
             ASSERT_EQ(::stat(f.c_str(), &st), 0);
             const std::string other = f + ".new";
             spit(other, slurp(f));
             setTimes(other, st);
             std::filesystem::rename(other, f);
         }},
    };
    enum stage_t { COPY, MEASURE, WRITTEN, RENAME };
    const struct {
        stage_t at;
        const char* name;
    } stages[] = {{COPY, "during the copy"},
                  {MEASURE, "during the measuring"},
                  {WRITTEN, "once the copy is tagged"},
                  {RENAME, "with the replacement synced, before the rename"}};
    const std::string original = slurp(noiseFlac(folder.path(), "a.flac"));
    const std::string flac = folder.path("a.flac");
    for (const auto& stage : stages) {
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(stage.name) + ", " + edit.how);
            spit(flac, original);
            std::string changed;
            int edited = 0;
            const auto change = [&] {
                ++edited;
                edit.change(flac);
                changed = slurp(flac);
            };
            calcFileGainSeams seams;
            if (stage.at == COPY) seams.duringCopy = change;
            if (stage.at == MEASURE) seams.duringMeasure = change;
            if (stage.at == WRITTEN) seams.beforeReplace = change;
            if (stage.at == RENAME) {
                // The replacement's own sync; the folder's comes after the rename.
                seams.replaceCalls.sync = [&](int fd) {
                    if (!edited) change();
                    return ::fsync(fd);
                };
            }
            try {
                calcFileGain(gConfig, uniString::utf8(flac), seams);
                ADD_FAILURE() << "replaced";
            } catch (const std::runtime_error& e) {
                // A copy made across an edit may not even decode; it is dropped all the same.
                if (stage.at != COPY) {
                    EXPECT_NE(std::string(e.what()).find("changed while it was measured"), std::string::npos)
                        << e.what();
                }
            }
            EXPECT_EQ(edited, 1);
            ASSERT_FALSE(changed.empty());
            EXPECT_EQ(slurp(flac), changed);
            EXPECT_TRUE(folderEntries(tmp).empty());
            EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"a.flac", "tmp"}));
        }
    }
    // Untouched, the same file is replaced.
    spit(flac, original);
    calcFileGain(gConfig, uniString::utf8(flac));
    EXPECT_TRUE(fileHasReplayGain(uniString::utf8(flac)));
}

// The calculator held still in the middle of a file: the air still gets the
// head start within its bound, and a stop then ends the measuring at once,
// the file untouched and the copy gone.
TEST_F(ReplayGainCalc, TheHeadStartIsBoundedWhileTheCalculatorIsHeldStill)
{
    const std::string a = makeTone(folder.path(), "a.flac", "-T TITLE=A");
    const std::string b = makeTone(folder.path(), "b.flac", "-T TITLE=B");
    const std::string before = slurp(a);
    playlistMgr playlists;
    playlists.registerPlaylistLocked("main", folder.write("main.lst", a + "\n" + b + "\n"), true);
    gate held;
    calcFileGainSeams seams;
    seams.duringMeasure = [&] { held.passOrWait(); };
    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig, seams);
    struct release {
        gate& g;
        replayGainCalculator& c;
        ~release()
        {
            c.stop();
            g.open();
            c.join();
        }
    } atEnd{held, *calc};

    const auto began = std::chrono::steady_clock::now();
    calc->start();
    ASSERT_TRUE(held.waitReached(std::chrono::seconds(60)));
    // The decode thread's wait: two files ahead would never come.
    EXPECT_TRUE(calc->waitForHeadStart(30000));
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_TRUE(calc->waitForHeadStart(0)); // and stays given

    calc->stop();
    held.open();
    calc->join();
    EXPECT_EQ(slurp(a), before);
    EXPECT_TRUE(folderEntries(tmp).empty());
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
// start removes them.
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
    // What the kills left is what the next start removes.
    const size_t left = folderEntries(tmp).size() + folderEntries(folder.path()).size() - 2;
    EXPECT_EQ(removeLeftTemporaries(gConfig, {uniString::utf8(target)}), int(left));
    EXPECT_TRUE(folderEntries(tmp).empty());
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"a.flac", "tmp"}));
    // The next run is not disturbed by what the killed ones left.
    spit(target, original);
    calcFileGain(gConfig, uniString::utf8(target));
    EXPECT_EQ(slurp(target), tagged);
}

// What killed runs leave goes at the next start, and nothing else does.
TEST_F(ReplayGainCalc, LeftTemporariesAreRemovedAtStart)
{
    std::filesystem::create_directory(folder.path("music"));
    std::filesystem::create_directory(folder.path("real"));
    const std::string a = folder.file("music/a.flac", "audio a");
    folder.file("music/b.flac", "audio b"); // not queued
    folder.file("real/x.flac", "audio x");
    std::filesystem::create_symlink(folder.path("real/x.flac"), folder.path("music/link.flac"));
    const std::string elsewhere = folder.file("elsewhere", "keep me");

    const std::vector<std::string> removed = {
        "tmp/cvm-AbC123", "tmp/cvm-AbC123_flac_tmp_xY12ab", "tmp/cvm-Zz9Zz9_cvm_eta000000", "tmp/cvm-q1w2e3_cvm_xxxQWERTY",
        "tmp/cvm-q1w2e3_cvm_tmp_a1b2c3", "music/.a.flac.Q1w2E3",
        // beside the file the link names
        "real/.x.flac.AAAAAA"};
    const std::vector<std::string> kept = {
        "tmp/cvm-short", "tmp/cvm-AbC12", "tmp/cvm-AbC1234", "tmp/cvm-AbC123_other_ab12cd", "tmp/other",
        "tmp/cvm-AbC-23", "music/.b.flac.Q1w2E3", "music/.a.flac.Q1w2E", "music/.a.flac.Q1w2E3x",
        "music/a.flac.Q1w2E3", "music/.link.flac.AAAAAA", "music/a.flac"};
    for (const std::string& f : removed) folder.file(f, "left");
    for (const std::string& f : kept) {
        if (!std::filesystem::exists(folder.path(f))) folder.file(f, "other");
    }
    // Looked at without following links; a folder is no file.
    std::filesystem::create_symlink(elsewhere, folder.path("tmp/cvm-L1nk00"));
    std::filesystem::create_symlink(elsewhere, folder.path("music/.a.flac.L1nk00"));
    std::filesystem::create_directory(folder.path("tmp/cvm-D1r000"));

    EXPECT_EQ(removeLeftTemporaries(gConfig, {uniString::utf8(a), uniString::utf8(folder.path("music/link.flac")),
                                               uniString::utf8(folder.path("music/missing.flac"))}),
              int(removed.size()));
    for (const std::string& f : removed) EXPECT_FALSE(std::filesystem::exists(folder.path(f))) << f;
    for (const std::string& f : kept) EXPECT_TRUE(std::filesystem::exists(folder.path(f))) << f;
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("tmp/cvm-L1nk00")));
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("music/.a.flac.L1nk00")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path("tmp/cvm-D1r000")));
    EXPECT_EQ(slurp(elsewhere), "keep me");

    // A template without its trailing "/" names files beside the folder.
    setOption("replaygaintmpdir", tmp);
    folder.file("tmpcvm-AbC123", "left");
    folder.file("tmp/cvm-AbC999", "not this time");
    EXPECT_EQ(removeLeftTemporaries(gConfig, {}), 1);
    EXPECT_FALSE(std::filesystem::exists(folder.path("tmpcvm-AbC123")));
    EXPECT_TRUE(std::filesystem::exists(folder.path("tmp/cvm-AbC999")));

    // The thread does it as it starts, for the files of its queue.
    setOption("replaygaintmpdir", tmp + "/");
    setOption("calculatereplaygain", "0");
    folder.file("music/.a.flac.R2d2C3", "left");
    playlistMgr playlists;
    playlists.registerPlaylistLocked("main", folder.write("main.lst", a + "\n"), true);
    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig);
    calc->start();
    EXPECT_TRUE(testcodecs::waitUntil(
        [&] { return !std::filesystem::exists(folder.path("music/.a.flac.R2d2C3")) &&
                     !std::filesystem::exists(folder.path("tmp/cvm-AbC999")); },
        30000));
    calc->stop();
    calc->join();
    EXPECT_EQ(slurp(a), "audio a");
}

TEST_F(ReplayGainCalc, DoNotWriteMeasuresAndLeavesTheFileAlone)
{
    setOption("replaygaindontwrite", "1");
    for (const char* name : {"a.flac", "b.ogg", "c.mp3"}) {
        SCOPED_TRACE(name);
        const std::string file = makeTone(folder.path(), name);
        const std::string before = slurp(file);
        struct stat was{};
        ASSERT_EQ(::stat(file.c_str(), &was), 0);
        EXPECT_LT(calcFileGain(gConfig, uniString::utf8(file)), 0.0f); // a loud tone: a negative gain
        EXPECT_EQ(slurp(file), before);
        EXPECT_FALSE(fileHasReplayGain(uniString::utf8(file)));
        struct stat now{};
        ASSERT_EQ(::stat(file.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino); // not even replaced by an unchanged copy
        EXPECT_TRUE(folderEntries(tmp).empty());
    }
}

// A file that carries a gain, however its tag spells the name, is not
// measured again: its bytes, its inode and its times stay.
TEST_F(ReplayGainCalc, AFileWithAGainIsNotMeasuredAgain)
{
    const std::string mp3 = makeTone(folder.path(), "a.mp3", "--id3v2-only --tv 'TXXX=ReplayGain_Track_Gain=-3.10 dB'");
    const std::string flac = makeTone(folder.path(), "b.flac", "-T replaygain_track_gain=-2.5");
    const std::string ogg = makeTone(folder.path(), "c.ogg", "-c Replaygain_Track_Gain=-1.5");
    const std::string last = makeTone(folder.path(), "d.flac");
    const std::vector<std::string> tagged = {mp3, flac, ogg};
    std::vector<std::string> bytes;
    std::vector<struct stat> stamps;
    for (const std::string& f : tagged) {
        ASSERT_TRUE(fileHasReplayGain(uniString::utf8(f))) << f;
        bytes.push_back(slurp(f));
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        stamps.push_back(st);
    }
    playlistMgr playlists;
    playlists.registerPlaylistLocked(
        "main", folder.write("main.lst", mp3 + "\n" + flac + "\n" + ogg + "\n" + last + "\n"), true);
    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig);
    calc->start();
    // The files are taken in their order: once the last one has its gain the others were looked at.
    EXPECT_TRUE(testcodecs::waitUntil([&] { return fileHasReplayGain(uniString::utf8(last)); }, 60000));
    calc->stop();
    calc->join();
    for (size_t i = 0; i < tagged.size(); ++i) {
        SCOPED_TRACE(tagged[i]);
        EXPECT_EQ(slurp(tagged[i]), bytes[i]);
        struct stat st{};
        ASSERT_EQ(::stat(tagged[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, stamps[i].st_ino);
        EXPECT_EQ(st.st_mtim.tv_sec, stamps[i].st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, stamps[i].st_mtim.tv_nsec);
    }
}

namespace {

// A FLAC file of sox's synth at rate, made without dither and with sox's
// fixed seed, so that a tag tool's value for it holds.
std::string synthFlac(const std::string& folder, const std::string& name, int rate, const std::string& synth)
{
    const std::string wav = folder + "/" + name + ".wav", out = folder + "/" + name;
    run("sox -R -D -n -r " + std::to_string(rate) + " -c 2 -b 16 '" + wav + "' synth " + synth + " 2>&1");
    run("flac -s -f -o '" + out + "' '" + wav + "' 2>&1");
    std::filesystem::remove(wav);
    return out;
}

struct stat statOf(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
    return st;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

} // namespace

// 88.2 kHz files once all came out at +64.82 dB. They measure as
// `metaflac --add-replay-gain` measures the same files, and carry that tag.
TEST_F(ReplayGainCalc, EightyEightPointTwoKilohertzFilesMeasureAsTheTagToolDoes)
{
    const struct {
        const char* name;
        const char* synth;
        float tagTool;
    } cases[] = {
        {"sine.flac", "10 sine 1000 vol 0.5", -8.15f},
        {"pink.flac", "3 pinknoise vol 0.3", 7.10f},
        {"white.flac", "3 whitenoise vol 0.1", 8.47f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string flac = synthFlac(folder.path(), c.name, 88200, c.synth);
        const float gain = calcFileGain(gConfig, uniString::utf8(flac));
        EXPECT_NEAR(gain, c.tagTool, 0.015);
        EXPECT_NE(run("metaflac --export-tags-to=- '" + flac + "'").find("REPLAYGAIN_TRACK_GAIN=" + replayGainValueText(gain)),
                  std::string::npos);
    }
    EXPECT_TRUE(folderEntries(tmp).empty());
}

// A measurement whose filters diverge gives no gain: the file keeps its
// bytes and its inode, the copy goes, and the thread logs the file once.
TEST_F(ReplayGainCalc, ALoudnessThatIsNotFiniteLeavesTheFileAlone)
{
    calcFileGainSeams seams;
    // 22.05 kHz files go through a filter that diverges; the others measure as ever.
    seams.makeAnalysis = [](int rate) {
        return rate == 22050 ? replayGainAnalysis::createWith(rate, divergingFilter::pair)
                             : replayGainAnalysis::create(rate);
    };
    const std::string bad = synthFlac(folder.path(), "bad.flac", 22050, "3 pinknoise vol 0.3");
    const std::string before = slurp(bad);
    const struct stat was = statOf(bad);
    try {
        calcFileGain(gConfig, uniString::utf8(bad), seams);
        ADD_FAILURE() << "measured";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
    }
    EXPECT_EQ(slurp(bad), before);
    EXPECT_TRUE(sameFile(statOf(bad), was));
    EXPECT_TRUE(folderEntries(tmp).empty());

    const std::string good = makeTone(folder.path(), "good.flac");
    playlistMgr playlists;
    playlists.registerPlaylistLocked("main", folder.write("main.lst", bad + "\n" + good + "\n"), true);
    logCapture log;
    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig, seams);
    calc->start();
    // The files are taken in their order: once the second has its gain the first was dealt with.
    EXPECT_TRUE(testcodecs::waitUntil([&] { return fileHasReplayGain(uniString::utf8(good)); }, 60000));
    calc->stop();
    calc->join();
    int failures = 0, others = 0;
    for (const std::string& r : log.records()) {
        if (r.rfind("E ", 0) == 0 && r.find("not finite") != std::string::npos) ++failures;
        else if (r.rfind("E ", 0) == 0 || r.rfind("W ", 0) == 0) ++others;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(others, 0);
    EXPECT_EQ(slurp(bad), before);
    EXPECT_TRUE(sameFile(statOf(bad), was));
    EXPECT_FALSE(fileHasReplayGain(uniString::utf8(bad)));
    EXPECT_TRUE(folderEntries(tmp).empty());
}

// A WAV file takes no tag: it is measured, and stays the very file it was,
// read-only or not.
TEST_F(ReplayGainCalc, AWavFileIsMeasuredAndNeverReplaced)
{
    for (const mode_t mode : {mode_t(0444), mode_t(0640)}) {
        SCOPED_TRACE(mode);
        const std::string wav = tone(folder.path(), "sine" + std::to_string(mode) + ".WAV");
        ASSERT_EQ(::chmod(wav.c_str(), mode), 0);
        const std::string before = slurp(wav);
        const struct stat was = statOf(wav);
        EXPECT_NEAR(calcFileGain(gConfig, uniString::utf8(wav)), -8.15, 0.02);
        EXPECT_EQ(slurp(wav), before);
        const struct stat now = statOf(wav);
        EXPECT_TRUE(sameFile(now, was));
        EXPECT_EQ(now.st_mode & 07777, mode);
        EXPECT_TRUE(folderEntries(tmp).empty());
        for (const std::string& entry : folderEntries(folder.path())) EXPECT_NE(entry.front(), '.') << entry;
    }
}
