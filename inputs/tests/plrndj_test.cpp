// A Pelorin DJ (2.0 and 2.1) against the listener over loopback: logins
// accepted and refused, frames that lie about their length, audio into the DJ
// ring and the recording, titles to the source-and-endpoint manager, and the
// ways a connection ends.
#include "inputs/plrndj.h"

#include "audio/decoders/decoder.h"
#include "broadcast/plrncipher.h"
#include "broadcast/plrnframe.h"
#include "core/tests/support/tempfolder.h"
#include "engine/sources.h"
#include "engine/tests/support/titlerecorder.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/taggedlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using djtest::djClient;
using djtest::waitUntil;
using uniString::utf8;

// SetUp gives this key to the listener, which sends it back in the clear in its CIPHER reply. The
// tests both compare with it and encipher with it.
constexpr const char* cipherKey = "plrn-dj-key";

// Passes explicit lengths rather than C strings, so a zero byte inside the text or the key would
// be enciphered like any other.
std::string encipher(const std::string& text, const std::string& key)
{
    return xteaEncryptToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

// Builds a metadata payload: id, span and index as 16-bit numbers, then the text. chunk(3, 2, 1,
// "x") gives the bytes 00 03 00 02 00 01 and 'x'. Indexes count from 1 up to the span.
std::string chunk(unsigned id, unsigned span, unsigned index, const std::string& text)
{
    std::string p;
    // High byte first, the same order in which next() reads the frame's type and length.
    for (const unsigned v : {id, span, index}) {
        p.push_back(static_cast<char>(v >> 8));
        p.push_back(static_cast<char>(v & 0xFF));
    }
    return p + text;
}

// The DJ's side: request frames out, reply frames in.
class plrnClient : public djClient {
public:
    using djClient::djClient;

    // The type may be filled in while complete is still false, so complete has to be checked
    // before the text is believed.
    struct reply {
        uint16_t type = 0;
        std::string text; // without its NUL
        bool complete = false;
    };

    // Sends the payload exactly as given. Audio and metadata go this way, since a NUL added here
    // would count as part of their data.
    bool frame(uint16_t type, const std::string& payload) { return send(plrnFrame(type, payload)); }
    // Adds the text's own NUL, which the frame's length includes; the frame's terminator is a
    // further zero byte. The NUL must be a char here, as appending the literal "\0" would add
    // nothing.
    bool request(uint16_t type, const std::string& text) { return frame(type, text + '\0'); }

    // Reads one reply frame in two steps, because the length of the rest is known only from the
    // header. A timeout, a close, a wrong first byte or a wrong terminator all give a reply that
    // is not complete.
    reply next(std::chrono::milliseconds timeout = 20s)
    {
        reply r;
        const std::string header = read(plrnHeaderSize, timeout);
        if (header.size() < plrnHeaderSize) return r;
        // The bytes go through uint8_t so that a signed char is not sign-extended. A length of
        // 16377 arrives as 3F F9, and F9 taken as -7 would spoil the combined number.
        r.type = static_cast<uint16_t>((uint8_t(header[2]) << 8) | uint8_t(header[3]));
        const size_t length = (uint8_t(header[4]) << 8) | uint8_t(header[5]);
        // One byte more than the length, for the terminator that the length does not count. It
        // also means rest is not empty when back() is called below.
        const std::string rest = read(length + 1, timeout);
        if (rest.size() < length + 1 || header[0] != 'Z' || rest.back() != '\0') return r;
        r.text = rest.substr(0, length);
        // Takes off a single NUL, the one that belongs to the text. "ACK" travels as four payload
        // bytes and comes out as three.
        if (!r.text.empty() && r.text.back() == '\0') r.text.pop_back();
        r.complete = true;
        return r;
    }
    // The reply's text when it has that type, else a note of what came.
    std::string ask(uint16_t type, const std::string& text)
    {
        // Failures come back as text in angle brackets, so a test's comparison shows what went
        // wrong. It takes exactly one reply: if an earlier frame was answered unexpectedly, that
        // answer is what gets compared here.
        if (!request(type, text)) return "<send failed>";
        const reply r = next();
        if (!r.complete) return "<no reply>";
        if (r.type != type) return "<type " + std::to_string(r.type) + ">";
        return r.text;
    }
};

// Runs a real listener on its own thread, with a ring, a title recorder and a DJ manager that live
// in the fixture. The listener is not started in SetUp but by the first port() call, so a test can
// first change options, accounts or the ring it feeds.
class PlrnDJ : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gConfig outlives the single test, so it is emptied before and after. Otherwise a short
        // timeout or the debug option set by one test would reach the next.
        gConfig.clearAll();
        gConfig.assign_corvaneSourceRecordFile(0, folder.path());
        gConfig.assign_plrnSourceCipherKey(0, cipherKey);
        std::map<utf8, djMapInfo> accounts;
        // ann and bob share priority 1, cat's 5 lets her displace them, and off has the highest
        // priority but is not enabled below. So a refusal of off shows that priority does not make
        // up for being disabled.
        for (const auto& [login, password, priority] : std::vector<std::tuple<const char*, const char*, int>>{
                 {"ann", "a-secret", 1}, {"bob", "b-secret", 1}, {"cat", "c-secret", 5}, {"off", "o-secret", 9}}) {
            accounts.emplace(login, djMapInfo(priority, login, password));
        }
        mgr.setDJMap(accounts);
        // The false leaves recording off. The recording test enables ann again with true.
        for (const char* login : {"ann", "bob", "cat"}) mgr.enableDJ(login, false);
    }
    void TearDown() override
    {
        stopServer();
        gConfig.clearAll();
    }
    // After the options a test sets: the protocol reads them when it is made.
    int port()
    {
        // Later calls return the port of the listener already running. listenerRing is read only
        // at this point, so changing it has no effect until stopServer() has run and port() is
        // called again.
        if (!server) {
            server = std::make_unique<djConnection<djProtocolPlrn>>(0, *listenerRing, mgr, &titles, gConfig);
            thread = std::thread([this] { (*server)(); });
        }
        return server->port();
    }
    // Does nothing without a listener, so a test may call it and TearDown may call it again. After
    // it, port() builds a new listener.
    void stopServer()
    {
        if (!server) return;
        // The order matters: join() waits for the listener's loop to return, which stop() brings
        // about, and the object may go only once no thread is running inside it.
        server->stop();
        thread.join();
        server.reset();
    }
    // With the default type it matches a DJ who has logged in but not yet named a mime type. After
    // audio/mpeg the type is "mp3", after audio/aac it is "aacp".
    bool onAir(const std::string& login, const std::string& type = "")
    {
        djMapInfo r;
        std::string t, peer;
        int p = 0;
        return mgr.activeDJInfo(r, t, peer, p) && r.login == utf8(login) && t == type;
    }
    // The slot is given back on the listener's side, possibly after the client has seen the close,
    // so tests mostly poll this through waitUntil.
    bool nobodyOnAir()
    {
        djMapInfo r;
        std::string t, peer;
        int p = 0;
        return !mgr.activeDJInfo(r, t, peer, p);
    }
    // Sends version, stream id 1, login and password joined by ':', as in "2.0:1:ann:a-secret". A
    // failed ASSERT leaves only this helper; the calling test carries on.
    void login(plrnClient& c, const std::string& who, const std::string& password, const std::string& version = "2.0")
    {
        ASSERT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST, version + ":1:" + who + ":" + password),
                  "ACK:" + version + ":Allow");
    }
    // The order is required: login first, then the mime type, then STANDBY, which is refused while
    // no decoder has been chosen.
    void goOnAir(plrnClient& c, const std::string& who, const std::string& password, const std::string& mime = "audio/mpeg")
    {
        login(c, who, password);
        ASSERT_EQ(c.ask(plrnMsg::MSGMIMETYPE, mime), "ACK:Ok");
        ASSERT_EQ(c.ask(plrnMsg::STANDBY, ""), "ACK:Data transfer mode");
    }
    // Reads from the fixture's own ring, not through listenerRing, so it shows nothing of a test
    // that feeds another ring. The result is cut to the number of bytes really read.
    std::string ringText(size_t n = 1 << 20)
    {
        std::string got(n, '\0');
        got.resize(ring.read(got.data(), static_cast<unsigned int>(n)));
        return got;
    }
    // Matches whole records, with the level letter in front, as in "I [DJPROTOCOLPLRN] ...". What
    // was gathered stays in seen, so records can be asked for in any order and more than once.
    bool logged(const std::string& record)
    {
        for (const auto& r : log.records()) seen.push_back(r);
        return std::find(seen.begin(), seen.end(), record) != seen.end();
    }
    size_t loggedCount(const std::string& record)
    {
        // Called only to bring seen up to date; its answer is not needed.
        logged(record);
        return static_cast<size_t>(std::count(seen.begin(), seen.end(), record));
    }

    taggedLogCapture log;
    std::vector<std::string> seen;
    tempFolder folder{"plrndj"};
    // One MiB, far more than the tests send through it, so audio is not lost for lack of room.
    inputBuffer_t ring{1 << 20};
    inputBuffer_t* listenerRing = &ring; // what the next listener feeds
    fakes::titleRecorder titles{source_t::S_DJ("ann")}; // the current source is the DJ
    djMgr mgr;
    // Declared after the ring, the titles and the manager it is given, so it is destroyed before
    // them.
    std::unique_ptr<djConnection<djProtocolPlrn>> server;
    std::thread thread;
};

