// The Pelorin broadcaster against a test server on loopback: the negotiation
// of both versions byte for byte, every refusal and the reconnect after it,
// time-outs, blocked sends, chunked titles and their re-sending, and intro
// and backup uploads with their re-sending after a reconnect.
#include "broadcast/plrnbroadcaster.h"
#include "broadcast/plrncipher.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "broadcast/tests/support/plrnserver.h"
#include "metadata/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using server = fakePlrnServer;
using frames_t = std::vector<server::frame>;
using std::chrono::milliseconds;

// Scaled time runs this much faster: the 30-second wait after an error takes 0.3 s.
constexpr int64_t speed = 100;

plrn2Broadcaster::settings endpointAt(int port, bool v21, const std::string& type = "mp3", int bitrate = 128000)
{
    plrn2Broadcaster::settings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.streamId = 7;
    s.userId = "user";
    s.password = "pass";
    s.encoderType = type;
    s.bitrate = bitrate;
    s.version21 = v21;
    return s;
}

// Time-outs far beyond what a loaded machine needs (20 s each at the test's
// speed), so that only the time-out a test is about can end a connection.
plrn2Broadcaster::timeouts patient()
{
    plrn2Broadcaster::timeouts t;
    t.connect = t.reply = t.fileReply = t.sendStall = 2000000;
    return t;
}

// A sender on its own thread, stopped and joined when it goes.
class runningSender {
public:
    runningSender(broadcastStallManager& stalls, const plrn2Broadcaster::settings& s, encoderBuffer& buf,
                  plrn2Broadcaster::timeouts t = patient())
        : m_thread(std::make_unique<plrnBroadcasterThread>(s, buf, stalls))
    {
        m_thread->setTimeouts(t);
        m_thread->start();
    }
    ~runningSender() { stop(); }
    void stop()
    {
        if (!m_thread) return;
        m_thread->stop();
        if (m_thread->isRunning()) m_thread->join();
    }
    void destroy()
    {
        stop();
        m_thread.reset();
    }
    plrn2Broadcaster* operator->() { return m_thread.get(); }

private:
    std::unique_ptr<plrnBroadcasterThread> m_thread;
};

// Keeps topping up an encoder buffer from its own thread while it lives.
class feeder {
public:
    feeder(fakeEncoder& enc, unsigned int bytes)
        : m_thread([this, &enc, bytes] {
              while (m_on) {
                  enc.fill(bytes);
                  std::this_thread::sleep_for(milliseconds(5));
              }
          })
    {
    }
    ~feeder() { stop(); }
    void stop()
    {
        m_on = false;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_on{true};
    std::thread m_thread;
};

bool isAudio(uint16_t type) { return type == 0x7000 || type == 0x8003; }

std::string audioOf(const server::session& s)
{
    std::string a;
    for (const auto& f : s.frames)
        if (isAudio(f.type)) a += f.payload;
    return a;
}

// The session's frames other than audio.
frames_t controlFrames(const server::session& s)
{
    frames_t out;
    for (const auto& f : s.frames)
        if (!isAudio(f.type)) out.push_back(f);
    return out;
}

bool streaming(const std::vector<server::session>& all, size_t n)
{
    if (all.size() <= n) return false;
    for (const auto& f : all[n].frames)
        if (isAudio(f.type)) return true;
    return false;
}

unsigned be16(const std::string& s, size_t at)
{
    return (unsigned(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}

// The complete documents of one title type, reassembled from their chunks.
// faults (when given) collects every chunk whose prefix or size is wrong.
std::vector<std::string> documents(const server::session& s, uint16_t type, unsigned maxPayload = 16377,
                                   std::string* faults = nullptr)
{
    std::vector<std::string> docs;
    std::string doc;
    unsigned expected = 1;
    for (const auto& f : s.frames) {
        if (f.type != type) continue;
        const unsigned span = f.payload.size() >= 6 ? be16(f.payload, 2) : 0;
        const bool ok = f.payload.size() > 6 && f.payload.size() <= maxPayload && be16(f.payload, 0) == 1 &&
                        be16(f.payload, 4) == expected && span >= expected && span <= 32;
        if (!ok && faults) *faults += "bad chunk " + std::to_string(expected) + "; ";
        doc += f.payload.substr(std::min<size_t>(6, f.payload.size()));
        if (expected >= span) {
            docs.push_back(doc);
            doc.clear();
            expected = 1;
        } else {
            ++expected;
        }
    }
    return docs;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
    return s;
}

metadataSink::metaEntry plrnTitle(const std::string& frameKeyedDocument)
{
    metadataSink::metaEntry e;
    e.rawMetadata = frameKeyedDocument;
    e.fromPlrnDJ2() = true;
    e.sendTime = std::time(nullptr);
    return e;
}

std::string titleDoc(const std::string& name)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>" + name + "</TIT2></metadata>";
}

// A temporary file of that content, open for reading, as the converter hands it over.
specialFileHandle tempFile(const std::string& content, std::string& path)
{
    path = "/tmp/cvmixd-plrn-XXXXXX";
    const int fd = ::mkstemp(path.data());
    FILE* f = ::fdopen(fd, "w+b");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fflush(f);
    return specialFileHandle(f, path);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The announcements (0x1050) and the file data (0x1051, concatenated between two announcements).
std::vector<std::pair<std::string, std::string>> uploads(const server::session& s)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : s.frames) {
        if (f.type == 0x1050) out.push_back({f.payload, ""});
        if (f.type == 0x1051 && !out.empty()) out.back().second += f.payload;
    }
    return out;
}

size_t countUploads(const std::vector<server::session>& all, size_t n, const std::string& announcement)
{
    if (all.size() <= n) return 0;
    size_t k = 0;
    for (const auto& f : all[n].frames)
        if (f.type == 0x1050 && f.payload == announcement) ++k;
    return k;
}

size_t fileBytes(const std::vector<server::session>& all, size_t n)
{
    size_t k = 0;
    if (all.size() > n)
        for (const auto& f : all[n].frames)
            if (f.type == 0x1051) k += f.payload.size();
    return k;
}

// The policy of a willing server that answers one request type of the first session its own way.
server::policy_t firstSession(uint16_t type, server::answer a)
{
    return [type, a](const server::frame& f, size_t session) {
        return session == 0 && f.type == type ? a : server::willing(f);
    };
}

// A willing server that answers requests of that type (and, when given, that payload) its own way.
server::policy_t answering(uint16_t type, const std::string& payload, server::answer a)
{
    return [=](const server::frame& f, size_t) {
        return f.type == type && (payload.empty() || f.payload == payload) ? a : server::willing(f);
    };
}

} // namespace

