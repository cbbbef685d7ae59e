/*
 * Runs a Corvane DJ listener on a thread of its own and talks to it through client sockets,
 * checking the login replies, the bytes that land in the ring, the recordings on disk and the log.
 * A client sends a login line, gets a reply, sends header lines ended by an empty one, then audio;
 * it holds the manager's slot until its connection ends. The server thread and the test share the
 * manager and the ring, so most results are polled for rather than read at once. The plain tests
 * at the end call the recording name and file functions directly, with no server.
 */
#include "inputs/corvanedj.h"

#include "audio/decoders/decoder.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "inputs/tests/support/djclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using djtest::corvaneAccepted;
using djtest::corvaneLogin;
using djtest::corvaneRefused;
using djtest::djClient;
using djtest::waitUntil;
using uniString::utf8;

// The server works on ring and mgr, so these are declared before it and outlive it; the thread
// runs inside the server and has to be joined before the server goes.
class CorvaneDJ : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gConfig is global: cleared here and again in TearDown, so that a timeout or folder set
        // by one test does not reach the next.
        gConfig.clearAll();
        gConfig.assign_corvaneSourceRecordFile(0, folder.path());
        std::map<utf8, djMapInfo> accounts;
        for (const auto& [login, password, priority] : std::vector<std::tuple<const char*, const char*, int>>{
                 {"ann", "a:secret", 1}, {"bob", "b-secret", 1}, {"cat", "c-secret", 5}, {"off", "o-secret", 9}}) {
            accounts.emplace(login, djMapInfo(priority, login, password));
        }
        mgr.setDJMap(accounts);
        // The account "off" is left out on purpose: it has the highest priority and a valid
        // password, so a refusal of it can only come from being disabled. The false means that no
        // recording is made.
        for (const char* login : {"ann", "bob", "cat"}) mgr.enableDJ(login, false);
        server = std::make_unique<djConnection<djProtocolCorvane>>(0, ring, mgr, nullptr, gConfig);
        thread = std::thread([this] { (*server)(); });
    }
    void TearDown() override
    {
        // stop() has to come before join(), which would otherwise wait for ever, and reset() after
        // it, since until then the thread is still running inside the server.
        server->stop();
        thread.join();
        server.reset();
        gConfig.clearAll();
    }
    int port() const { return server->port(); }
    // True only if this login holds the slot with exactly this stream type. The empty default type
    // stands for a DJ who is accepted but whose headers are not yet known to the manager.
    bool onAir(const std::string& login, const std::string& type = "")
    {
        djMapInfo r;
        std::string t, peer;
        int p = 0;
        return mgr.activeDJInfo(r, t, peer, p) && r.login == utf8(login) && t == type;
    }
    // Logs in and sends the headers; returns once the manager knows the stream type.
    void goOnAir(djClient& c, const std::string& login, const std::string& password,
                 const std::string& headers = "content-type:audio/mpeg\r\n", const std::string& type = "mpeg")
    {
        // A failed ASSERT here leaves only this helper, not the calling test, which then goes on
        // and fails at its own checks.
        ASSERT_EQ(corvaneLogin(c, login, password), corvaneAccepted);
        // The headers bring their own line ends, so the added CR LF is the empty line that closes
        // the header block.
        ASSERT_TRUE(c.send(headers + "\r\n"));
        ASSERT_TRUE(waitUntil([&] { return onAir(login, type); }));
    }
    // Takes at most n bytes and shrinks the result to what was there. Asking for more than is
    // expected, such as 64 for 11, also shows that nothing else got into the ring.
    std::string ringText(size_t n)
    {
        std::string got(n, '\0');
        const unsigned int k = ring.read(got.data(), static_cast<unsigned int>(n));
        got.resize(k);
        return got;
    }
    // The log hands out each record once, so what is fetched is kept in seen and searched there; a
    // record fetched while looking for another one is still found later. The whole record must
    // match, level letter included, and there is no waiting: call it after an effect that follows
    // the record.
    bool logged(const std::string& record)
    {
        for (const auto& r : log.records()) seen.push_back(r);
        for (const auto& r : seen)
            if (r == record) return true;
        return false;
    }

    logCapture log;
    std::vector<std::string> seen;
    tempFolder folder{"corvanedj"};
    // One MiB, since no test reads while a DJ sends: the largest set, 50 pieces of 4000 bytes, has
    // to fit whole.
    inputBuffer_t ring{1 << 20};
    djMgr mgr;
    std::unique_ptr<djConnection<djProtocolCorvane>> server;
    std::thread thread;
};