TEST_F(PlrnDJ, ADJStreamsIntoTheRingAndLeavesWithTerminate)
{
    plrnClient c(port());
    login(c, "ann", "a-secret");
    EXPECT_TRUE(logged("I [DJPROTOCOLPLRN] DJ `ann' connected using version 2.0"));
    EXPECT_EQ(c.ask(plrnMsg::ICYNAME, "Night"), "ACK");
    EXPECT_EQ(c.ask(plrnMsg::BROADCASTSETUP, "128000:128000"), "ACK");
    EXPECT_EQ(c.ask(plrnMsg::MAX_PAYLOAD_SIZE, "16377:0"), "ACK:16377");
    EXPECT_EQ(c.ask(plrnMsg::MSGMIMETYPE, "audio/aac"), "ACK:Ok");
    EXPECT_EQ(c.ask(plrnMsg::STANDBY, ""), "ACK:Data transfer mode");
    // Audio frames get no reply; every type goes into the ring as it came.
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_AAC, "first "));
    // The largest payload a frame may carry, 16377 bytes, put between two short frames to show
    // that order and bytes survive.
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, std::string(plrnMaxPayload, 'x')));
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_OGG, "last"));
    // "first " and "last" make the 10, so 16387 bytes are awaited. Polling is needed because no
    // reply tells when audio has been handled.
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 10 + plrnMaxPayload; }));
    EXPECT_EQ(ringText(), "first " + std::string(plrnMaxPayload, 'x') + "last");
    EXPECT_TRUE(onAir("ann", "aacp"));

    EXPECT_EQ(c.ask(plrnMsg::TERMINATE, ""), "ACK:Ok");
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
}