TEST(PlrnBroadcaster, Version20NegotiatesByteForByteAndStreams)
{
    broadcastRun run(speed);
    gConfig.assign_icyName(0, std::string(300, 'n'));
    gConfig.assign_icyGenre(0, "Jazz");
    gConfig.assign_icyUrl(0, "http://radio.example/");
    gConfig.assign_icyPub(0, "1");
    server srv;
    fakeEncoder enc(96000);
    enc.fill(40000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false, "mp3", 96000), enc.getBufferReference());

    ASSERT_TRUE(
        srv.waitFor([&] { return !srv.sessionsLocked().empty() && audioOf(srv.sessionsLocked()[0]).size() >= 40000; }));
    const server::session s = srv.sessions().at(0);
    EXPECT_EQ(s.error, "");
    const frames_t expected{{0x1001, "2:7:user:pass"},
                            {0x1002, std::string("96000:96000\0", 12)},
                            {0x1003, std::string("240:0\0", 6)},
                            {0x1008, std::string("16377:0\0", 8)},
                            {0x1100, std::string(255, 'n')},
                            {0x1101, "Jazz"},
                            {0x1102, "http://radio.example/"},
                            {0x1103, std::string("1\0", 2)},
                            {0x1006, ""},
                            {0x1004, ""}};
    ASSERT_GE(s.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.frames[i].type, expected[i].type) << i;
        EXPECT_EQ(s.frames[i].payload, expected[i].payload) << i;
    }
    // Then audio only, never more than a second of it in one frame, in order.
    size_t audioFrames = 0;
    for (size_t i = expected.size(); i < s.frames.size(); ++i) {
        EXPECT_EQ(s.frames[i].type, 0x7000);
        EXPECT_LE(s.frames[i].payload.size(), 12000u);
        ++audioFrames;
    }
    EXPECT_EQ(audioOf(s), pattern(40000));
    EXPECT_EQ(sender->getStatus(), "OK");
    // Stream bytes with their frame headers and ends; the negotiation is not counted.
    EXPECT_TRUE(eventually([&] { return sender->getBytesSent() == 40000 + 7 * audioFrames; }));
    EXPECT_EQ(run.countLog("Configuring ICY-NAME [" + std::string(255, 'n') + "]"), 1u);
}

TEST(PlrnBroadcaster, Version21EnciphersTheCredentialsWithTheServersKey)
{
    broadcastRun run(speed);
    const std::string key = "k3y-of-the-day";
    server srv;
    srv.setPolicy([&](const server::frame& f, size_t) {
        return f.type == 0x1009 ? server::answer{server::answer::reply, "ACK:" + key} : server::willing(f);
    });
    fakeEncoder enc(128000);
    enc.fill(20000);
    runningSender sender(run.stalls, endpointAt(srv.port(), true, "aacp"), enc.getBufferReference());

    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    const frames_t f = controlFrames(srv.sessions().at(0));
    ASSERT_GE(f.size(), 4u);
    const auto hex = [&](const std::string& s) {
        return xteaEncryptToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                                reinterpret_cast<const unsigned char*>(key.data()), key.size());
    };
    EXPECT_EQ(f[0].type, 0x1009);
    EXPECT_EQ(f[0].payload, "2.1");
    EXPECT_EQ(f[1].type, 0x1001);
    EXPECT_EQ(f[1].payload, "2.1:7:" + hex("user") + ":" + hex("pass"));
    EXPECT_EQ(f[2].type, 0x1040);
    EXPECT_EQ(f[2].payload, std::string("audio/aacp\0", 11));
    EXPECT_EQ(f[3].type, 0x1002);
    EXPECT_TRUE(srv.waitFor([&] { return audioOf(srv.sessionsLocked()[0]).size() >= 20000; }));
    const server::session streamed = srv.sessions()[0];
    for (const auto& fr : streamed.frames) {
        if (fr.payload.size() > 100) {
            EXPECT_EQ(fr.type, 0x8003);
        }
    }

    // No secret reaches the log: not the key, not the credentials, not their encoding.
    for (const std::string& t : run.logTexts())
        for (const std::string& secret : {key, std::string("user"), std::string("pass"), hex("user"), hex("pass")})
            EXPECT_EQ(t.find(secret), std::string::npos) << t;
}