TEST_F(CorvaneDJ, AnAcceptedDJsAudioReachesTheRing)
{
    djClient c(port());
    // The password keeps everything after the first colon; CR bytes are dropped.
    c.send("an\rn:a:sec");
    // The login line comes in two pieces with a CR in the middle of the login, so the server has
    // to read on to the newline: the pieces make login "ann" and password "a:secret".
    c.send("ret\r\n");
    ASSERT_EQ(c.read(20), corvaneAccepted);
    ASSERT_TRUE(c.send("icy-name:Night\r\ncontent-type:audio/aacp\r\n\r\n"));
    ASSERT_TRUE(waitUntil([&] { return onAir("ann", "aacp"); }));
    ASSERT_TRUE(c.send("audio bytes"));
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 11; }));
    EXPECT_EQ(ringText(64), "audio bytes");
    EXPECT_TRUE(logged("I [DJPROTOCOLCORVANE] Connected"));
}

// What an earlier DJ left unplayed in the ring never plays under this one.
TEST_F(CorvaneDJ, ASetStartsOnAnEmptyRing)
{
    ring.write("earlier DJ", 10);
    djClient c(port());
    goOnAir(c, "ann", "a:secret");
    ASSERT_TRUE(c.send("this DJ"));
    // Were the ten old bytes still in the ring, this wait would end at once and the next line
    // would read them instead.
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 7; }));
    EXPECT_EQ(ringText(64), "this DJ");
}

TEST_F(CorvaneDJ, HeadersSentWithTheLoginAreReadAfterTheReply)
{
    djClient c(port());
    // Login, header, empty line and audio go out in one send, with bare LF line ends. Whatever the
    // server reads beyond the login line has to be kept for the header and audio steps, or "first"
    // would be lost.
    ASSERT_TRUE(c.send("bob:b-secret\ncontent-type:audio/ogg\n\nfirst"));
    ASSERT_EQ(c.read(20), corvaneAccepted);
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 5; }));
    EXPECT_EQ(ringText(64), "first");
    EXPECT_TRUE(onAir("bob", "ogg"));
}

TEST_F(CorvaneDJ, EveryRefusalIsTheSameReplyAndCloses)
{
    // Gives bob a ban that outlasts the test, so each of the cases below fails for a different
    // reason: unknown login, disabled account, ban and wrong password.
    mgr.kickDJ("bob", 600);
    const std::vector<std::pair<const char*, const char*>> cases{
        {"nobody", "x"}, {"off", "o-secret"}, {"bob", "b-secret"}, {"cat", "wrong"}};
    for (const auto& [login, password] : cases) {
        SCOPED_TRACE(login);
        djClient c(port());
        EXPECT_EQ(corvaneLogin(c, login, password), corvaneRefused);
        EXPECT_TRUE(c.waitClosed());
    }
    djClient first(port());
    goOnAir(first, "ann", "a:secret");
    djClient equal(port());
    EXPECT_EQ(corvaneLogin(equal, "bob", "b-secret"), corvaneRefused) << "banned";
    // With the ban gone, the only thing left against bob is that his priority 1 does not exceed
    // ann's 1.
    mgr.unbanDJ("bob");
    djClient again(port());
    EXPECT_EQ(corvaneLogin(again, "bob", "b-secret"), corvaneRefused) << "equal priority";
    // One record per refusal, the manager's with its reason; the address's
    // later refusals of the minute are summed up by it.
    EXPECT_TRUE(logged("W [DJMGR] Login of DJ `nobody' from 127.0.0.1 refused: no DJ account has this login"));
    // seen was filled by the logged() call above, so this loop has to stay after it. The protocol
    // itself must not write a second record for a refusal.
    for (const auto& r : seen) EXPECT_EQ(r.find("[DJPROTOCOLCORVANE] Login denied"), std::string::npos) << r;
    EXPECT_TRUE(onAir("ann", "mpeg"));
}