// How often a DJ sends its set-up fields is the DJ's choice: repeated back,
// they are records only under djdebug. What is logged names the DJ's port and
// address, so the log's limit per peer holds it.
TEST_F(PlrnDJ, SetUpEchoesAreLoggedOnlyUnderDjdebugAndNameTheirPeer)
{
    // Takes the records out of the capture, so each call sees only what was logged since the last
    // one. The EXPECTs do not end the lambda, which has a value to return.
    const auto protocolRecords = [this] {
        std::vector<taggedLogCapture::record> out;
        for (const auto& r : log.take()) {
            if (!r.text.starts_with("[DJPROTOCOLPLRN] ")) continue;
            EXPECT_EQ(r.from.source, OVN_logger::outsideSource::djPort) << r.text;
            EXPECT_EQ(r.from.key, "127.0.0.1") << r.text;
            out.push_back(r);
        }
        return out;
    };
    // Counts the records that contain the text, not how often it occurs in them.
    const auto count = [](const std::vector<taggedLogCapture::record>& records, const std::string& text) {
        return std::count_if(records.begin(), records.end(),
                             [&](const auto& r) { return r.text.find(text) != std::string::npos; });
    };
    // One whole connection with repeated set-up messages. It waits for the close and for the free
    // slot, so the session's records can be collected and the next login finds nobody in the way.
    const auto session = [this](plrnClient& c, int names) {
        login(c, "ann", "a-secret");
        for (int i = 0; i < names; ++i) ASSERT_EQ(c.ask(plrnMsg::ICYNAME, "Night " + std::to_string(i)), "ACK");
        ASSERT_EQ(c.ask(plrnMsg::ICYGENRE, "Jazz"), "ACK");
        ASSERT_EQ(c.ask(plrnMsg::BROADCASTSETUP, "128000:128000"), "ACK");
        ASSERT_EQ(c.ask(plrnMsg::MSGMIMETYPE, "audio/mpeg"), "ACK:Ok");
        for (int i = 0; i < 3; ++i) ASSERT_EQ(c.ask(plrnMsg::STANDBY, ""), "ACK:Data transfer mode");
        ASSERT_EQ(c.ask(plrnMsg::TERMINATE, ""), "ACK:Ok");
        ASSERT_TRUE(c.waitClosed());
        ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    };
    {
        plrnClient c(port());
        session(c, 30);
    }
    const auto quiet = protocolRecords();
    EXPECT_EQ(count(quiet, "ICY"), 0) << ::testing::PrintToString(quiet.size());
    EXPECT_EQ(count(quiet, "Bitrate"), 0);
    EXPECT_EQ(count(quiet, "Mime type"), 0);
    // STANDBY was sent three times, but only the first is an info record; the repeats are echoes.
    EXPECT_EQ(count(quiet, "Ready to receive stream"), 1);
    EXPECT_EQ(count(quiet, "DJ `ann' connected"), 1);
    // Connected, ready and terminated make three, with room for one more. The 30 names must not
    // add to it.
    EXPECT_LE(quiet.size(), 4u);

    // Few, so that the log's limit per peer lets every debug record through.
    gConfig.assign_djDebug(0, "1");
    {
        plrnClient c(port());
        session(c, 3);
    }
    const auto debug = protocolRecords();
    EXPECT_EQ(count(debug, "[DJPROTOCOLPLRN] ICYNAME for ann is Night "), 3);
    EXPECT_EQ(count(debug, "[DJPROTOCOLPLRN] Mime type for ann is audio/mpeg"), 1);
    // Now the two repeated STANDBYs show as well, beside the first.
    EXPECT_EQ(count(debug, "Ready to receive stream"), 3);
    for (const auto& r : debug) {
        if (r.text.find(" for ann is ") != std::string::npos) {
            EXPECT_EQ(r.type, 'D') << r.text;
        }
    }
}