TEST(PlrnBroadcaster, EveryRefusalDisconnectsAndTheNextAttemptStartsOver)
{
    struct Case {
        bool v21;
        uint16_t type;
        server::answer answer;
        std::string reason;
    };
    using A = server::answer;
    const Case cases[] = {
        {true, 0x1009, {A::reply, "NAK:nope"}, "Cipher response failed because nope"},
        {true, 0x1009, {A::reply, "ACK:" + std::string(257, 'k')}, "Cipher key is too long"},
        {false, 0x1001, {A::reply, "NAK:2.1:Deny"}, "Authentication failed because Deny"},
        {false, 0x1001, {A::reply, "ACK"}, "Badly formed authentication response. Needs 3 fields, only 2 received"},
        {false, 0x1001, {A::reply, "ACK:2.1:ok", 0x1003}, "Unexpected message type (4099) in authentication response."},
        {true, 0x1040, {A::reply, "NAK:bad type"}, "Mime type failed because bad type"},
        {false, 0x1002, {A::reply, ""}, "Unknown broadcast setup response []"},
        {false, 0x1003, {A::reply, "NAK:full"}, "Buffer negotiation failed because full"},
        {false, 0x1008, {A::reply, "ACK:16378"}, "Negotiated payload size larger than internal maximum"},
        {false, 0x1008, {A::reply, "ACK:6"}, "Negotiated payload size smaller than usable minimum"},
        {false, 0x1008, {A::reply, "ACK:abc"}, "Negotiated payload size smaller than usable minimum"},
        {false, 0x1006, {A::reply, "NAK:busy"}, "Metadata failed because busy"},
        {false, 0x1004, {A::reply, "NAK:full"}, "Standby failed because full"},
        {false, 0x1004, {A::reply, "\x01"}, "Unknown standby response [\\x01]"},
        {false, 0x1003, {A::drop, ""}, "Server went away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        broadcastRun run(speed);
        server srv;
        srv.setPolicy(firstSession(c.type, c.answer));
        fakeEncoder enc(128000);
        enc.fill(10000);
        runningSender sender(run.stalls, endpointAt(srv.port(), c.v21), enc.getBufferReference());
        // The refused attempt never streams; the next one does.
        ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 1); }));
        EXPECT_FALSE(streaming(srv.sessions(), 0));
        EXPECT_EQ(run.countLog(c.reason), 1u);
        EXPECT_EQ(run.countLog("Waiting 30 seconds"), 1u);
        EXPECT_TRUE(eventually([&] { return sender->getStatus() == "OK"; }));
    }
}

TEST(PlrnBroadcaster, StatusShowsTheReasonWhileItWaits)
{
    broadcastRun run(10); // the wait takes 3 s
    server srv;
    srv.setPolicy(firstSession(0x1004, {server::answer::reply, "NAK:full"}));
    fakeEncoder enc(128000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    EXPECT_TRUE(eventually([&] { return sender->getStatus() == "Disconnected - Standby failed because full"; }));
}

TEST(PlrnBroadcaster, IcyRefusalsOnlyWarn)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(answering(0x1103, "", {server::answer::reply, "NAK:Not allowed"}));
    fakeEncoder enc(128000);
    enc.fill(10000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    EXPECT_EQ(srv.sessions().size(), 1u);
    EXPECT_EQ(run.countLog("ICY-PUB failed because Not allowed"), 1u);
}

TEST(PlrnBroadcaster, NoErrorEndsTheThread)
{
    broadcastRun run(speed);
    {
        // An encoder type without an audio message type: every attempt fails at standby.
        server srv;
        fakeEncoder enc(128000);
        runningSender sender(run.stalls, endpointAt(srv.port(), false, "flac"), enc.getBufferReference());
        ASSERT_TRUE(srv.waitFor([&] { return srv.sessionsLocked().size() >= 3; }));
        // The same failure each time: logged once for the spell.
        EXPECT_EQ(run.countLog("Could not find pelorin type code for encoder type flac"), 1u);
        EXPECT_EQ(run.countLog("Waiting 30 seconds"), 1u);
    }
}

TEST(PlrnBroadcaster, ASilentServerTimesOut)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(firstSession(0x1002, {server::answer::silent, ""}));
    fakeEncoder enc(128000);
    enc.fill(10000);
    plrn2Broadcaster::timeouts t = patient();
    t.reply = 3000;
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference(), t);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 1); }));
    EXPECT_EQ(run.countLog("No response from server in time"), 1u);
}

// The stream bytes (frames with header and end) of a session after its standby request.
size_t streamBytes(const server::session& s)
{
    size_t n = 0;
    bool streamed = false;
    for (const auto& f : s.frames) {
        if (streamed) n += f.payload.size() + 7;
        if (f.type == 0x1004) streamed = true;
    }
    return n;
}

TEST(PlrnBroadcaster, APauseShorterThanTheBoundIsRiddenOut)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    feeder feed(enc, 16384);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    srv.setReading(false);
    // Blocked: a frame waits half sent.
    ASSERT_TRUE(eventually([&] { return sender->getBufferedBytes().first > 0 && sender->getBytesSent() > 0; }));
    const uint64_t before = sender->getBytesSent();
    EXPECT_EQ(sender->getStatus(), "OK");
    srv.setReading(true);
    EXPECT_TRUE(eventually([&] { return sender->getBytesSent() > before + 100000; }));
    feed.stop();
    EXPECT_EQ(srv.sessions().size(), 1u);
    EXPECT_EQ(run.countLog("Send timed out"), 0u);
}

// A sender held still for 40 s (here by a server that took nothing) with a
// full encoder buffer behind it catches up a few seconds at most, then keeps
// to its rate: it never sends its backlog at many times the rate.
TEST(PlrnBroadcaster, ASenderHeldStillKeepsToItsRateAfterwards)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000); // 16000 bytes a (scaled) second
    feeder feed(enc, 65536);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    srv.setReading(false);
    ASSERT_TRUE(eventually([&] { return sender->getBufferedBytes().first > 0; }));
    std::this_thread::sleep_for(scaledToReal(40000)); // the hold itself
    const auto audioBytes = [&] { return audioOf(srv.sessionsLocked()[0]).size(); };
    size_t before = 0;
    srv.waitFor([&] { return (before = audioBytes()), true; });
    const auto resumed = std::chrono::steady_clock::now();
    srv.setReading(true);
    // 30 s of audio: at most the 3 s of credit kept, a take and what the
    // socket held at the resumption (at most 6 s) may come ahead of the rate.
    ASSERT_TRUE(srv.waitFor([&] { return audioBytes() >= before + 30 * 16000; }, std::chrono::seconds(60)));
    const int64_t scaledMs =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - resumed).count() * speed;
    EXPECT_GE(scaledMs, 20000) << "30 s of audio in " << scaledMs << " ms";
    feed.stop();
    EXPECT_EQ(srv.sessions().size(), 1u);
}

