/*
 * Tests the playlist manager, which keeps registered lists by name and active ones in a queue
 * ordered by priority. A list has to be registered before it can be activated; selecting a song
 * first carries out a pending reload, drops lists that have ended or expired, and answers from the
 * front of the queue. The main playlist sits in the same queue with id -1 and priority 0. Other
 * tests cover the separate queue that hands out files for replay gain and the administrative
 * calls. Some run a second thread, because selection and control come from different threads.
 */
#include "playlists/tests/playlisttest.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/runflag.h"

#include <gtest/gtest.h>

namespace {

using queue_t = std::vector<std::pair<uniString::utf8, int>>;

// Writes an expected queue in short form, front first, as pairs of playlist name and calendar id.
queue_t q(std::initializer_list<std::pair<const char*, int>> items)
{
    queue_t r;
    for (const auto& [n, id] : items) r.emplace_back(uniString::utf8(n), id);
    return r;
}

// Main playlist "main" of songs m1..m3 (no shuffle, look-ahead 3) and named lists on demand.
class managerTest : public ::testing::Test {
protected:
    managerTest() : f("plmgr") {}
    // The main list uses the m songs and the lists added by the tests use the e songs, so the name
    // of a selected song tells which of the two it came from.
    void SetUp() override
    {
        f.songs({"m1.mp3", "m2.mp3", "m3.mp3", "e1.mp3", "e2.mp3", "e3.mp3", "e4.mp3", "e5.mp3"});
        f.mgr.installMainPlaylist(uniString::utf8(f.list("main.lst", {"m1.mp3", "m2.mp3", "m3.mp3"})), "", "");
    }
    // Writes a list file and registers it under its name. It is not queued by this, and the false
    // keeps it out of the replay gain queue.
    void named(const std::string& name, const std::vector<std::string>& entries)
    {
        f.mgr.registerPlaylistLocked(uniString::utf8(name), uniString::utf8(f.list(name + ".lst", entries)), false);
    }
    // Activates without shuffle. With the default duration of 0 the list has no stop time;
    // otherwise it ends at now plus duration, both in seconds.
    bool activate(int id, const std::string& name, int priority, bool loop = true, long duration = 0, long now = 0)
    {
        return f.mgr.activatePlaylistLocked(id, uniString::utf8(name), loop, priority, false, duration, now);
    }
    using strings = std::vector<std::string>;

    // Declared before the fixture, so the options are set before the manager is built and still
    // hold while it is destroyed.
    optionScope options{{"shuffle", "0"}, {"nextlookahead", "3"}};
    playlistFixture f;
};

TEST_F(managerTest, queueOrdersByPriorityNewestFirstAmongEquals)
{
    named("a", {"e1.mp3"});
    named("b", {"e2.mp3"});
    named("c", {"e3.mp3"});
    named("d", {"e4.mp3"});
    named("p", {"e5.mp3"});
    ASSERT_TRUE(activate(1, "a", 5));
    ASSERT_TRUE(activate(2, "b", 5));
    ASSERT_TRUE(activate(3, "c", 3));
    // The second list with priority 5 goes in front of the first, and the main playlist stays
    // behind the lists with a higher priority.
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"b", 2}, {"a", 1}, {"c", 3}, {"main", -1}}));
    // A negative id has no rank of its own: with priority 101 this list goes behind 200 and in
    // front of 5.
    ASSERT_TRUE(activate(-2, "p", 101, false));
    ASSERT_TRUE(activate(4, "d", 200));
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"d", 4}, {"p", -2}, {"b", 2}, {"a", 1}, {"c", 3}, {"main", -1}}));
}

TEST_F(managerTest, reloadRenewsOnlyTheMainPlaylistInItsPlace)
{
    named("zero", {"e1.mp3"});
    named("five", {"e2.mp3"});
    ASSERT_TRUE(activate(1, "five", 5));
    // Equal priority is the case that matters here. Were the main playlist removed and queued anew
    // by the reload, it would count as the newest and land in front of this list.
    ASSERT_TRUE(activate(2, "zero", 0)); // in front of the main playlist, same priority
    f.log.texts();
    reloadPlaylistFlag = 1;
    EXPECT_EQ(f.next()[0], "e2.mp3");
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"five", 1}, {"zero", 2}, {"main", -1}}));
    // The record about deactivating belongs to lists that leave the queue, which a renewed main
    // playlist does not.
    EXPECT_FALSE(contains(f.log.texts(), "Deactivating playlist=main"));
}