// A set begins with nothing of an earlier one: the ring holds only this DJ's
// audio (not what a DJ before it left unplayed), and the DJ's last title is
// forgotten until it sends one.
TEST_F(PlrnDJ, ASetStartsOnAnEmptyRingAndWithoutTheLastSetsTitle)
{
    // Written straight into the ring before the listener exists. Were it kept, the text read at
    // the end would begin with "earlier DJ" and be 17 bytes instead of 7.
    ring.write("earlier DJ", 10);
    plrnClient c(port());
    goOnAir(c, "ann", "a-secret");
    const std::vector<source_t> cleared = titles.forgotten();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(cleared[0] == source_t::S_DJ("ann"));
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, "this DJ"));
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 7; }));
    EXPECT_EQ(ringText(), "this DJ");
}

TEST_F(PlrnDJ, Version21CredentialsAreDeciphered)
{
    {
        plrnClient c(port());
        // This request does two things: it hands out the key and switches the connection to
        // enciphered credentials.
        EXPECT_EQ(c.ask(plrnMsg::CIPHER, "2.1"), std::string("ACK:") + cipherKey);
        // Only login and password are enciphered. The version and the stream id stay readable, and
        // the fields are split at ':' before deciphering.
        EXPECT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST,
                        "2.1:7:" + encipher("ann", cipherKey) + ":" + encipher("a-secret", cipherKey)),
                  "ACK:2.1:Allow");
        EXPECT_TRUE(waitUntil([&] { return onAir("ann"); }));
    }
    ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    // Under another key the deciphered text matches nothing.
    plrnClient c(port());
    EXPECT_EQ(c.ask(plrnMsg::CIPHER, "2.1"), std::string("ACK:") + cipherKey);
    EXPECT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST,
                    "2.1:7:" + encipher("ann", "other") + ":" + encipher("a-secret", "other")),
              "NAK:2.1:Deny");
    EXPECT_TRUE(c.waitClosed());
    // The clear credentials are no longer taken once the cipher is on.
    plrnClient clear(port());
    EXPECT_EQ(clear.ask(plrnMsg::CIPHER, "2.1"), std::string("ACK:") + cipherKey);
    // "ann" is not hexadecimal, so it cannot be deciphered. The fields themselves are well formed,
    // so the answer is Deny and not ParseError.
    EXPECT_EQ(clear.ask(plrnMsg::AUTHENTICATIONREQUEST, "2.1:7:ann:a-secret"), "NAK:2.1:Deny");
    EXPECT_TRUE(nobodyOnAir());
}