// Lines that break the rules end the connection without a reply.
TEST_F(CorvaneDJ, BadLinesCloseWithoutAReply)
{
    // Four characters of "ann:" and 246 of password make 250, the longest line that is read; the
    // "y" added below makes 251.
    const std::string longest = "ann:" + std::string(250 - 4, 'x');
    struct testCase {
        std::string name, bytes, error;
    };
    const std::vector<testCase> cases{
        {"no colon", "annsecret\n", "E [DJPROTOCOLCORVANE] Received password is in wrong format"},
        {"251 characters", longest + "y\n", "E [DJPROTOCOLCORVANE] Password length has been exceeded"},
        {"endless line", std::string(100000, 'z'), "E [DJPROTOCOLCORVANE] Password length has been exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        djClient client(port());
        // The result of the send is not checked, because the server may close while a long line is
        // still on its way.
        client.send(c.bytes);
        std::string reply;
        EXPECT_TRUE(client.waitClosed(20s, &reply));
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(logged(c.error));
    }
    // The password is wrong, but a refusal is a reply: it shows that a line of exactly 250
    // characters was read and judged, not cut off.
    djClient ok(port());
    EXPECT_EQ(corvaneLogin(ok, "ann", std::string(250 - 4, 'x')), corvaneRefused) << "250 characters are read";
}

TEST_F(CorvaneDJ, BadHeadersEndTheDJ)
{
    struct testCase {
        std::string name, headers, error;
    };
    const std::vector<testCase> cases{
        {"empty first line", "\r\n", "E [DJPROTOCOLCORVANE] Empty ICY data line"},
        {"1025 characters", std::string(1025, 'h') + "\r\n", "E [DJPROTOCOLCORVANE] writeTHROW overflow error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        djClient client(port());
        // The login has to succeed, so that the closing which follows can only be due to the
        // header line.
        ASSERT_EQ(corvaneLogin(client, "ann", "a:secret"), corvaneAccepted);
        client.send(c.headers);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(logged(c.error));
        EXPECT_TRUE(waitUntil([&] { return !mgr.isDJActive(); })) << "the slot is given back";
    }
    djClient longest(port());
    // A header line of 1024 characters is still taken. It names no content type, so goOnAir's
    // default also checks that the stream then counts as "mpeg".
    goOnAir(longest, "ann", "a:secret", std::string(1024, 'h') + "\r\n");
}

TEST_F(CorvaneDJ, ContentTypesGiveStreamAndRecordingTypes)
{
    struct testCase {
        const char* header;
        const char* type;
        const char* suffix;
    };
    // The header name and type match in either case, but a space after the colon keeps the type
    // from being recognised, which gives mpeg and mp3. The last row's odd type reaches the manager
    // unchanged, while the file gets the suffix "bin", so its slashes never form part of a path.
    const std::vector<testCase> cases{
        {"Content-Type:Audio/AACP", "aacp", "aac"}, {"content-type:audio/aac", "aac", "aac"},
        {"content-type:audio/mp3", "mp3", "mp3"},   {"content-type:audio/ogg", "ogg", "ogg"},
        {"Content-Type: audio/aacp", "mpeg", "mp3"}, {"content-type:audio/x/../../evil", "x/../../evil", "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Each round starts with an empty folder, as the check below expects exactly one
        // recording.
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directory(folder.path());
        mgr.enableDJ("ann", true);
        {
            // The client lives only in this block: leaving it closes the connection and so ends
            // the recording.
            djClient client(port());
            goOnAir(client, "ann", "a:secret", std::string(c.header) + "\r\n", c.type);
            client.send("rec");
            ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 3; }));
            ring.reset();
        }
        // The next round logs in as ann again and would first have to displace this connection if
        // it still held the slot.
        ASSERT_TRUE(waitUntil([&] { return !mgr.isDJActive(); }));
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            names.push_back(e.path().filename().string());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("ann_", 0), 0u) << names[0];
        EXPECT_EQ(std::filesystem::path(names[0]).extension().string(), std::string(".") + c.suffix);
    }
}