TEST_F(managerTest, reloadAfterTheMainPlaylistWentPutsItBeforeTheFirstOfPriorityZero)
{
    // An empty file makes the reload below yield no songs, so the main playlist leaves the queue
    // and nothing else is there to answer.
    f.list("main.lst", {});
    reloadPlaylistFlag = 1;
    EXPECT_TRUE(f.mgr.getNextSongSet().nextSong().empty()); // empty main playlist: dropped
    EXPECT_TRUE(f.mgr.queuedPlaylists().empty());
    named("low", {"e1.mp3"});
    named("high", {"e2.mp3"});
    ASSERT_TRUE(activate(1, "low", -3));
    ASSERT_TRUE(activate(2, "high", 4));
    f.list("main.lst", {"m1.mp3"});
    // The main playlist has no old place to return to, so its priority of 0 decides: behind 4 and
    // in front of -3.
    reloadPlaylistFlag = 1;
    f.mgr.getNextSongSet();
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"high", 2}, {"main", -1}, {"low", 1}}));
}

// A look-ahead of 3 gives sets of four names, the song itself and three more. The list goes round
// inside the look-ahead, so the third set already ends with e1 again.
TEST_F(managerTest, loopingPlaylistKeepsAFullLookAhead)
{
    named("five", {"e1.mp3", "e2.mp3", "e3.mp3", "e4.mp3", "e5.mp3"});
    ASSERT_TRUE(activate(1, "five", 1));
    EXPECT_EQ(f.next(), (strings{"e1.mp3", "e2.mp3", "e3.mp3", "e4.mp3"}));
    // comingSoon is the song right after the selected one, not the last of the look-ahead.
    EXPECT_EQ(f.strip(f.last.comingSoon().filename().hideAsString()), "e2.mp3");
    EXPECT_EQ(f.next(), (strings{"e2.mp3", "e3.mp3", "e4.mp3", "e5.mp3"}));
    EXPECT_EQ(f.next(), (strings{"e3.mp3", "e4.mp3", "e5.mp3", "e1.mp3"}));
    EXPECT_EQ(f.next(), (strings{"e4.mp3", "e5.mp3", "e1.mp3", "e2.mp3"}));
}

// With a single song the first set stops at three names and has no coming song. The second call
// reaches the full four and names e1 as the next.
TEST_F(managerTest, shortLoopingPlaylistGrowsItsLookAhead)
{
    named("one", {"e1.mp3"});
    ASSERT_TRUE(activate(1, "one", 1));
    EXPECT_EQ(f.next(), (strings{"e1.mp3", "e1.mp3", "e1.mp3"}));
    EXPECT_TRUE(f.last.comingSoon().empty());
    EXPECT_EQ(f.next(), (strings{"e1.mp3", "e1.mp3", "e1.mp3", "e1.mp3"}));
    EXPECT_EQ(f.strip(f.last.comingSoon().filename().hideAsString()), "e1.mp3");
}

TEST_F(managerTest, playlistThatDoesNotLoopEndsAndTheNextAnswers)
{
    named("two", {"e1.mp3", "e2.mp3"});
    ASSERT_TRUE(activate(7, "two", 1, false));
    EXPECT_EQ(f.next(), (strings{"e1.mp3", "e2.mp3"}));
    EXPECT_TRUE(f.last.comingSoon().empty());
    // The set shrinks towards the end of a list that does not loop, since nothing is taken from
    // the list behind it.
    EXPECT_EQ(f.next(), (strings{"e2.mp3"}));
    f.log.texts();
    // The third call finds the list used up, drops it and answers from the main playlist in the
    // same call, so no empty set comes in between.
    EXPECT_EQ(f.next(), (strings{"m1.mp3", "m2.mp3", "m3.mp3", "m1.mp3"}));
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Deactivating playlist=two id=7"));
    // Ids land here when the manager itself drops a list during selection.
    EXPECT_EQ(f.deactivated, (std::vector<int>{7}));
}