TEST_F(PlrnDJ, RefusedRequestsAnswerAndClose)
{
    // bob's password in the table below is right, so this ban is the reason for his refusal.
    mgr.kickDJ("bob", 600);
    struct Case {
        uint16_t type;
        std::string payload;
        const char* reply;
    };
    // Empty fields do not count, so "2.1::ann:a-secret" has three fields, and the ':' inside
    // a:secret makes five; four are wanted. An empty cipher request is answered with version 2.
    const Case cases[] = {
        {plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:nobody:x", "NAK:2.0:Deny"},
        {plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:off:o-secret", "NAK:2.0:Deny"},   // not enabled
        {plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:bob:b-secret", "NAK:2.0:Deny"},   // banned
        {plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:cat:wrong", "NAK:2.0:Deny"},
        {plrnMsg::AUTHENTICATIONREQUEST, "2.1::ann:a-secret", "NAK:2.1:ParseError"},
        {plrnMsg::AUTHENTICATIONREQUEST, "2.1:1:ann:a:secret", "NAK:2.1:ParseError"},
        {plrnMsg::CIPHER, "2.0", "NAK:2.0:Version Error"},
        {plrnMsg::CIPHER, "2.1:x", "NAK:2.1:Parse Error"},
        {plrnMsg::CIPHER, "", "NAK:2:Parse Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new connection for each row, since a refusal closes the one it came on.
        plrnClient client(port());
        EXPECT_EQ(client.ask(c.type, c.payload), c.reply);
        EXPECT_TRUE(client.waitClosed());
    }
    EXPECT_TRUE(logged("W [DJMGR] Login of DJ `nobody' from 127.0.0.1 refused: no DJ account has this login"));
    // The manager has already logged why a login failed; the protocol must not add a record of its
    // own. The loop reads seen, which the logged() call above has filled.
    for (const auto& r : seen) EXPECT_EQ(r.find("[DJPROTOCOLPLRN] Login denied"), std::string::npos) << r;
    EXPECT_TRUE(logged("W [DJPROTOCOLPLRN] Authentication string parse error"));
    EXPECT_TRUE(logged("W [DJPROTOCOLPLRN] Cipher request version error (2.0)"));
    // Passwords must not reach the log, neither from a failed login nor from a request that could
    // not be parsed.
    for (const auto& r : seen) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    EXPECT_TRUE(nobodyOnAir());
}

// A DJ side written in C would read each field only up to a NUL: a login
// whose fields hold one is refused as a wrong password is, and counts as one.
TEST_F(PlrnDJ, ALoginWhoseFieldsHoldANulIsRefused)
{
    // Built by count, since a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    {
        plrnClient c(port()); // the payload's own NUL ends it
        login(c, "bob", "b-secret");
    }
    ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    // The NUL goes to the end of each of the four fields in turn, then inside the password and
    // before it. The fourth payload ends in two NULs once request() has added its own, and only
    // one of them is forgiven.
    const std::vector<std::string> payloads{
        "2.0" + nul + ":1:bob:b-secret", "2.0:1" + nul + ":bob:b-secret", "2.0:1:bob" + nul + ":b-secret",
        "2.0:1:bob:b-secret" + nul,      "2.0:1:bob:b-" + nul + "secret", "2.0:1:bob:" + nul + "b-secret",
    };
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(testing::PrintToString(payload));
        plrnClient c(port());
        const std::string reply = c.ask(plrnMsg::AUTHENTICATIONREQUEST, payload);
        // Only the two ends are compared, because the version in between is echoed from the
        // request and one payload has a NUL there.
        EXPECT_EQ(reply.substr(0, 4), "NAK:");
        EXPECT_EQ(reply.substr(reply.size() - 5), ":Deny");
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(nobodyOnAir());
    }
    // Each counted as a failed login: five of bob's lock the pair out.
    EXPECT_FALSE(mgr.loginAllowed("127.0.0.1", "bob"));
}

TEST_F(PlrnDJ, StreamMessagesBeforeALoginEndTheConnectionWithoutAReply)
{
    for (const uint16_t type : {plrnMsg::MSGMIMETYPE, plrnMsg::STANDBY, plrnMsg::AUDIO_MPEG, plrnMsg::METADATAXML,
                                plrnMsg::TERMINATE}) {
        SCOPED_TRACE(type);
        plrnClient c(port());
        // The mime type is a valid one, so the connection ends for want of a login and not because
        // of the payload.
        ASSERT_TRUE(c.request(type, type == plrnMsg::MSGMIMETYPE ? "audio/mpeg" : "audio"));
        std::string before;
        EXPECT_TRUE(c.waitClosed(20s, &before));
        EXPECT_EQ(before, "");
    }
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_TRUE(titles.posts().empty());
}

TEST_F(PlrnDJ, ASecondLoginOnAGrantedConnectionIsRefused)
{
    plrnClient c(port());
    goOnAir(c, "ann", "a-secret");
    // Neither the same login nor one of higher priority takes this connection over.
    EXPECT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:ann:a-secret"), "NAK:2.0:Deny");
    EXPECT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:cat:c-secret"), "NAK:2.0:Deny");
    EXPECT_TRUE(onAir("ann", "mp3"));
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, "still ann"));
    ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 9; }));
    EXPECT_EQ(ringText(), "still ann");
    // Leaving gives the slot back under the login that was granted.
    c.close();
    ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    plrnClient next(port());
    goOnAir(next, "bob", "b-secret");
    EXPECT_TRUE(onAir("bob", "mp3"));
}