TEST(PlrnBroadcaster, AServerThatTakesNothingForTheBoundIsDroppedAndReachedAgain)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    feeder feed(enc, 16384);
    plrn2Broadcaster::timeouts t = patient();
    t.sendStall = 30000;
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference(), t);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    sender->postMetadata(plrnTitle(titleDoc("Before the pause")));
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[0], 0x3902).size() == 1; }));

    // Stops reading for longer than the bound.
    srv.setReading(false);
    ASSERT_TRUE(eventually([&] { return sender->getStatus() == "Disconnected - Send timed out"; }));
    EXPECT_EQ(run.countLog("Send timed out"), 1u);
    // What the connection took after the server stopped reading: the sender's
    // bounded send queue, the server's small receive buffer and one frame, a
    // few seconds of audio rather than the megabytes of an unbounded queue.
    const uint64_t accepted = sender->getBytesSent();
    const size_t read = streamBytes(srv.sessions()[0]);
    EXPECT_LT(accepted - read, 8u * 16000u) << accepted << " accepted, " << read << " read";
    srv.setReading(true);

    // The next connection streams, the title again ahead of its audio.
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 1); }));
    ASSERT_TRUE(srv.waitFor([&] { return !documents(srv.sessionsLocked()[1], 0x3902).empty(); }));
    EXPECT_EQ(documents(srv.sessions()[1], 0x3902), std::vector<std::string>{titleDoc("Before the pause")});
    EXPECT_TRUE(eventually([&] { return sender->getStatus() == "OK"; }));
    feed.stop();
    EXPECT_TRUE(srv.sessions()[0].closed);
}

TEST(PlrnBroadcaster, ANegotiatedPayloadOf512CarriesAudioTitlesAndFiles)
{
    broadcastRun run(speed);
    server srv; // it refuses every frame above the size it agreed to
    srv.setPolicy(answering(0x1008, "", {server::answer::reply, "ACK:512"}));
    fakeEncoder enc(128000);
    enc.fill(40000);
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference());
    std::string path;
    sender->relaySpecialFile(tempFile(pattern(3000), path), specialFileConverter::intro);
    const std::string doc = titleDoc(std::string(1000, 'x'));
    sender->postMetadata(plrnTitle(doc));
    ASSERT_TRUE(srv.waitFor([&] {
        const auto& s = srv.sessionsLocked();
        return !s.empty() && audioOf(s[0]).size() == 40000 && fileBytes(s, 0) == 3000 &&
               documents(s[0], 0x3902, 512).size() == 1;
    }));
    const server::session got = srv.sessions()[0];
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(srv.sessions().size(), 1u);
    EXPECT_EQ(audioOf(got), pattern(40000));
    EXPECT_EQ(uploads(got), (std::vector<std::pair<std::string, std::string>>{{"intro:3000", pattern(3000)}}));
    std::string faults;
    EXPECT_EQ(documents(got, 0x3902, 512, &faults), std::vector<std::string>{doc});
    EXPECT_EQ(faults, "");
    EXPECT_EQ(run.countLog("Negotiated payload size is 512"), 1u);
}

TEST(PlrnBroadcaster, FileFramesAlternateWithAudioFrames)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy([](const server::frame& f, size_t) {
        if (f.type == 0x1008) return server::answer{server::answer::reply, "ACK:512"};
        if (f.type == 0x1050) return server::answer{server::answer::silent, ""};
        return server::willing(f);
    });
    fakeEncoder enc(128000);
    // Credit without end: every pass that may send audio does, while there is audio.
    enc.getBufferReference().setMeasuredBitrate(1e9);
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference());
    std::string path;
    sender->relaySpecialFile(tempFile(pattern(20000), path), specialFileConverter::intro);
    ASSERT_TRUE(srv.waitFor([&] { return countUploads(srv.sessionsLocked(), 0, "intro:20000") == 1; }));
    // Audio for the whole upload: held back by a server that does not read
    // until the announcement's reply is there. The pacer grants nothing until
    // the stream's clock has moved on from its start (a third of a second's
    // worth at the measured rate), so the reply waits until the sender has
    // taken audio and a second of it sits unacknowledged in the socket: the
    // server's window is closed, and after the top-up below the sender can
    // take no more than its send queue's bound (two seconds of audio), which
    // leaves the encoder far more than the upload's 39 audio frames.
    srv.setReading(false);
    enc.fill(262144);
    ASSERT_TRUE(eventually([&] { return sender->getBufferedBytes().first >= 16000; }));
    enc.fill(262144);
    srv.sendFrame(0x1050, "ACK");
    srv.setReading(true);
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 0) == 20000; }));

    const server::session got = srv.sessions()[0];
    EXPECT_EQ(got.error, "");
    std::string order; // F for a file frame, A for audio, from the first file frame on
    for (const auto& f : got.frames) {
        if (f.type == 0x1051) order += 'F';
        if (isAudio(f.type) && !order.empty()) order += 'A';
    }
    ASSERT_GE(order.size(), 79u);
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += i == 0 ? "F" : "AF";
    EXPECT_EQ(order.substr(0, 79), expected);
}

