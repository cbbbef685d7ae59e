// The configuration writer: what it writes, that a re-read gives the same
// options, that the old file survives every failure, and the map providers.

#include "config/config.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The writer numbers these keys afresh from 1, so djlogin_3 can come back as djlogin_2. Slot by
// slot they would differ, which is why expectSameOptions compares them as maps.
const char* const listKeys[] = {"include", "playlistfilename", "playlistfilepath", "djlogin", "djpassword", "djpriority"};

bool isListKey(const uniString::utf8& key)
{
    for (const char* k : listKeys)
        if (key == k) return true;
    return false;
}

mode_t modeOf(const std::string& path)
{
    // st starts zeroed, so a failed stat reports itself and yields mode 0. The mask drops the file
    // type bits and keeps the permission, set-id and sticky bits.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every option of `read` answers what `written` had (its waiting value where one waits).
void expectSameOptions(const config& written, const config& read)
{
    const auto waiting = written.pendingOptionChanges();
    for (const auto& [key, a] : written.optionRegistry()) {
        if (isListKey(key)) continue;
        const auto& b = read.optionRegistry().at(key);
        if (waiting.count(key)) {
            // A waiting change is written under its bare key without an index, so the re-read
            // value is found in slot 0.
            EXPECT_EQ((read.*b.fetch)(0), waiting.at(key)) << key.hideAsString();
            continue;
        }
        // The counts must agree before the loop reads slots of both objects. A failed ASSERT
        // leaves only this helper; the calling test goes on.
        ASSERT_EQ((written.*a.count)(), (read.*b.count)()) << key.hideAsString();
        // Slot 0 of an indexed option is never written, as the writer starts at _1, so it is left
        // out of the comparison.
        const unsigned long first = (written.*a.multi)() ? 1 : 0;
        for (unsigned long n = first; n < (written.*a.count)(); ++n)
            EXPECT_EQ((written.*a.fetch)(n), (read.*b.fetch)(n)) << key.hideAsString() << "_" << n;
    }
    EXPECT_EQ(written.djMap(), read.djMap());
    EXPECT_EQ(written.playlistMap(), read.playlistMap());
}

// The gaps are deliberate: bitrate_3 has no third endpoint, endpoint 2 has no name, and carol sits
// at index 3 without password or priority. The metadata pattern holds a second equals sign, which
// must stay part of the value.
const char* const richConfig = "include=@/inc.conf\n"
                               "outprotocol_1=2\noutprotocol_2=1\nendpointname_1=Main\nbitrate_3=128000\n"
                               "serverport_2=8010\nserverip_2=example.org\nxfadethreshold=7.25\n"
                               "djlogin_1=alice\ndjpassword_1=a1\ndjpriority_1=4\ndjlogin_3=carol\n"
                               "playlistfilename_1=morning\nplaylistfilepath_1=/lists/m.lst\n"
                               "playlistfilename_2=night\nplaylistfilepath_2=/lists/n.lst\n"
                               "metadatapattern=%A = %T\nlogfile=/var/log/cv.log\nlog=0\n";

class writer : public testing::Test {
protected:
    std::string loadRich()
    {
        // The included file has to exist before main.conf is loaded. A helper that returns a value
        // cannot use ASSERT, hence the EXPECT on load.
        dir.write("inc.conf", "genre=jazz\nadminport=8088\n");
        const std::string file = dir.write("main.conf", richConfig);
        EXPECT_TRUE(c.load(file));
        return file;
    }
    tempFolder dir;
    config c;
};

TEST_F(writer, roundTripGivesTheSameOptions)
{
    const std::string file = loadRich();
    const config::optionChanges_t changes = {{"xfade", "5"}, {"streamtitle", "Waiting Title"}};
    c.setOptions(changes.begin(), changes.end());
    // The running value is still 1 because the change to xfade only waits. The writer prefers the
    // waiting value, so the re-read object below answers 5.
    ASSERT_EQ(c._crossfadeSeconds(), 1u);
    config::endpointInfo_t removed;
    // Main was endpoint 1. Deleted and set again under a new name, it goes to the end, which is
    // why it is looked up as list[1] after the re-read.
    ASSERT_TRUE(c.deleteEndpoint("Main", removed));
    removed.endpointName = "again";
    c.setEndpoint(removed);

    uniString::utf8 error;
    ASSERT_TRUE(c.rewriteConfigFile(error)) << error.hideAsString();
    config again;
    ASSERT_TRUE(again.load(file));
    EXPECT_TRUE(again.deferredLogMessages().empty());
    expectSameOptions(c, again);
    EXPECT_EQ(again._crossfadeSeconds(), 5u);
    EXPECT_EQ(again._adminPort(), 8088);
    std::vector<config::endpointInfo_t> list;
    again.getEndpointList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], removed);
}