TEST_F(PlrnDJ, FramesThatLieAboutTheirLength)
{
    plrnClient c(port());
    login(c, "ann", "a-secret");
    // Shorter than it is: the byte where the terminator should be is not zero.
    std::string shortened = plrnFrame(plrnMsg::ICYNAME, "Night");
    // Lowers the length from 5 to 3. The reader takes "Nig" as the payload and finds 'h' where the
    // zero should be; the leftover "t" and NUL become noise in front of the next bytes.
    shortened[5] = 3;
    ASSERT_TRUE(c.send(shortened));
    // Noise and an unknown type: dropped without a reply.
    ASSERT_TRUE(c.send("noise"));
    ASSERT_TRUE(c.request(0x2000, "what"));
    // ask() takes the first reply that arrives and checks its type, so this also shows that
    // nothing sent before it was answered.
    EXPECT_EQ(c.ask(plrnMsg::ICYGENRE, "Jazz"), "ACK");
    EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] Message had invalid terminator, tossing and retrying"));
    // The shortened frame has its own record. The frame of unknown type is the one counted here,
    // reported when the next good frame is handled.
    EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] 1 more frames dropped before this one was handled"));
    // Longer than the receive area holds: refused before its payload, and the connection ends.
    const auto header = plrnFrameHeader(plrnMsg::AUDIO_MPEG, plrnMaxPayload + 1);
    // Sends 16379 bytes after the header, as many as a frame of length 16378 would have with its
    // terminator, so the refusal is not for lack of data.
    ASSERT_TRUE(c.send(std::string(header.data(), header.size()) + std::string(plrnMaxPayload + 2, 'p')));
    std::string before;
    EXPECT_TRUE(c.waitClosed(20s, &before));
    EXPECT_EQ(before, "");
    EXPECT_EQ(ring.readAvail(), 0u);
    EXPECT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] Message payload of 16378 bytes is larger than the maximum of 16377"));
}

TEST_F(PlrnDJ, AnUnknownTypeIsDroppedAndTheConnectionStays)
{
    plrnClient c(port());
    ASSERT_TRUE(c.request(0x2000, "x"));
    // A second dropped frame in a row gets no record with its own code, so a DJ cannot fill the
    // log by repeating them.
    ASSERT_TRUE(c.request(plrnMsg::FILETRANSFERDATA, "y"));
    EXPECT_EQ(c.ask(plrnMsg::CIPHER, "2.1"), std::string("ACK:") + cipherKey);
    EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] No support for msg code 8192"));
    EXPECT_EQ(loggedCount("E [DJPROTOCOLPLRN] No support for msg code 4177"), 0u);
}