TEST(PlrnBroadcaster, AConnectFailingSpellIsLoggedOnceAndItsEndOnce)
{
    broadcastRun run(speed);
    gConfig.assign_plrnDebug(0, "1");
    // A port that refuses connections until the server takes it over.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    const int port = ntohs(sa.sin_port);
    fakeEncoder enc(128000);
    enc.fill(10000);
    runningSender sender(run.stalls, endpointAt(port, false), enc.getBufferReference());
    // Each attempt leaves its cause in the debug log.
    ASSERT_TRUE(eventually([&] { return run.countLog("Connect failed") >= 3; }));
    ::close(holder);
    server srv(port);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    EXPECT_EQ(run.countLog("Error connecting to stream host [waiting 30s]"), 1u);
    EXPECT_EQ(run.countLog("Creating stream socket"), 1u);
    EXPECT_EQ(run.countLog("Connecting to stream host"), 1u);
    EXPECT_EQ(run.countLog("Connected to stream host"), 1u);
}

TEST(PlrnBroadcaster, TitlesGoOutInChunksThatReassemble)
{
    broadcastRun run(speed);
    server srv;
    // 1000 bytes of document per chunk.
    srv.setPolicy(answering(0x1008, "", {server::answer::reply, "ACK:1006"}));
    fakeEncoder enc(128000);
    feeder feed(enc, 4000); // titles a second apart wait for their audio
    plrn2Broadcaster::settings s = endpointAt(srv.port(), false);
    s.radioMetadata = true;
    runningSender sender(run.stalls, s, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));

    const std::string big = titleDoc(std::string(2400, 't'));
    const std::string tooBig = titleDoc(std::string(32001, 'x'));
    const std::string small = titleDoc("Small");
    // A second apart: a title whose successor is due as well is dropped unsent.
    int64_t at = epochMs();
    for (const std::string* doc : {&big, &tooBig, &small}) {
        metadataSink::metaEntry e = plrnTitle(*doc);
        e.sendTimeMs = at;
        at += 1000;
        sender->postMetadata(e);
    }
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[0], 0x3902, 1006).size() >= 2; }));

    const server::session got = srv.sessions()[0];
    std::string faults;
    EXPECT_EQ(documents(got, 0x3902, 1006, &faults), (std::vector<std::string>{big, small}));
    EXPECT_EQ(documents(got, 0x3902, 1006).size(), 2u);
    std::vector<unsigned> spans;
    for (const auto& f : got.frames)
        if (f.type == 0x3902) spans.push_back(be16(f.payload, 2));
    EXPECT_EQ(spans, (std::vector<unsigned>{3, 3, 3, 1}));
    // The 0x3901 form of each, converted from the frame-keyed one, comes first.
    const std::vector<std::string> songs = documents(got, 0x3901, 1006);
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_EQ(songs[0], cleanMetadataText(metadata::radioXMLToSongXML(big)).hideAsString());
    documents(got, 0x3901, 1006, &faults);
    EXPECT_EQ(faults, "");
    size_t first3902 = 0, last3901 = 0;
    for (size_t i = 0; i < got.frames.size(); ++i) {
        if (got.frames[i].type == 0x3902 && !first3902) first3902 = i;
        if (got.frames[i].type == 0x3901 && !first3902) last3901 = i;
    }
    EXPECT_LT(last3901, first3902);
    EXPECT_EQ(run.countLog("Metadata is too large ["), 1u);
    EXPECT_EQ(run.countLog("Sending metadata 3902 [" + std::to_string(big.size()) + " bytes] content=\n"), 1u);
    EXPECT_EQ(sender->getLastLocal()->rawMetadata, small);
}

// Every character reaches the server as it was; a file name that is not
// UTF-8 is read as ISO-8859-1.
TEST(PlrnBroadcaster, TitlesKeepEveryCharacterInBothDocuments)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    enc.fill(50000);
    plrn2Broadcaster::settings s = endpointAt(srv.port(), false);
    s.radioMetadata = true;
    runningSender sender(run.stalls, s, enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    const auto tagged = [](const std::string& title) {
        metadataSink::metaEntry e("/music/x.mp3", tags({{"TIT2", title}}), 0);
        e.sendTime = std::time(nullptr);
        return e;
    };
    const auto named = [](const std::string& path) {
        metadataSink::metaEntry e(path, metadata(), 0);
        e.sendTime = std::time(nullptr);
        return e;
    };
    const struct {
        const char* name;
        metadataSink::metaEntry entry;
        std::string shown;
    } cases[] = {
        {"latin1_file_name", named("/music/Caf\xE9 cr\xE8me.mp3"), "Caf\xC3\xA9 cr\xC3\xA8me"},
        {"euro_sign", tagged("5 \xE2\x82\xAC"), "5 \xE2\x82\xAC"},
        {"greek", tagged("\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"),
         "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},
        {"cyrillic", tagged("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"),
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"cjk", tagged("\xE6\x9D\xB1\xE4\xBA\xAC \xE3\x81\xAE\xE5\xA4\x9C"),
         "\xE6\x9D\xB1\xE4\xBA\xAC \xE3\x81\xAE\xE5\xA4\x9C"},
        {"controls_go", tagged("a\x01" "b"), "ab"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sender->postMetadata(c.entry);
        ++n;
        ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[0], 0x3902).size() == n; }));
        const server::session got = srv.sessions()[0];
        const std::string frameKeyed = documents(got, 0x3902).back();
        EXPECT_NE(frameKeyed.find("<TIT2>" + c.shown + "</TIT2>"), std::string::npos) << frameKeyed;
        ASSERT_EQ(documents(got, 0x3901).size(), n);
        const std::string song = documents(got, 0x3901).back();
        EXPECT_NE(song.find("<name>" + c.shown + "</name>"), std::string::npos) << song;
    }
}

namespace {

// Whether the server has the first `bytes` of audio and the sender counts
// none of it as still on its way.
bool allAudioDelivered(const server& srv, runningSender& sender, size_t bytes)
{
    return srv.waitFor([&] {
        const auto& all = srv.sessionsLocked();
        return !all.empty() && audioOf(all[0]).size() == bytes;
    }) && eventually([&] { return sender->getTimingAdjustment().first == 0; });
}

} // namespace