// A deleted endpoint's keys, its secrets among them, must not stay behind for
// an outprotocol line added later to bring back.
TEST_F(writer, aDeletedEndpointLeavesNoKeyAndTheOthersMoveWithTheirOwn)
{
    // The middle endpoint is the one deleted, so the test sees both a neighbour that keeps its
    // number and one that must move from 3 to 2. bitrate_5 is a stray key without an endpoint.
    const std::string file =
        dir.write("main.conf", "outprotocol_1=1\nendpointname_1=one\npassword_1=secret-one\n"
                               "outprotocol_2=2\nendpointname_2=two\npassword_2=secret-two\nplrnauth_2=secret\n"
                               "plrnuserid_2=user-two\n"
                               "outprotocol_3=3\nendpointname_3=three\nplrnauth_3=auth-three\nserverport_3=8030\n"
                               "bitrate_5=32000\n");
    ASSERT_TRUE(c.load(file));
    config::endpointInfo_t gone;
    ASSERT_TRUE(c.deleteEndpoint("two", gone));
    // The count includes slot 0, so two remaining endpoints give 3. The bitrates reached slot 5
    // through the stray key and must be cut back to the same size.
    EXPECT_EQ(c.count_plrnAuth(), 3u);
    EXPECT_EQ(c.count_encodingBitrate(), 3u);
    ASSERT_TRUE(c.rewriteConfigFile());

    const std::string text = dir.read("main.conf");
    // The plain word "secret" would also match password_1, which stays; the equals sign and line
    // end narrow the search to the deleted plrnauth value.
    for (const char* secret : {"secret-two", "=secret\n", "user-two", "32000"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t underscore = line.find('_');
        // An underscore after the equals sign belongs to the value, so such a line carries no
        // index.
        if (underscore == std::string::npos || underscore > line.find('=')) continue;
        const int index = std::atoi(line.c_str() + underscore + 1);
        // DJ accounts and playlists are numbered on their own, independent of the endpoints.
        if (line.starts_with("dj") || line.starts_with("playlistfile")) continue;
        EXPECT_TRUE(index == 1 || index == 2) << line;
    }
    for (const char* kept : {"endpointname_2=three\n", "plrnauth_2=auth-three\n", "serverport_2=8030\n",
                             "outprotocol_2=3\n", "password_1=secret-one\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;

    // An endpoint 3 added by hand starts from the defaults, not from "two".
    dir.write("main.conf", text + "outprotocol_3=2\n");
    config again;
    ASSERT_TRUE(again.load(file));
    std::vector<config::endpointInfo_t> list;
    again.getEndpointList(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].endpointName, uniString::utf8("three"));
    EXPECT_EQ(list[1].networkInfo.plrnAuth, uniString::utf8("auth-three"));
    EXPECT_EQ(list[2].networkInfo.plrnAuth, uniString::utf8());
    EXPECT_EQ(list[2].networkInfo.password, uniString::utf8(config::builtInStreamPassword()));
    EXPECT_EQ(list[2].networkInfo.plrnUserID, uniString::utf8());
}

TEST_F(writer, writesOneStatementPerLineInKeyOrder)
{
    const std::string file = loadRich();
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string text = dir.read("main.conf");
    // bitrate_3 belongs to no endpoint: the file keeps the keys of those that exist.
    EXPECT_NE(text.find("bitrate_1=96000\nbitrate_2=96000\nc"), std::string::npos);
    // The second endpoint had no name in the file, so its default is written out as endpoint2.
    EXPECT_NE(text.find("endpointname_1=Main\nendpointname_2=endpoint2\n"), std::string::npos);
    EXPECT_NE(text.find("\nxfadethreshold=7.25\n"), std::string::npos);
    // This line came from inc.conf. Included options are folded into the main file, and the
    // include statement itself is dropped.
    EXPECT_NE(text.find("\ngenre=jazz\n"), std::string::npos);
    EXPECT_EQ(text.find("include"), std::string::npos);
    EXPECT_EQ(text.find("serverip_0"), std::string::npos);
    EXPECT_EQ(text.find("portbase"), std::string::npos);
    // The lists follow all options, sorted by name and numbered without gaps: carol moves from 3
    // to 2 and has her default password and priority 1 spelled out.
    const std::string tail = "playlistfilename_1=morning\nplaylistfilepath_1=/lists/m.lst\n"
                             "playlistfilename_2=night\nplaylistfilepath_2=/lists/n.lst\n"
                             "djlogin_1=alice\ndjpassword_1=a1\ndjpriority_1=4\n"
                             "djlogin_2=carol\ndjpassword_2=" +
                             std::string(config::builtInDjPassword()) + "\ndjpriority_2=1\n";
    // Without this check a shorter text would make the unsigned subtraction wrap around, and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    std::string previous;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        ASSERT_NE(line.find('='), std::string::npos) << line;
        // Cutting at the underscore or equals sign turns bitrate_1 and bitrate_2 into the same
        // key, so equal neighbours are allowed. Comparing with the index would put _10 before _2.
        const std::string key = line.substr(0, line.find_first_of("_="));
        if (key.starts_with("playlistfile") || key.starts_with("dj")) break;
        EXPECT_LE(previous, key);
        previous = key;
    }
}

TEST_F(writer, keepsTheModeAndGivesANewFile0600)
{
    const std::string file = loadRich();
    // 0640 differs from the 0600 a temporary file is made with, so the check fails unless the old
    // mode is carried over.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(c.rewriteConfigFile());
    EXPECT_EQ(modeOf(file), 0640u);

    config fresh;
    const std::string created = dir.path("new.conf");
    // Loading a missing file fails but still leaves its name in the config, and the rewrite then
    // creates the file there.
    EXPECT_FALSE(fresh.load(created));
    ASSERT_TRUE(fresh.rewriteConfigFile());
    EXPECT_EQ(modeOf(created), 0600u);
}

TEST_F(writer, writesThroughASymbolicLink)
{
    dir.write("real.conf", "genre=old\n");
    const std::string link = dir.path("link.conf");
    // The link is relative, so it must be resolved against the folder the link lies in, not the
    // working directory.
    ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);
    c.load(link);
    const config::optionChanges_t changes = {{"genre", "new"}};
    c.setOptions(changes.begin(), changes.end());
    ASSERT_TRUE(c.rewriteConfigFile());
    struct stat st {};
    // lstat looks at the link itself. A rename straight over link.conf would have left a regular
    // file here.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(dir.read("real.conf").find("\ngenre=new\n"), std::string::npos);
}