TEST_F(managerTest, noLookAheadWithALimitOfZero)
{
    // Changed after the manager was built, so the limit has to be read again during selection.
    optionScope::set("nextlookahead", "0");
    EXPECT_EQ(f.next(), (strings{"m1.mp3"}));
    EXPECT_TRUE(f.last.comingSoon().empty());
    optionScope::set("nextlookahead", "-4"); // read as 0
    EXPECT_EQ(f.next(), (strings{"m2.mp3"}));
}

TEST_F(managerTest, shufflePlaysEveryEntryOncePerPass)
{
    // Fixes the sequence of std::rand, so a shuffle that draws from it gives the same orders in
    // each run of the test.
    std::srand(11);
    named("mix", {"e1.mp3", "e2.mp3", "e3.mp3"});
    // Called directly because the helper above passes false for shuffle.
    ASSERT_TRUE(f.mgr.activatePlaylistLocked(1, "mix", true, 1, true, 0, 0));
    std::set<std::vector<std::string>> orders;
    for (int pass = 0; pass < 12; ++pass) {
        std::vector<std::string> group;
        // Three selections are one pass through the list of three. Only the first name of each set
        // is taken, since the others are look-ahead.
        for (int i = 0; i < 3; ++i) group.push_back(f.next()[0]);
        orders.insert(group);
        // The order was stored in the line before; sorting a pass shows that each song came
        // exactly once.
        std::sort(group.begin(), group.end());
        EXPECT_EQ(group, (strings{"e1.mp3", "e2.mp3", "e3.mp3"}));
    }
    EXPECT_GT(orders.size(), 1u); // not the same order every pass
}

TEST_F(managerTest, expiredCalendarPlaylistIsDroppedBeforeItPlaysAgain)
{
    named("news", {"e1.mp3"});
    const long now = static_cast<long>(std::time(nullptr));
    ASSERT_TRUE(activate(9, "news", 3, true, 3600, now));
    EXPECT_EQ(f.next()[0], "e1.mp3");
    // Started 60 seconds ago for 5 seconds, so its stop time lies 55 seconds back. The activation
    // still succeeds, and the next selection finds the list expired.
    ASSERT_TRUE(activate(10, "news", 4, true, 5, now - 60)); // stop time passed
    EXPECT_EQ(f.next()[0], "e1.mp3"); // from id 9, behind it
    EXPECT_EQ(f.deactivated, (std::vector<int>{10}));
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"news", 9}, {"main", -1}}));
    ASSERT_TRUE(activate(11, "news", 4, true, 1, now - 2));
    // With id 9 gone as well, the selection has to pass the expired list and go on to the main
    // playlist.
    f.mgr.deactivatePlaylist(9);
    EXPECT_EQ(f.next()[0], "m1.mp3");
    // Id 9 is missing on purpose: a list taken out by deactivatePlaylist is not reported back,
    // unlike one the manager drops by itself.
    EXPECT_EQ(f.deactivated, (std::vector<int>{10, 11}));
}

TEST_F(managerTest, emptyQueueGivesAnEmptySet)
{
    // The main playlist can be taken out by its id of -1 like any other list, which leaves the
    // queue empty.
    f.mgr.deactivatePlaylist(-1);
    EXPECT_TRUE(f.mgr.getNextSongSet().nextSong().empty());
    // Filled beforehand so that the checks below prove getStatus writes all four values even when
    // nothing is queued.
    uniString::utf8 name("x"), path("x"), current("x"), next("x");
    f.mgr.getStatus(name, path, current, next);
    EXPECT_EQ(name, "");
    EXPECT_EQ(path, "");
    EXPECT_EQ(current, "");
    EXPECT_EQ(next, "");
    EXPECT_EQ(f.deactivated, (std::vector<int>{}));
}