// A title is timed by the audio ahead of it: it goes once that audio is on
// its way, however fast the stream moves (here a hundred times the rate).
TEST(PlrnBroadcaster, TitlesWaitForTheirAudioAndStaleOnesAreDropped)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    enc.fill(50000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(allAudioDelivered(srv, sender, 50000));

    metadataSink::metaEntry stale = plrnTitle(titleDoc("Stale"));
    stale.sendTime -= 301;
    // Two seconds of audio ahead of it: 32000 bytes at 128 kbit/s.
    metadataSink::metaEntry later = plrnTitle(titleDoc("Later"));
    later.sendTimeMs = epochMs() + 2000;
    sender->postMetadata(stale);
    sender->postMetadata(later);
    sender->postMetadata(plrnTitle(titleDoc("Behind")));
    EXPECT_TRUE(eventually([&] { return run.countLog("dropped stale metadata") == 1; }));
    enc.fill(50000);
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[0], 0x3902).size() == 2; }));
    const server::session got = srv.sessions()[0];
    EXPECT_EQ(documents(got, 0x3902), (std::vector<std::string>{titleDoc("Later"), titleDoc("Behind")}));
    size_t before = 0;
    for (const auto& f : got.frames) {
        if (f.type == 0x3902) break;
        if (isAudio(f.type)) before += f.payload.size();
    }
    // Within one frame of its audio.
    EXPECT_GE(before, 50000u + 32000u - 100u) << "too early";
    EXPECT_LE(before, 50000u + 32000u + 16000u) << "too late";
}

// Two titles due at one moment but posted a while apart: the clock has moved
// on for the second, which must not place it ahead of the first.
TEST(PlrnBroadcaster, ATitleDueWithTheNextOneIsPassedOverHoweverLateTheNextIsPosted)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    enc.fill(16000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(allAudioDelivered(srv, sender, 16000));

    const int64_t due = epochMs() + 2000;
    metadataSink::metaEntry first = plrnTitle(titleDoc("Passed over"));
    first.sendTimeMs = due;
    metadataSink::metaEntry second = plrnTitle(titleDoc("Next"));
    second.sendTimeMs = due;
    sender->postMetadata(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // 3200 bytes' worth of clock
    sender->postMetadata(second);
    enc.fill(50000);
    ASSERT_TRUE(srv.waitFor([&] { return !documents(srv.sessionsLocked()[0], 0x3902).empty(); }));
    ASSERT_TRUE(srv.waitFor([&] { return audioOf(srv.sessionsLocked()[0]).size() == 66000; }));
    EXPECT_EQ(documents(srv.sessions()[0], 0x3902), std::vector<std::string>{titleDoc("Next")});
    EXPECT_EQ(run.countLog("dropped metadata that the next title overtook"), 1);
}

TEST(PlrnBroadcaster, TheLastTitleSentGoesAgainAfterAReconnect)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    feeder feed(enc, 4000);
    runningSender sender(run.stalls, endpointAt(srv.port(), false), enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    sender->postMetadata(plrnTitle(titleDoc("First")));
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[0], 0x3902).size() == 1; }));

    // A reconnect with nothing newer waiting: the same title again.
    srv.dropConnections();
    ASSERT_TRUE(srv.waitFor(
        [&] { return srv.sessionsLocked().size() > 1 && documents(srv.sessionsLocked()[1], 0x3902).size() == 1; }));
    EXPECT_EQ(documents(srv.sessions()[1], 0x3902), std::vector<std::string>{titleDoc("First")});

    // A newer title waits when the next connection streams: only the newer one goes.
    srv.dropConnections();
    sender->postMetadata(plrnTitle(titleDoc("Second")));
    ASSERT_TRUE(srv.waitFor([&] {
        return srv.sessionsLocked().size() > 2 && streaming(srv.sessionsLocked(), 2) &&
               !documents(srv.sessionsLocked()[2], 0x3902).empty();
    }));
    // Anything the connection would still send of the older titles comes before a newer one.
    sender->postMetadata(plrnTitle(titleDoc("Third")));
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked().back(), 0x3902).size() >= 2; }));
    feed.stop();
    const auto all = srv.sessions();
    std::vector<std::string> everything;
    for (const auto& s : all)
        for (const auto& d : documents(s, 0x3902)) everything.push_back(d);
    // Second went out once (on whichever connection took it whole), never followed by First.
    EXPECT_EQ(std::count(everything.begin(), everything.end(), titleDoc("Second")), 1);
    EXPECT_EQ(everything, (std::vector<std::string>{titleDoc("First"), titleDoc("First"), titleDoc("Second"),
                                                    titleDoc("Third")}));
    EXPECT_EQ(documents(all[2], 0x3902), (std::vector<std::string>{titleDoc("Second"), titleDoc("Third")}));
}

TEST(PlrnBroadcaster, IntroIsUploadedAndSentAgainAfterAReconnect)
{
    broadcastRun run(speed);
    server srv;
    fakeEncoder enc(128000);
    enc.fill(100000);
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference());
    std::string path;
    const std::string content = pattern(40000);
    sender->relaySpecialFile(tempFile(content, path), specialFileConverter::intro);
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 0) == 40000; }));

    const server::session first = srv.sessions()[0];
    EXPECT_EQ(uploads(first), (std::vector<std::pair<std::string, std::string>>{{"intro:40000", content}}));
    std::vector<size_t> sizes;
    for (const auto& f : first.frames)
        if (f.type == 0x1051) sizes.push_back(f.payload.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{16377, 16377, 7246}));
    EXPECT_TRUE(eventually([&] { return run.countLog("intro succesfully transfered to server") == 1; }));

    srv.dropConnections();
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 1) == 40000; }));
    EXPECT_EQ(uploads(srv.sessions()[1]), (std::vector<std::pair<std::string, std::string>>{{"intro:40000", content}}));
    EXPECT_TRUE(exists(path));
    sender.destroy();
    EXPECT_FALSE(exists(path));
}