// Writes beyond a few bytes fail with EFBIG while it lives.
class fileSizeLimit {
public:
    explicit fileSizeLimit(rlim_t bytes)
    {
        // SIGXFSZ ends the process by default; only when it is ignored does the write return an
        // error. The signal must be ignored before the limit drops.
        m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit small = m_old;
        // Only the soft limit is lowered, so the destructor can raise it again without privileges.
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~fileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldHandler);
    }
    // A copy would restore the limit and the handler a second time, possibly in the middle of
    // another limit's life.
    fileSizeLimit(const fileSizeLimit&) = delete;
    fileSizeLimit& operator=(const fileSizeLimit&) = delete;

private:
    rlimit m_old{};
    sighandler_t m_oldHandler;
};

TEST_F(writer, aFailedWriteLeavesTheOldFileAndNoTemporary)
{
    const std::string file = loadRich();
    const std::string before = dir.read("main.conf");
    const size_t entries = dir.entries();
    uniString::utf8 error;
    bool written;
    {
        // The limit holds for the whole process, so the block ends it before any check reads files
        // or prints. Whether the error shows in fwrite or only at the flush, the message starts
        // the same way.
        const fileSizeLimit limit(100);
        written = c.rewriteConfigFile(error);
    }
    EXPECT_FALSE(written);
    EXPECT_TRUE(error.hideAsString().starts_with("I/O error writing to file " + file)) << error.hideAsString();
    EXPECT_EQ(dir.read("main.conf"), before);
    // An equal number of folder entries shows that the temporary file was removed.
    EXPECT_EQ(dir.entries(), entries);
}