// A failed call has to leave the queue as it was. The reasons differ: a name that was not
// registered, a registered name whose file is missing, and an id that is not queued.
TEST_F(managerTest, activationAndDeactivationFailuresChangeNothing)
{
    EXPECT_FALSE(activate(3, "nosuch", 1));
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Could not activate playlist `nosuch' because not registered "
                                        "(make sure to use the symbolic name for the playlist "
                                        "(playlistfilename_XX for the playlist)"));
    // Registering without replay gain does not look for the file, so the missing file is noticed
    // at activation, whose record repeats the reader's error text.
    f.mgr.registerPlaylistLocked("gone", uniString::utf8(f.folder.path("gone.lst")), false);
    EXPECT_FALSE(activate(3, "gone", 1));
    EXPECT_TRUE(contains(f.log.texts(), "because no playlist file found " + f.folder.path("gone.lst")));
    f.mgr.deactivatePlaylist(7);
    EXPECT_TRUE(contains(f.log.texts(),
                         "[PLAYLISTMGR] Could not deactivate playlist with calendar id 7. It was not found."));
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"main", -1}}));

    named("twice", {"e1.mp3"});
    ASSERT_TRUE(activate(7, "twice", 2));
    ASSERT_TRUE(activate(7, "twice", 1));
    // Two lists carry id 7 at this point. One call takes out one of them, so a caller that
    // activated twice has to deactivate twice.
    f.mgr.deactivatePlaylist(7);
    EXPECT_EQ(f.mgr.queuedPlaylists(), q({{"twice", 7}, {"main", -1}}));
}

TEST(playlistMgrStartUp, mainPlaylistNamesAndRefusals)
{
    optionScope options;
    playlistFixture f("plstart");
    // A path with the suffix of a song, in either case, is taken for a mistaken option value: it
    // is logged and nothing is registered.
    f.mgr.installMainPlaylist(uniString::utf8(f.folder.path("Rock.MP3")), "prio", "prio/archived");
    EXPECT_TRUE(contains(f.log.texts(), "Playlist file's extension matches supported source media files"));
    EXPECT_TRUE(f.mgr.getMap().empty());

    playlistFixture g("plstart2");
    g.songs({"a.mp3"});
    const std::string list = g.list("Rock.m3u", {"a.mp3"});
    g.mgr.installMainPlaylist(uniString::utf8(list), "", "");
    // The main playlist was registered as Rock, its file name without the suffix. The entry of the
    // same name from the registry does not replace it, which the path checked below shows.
    g.mgr.loadRegistry({{"Rock", "/elsewhere.lst"}, {"jazz", "/j.lst"}});
    // The entry put in beforehand must still be there afterwards: listPlaylists appends and does
    // not clear.
    std::vector<std::pair<uniString::utf8, uniString::utf8>> all{{"kept", "first"}};
    uniString::utf8 current, main;
    g.mgr.listPlaylists(all, current, main);
    EXPECT_EQ(all, (std::vector<std::pair<uniString::utf8, uniString::utf8>>{
                       {"kept", "first"}, {"Rock", uniString::utf8(list)}, {"jazz", "/j.lst"}}));
    EXPECT_EQ(current, "Rock");
    EXPECT_EQ(main, "Rock");
}

TEST(playlistMgrStartUp, emptyPlaylistOptionFailsToActivateOrThrowsWithReplayGain)
{
    optionScope options;
    playlistFixture f("plempty");
    f.mgr.installMainPlaylist("", "", "");
    EXPECT_TRUE(contains(f.log.texts(), "Could not activate playlist `' because no playlist file found "));
    EXPECT_EQ(f.mgr.getMap(), (playlistMgr::registry_t{{"", ""}}));
    EXPECT_TRUE(f.mgr.queuedPlaylists().empty());

    // Replay gain needs the songs at registration, so the file is read there. The same call now
    // throws before the name is registered, instead of logging a failed activation.
    optionScope::set("calculatereplaygain", "1");
    playlistFixture g("plempty2");
    EXPECT_THROW(g.mgr.installMainPlaylist("", "", ""), std::runtime_error);
    EXPECT_TRUE(g.mgr.getMap().empty());
}

