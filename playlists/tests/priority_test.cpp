/*
 * Checks how playlistMgr handles playlists dropped into a watched folder: a list is moved to the
 * archive, registered, played once and dropped again, after which the main playlist answers. The
 * tests write lists through playlistFixture, ask for songs and compare the names with the files on
 * disk, the log records and the recorded deactivations. Each selection also looks after the
 * folder, so the number and order of calls decide what a test sees. One test runs the selection in
 * its own thread and stops it at its disk steps, to show that other callers are not held up.
 */
#include "playlists/tests/playlisttest.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Main playlist m1..m3 with the watched folder prio/ and the archive prio/archived/.
class priorityTest : public ::testing::Test {
protected:
    priorityTest() : f("plprio") {}
    void SetUp() override
    {
        // The e and x songs are not in main.lst, so a song's name alone tells which playlist
        // answered.
        f.songs({"m1.mp3", "m2.mp3", "m3.mp3", "e1.mp3", "e2.mp3", "x1.mp3"});
        // The archive lies inside the watched folder, so a list that has been archived must not be
        // picked up from there again.
        fs::create_directories(f.folder.path("prio/archived"));
        install(f.folder.path("prio/archived"));
    }
    void install(const std::string& archive)
    {
        f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3", "m2.mp3", "m3.mp3"})),
                                  uniString::utf8(f.folder.path("prio")), uniString::utf8(archive));
    }
    std::string drop(const std::string& name, const std::vector<std::string>& entries)
    {
        return f.list("prio/" + name, entries);
    }
    // Dropped lists are registered under their file name's stem, an underscore and a further part,
    // so only the start can be compared.
    bool registered(const std::string& prefix)
    {
        for (const auto& [name, path] : f.mgr.getMap())
            if (name.hideAsString().starts_with(prefix)) return true;
        return false;
    }
    // Declared before the fixture: the options are set before the manager is built and cleared
    // only after it is destroyed.
    optionScope options{{"shuffle", "0"}, {"nextlookahead", "1"}};
    playlistFixture f;
};

// Traces two dropped lists to their end with a look-ahead of 1. A list that can still play is not
// interrupted by a later drop; the later one is taken only when the first has run out.
TEST_F(priorityTest, droppedPlaylistIsArchivedAndPlayedOnce)
{
    drop("news.lst", {"e1.mp3", "e2.mp3"});
    EXPECT_EQ(f.next(), (strings{"e1.mp3", "e2.mp3"}));
    EXPECT_FALSE(fs::exists(f.folder.path("prio/news.lst")));
    EXPECT_TRUE(fs::exists(f.folder.path("prio/archived/news.lst")));
    uniString::utf8 name, path, current, next;
    f.mgr.getStatus(name, path, current, next);
    EXPECT_TRUE(name.hideAsString().starts_with("news_")) << name.hideAsString();
    EXPECT_EQ(path, f.folder.path("prio/archived/news.lst"));

    drop("second.lst", {"x1.mp3"}); // waits while news can still play
    // e2.mp3 is the last song of news.lst, which does not loop, so no look-ahead follows it.
    EXPECT_EQ(f.next(), (strings{"e2.mp3"}));
    EXPECT_TRUE(fs::exists(f.folder.path("prio/second.lst")));
    EXPECT_EQ(f.next(), (strings{"x1.mp3"}));
    EXPECT_TRUE(registered("news_")); // behind the newer one, dropped when reached
    // Both finished lists are passed over in this one call: second is at its end, then news, then
    // the main playlist starts at its first song.
    EXPECT_EQ(f.next(), (strings{"m1.mp3", "m2.mp3"}));
    EXPECT_FALSE(registered("news_"));
    EXPECT_FALSE(registered("second_"));
    EXPECT_TRUE(fs::exists(f.folder.path("prio/archived/news.lst")));
    // Dropped lists are reported under the id -2, once for each of the two that finished.
    EXPECT_EQ(f.deactivated, (std::vector<int>{-2, -2}));
}

// The text ".lst" may stand anywhere in the name but must be in lower case: news.lst.bak is taken,
// while list.LST stays where it is.
TEST_F(priorityTest, namesAreMatchedCaseSensitivelyAnywhere)
{
    drop("list.LST", {"e1.mp3"});
    EXPECT_EQ(f.next()[0], "m1.mp3");
    drop("news.lst.bak", {"e2.mp3"});
    EXPECT_EQ(f.next()[0], "e2.mp3");
    EXPECT_TRUE(fs::exists(f.folder.path("prio/list.LST")));
}