TEST_F(PlrnDJ, TitlesReachTheManagerAsTheDJs)
{
    plrnClient c(port());
    goOnAir(c, "ann", "a-secret");
    const std::string song = "<metadata><song><name>Night</name></song></metadata>";
    // The second half goes first, so the title is right only if the chunks are ordered by index
    // and not by arrival.
    ASSERT_TRUE(c.frame(plrnMsg::METADATAXML, chunk(3, 2, 2, song.substr(20))));
    // The NUL at the end of this piece must vanish; kept, it would sit in the middle of the joined
    // text.
    ASSERT_TRUE(c.frame(plrnMsg::METADATAXML, chunk(3, 2, 1, song.substr(0, 20) + std::string("\0", 1))));
    const std::string frames = "<metadata><TIT2>Day &amp; Night</TIT2></metadata>";
    ASSERT_TRUE(c.frame(plrnMsg::METADATAXMLNEW, chunk(4, 1, 1, frames)));
    ASSERT_TRUE(waitUntil([&] { return titles.posts().size() >= 2; }));
    const auto got = titles.posts();
    ASSERT_EQ(got.size(), 2u);
    // The manager receives the XML as it was sent, with nothing decoded: the next one still holds
    // "&amp;".
    EXPECT_EQ(got[0].entry.rawMetadata, utf8(song));
    EXPECT_TRUE(got[0].entry.fromPlrnDJ1());
    EXPECT_FALSE(got[0].entry.fromPlrnDJ2());
    EXPECT_EQ(got[1].entry.rawMetadata, utf8(frames));
    EXPECT_TRUE(got[1].entry.fromPlrnDJ2());
    for (const auto& t : got) {
        EXPECT_EQ(t.source, source_t::S_DJ("ann"));
        EXPECT_FALSE(t.crossfade);
    }
    EXPECT_TRUE(logged("I [DJPROTOCOLPLRN] Relaying metadata for DJ `ann'"));
}

TEST_F(PlrnDJ, ADJDroppingMidStreamGivesTheSlotBack)
{
    {
        plrnClient c(port());
        goOnAir(c, "ann", "a-secret");
        ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, std::string(1000, 'a')));
        // Half a frame, then gone.
        ASSERT_TRUE(c.send(plrnFrame(plrnMsg::AUDIO_MPEG, std::string(1000, 'b')).substr(0, 500)));
        ASSERT_TRUE(waitUntil([&] { return ring.readAvail() >= 1000; }));
    }
    ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    // Audio enters the ring by whole frames, so none of the half-sent 'b' bytes may show.
    EXPECT_EQ(ringText(), std::string(1000, 'a'));
    plrnClient next(port());
    goOnAir(next, "bob", "b-secret");
}

TEST_F(PlrnDJ, AStoppedDJEndsAtItsNextAudioFrameAndTheRecordingKeepsEveryByte)
{
    inputBuffer_t small(1 << 12);
    listenerRing = &small;
    // The listener feeds the ring until it stops, so it stops before the ring goes.
    const std::shared_ptr<void> restoreRing(nullptr, [this](void*) {
        stopServer();
        listenerRing = &ring;
    });
    mgr.enableDJ("ann", true);
    plrnClient c(port());
    goOnAir(c, "ann", "a-secret");
    // 12000 bytes for a ring of 4096, so most of the audio cannot fit there.
    for (const char fill : {'1', '2', '3'}) ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, std::string(4000, fill)));
    // Answered only once the audio ahead of it is handled.
    ASSERT_EQ(c.ask(plrnMsg::ICYNAME, "Night"), "ACK");
    EXPECT_EQ(small.readAvail(), small.bufSize());
    ASSERT_TRUE(waitUntil([&] { return logged("E [DJPROTOCOLPLRN] Data arriving too fast for processing - some has been lost in the last second."); }));
    mgr.kickDJ("ann", 60);
    // The kick takes effect when the next frame arrives, and that frame is not recorded: the file
    // ends at 12000 bytes.
    ASSERT_TRUE(c.frame(plrnMsg::AUDIO_MPEG, "after the kick"));
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return nobodyOnAir(); }));

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".mp3");
    std::ifstream in(files[0], std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // All three frames of 4000 bytes, although the ring lost most of them: a full ring must not
    // cost the recording anything.
    ASSERT_EQ(recorded.size(), 12000u);
    EXPECT_TRUE(recorded == std::string(4000, '1') + std::string(4000, '2') + std::string(4000, '3'));
}