TEST_F(managerTest, adminOperations)
{
    named("rock", {"e1.mp3", "e2.mp3"});
    ASSERT_TRUE(activate(4, "rock", 2));
    // Selects a song first, so that the status has a current and a next one to report.
    f.next();
    uniString::utf8 name, path, current, next;
    f.mgr.getStatus(name, path, current, next);
    EXPECT_EQ(name, "rock");
    EXPECT_EQ(path, f.folder.path("rock.lst"));
    EXPECT_EQ(current, f.song("e1.mp3"));
    EXPECT_EQ(next, f.song("e2.mp3"));

    playlistMgr::entries_t entries;
    f.mgr.getPlaylistEntries("rock", entries);
    EXPECT_EQ(fileNames(entries), (strings{f.song("e1.mp3"), f.song("e2.mp3")}));

    const struct {
        const char* name;
        const char* error;
    } refusals[] = {{"main", "You cannot delete the main playlist"}, {"nosuch", "nosuch not found"}};
    for (const auto& r : refusals) {
        try {
            f.mgr.deletePlaylistLocked(uniString::utf8(r.name), true);
            ADD_FAILURE() << r.name;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
    EXPECT_THROW(f.mgr.getPlaylistEntries("nosuch", entries), std::runtime_error);

    // The second argument says whether the list file is deleted along with the registration. Here
    // the file stays; with true, further down, it goes.
    f.mgr.deletePlaylistLocked("rock", false);
    EXPECT_TRUE(std::filesystem::exists(f.folder.path("rock.lst")));
    EXPECT_TRUE(contains(f.log.texts(), "Could not deactivate playlist for replay gain with name rock. It was not found."));
    // Deleting takes away the name and leaves the queue alone: the list already queued goes on
    // with its second song, while a new activation under the name fails.
    EXPECT_EQ(f.next()[0], "e2.mp3"); // a queued playlist plays on
    EXPECT_FALSE(activate(5, "rock", 2));

    f.mgr.registerPlaylistLocked("withrg", uniString::utf8(f.list("rg.lst", {"e3.mp3"})), true);
    // The list was still waiting in the replay gain queue. Deleting takes it out there too, so no
    // file is handed out afterwards.
    f.mgr.deletePlaylistLocked("withrg", true);
    EXPECT_FALSE(std::filesystem::exists(f.folder.path("rg.lst")));
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Deactivating playlist for replay gain withrg"));
    EXPECT_TRUE(f.mgr.getNextReplayGainFile().empty());

    f.mgr.registerPlaylistLocked("swap", uniString::utf8(f.list("s1.lst", {"e1.mp3"})), false);
    std::filesystem::remove(f.folder.path("s1.lst"));
    // Entries are read from disk at the time of the call, so a registered list whose file has gone
    // throws.
    EXPECT_THROW(f.mgr.getPlaylistEntries("swap", entries), std::runtime_error);
    // Registering a name again replaces its path.
    f.mgr.registerPlaylistLocked("swap", uniString::utf8(f.list("s2.lst", {"e4.mp3"})), false);
    EXPECT_EQ(f.mgr.getMap().at("swap"), f.folder.path("s2.lst"));
}

// The list registered last is served first, and within a list the files come in their order. A
// list is taken out when a request finds it used up, not when its last file is handed out.
TEST_F(managerTest, replayGainQueueHandsOutNewestPlaylistFirst)
{
    f.mgr.registerPlaylistLocked("old", uniString::utf8(f.list("old.lst", {"e1.mp3", "e2.mp3"})), true);
    f.mgr.registerPlaylistLocked("new", uniString::utf8(f.list("new.lst", {"e3.mp3"})), true);
    strings got;
    for (int i = 0; i < 3; ++i) got.push_back(f.strip(f.mgr.getNextReplayGainFile().filename().hideAsString()));
    EXPECT_EQ(got, (strings{"e3.mp3", "e1.mp3", "e2.mp3"}));
    const auto texts = f.log.texts();
    EXPECT_TRUE(contains(texts, "[PLAYLISTMGR] Deactivating playlist for replay gain new"));
    // The third file was the last one of this list, but just the fourth request, below, notices
    // that and writes the record.
    EXPECT_FALSE(contains(texts, "replay gain old"));
    EXPECT_TRUE(f.mgr.getNextReplayGainFile().empty());
    EXPECT_TRUE(contains(f.log.texts(), "[PLAYLISTMGR] Deactivating playlist for replay gain old"));
}

// The head start: waiters are released after `runAhead` files have been handed out.
void expectHeadStart(const std::string& runAhead, int filesBeforeRelease, int files)
{
    optionScope options{{"replaygainrunahead", runAhead}};
    playlistFixture f("plrg");
    f.songs({"a.mp3", "b.mp3", "c.mp3"});
    const std::vector<std::string> songs = {"a.mp3", "b.mp3", "c.mp3"};
    // Takes the first `files` songs, so the queue can be made to run empty at the point the case
    // needs.
    f.mgr.registerPlaylistLocked("l", uniString::utf8(f.list("l.lst", {songs.begin(), songs.begin() + files})), true);
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        f.mgr.waitForRGToGetAhead();
        released = true;
    });
    for (int i = 0; i < filesBeforeRelease; ++i) EXPECT_FALSE(f.mgr.getNextReplayGainFile().empty());
    // Gives the waiter time to get through by mistake. If it has not started yet, the check holds
    // all the same; the test can miss an early release but does not fail without one.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(released.load());
    // This call has to release the waiter, either through the count or because the queue is empty.
    // If it does not, the join below hangs.
    f.mgr.getNextReplayGainFile(); // the next file, or none left
    waiter.join();
    EXPECT_TRUE(released.load());
    f.mgr.waitForRGToGetAhead(); // stays set
}