// The calendar list has priority 200 and a single song without loop, so it wins the first
// selection and has run out by the second.
TEST_F(priorityTest, calendarPlaylistAboveItPlaysFirst)
{
    f.mgr.registerPlaylistLocked("big", uniString::utf8(f.list("big.lst", {"x1.mp3"})), false);
    ASSERT_TRUE(f.mgr.activatePlaylistLocked(5, "big", false, 200, false, 0, 0));
    drop("news.lst", {"e1.mp3"});
    EXPECT_EQ(f.next()[0], "x1.mp3");
    // The dropped list is archived in the same call although another playlist supplies the song;
    // it waits its turn in the queue.
    EXPECT_FALSE(fs::exists(f.folder.path("prio/news.lst")));
    EXPECT_EQ(f.next()[0], "e1.mp3");
}

// Holds the decode thread at each disk step of its song request until the test lets it on.
class diskGate {
public:
    void pass(const std::string& path)
    {
        // The lock is released while waiting, so the test thread can read the step and let it on.
        std::unique_lock<std::mutex> l(m_lock);
        m_waiting = path;
        m_changed.notify_all();
        m_changed.wait(l, [&] { return !m_waiting; });
    }
    void finish()
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Set by the thread that also calls pass(), so no step can be waiting at this point, and
        // next() returns an empty value.
        m_finished = true;
        m_changed.notify_all();
    }
    // The step the decode thread waits at; none once its request is done.
    std::optional<std::string> next()
    {
        std::unique_lock<std::mutex> l(m_lock);
        // Returns the same step again until letOn() has cleared it, so each next() must be
        // followed by letOn() before the next one.
        m_changed.wait(l, [&] { return m_waiting || m_finished; });
        return m_waiting;
    }
    void letOn()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_waiting.reset();
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<std::string> m_waiting;
    bool m_finished = false;
};

// While the decode thread reloads the main playlist, lists the folder, moves
// the file and reads it, the calendar pass (activation, deactivation) and the
// admin operations run at once.
TEST_F(priorityTest, slowDiskStepsHoldUpNeitherTheCalendarNorTheAdmin)
{
    f.mgr.registerPlaylistLocked("cal", uniString::utf8(f.list("cal.lst", {"x1.mp3"})), false);
    drop("news.lst", {"e1.mp3"});
    diskGate gate;
    std::atomic<std::thread::id> decodeThread;
    f.mgr.setDiskStepHook([&](const uniString::utf8& path) {
        // Disk steps of other threads go straight through; stopping them here too would mix them
        // into the recorded steps.
        if (std::this_thread::get_id() == decodeThread.load()) gate.pass(path.hideAsString());
    });
    // Asks for a reload of the main playlist, which makes main.lst the first step.
    reloadPlaylistFlag = 1;
    nextSongSet answer;
    std::thread decode([&] {
        decodeThread = std::this_thread::get_id();
        answer = f.mgr.getNextSongSet();
        gate.finish();
    });
    std::vector<std::string> steps;
    while (const auto step = gate.next()) {
        steps.push_back(f.strip(*step));
        // Run in a thread of their own so that a call stuck on a lock shows up as a failed wait,
        // not as a test that hangs.
        auto others = std::async(std::launch::async, [&] {
            EXPECT_TRUE(f.mgr.activatePlaylistLocked(5, "cal", true, 1, false, 0, 0));
            f.mgr.deactivatePlaylist(5);
            uniString::utf8 a, b, c, d;
            f.mgr.getStatus(a, b, c, d);
            EXPECT_FALSE(f.mgr.getMap().empty());
        });
        EXPECT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up at " << *step;
        // Must come before get(): if the calls wait for a lock that the decode thread holds, they
        // can finish only once that thread goes on.
        gate.letOn();
        others.get();
    }
    decode.join();
    EXPECT_EQ(steps, (strings{"main.lst", "prio/", "prio/news.lst", "prio/archived/news.lst"}));
    EXPECT_EQ(f.strip(answer.nextSong().filename().hideAsString()), "e1.mp3");
}