TEST_F(CorvaneDJ, ARecordingHoldsEveryByteInsideTheFolder)
{
    mgr.addDJ("../up\x01", "u-secret", 1);
    mgr.enableDJ("../up\x01", true);
    std::string sent;
    {
        djClient c(port());
        goOnAir(c, "../up\x01", "u-secret");
        // The letter changes with each piece, so lost, repeated or swapped pieces would show in
        // the comparison and not just in the length.
        for (int i = 0; i < 50; ++i) {
            const std::string piece(4000, static_cast<char>('a' + i % 26));
            ASSERT_TRUE(c.send(piece));
            sent += piece;
        }
        ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= sent.size(); }));
    }
    // The file is read only after the slot is free: the comparison counts on the recording being
    // complete by then.
    ASSERT_TRUE(waitUntil([&] { return !mgr.isDJActive(); }));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // The login "../up\x01" becomes "_._up_": the leading dot, the slash and the control byte turn
    // into underscores and the second dot stays. The last underscore of the prefix begins the date
    // part.
    EXPECT_EQ(files[0].filename().string().rfind("_._up__", 0), 0u) << files[0];
    std::ifstream in(files[0], std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, sent);
}

TEST_F(CorvaneDJ, ARecordingThatCannotBeMadeIsReportedAndTheDJGoesOn)
{
    // Names a directory that nobody creates, so opening the recording fails while the stream
    // itself has no trouble.
    gConfig.assign_corvaneSourceRecordFile(0, folder.path("missing"));
    mgr.enableDJ("ann", true);
    djClient c(port());
    goOnAir(c, "ann", "a:secret");
    c.send("still on");
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 8; }));
    const std::string warning = "W [DJPROTOCOLCORVANE] Could not open recording file " + folder.path("missing/ann_");
    bool warned = false;
    for (const auto& r : log.records()) warned = warned || r.rfind(warning, 0) == 0;
    EXPECT_TRUE(warned);
}

TEST_F(CorvaneDJ, AHigherPriorityDJTakesOver)
{
    djClient ann(port());
    goOnAir(ann, "ann", "a:secret");
    djClient cat(port());
    // The reply is read only further down: cat has to wait until ann's connection has ended and
    // given back the slot.
    cat.send("cat:c-secret\r\n");
    EXPECT_TRUE(ann.waitClosed()) << "told to stop at its next step";
    EXPECT_EQ(cat.read(20), corvaneAccepted);
    cat.send("content-type:audio/mpeg\r\n\r\nnew");
    EXPECT_TRUE(waitUntil([&] { return onAir("cat", "mpeg"); }));
}

TEST_F(CorvaneDJ, TheSameLoginAgainReplacesTheOldConnection)
{
    djClient old(port());
    goOnAir(old, "ann", "a:secret");
    djClient fresh(port());
    goOnAir(fresh, "ann", "a:secret");
    EXPECT_TRUE(old.waitClosed());
    fresh.send("x");
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 1; }));
    // The old connection has ended by now; its leaving must not clear the slot that the new
    // connection holds under the same login.
    EXPECT_TRUE(mgr.isDJActive());
}