TEST_F(PlrnDJ, AnIdleConnectionTimesOut)
{
    gConfig.assign_corvaneSourceAutoDumpTime(0, "1");
    // Sends nothing at all, so the limit is shown to hold before a login as well as on the air.
    plrnClient quiet(port());
    plrnClient onAirButIdle(port());
    goOnAir(onAirButIdle, "ann", "a-secret");
    EXPECT_TRUE(quiet.waitClosed());
    EXPECT_TRUE(onAirButIdle.waitClosed());
    EXPECT_TRUE(waitUntil([&] { return nobodyOnAir(); }));
    EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] Timeout while waiting to receive packet"));
}

TEST_F(PlrnDJ, AWaitingLoginIsGrantedOnceTheDJOnTheAirLeaves)
{
    // The record waited for below is a debug record and would not be written without this.
    gConfig.assign_djDebug(0, "1");
    plrnClient first(port());
    goOnAir(first, "ann", "a-secret");
    // A DJ of higher priority stops ann at her next step and waits for the slot.
    plrnClient higher(port());
    // request() and not ask(): no reply comes until ann has left, and ann leaves only after the
    // frame sent further down.
    ASSERT_TRUE(higher.request(plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:cat:c-secret"));
    ASSERT_TRUE(waitUntil(
        [&] { return logged("D [DJMGR] DJ `cat' has permission to run, but we must stop DJ `ann' first."); }));
    // ann is stopped when the listener handles something from her, so this frame is what frees the
    // slot.
    ASSERT_TRUE(first.frame(plrnMsg::AUDIO_MPEG, "ann's last"));
    EXPECT_TRUE(first.waitClosed());
    const plrnClient::reply r = higher.next();
    EXPECT_EQ(r.text, "ACK:2.0:Allow");
    EXPECT_EQ(r.type, plrnMsg::AUTHENTICATIONREQUEST);
    EXPECT_TRUE(waitUntil([&] { return onAir("cat"); }));
}

} // namespace

namespace {

TEST_F(PlrnDJ, ALoginThatWaitsPastTheInactivityLimitIsRefused)
{
    // Keeps the wait for the refusal short. It has to be set before the connection is made.
    gConfig.assign_corvaneSourceAutoDumpTime(0, "1");
    // The decode thread has not yet left its DJ step: nobody is let in.
    mgr.disallowTransition();
    plrnClient c(port());
    EXPECT_EQ(c.ask(plrnMsg::AUTHENTICATIONREQUEST, "2.0:1:ann:a-secret"), "NAK:2.0:Deny");
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(logged("W [DJPROTOCOLPLRN] Login of `ann' refused: the DJ on the air did not leave in time"));
    // With the hold lifted the same account gets in, so the refused login left nothing behind that
    // blocks it.
    mgr.allowTransition();
    plrnClient later(port());
    goOnAir(later, "ann", "a-secret");
}

} // namespace

namespace {

TEST_F(PlrnDJ, AReplyLongerThanTheReplyBufferEndsTheConnectionUnanswered)
{
    // "ACK:" and the key with its NUL fill a 1,024-byte reply frame at 1,012 key bytes.
    for (const size_t keyLength : {size_t(1012), size_t(1013)}) {
        SCOPED_TRACE(keyLength);
        // Nothing to stop in the first round; in the second it ends the listener that served the
        // shorter key.
        stopServer();
        const std::string key(keyLength, 'k');
        gConfig.assign_plrnSourceCipherKey(0, key);
        plrnClient c(port());
        if (keyLength == 1012) {
            EXPECT_EQ(c.ask(plrnMsg::CIPHER, "2.1"), "ACK:" + key);
            continue;
        }
        // Sent without waiting for an answer, since none may come: a reply that does not fit is
        // neither cut short nor sent in part.
        ASSERT_TRUE(c.request(plrnMsg::CIPHER, "2.1"));
        std::string before;
        EXPECT_TRUE(c.waitClosed(20s, &before));
        EXPECT_EQ(before, "");
        EXPECT_TRUE(logged("E [DJPROTOCOLPLRN] writeTHROW overflow error."));
    }
}

} // namespace