// Only the audio among the bytes the socket still holds counts, wherever it
// lies between title and file frames.
TEST(PlrnAudioAhead, CountsTheAudioAmongTheQueuedBytes)
{
    plrnAudioAhead ahead;
    ahead.sent(100, 6, 96);   // an audio frame: header, 90 bytes of audio, terminator
    ahead.sent(40, 0, 0);     // title frames
    ahead.sent(30, 6, 26);    // audio
    ahead.sent(20, 10, 99);   // an audio frame cut short: its first 10 bytes of audio went
    struct queueCase {
        uint64_t queued;
        uint64_t audio;
    };
    for (const queueCase& c : {queueCase{1000, 90 + 20 + 10}, queueCase{190, 90 + 20 + 10},
                               queueCase{150, 56 + 20 + 10}, queueCase{80, 20 + 10}, queueCase{50, 20 + 10},
                               queueCase{24, 10}, queueCase{5, 5}}) {
        SCOPED_TRACE(c.queued);
        EXPECT_EQ(ahead.queuedAudio(c.queued), c.audio);
    }
    // What the peer took is forgotten; a new connection starts from nothing.
    EXPECT_EQ(ahead.queuedAudio(1000), 10u);
    ahead.reset();
    ahead.sent(10, 0, 10);
    EXPECT_EQ(ahead.queuedAudio(10), 10u);
}

// A title is timed by the audio still ahead of it. An upload's file frames,
// queued where a title posted now would follow them, are no audio: counted,
// they made the title due late, level with the next one, which dropped it.
TEST(PlrnBroadcaster, TitleTimingCountsTheAudioAheadAndNotAnUploadQueuedBesideIt)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(answering(0x1050, "", server::answer{server::answer::silent, ""}));
    fakeEncoder enc(128000);
    enc.fill(20000);
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference());
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    ASSERT_TRUE(srv.waitFor([&] { return audioOf(srv.sessionsLocked()[0]).size() == 20000; }));
    ASSERT_TRUE(eventually([&] { return sender->getTimingAdjustment().first == 0; })) << "all audio arrived";

    // The server stops reading; the upload is acknowledged and its frames fill the way.
    srv.setReading(false);
    std::string path;
    sender->relaySpecialFile(tempFile(pattern(200000), path), specialFileConverter::intro);
    ASSERT_TRUE(eventually([&] { return run.countLog("Transfering intro file to server") == 1; }));
    srv.sendFrame(0x1050, "ACK");
    const auto queued = [&] { return sender->getBufferedBytes().first; };
    ASSERT_TRUE(eventually([&] { return queued() >= 16377 * 2; })) << queued();
    EXPECT_EQ(sender->getTimingAdjustment().first, 0) << queued() << " bytes of file frames wait, no audio";

    // Audio behind the upload counts once it is on its way; all of it arrives.
    enc.fill(40000);
    srv.setReading(true);
    ASSERT_TRUE(srv.waitFor([&] {
        return fileBytes(srv.sessionsLocked(), 0) == 200000 && audioOf(srv.sessionsLocked()[0]).size() == 60000;
    }));
    EXPECT_TRUE(eventually([&] { return sender->getTimingAdjustment().first == 0; }));
    EXPECT_EQ(srv.sessions()[0].error, "");
}

TEST(PlrnBroadcaster, AReconnectResendsIntroThenBackupThenTheInterruptedUpload)
{
    broadcastRun run(speed);
    server srv;
    // The third announcement of the first connection is never answered.
    std::atomic<int> announcements{0};
    srv.setPolicy([&](const server::frame& f, size_t session) {
        if (f.type == 0x1050 && session == 0 && ++announcements == 3) return server::answer{server::answer::silent, ""};
        return server::willing(f);
    });
    fakeEncoder enc(128000);
    enc.fill(100000);
    plrn2Broadcaster::timeouts t = patient();
    t.fileReply = 100000000;
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference(), t);
    std::string backupPath, introPath, nextPath;
    sender->relaySpecialFile(tempFile(pattern(1000), backupPath), specialFileConverter::backup);
    sender->relaySpecialFile(tempFile(pattern(2000), introPath), specialFileConverter::intro);
    sender->relaySpecialFile(tempFile(pattern(3000), nextPath), specialFileConverter::backup);
    ASSERT_TRUE(srv.waitFor([&] { return countUploads(srv.sessionsLocked(), 0, "backup:3000") == 1; }));
    srv.dropConnections();
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 1) == 6000; }));
    const auto second = uploads(srv.sessions()[1]);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].first, "intro:2000");
    EXPECT_EQ(second[1].first, "backup:1000");
    EXPECT_EQ(second[2].first, "backup:3000");
    // The new backup replaced the old one, which is gone.
    EXPECT_TRUE(eventually([&] { return !exists(backupPath); }));
    EXPECT_TRUE(exists(introPath));
}

TEST(PlrnBroadcaster, AFailedClearTakesOnlyItselfOffTheQueue)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(answering(0x1050, "backup:0", {server::answer::reply, "NAK:no"}));
    fakeEncoder enc(128000);
    enc.fill(100000);
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference());
    std::string path;
    sender->clearSpecialFile(specialFileConverter::backup);
    sender->relaySpecialFile(tempFile(pattern(500), path), specialFileConverter::backup);
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 0) == 500; }));
    EXPECT_EQ(run.countLog("[PLRN2] File transfer failed because no"), 1u);
    EXPECT_EQ(uploads(srv.sessions()[0]),
              (std::vector<std::pair<std::string, std::string>>{{"backup:0", ""}, {"backup:500", pattern(500)}}));
    srv.dropConnections();
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 1) == 500; }));
    EXPECT_EQ(uploads(srv.sessions()[1]),
              (std::vector<std::pair<std::string, std::string>>{{"backup:500", pattern(500)}}));
}