TEST_F(writer, failuresBeforeWritingAreReported)
{
    uniString::utf8 error;
    EXPECT_FALSE(c.rewriteConfigFile(error)); // nothing was loaded
    // The file name is empty, which leaves two spaces in the message.
    EXPECT_TRUE(error.hideAsString().starts_with("Cannot open config file  for writing"));

    const std::string gone = dir.path("no/such/folder.conf");
    c.load(gone);
    EXPECT_FALSE(c.rewriteConfigFile(error));
    EXPECT_TRUE(error.hideAsString().starts_with("Cannot open config file " + gone + " for writing"));
    // The folder that must be writable is named.
    EXPECT_NE(error.hideAsString().find("temporary file in the folder " + dir.path("no/such/")), std::string::npos)
        << error.hideAsString();

    ASSERT_EQ(::mkdir(dir.path("d.conf").c_str(), 0755), 0);
    config onFolder;
    onFolder.load(dir.path("d.conf"));
    // A folder as target is refused before a temporary file is made, so the number of entries must
    // not change.
    const size_t entries = dir.entries();
    EXPECT_FALSE(onFolder.rewriteConfigFile(error));
    EXPECT_EQ(dir.entries(), entries);
}

std::map<uniString::utf8, uniString::utf8> livePlaylists()
{
    // If written as it stands, the evil name would put adminport=1 on a line of its own. The pair
    // is dropped whole, and zed takes the next free number, 2.
    return {{"live", "/live.lst"}, {"evil\nadminport=1", "/e.lst"}, {"zed", "/z.lst"}};
}

std::map<uniString::utf8, djMapInfo> liveDjs()
{
    return {{"bob", djMapInfo(2, "bob", "b0b")}, {"mallory", djMapInfo(1, "mallory", "pw\ndjlogin_9=x")}};
}

TEST_F(writer, writesTheLiveListsOfTheProviders)
{
    const std::string file = loadRich();
    c.setPlaylistMapProvider(&livePlaylists);
    c.setDjMapProvider(&liveDjs);
    ASSERT_TRUE(c.rewriteConfigFile());
    config again;
    again.load(file);
    EXPECT_EQ(again.playlistMap(), (std::map<uniString::utf8, uniString::utf8>{{"live", "/live.lst"}, {"zed", "/z.lst"}}));
    EXPECT_EQ(again.djMap(), (std::map<uniString::utf8, djMapInfo>{{"bob", djMapInfo(2, "bob", "b0b")}}));
    EXPECT_EQ(again._adminPort(), 8088); // the line break wrote no statement

    // An empty provider makes the writer fall back on the lists c read from the file.
    c.setPlaylistMapProvider(nullptr);
    c.clearAll(); // drops the DJ provider too
    c.load(file);
    ASSERT_TRUE(c.rewriteConfigFile());
    config third;
    third.load(file);
    EXPECT_EQ(third.djMap(), again.djMap());
    EXPECT_EQ(third.playlistMap(), again.playlistMap());
}

// What the playlist manager hands back without a playlistfile: its stand-in
// main playlist beside the playlists of the file.
const config* managerConfig = nullptr;
std::map<uniString::utf8, uniString::utf8> managerWithoutMainFile()
{
    // Calling back into the config works here because rewriteConfigFile releases its lock before
    // it asks the providers.
    auto playlists = managerConfig->playlistMap();
    // The empty name sorts first in the map. If it took a number, it would become playlist 1 and
    // push p1 to 2.
    playlists.emplace("", "");
    return playlists;
}

TEST_F(writer, playlistsSurviveTwoRunsWithoutAMainPlaylistFile)
{
    const std::string file =
        dir.write("main.conf", "playlistfilename_1=p1\nplaylistfilepath_1=/p1.lst\nconfigrewrite=1\n");
    managerConfig = &c;
    // The second run reads what the first one wrote, so a loss or an empty entry from the first
    // rewrite would show there.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        c.clearAll();
        ASSERT_TRUE(c.load(file));
        c.setPlaylistMapProvider(&managerWithoutMainFile);
        ASSERT_TRUE(c.rewriteConfigFile());
        const std::string text = dir.read("main.conf");
        EXPECT_EQ(text.find("playlistfilename_1=\n"), std::string::npos) << text;
        EXPECT_NE(text.find("playlistfilename_1=p1\nplaylistfilepath_1=/p1.lst\n"), std::string::npos) << text;
    }
    // c goes away with the fixture while the pointer lives on, so it is cleared.
    managerConfig = nullptr;
    config again;
    again.load(file);
    EXPECT_EQ(again.playlistMap(), (std::map<uniString::utf8, uniString::utf8>{{"p1", "/p1.lst"}}));
}

} // namespace