TEST_F(CorvaneDJ, ADJDroppingMidStreamGivesTheSlotBack)
{
    {
        // Leaving this block closes the socket in the middle of the stream. All ten bytes are
        // awaited first, so that the drop happens while audio is being received.
        djClient c(port());
        goOnAir(c, "ann", "a:secret");
        c.send("some audio");
        ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 10; }));
    }
    EXPECT_TRUE(waitUntil([&] { return !mgr.isDJActive(); }));
    EXPECT_TRUE(logged("E [DJPROTOCOLCORVANE] Source dropped connection. Disconnecting."));
    // bob has the same priority as ann, so he would be refused if her slot were still taken.
    djClient next(port());
    goOnAir(next, "bob", "b-secret");
}

TEST_F(CorvaneDJ, KickAndDisableDropTheDJ)
{
    for (int i = 0; i < 2; ++i) {
        djClient c(port());
        goOnAir(c, "ann", "a:secret");
        if (i == 0) {
            mgr.kickDJ("ann", 1);
        } else {
            mgr.disableDJ("ann");
        }
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(waitUntil([&] { return !mgr.isDJActive(); }));
        // Undoes both ways of dropping her, since the kick leaves a ban and the disabling a closed
        // account; otherwise the second round could not log in.
        mgr.unbanDJ("ann");
        mgr.enableDJ("ann", false);
    }
}

TEST_F(CorvaneDJ, AGuessingClientIsRefusedEvenWithTheRightPassword)
{
    // Five wrong passwords for one login from one address bring on the lockout, so the right one
    // that follows is refused too.
    for (int i = 0; i < 5; ++i) {
        djClient c(port());
        EXPECT_EQ(corvaneLogin(c, "ann", "guess" + std::to_string(i)), corvaneRefused);
    }
    djClient right(port());
    EXPECT_EQ(corvaneLogin(right, "ann", "a:secret"), corvaneRefused);
    EXPECT_FALSE(mgr.isDJActive());
}

TEST_F(CorvaneDJ, IdleConnectionsTimeOut)
{
    // Set while the server is already running, so the limit has to be looked up for each
    // connection. The clients below then fall silent at three different points: before the login,
    // before the headers and before the audio.
    gConfig.assign_corvaneSourceAutoDumpTime(0, "1");
    djClient silent(port());
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(logged("E [DJPROTOCOLCORVANE] Timeout while waiting to receive password"));
    djClient quiet(port());
    ASSERT_EQ(corvaneLogin(quiet, "ann", "a:secret"), corvaneAccepted);
    EXPECT_TRUE(quiet.waitClosed());
    EXPECT_TRUE(logged("E [DJPROTOCOLCORVANE] Timeout waiting for icy data"));
    djClient stalled(port());
    goOnAir(stalled, "ann", "a:secret");
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_TRUE(logged("E [DJPROTOCOLCORVANE] Auto dump timeout receiving stream"));
    EXPECT_TRUE(waitUntil([&] { return !mgr.isDJActive(); }));
}

// A login told to wait (the DJ on the air cannot be moved: the decode thread
// holds the transition) is refused once the inactivity limit has passed.
TEST_F(CorvaneDJ, ALoginDoesNotWaitForEver)
{
    gConfig.assign_corvaneSourceAutoDumpTime(0, "1");
    // Nobody is on the air, yet no login can be granted while the transition is held, so the
    // client is kept waiting until its one second is up.
    mgr.disallowTransition();
    djClient c(port());
    EXPECT_EQ(corvaneLogin(c, "ann", "a:secret"), corvaneRefused);
    EXPECT_TRUE(c.waitClosed());
    mgr.allowTransition();
}