// A failed move must not be tried and logged at every selection. Three selections give one record,
// and the main playlist keeps answering.
TEST(priorityFolder, unmovablePlaylistIsSetAsideWithOneRecord)
{
    optionScope options{{"shuffle", "0"}};
    playlistFixture f("plaside");
    f.songs({"m1.mp3", "e1.mp3"});
    fs::create_directories(f.folder.path("prio"));
    f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3"})), uniString::utf8(f.folder.path("prio")),
                              uniString::utf8(f.folder.path("missing")));
    f.list("prio/stuck.lst", {"e1.mp3"});
    f.log.texts();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_EQ(countOf(f.log.texts(), "stuck.lst could not be moved to " + f.folder.path("missing/stuck.lst")), 1u);
    EXPECT_TRUE(fs::exists(f.folder.path("prio/stuck.lst")));

    fs::create_directories(f.folder.path("missing"));
    EXPECT_EQ(f.next()[0], "m1.mp3"); // still set aside
    // The list is forgotten once a selection has run while the file was absent, which is why
    // next() stands between the removal and the new drop.
    fs::remove(f.folder.path("prio/stuck.lst"));
    EXPECT_EQ(f.next()[0], "m1.mp3");
    f.list("prio/stuck.lst", {"e1.mp3"}); // dropped anew
    EXPECT_EQ(f.next()[0], "e1.mp3");
}

// The dangling link can be moved but not read, so the failure comes after archiving and the record
// names the archived path. The outcome must be the same with replay gain calculation off and on.
TEST(priorityFolder, unreadablePlaylistIsLoggedOnceAndNotKept)
{
    for (const char* replayGain : {"0", "1"}) {
        SCOPED_TRACE(replayGain);
        optionScope options{{"shuffle", "0"}};
        playlistFixture f("plunread");
        f.songs({"m1.mp3"});
        fs::create_directories(f.folder.path("prio/archived"));
        f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3"})),
                                  uniString::utf8(f.folder.path("prio")), uniString::utf8(f.folder.path("prio/archived")));
        optionScope::set("calculatereplaygain", replayGain);
        fs::create_symlink(f.folder.path("nowhere.lst"), f.folder.path("prio/broken.lst"));
        f.log.texts();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.next()[0], "m1.mp3");
        const auto texts = f.log.texts();
        EXPECT_EQ(countOf(texts, "no playlist file found " + f.folder.path("prio/archived/broken.lst")), 1u);
        for (const auto& [name, path] : f.mgr.getMap()) EXPECT_FALSE(name.hideAsString().starts_with("broken_"));
    }
}

// A watched folder that does not exist must not keep the main playlist from answering.
TEST(priorityFolder, missingFolderOnlyWritesADebugRecord)
{
    optionScope options{{"shuffle", "0"}, {"playlistdebug", "1"}};
    playlistFixture f("plnodir");
    f.songs({"m1.mp3"});
    f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3"})), "", "");
    f.log.texts();
    EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Playlist Directory () does not exist"));
}

// A folder on another file system than /tmp, removed with what it holds.
class shmFolder {
public:
    shmFolder()
    {
        std::string name = "/dev/shm/cvmixd-plshm-XXXXXX";
        // mkdtemp replaces the X characters in place, hence the writable buffer. On failure the
        // path stays empty, which the test checks.
        if (::mkdtemp(name.data())) m_path = name;
    }
    ~shmFolder()
    {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    shmFolder(const shmFolder&) = delete;
    shmFolder& operator=(const shmFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// False also when either path cannot be examined, so the caller then runs its test instead of
// skipping it.
bool sameFileSystem(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A rename cannot cross file systems, so the list has to be copied to the archive and then removed
// from the watched folder.
TEST(priorityFolder, movesAcrossFileSystemsByCopying)
{
    shmFolder archive;
    ASSERT_FALSE(archive.path().empty()) << "cannot make a folder in /dev/shm";
    optionScope options{{"shuffle", "0"}};
    playlistFixture f("plxdev");
    if (sameFileSystem(archive.path(), f.folder.path())) GTEST_SKIP() << "/dev/shm and /tmp share a file system here";
    f.songs({"m1.mp3", "e1.mp3"});
    fs::create_directories(f.folder.path("prio"));
    f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3"})), uniString::utf8(f.folder.path("prio")),
                              uniString::utf8(archive.path()));
    f.list("prio/far.lst", {"e1.mp3"});
    EXPECT_EQ(f.next()[0], "e1.mp3");
    EXPECT_FALSE(fs::exists(f.folder.path("prio/far.lst")));
    EXPECT_TRUE(fs::exists(archive.path() + "/far.lst"));

    // A FIFO cannot be copied: opening it to read would block the decode thread.
    ASSERT_EQ(::mkfifo(f.folder.path("prio/pipe.lst").c_str(), 0600), 0);
    f.log.texts();
    EXPECT_EQ(f.next()[0], "m1.mp3");
    EXPECT_TRUE(contains(f.log.texts(), "pipe.lst could not be moved to " + archive.path() + "/pipe.lst"));
}

} // namespace