TEST(PlrnBroadcaster, AnUnansweredAnnouncementHoldsUpNeitherAudioNorTitles)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(answering(0x1050, "intro:1000", {server::answer::silent, ""}));
    fakeEncoder enc(128000);
    feeder feed(enc, 4000);
    plrn2Broadcaster::timeouts t = patient();
    t.fileReply = 200000; // 2 s
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference(), t);
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 0); }));
    std::string stuck, next;
    sender->relaySpecialFile(tempFile(pattern(1000), stuck), specialFileConverter::intro);
    ASSERT_TRUE(srv.waitFor([&] { return countUploads(srv.sessionsLocked(), 0, "intro:1000") == 1; }));
    const size_t audioThen = audioOf(srv.sessions()[0]).size();
    sender->postMetadata(plrnTitle(titleDoc("Meanwhile")));
    EXPECT_TRUE(srv.waitFor([&] {
        return audioOf(srv.sessionsLocked()[0]).size() > audioThen + 20000 &&
               documents(srv.sessionsLocked()[0], 0x3902).size() == 1;
    }));
    EXPECT_EQ(fileBytes(srv.sessions(), 0), 0u);

    // Given up on: the file goes, the stream stays; the late reply is not taken for the next one's.
    ASSERT_TRUE(eventually([&] { return run.countLog("No file transfer response from server in time") == 1; }));
    EXPECT_TRUE(eventually([&] { return !exists(stuck); }));
    srv.setPolicy(answering(0x1050, "", {server::answer::silent, ""}));
    sender->relaySpecialFile(tempFile(pattern(700), next), specialFileConverter::intro);
    ASSERT_TRUE(srv.waitFor([&] { return countUploads(srv.sessionsLocked(), 0, "intro:700") == 1; }));
    srv.sendFrame(0x1050, "ACK"); // the late one
    EXPECT_TRUE(eventually([&] { return run.countLog("Late file transfer response ignored") == 1; }));
    srv.sendFrame(0x1050, "ACK");
    ASSERT_TRUE(srv.waitFor([&] { return fileBytes(srv.sessionsLocked(), 0) == 700; }));
    feed.stop();
    EXPECT_EQ(srv.sessions().size(), 1u);
}

TEST(PlrnBroadcaster, AReadErrorDuringAnUploadDropsTheConnection)
{
    broadcastRun run(speed);
    server srv;
    srv.setPolicy(answering(0x1050, "intro:40000", {server::answer::silent, ""}));
    fakeEncoder enc(128000);
    // Audio keeps coming, as from a real encoder: the session after the drop has some to stream
    // however long the first one took.
    feeder feed(enc, 4000);
    plrn2Broadcaster::timeouts t = patient();
    t.fileReply = 100000000;
    runningSender sender(run.stalls, endpointAt(srv.port(), true), enc.getBufferReference(), t);
    std::string path;
    sender->relaySpecialFile(tempFile(pattern(40000), path), specialFileConverter::intro);
    ASSERT_TRUE(srv.waitFor([&] { return countUploads(srv.sessionsLocked(), 0, "intro:40000") == 1; }));
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    srv.sendFrame(0x1050, "ACK");
    ASSERT_TRUE(srv.waitFor([&] { return streaming(srv.sessionsLocked(), 1); }));
    EXPECT_TRUE(srv.sessions()[0].closed);
    EXPECT_EQ(fileBytes(srv.sessions(), 0), 0u);
    EXPECT_EQ(run.countLog("I/O error reading from file " + path), 1u);
    EXPECT_FALSE(exists(path));
    // A file still queued would go out before anything posted now.
    sender->postMetadata(plrnTitle(titleDoc("After")));
    ASSERT_TRUE(srv.waitFor([&] { return documents(srv.sessionsLocked()[1], 0x3902).size() == 1; }));
    EXPECT_TRUE(uploads(srv.sessions()[1]).empty());
    feed.stop();
}

TEST(PlrnBroadcaster, SpecialFilesNeedVersion21AndAnOpenFile)
{
    broadcastRun run(speed);
    fakeEncoder enc(128000);
    plrn2Broadcaster v20(endpointAt(1, false), enc.getBufferReference(), run.stalls);
    std::string path;
    try {
        v20.relaySpecialFile(tempFile("x", path), specialFileConverter::intro);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pelorin 2.0 does not support special file relays");
    }
    EXPECT_FALSE(exists(path)) << "a refused file stays on disk";
    EXPECT_THROW(v20.clearSpecialFile(specialFileConverter::backup), std::runtime_error);

    plrn2Broadcaster v21(endpointAt(1, true), enc.getBufferReference(), run.stalls);
    v21.relaySpecialFile(specialFileHandle(nullptr, ""), specialFileConverter::intro);
    EXPECT_EQ(run.countLog("relaySpecialFile() got null file handle or empty name"), 1u);
    EXPECT_EQ(plrn2Broadcaster::specialFileTypeName(specialFileConverter::intro), "intro");
    EXPECT_EQ(plrn2Broadcaster::specialFileTypeName(specialFileConverter::backup), "backup");
    EXPECT_THROW(plrn2Broadcaster::specialFileTypeName(static_cast<specialFileConverter::serverFile_t>(5)),
                 std::runtime_error);
    // Everything queued goes with the broadcaster.
    std::string a, b;
    {
        plrn2Broadcaster queued(endpointAt(1, true), enc.getBufferReference(), run.stalls);
        queued.relaySpecialFile(tempFile("a", a), specialFileConverter::intro);
        queued.relaySpecialFile(tempFile("b", b), specialFileConverter::backup);
        EXPECT_TRUE(exists(a) && exists(b));
    }
    EXPECT_FALSE(exists(a) || exists(b));
}