TEST(playlistMgrReplayGain, headStartReleasesWaitersAtTheRightFile)
{
    // With 2, the waiter is still held after two files and released by the request for the third.
    // The middle number is how many files are handed out before that.
    expectHeadStart("2", 2, 3); // the third file releases
    expectHeadStart("0", 0, 1); // the first file releases
    expectHeadStart("-1", 1, 1); // never by count: only the empty queue releases
}

TEST(playlistMgrReplayGain, headStartWaitEndsOnTheStopFlag)
{
    optionScope options{{"replaygainrunahead", "2"}};
    playlistFixture f("plrgkill");
    f.songs({"a.mp3", "b.mp3", "c.mp3"});
    f.mgr.registerPlaylistLocked("l", uniString::utf8(f.list("l.lst", {"a.mp3", "b.mp3", "c.mp3"})), true);
    std::thread waiter([&] { f.mgr.waitForRGToGetAhead(); });
    // Lets the waiter get into its wait before the flag is set. No file is handed out, so nothing
    // but the flag can end the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    setkill(true);
    waiter.join();
    // The flag holds for the whole process, so it is put back for the tests that follow, and only
    // after the waiter has seen it.
    setkill(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(playlistMgrConfig, configurationWriterReadsTheLiveRegistry)
{
    optionScope options;
    tempFolder folder("plconf");
    const std::string conf = folder.write("c.conf", "playlistfilename_1=old\nplaylistfilepath_1=/old.lst\n");
    ASSERT_TRUE(gConfig.load(uniString::utf8(conf)));
    {
        logCapture log;
        playlistMgr mgr;
        // The function holds a reference to mgr, so it must not stay installed after this block
        // ends. While installed, it stands in for the list loaded from the file.
        gConfig.setPlaylistMapProvider([&mgr] { return mgr.getMap(); }); // as the run hands it over
        mgr.loadRegistry({{"live", "/live.lst"}});
        ASSERT_TRUE(gConfig.rewriteConfigFile());
        const std::string text = folder.read("c.conf");
        EXPECT_NE(text.find("playlistfilename_1=live"), std::string::npos) << text;
        EXPECT_EQ(text.find("=old"), std::string::npos) << text;
        gConfig.setPlaylistMapProvider(nullptr); // taken back before the manager goes
    }
    // Without a provider the writer falls back to the list it loaded itself, which the first
    // rewrite must not have replaced.
    ASSERT_TRUE(gConfig.rewriteConfigFile()); // the configuration's own list
    EXPECT_NE(folder.read("c.conf").find("playlistfilename_1=old"), std::string::npos);
}

// The decode thread selects while the main thread switches playlists and asks for status.
TEST_F(managerTest, selectionRunsAlongsideCalendarAndAdminCalls)
{
    named("cal", {"e1.mp3", "e2.mp3"});
    std::atomic<bool> stop{false};
    std::atomic<int> songs{0};
    std::thread decode([&] {
        while (!stop) {
            const auto set = f.mgr.getNextSongSet();
            if (!set.nextSong().empty()) ++songs;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Ids 20 to 22 and priorities 0 to 3 repeat, so lists go in at different places, among
        // them right in front of the main playlist, and one id can be queued more than once.
        activate(20 + i % 3, "cal", i % 4);
        uniString::utf8 a, b, c, d;
        f.mgr.getStatus(a, b, c, d);
        // Undoes each second activation, so about a hundred lists stay queued and the queue keeps
        // changing under the other thread.
        if (i % 2) f.mgr.deactivatePlaylist(20 + i % 3);
        // Asks for a reload four times in the loop, at 0, 50, 100 and 150; the decode thread
        // carries it out.
        if (i % 50 == 0) reloadPlaylistFlag = 1;
    }
    while (songs < 50) std::this_thread::yield();
    stop = true;
    decode.join();
    const auto queued = f.mgr.queuedPlaylists();
    for (const auto& [name, id] : queued) EXPECT_TRUE(name == "cal" || name == "main") << name.hideAsString();
    // The main playlist must stand in the queue once: the reloads must neither lose it nor add
    // another.
    EXPECT_EQ(std::count_if(queued.begin(), queued.end(), [](const auto& p) { return p.second == -1; }), 1);
}

// Resident memory of the process in KiB. The second number in statm counts pages, so 1000 pages of
// 4096 bytes give 4000. A failure to open or to read gives a negative value, which the caller
// rejects by asking for more than 0.
long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Reloads as the daemon makes them: the list installed on this thread, read
// again on another long-lived one. Its remote-application lines are kept like
// file entries but need no files, so the list can be large.
TEST(playlistMgrMemory, reloadsHandTheOldListsMemoryBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    optionScope options{{"shuffle", "1"}};
    logCapture quiet;
    tempFolder folder("plmem");
    std::string list;
    {
        // The block frees this text before memory is measured, so it does not raise the first
        // figure.
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += "#!echo /srv/radio/music/d" + std::to_string(i / 1000) + "/song" + std::to_string(i) + ".mp3\n";
        list = folder.write("main.lst", text);
    }
    playlistMgr mgr;
    mgr.installMainPlaylist(uniString::utf8(list), "", "");
    // The yardstick, taken with one copy of the list loaded.
    const long first = residentKiB();
    ASSERT_GT(first, 0);
    std::vector<long> sizes;
    // The thread matters because glibc's malloc can serve threads from separate arenas: the old
    // list came from the main thread and is replaced on this one, so freed memory can stay behind
    // in an arena that the new list does not use.
    std::thread decode([&] {
        for (int i = 0; i < 5; ++i) {
            reloadPlaylistFlag = 1;
            // The selection does the reload, and a song in the answer shows that the large list
            // was read again.
            EXPECT_FALSE(mgr.getNextSongSet().nextSong().empty());
            sizes.push_back(residentKiB());
        }
    });
    decode.join();
    ASSERT_EQ(sizes.size(), 5u);
    std::string figures;
    for (const long s : sizes) figures += " " + std::to_string(s);
    // Allows a quarter above the first figure: from 40000 KiB the last reload may end at 50000.
    // The figures of the reloads go into the message, so steady growth can be told from a single
    // jump.
    EXPECT_LE(double(sizes.back()), 1.25 * double(first)) << "KiB after the first load " << first << ", after each reload"
                                                          << figures;
}

} // namespace