TEST_F(CorvaneDJ, StoppingTheListenerGivesTheSlotBack)
{
    djClient c(port());
    goOnAir(c, "ann", "a:secret");
    server->stop();
    thread.join();
    server.reset();
    // Checked without polling: once the thread is joined and the server destroyed, the slot has to
    // be free already.
    EXPECT_FALSE(mgr.isDJActive());
    EXPECT_TRUE(c.waitClosed());
    // TearDown stops a server and joins a thread whatever the test did, so both have to exist
    // again.
    server = std::make_unique<djConnection<djProtocolCorvane>>(0, ring, mgr, nullptr, gConfig);
    thread = std::thread([this] { (*server)(); });
}

TEST(DJRecordingName, OnlySafeBytesReachThePath)
{
    tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. With tm_isdst
    // at -1, mktime works out summer time itself and the local hour stays 13 in any time zone.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 13;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    const time_t when = ::mktime(&t);
    const std::string tooLong(130, 'x');
    struct testCase {
        const char *directory, *pattern, *login, *suffix, *name;
    };
    // A slash is added only where the directory lacks one and is not empty. In the login a leading
    // dot and each unsafe byte become an underscore, so "../../etc/passwd" gives
    // "_._.._etc_passwd", a two-byte letter gives two underscores and an empty login gives one. A
    // pattern with an empty or overlong result yields "baddatetime", and a suffix outside the
    // known ones yields "bin", even the stream type "aacp".
    const std::vector<testCase> cases{
        {"recorded/", "_%Y_%m_%d_%H_%M_%S.", "bob", "mp3", "recorded/bob_2026_12_15_13_05_09.mp3"},
        {"recorded", "_%Y.", "bob", "aac", "recorded/bob_2026.aac"},
        {"", "_%Y.", "bob", "ogg", "bob_2026.ogg"},
        {"r/", "", "bob", "mp3", "r/bob_baddatetime.mp3"},
        {"r/", tooLong.c_str(), "bob", "mp3", "r/bob_baddatetime.mp3"},
        {"r/", "_%Y.", "../../etc/passwd", "mp3", "r/_._.._etc_passwd_2026.mp3"},
        {"r/", "_%Y.", ".hidden", "mp3", "r/_hidden_2026.mp3"},
        {"r/", "_%Y.", "", "mp3", "r/__2026.mp3"},
        {"r/", "_%Y.", "a\x01\x7f\xc3\xa9", "mp3", "r/a_____2026.mp3"},
        {"r/", "_%Y.", "bob", "x/../y", "r/bob_2026.bin"},
        {"r/", "_%Y.", "bob", "aacp", "r/bob_2026.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(recordFileName(c.directory, c.pattern, c.login, c.suffix, when), utf8(c.name));
    }
    // A long login is cut to 64 bytes, which bounds its share of the file name.
    EXPECT_EQ(safeRecordingLogin(std::string(100, 'a')).size(), 64u);
}

TEST(DJRecordingFile, NeverOverwritesAFile)
{
    tempFolder folder("djrecording");
    const std::string name = folder.write("bob.mp3", "operator's file");
    // The name is taken, so the file opened has to be bob-1.mp3, and the one already there keeps
    // its text.
    fileUtil::filePtr f = openRecordFile(name);
    ASSERT_TRUE(f);
    std::fputs("new", f.get());
    f.reset();
    std::ifstream old(name);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>()), "operator's file");
    EXPECT_TRUE(std::filesystem::exists(folder.path("bob-1.mp3")));
    // The link points to a file that does not exist. An ordinary open for writing would follow it
    // and create the target outside the chosen name.
    std::filesystem::create_symlink(folder.path("target"), folder.path("link.mp3"));
    f = openRecordFile(folder.path("link.mp3"));
    ASSERT_TRUE(f);
    f.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.path("target"))) << "a link is not followed";
    // A directory that does not exist gives an empty pointer, not an exception.
    EXPECT_FALSE(openRecordFile(folder.path("missing/x.mp3")));
}

} // namespace
