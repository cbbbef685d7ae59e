// The decode thread over the real playlist manager, gain stages and link,
// with threaded test encoders and fakes of the source-and-endpoint manager,
// the DJ manager, the relay source and the ReplayGain calculator, all handed
// to it by constructor.

#include "engine/decodethread.h"

#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "engine/tests/support/fakecomponents.h"
#include "engine/tests/support/titlerecorder.h"
#include "audio/tests/support/testcodecs.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using testcodecs::waitUntil;
using threadedEncoder = specific_encoder<testEncoder>;
using strings = std::vector<std::string>;

constexpr int rate = 8000;

// ---- fakes of the neighbouring components

// The titles, and whether the content is timed, in the order they come.
class fakeSources : public fakes::titleRecorder, public timedContentSink {
public:
    void setTimedContent(bool timed) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_timed.push_back(timed);
    }
    std::vector<bool> timed() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_timed;
    }

private:
    mutable std::mutex m_lock;
    std::vector<bool> m_timed;
};

// The first playlist extension a post carried.
std::string firstExtension(const fakes::titleRecorder& titles)
{
    for (const auto& p : titles.posts())
        if (!p.entry.extensionXML.empty()) return p.entry.extensionXML.hideAsString();
    return "";
}

class fakeHeadStart : public replayGainHeadStart {
public:
    bool waitForHeadStart(int ms) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
        return ready.load();
    }
    std::atomic<bool> ready{false};
};

// Takes nothing from its ring and returns at once: input that is never a whole frame.
std::atomic<int> stuckCalls{0};
class stuckDecoder : public testDecoder {
public:
    stuckDecoder() : testDecoder(rate, 1, 4096, 0) {}

protected:
    void feed(inputBuffer_t&, const pcmOutput_t&) override { ++stuckCalls; }
};

// Holds back what it last read from its ring, as a stream decoder holds input
// it has taken in, and gives it out at the next read or when finalized.
std::atomic<int> holdingGone{0};
class holdingDecoder : public testDecoder {
public:
    holdingDecoder() : testDecoder(rate, 1, 4096, 0) {}
    ~holdingDecoder() override { ++holdingGone; }

protected:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override
    {
        std::vector<char> block(4096);
        const unsigned int n = ring.read(block.data(), unsigned(block.size()));
        if (!n) {
            waitForLiveInput(ring);
            return;
        }
        block.resize(n);
        if (!m_held.empty()) stage(rate, 1, m_held.data(), m_held.size());
        m_held = std::move(block);
    }
    bool finishFeed(const pcmOutput_t& stage) override
    {
        if (m_held.empty()) return false;
        stage(rate, 1, m_held.data(), m_held.size());
        m_held.clear();
        return true;
    }

private:
    std::vector<char> m_held;
};

// Hands on all that waits in its ring, up to a second, as one block.
std::atomic<int> wholeGone{0};
class wholeDecoder : public testDecoder {
public:
    wholeDecoder() : testDecoder(rate, 1, 4096, 0) {}
    ~wholeDecoder() override { ++wholeGone; }

protected:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override
    {
        std::vector<char> block(2 * rate);
        const unsigned int n = ring.read(block.data(), unsigned(block.size()));
        if (!n) return waitForLiveInput(ring);
        stage(rate, 1, block.data(), n);
    }
};

std::unique_ptr<abstractDecoder> testMaker(const uniString::utf8& type)
{
    if (type == uniString::utf8("whole")) return std::make_unique<wholeDecoder>();
    if (type == uniString::utf8("test")) return std::make_unique<testDecoder>(rate, 1, 4096, 0);
    if (type == uniString::utf8("holding")) return std::make_unique<holdingDecoder>();
    if (type == uniString::utf8("stuck")) return std::make_unique<stuckDecoder>();
    if (type == uniString::utf8("mpeg")) { // opens, then fails at its first piece
        auto d = std::make_unique<testDecoder>(rate, 1, 4096, 4);
        d->failAtBlock(1);
        return d;
    }
    return decoderFactory().make(type);
}

// ---- fixtures made at test time

void setOption(const std::string& key, const std::string& value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

// The bytes of a WAV file's data chunk.
std::vector<char> wavData(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t pos = 12; pos + 8 <= all.size();) {
        const uint32_t size = uint32_t(uint8_t(all[pos + 4])) | uint32_t(uint8_t(all[pos + 5])) << 8 |
                              uint32_t(uint8_t(all[pos + 6])) << 16 | uint32_t(uint8_t(all[pos + 7])) << 24;
        if (std::string(all.data() + pos, 4) == "data")
            return std::vector<char>(all.begin() + long(pos + 8), all.begin() + long(std::min(all.size(), pos + 8 + size)));
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("wavData: no data chunk in " + file);
}

std::vector<char> join(std::initializer_list<const std::vector<char>*> parts)
{
    std::vector<char> all;
    for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
}

bool startsWith(const std::vector<char>& data, const std::vector<char>& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// What the decode thread is handed. None of it is in a process-wide pointer
// or a run object's registrations: a thread that looked there would find
// no gain stages, link, playlist, rings or sources.
struct handedParts {
    explicit handedParts(bool crossfade)
    {
        link.setUseCrossfade(crossfade);
        gains.addGainStages();
    }
    decodeParts parts() { return {link, gains, *playlists, djRing, captureRing, relayRing, sources, failure}; }

    decoderEncoderLink link;
    dspMgr gains;
    std::unique_ptr<playlistMgr> playlists = std::make_unique<playlistMgr>();
    inputBuffer_t djRing{1 << 20};
    inputBuffer_t captureRing{1 << 20};
    inputBuffer_t relayRing{1 << 20};
    sourceRegistrations sources;
    serviceFailure failure;
};

class DecodeThread : public ::testing::Test {
protected:
    explicit DecodeThread(bool crossfade = false) : handed(crossfade)
    {
        setkill(false);
        timeShift = 0.0;
        setOption("shuffle", "0");
        setOption("capturesamplerate", std::to_string(rate));
        setOption("capturechannels", "1");
        nextTrackFlag = 0;
        handed.sources.source = &sources;
        handed.sources.timedContent = &sources;
        handed.sources.dj = &dj;
        handed.sources.relay = &relay;
    }
    ~DecodeThread() override
    {
        stop();
        timeShift = 0.0;
        nextTrackFlag = 0;
        gConfig.clearAll();
    }

    // seconds of a tone at `hz` as folder/<name>.
    std::string tone(const std::string& name, double seconds, int hz)
    {
        const std::string file = folder.path(name);
        const std::string command = "sox -n -r " + std::to_string(rate) + " -c 1 -b 16 '" + file + "' synth " +
                                    std::to_string(seconds) + " sine " + std::to_string(hz) + " 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed (is sox installed?): " + command);
        return file;
    }
    // The main playlist of the entries; those named gone* exist while it is read and are removed then.
    void playlist(const strings& entries)
    {
        for (const auto& e : entries)
            if (e.starts_with("gone")) folder.write(e, "");
        std::string text;
        for (const auto& e : entries) text += (e.starts_with("/") ? e : folder.path(e)) + "\n";
        const std::string file = folder.write("main.lst", text);
        // A fresh manager: the main playlist's entries are cached by the one that read them.
        if (thread && thread->isRunning()) throw std::logic_error("playlist: the decode thread still runs");
        thread.reset(); // it was handed the manager that goes
        handed.playlists = std::make_unique<playlistMgr>();
        handed.playlists->installMainPlaylist(uniString::utf8(file), "", "");
        for (const auto& e : entries)
            if (e.starts_with("gone")) std::remove(folder.path(e).c_str());
    }
    threadedEncoder& encoder()
    {
        if (!enc || !enc->isRunning()) {
            enc.reset();
            enc = std::make_unique<threadedEncoder>(true, rate, 1);
            enc->linkTo(handed.link);
            enc->start();
        }
        return *enc;
    }
    // The decode thread plays only while some endpoint encoder runs.
    void start()
    {
        encoder();
        startWithoutEncoder();
    }
    void startWithoutEncoder(std::chrono::milliseconds stallAfter = decode::liveStallAfter)
    {
        thread = std::make_unique<Tthread<decode>>(handed.parts(), &testMaker, stallAfter);
        thread->start();
    }
    // Sets the stop flag and joins the threads (their objects stay for
    // inspection); returns how long the decode thread's join took.
    std::chrono::milliseconds stop()
    {
        setkill(true);
        const auto begin = std::chrono::steady_clock::now();
        if (thread && thread->isRunning()) thread->join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        if (enc && enc->isRunning()) enc->join();
        setkill(false);
        return took;
    }
    bool waitPosts(size_t n, int ms = 5000)
    {
        return waitUntil([&] { return sources.postCount() >= n; }, ms);
    }
    // Log texts of the decode thread only.
    strings decodeLog()
    {
        strings r;
        for (auto& t : log.texts())
            if (t.starts_with("[DECODE] ")) r.push_back(t);
        return r;
    }
    // Adds the decode thread's texts logged since the last call to seen.
    const strings& collectDecodeLog(strings& seen)
    {
        const strings now = decodeLog();
        seen.insert(seen.end(), now.begin(), now.end());
        return seen;
    }
    static size_t count(const strings& texts, const std::string& part)
    {
        return size_t(std::count_if(texts.begin(), texts.end(),
                                    [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }
    std::vector<std::string> postedTitles()
    {
        std::vector<std::string> r;
        for (const auto& t : sources.posts()) r.push_back(t.title);
        return r;
    }

    logCapture log;
    tempFolder folder{"decode"};
    handedParts handed;
    fakeSources sources;
    fakes::liveSource dj;
    fakes::liveSource relay;
    std::unique_ptr<threadedEncoder> enc;
    std::unique_ptr<Tthread<decode>> thread;
};

} // namespace

TEST_F(DecodeThread, PlaysThePlaylistInOrderThroughGainAndLink)
{
    const auto a = wavData(tone("a.wav", 0.6, 300));
    const auto b = wavData(tone("b.wav", 0.1, 500));
    const auto c = wavData(tone("c.wav", 0.3, 700));
    playlist({"a.wav", "b.wav", "c.wav"});
    threadedEncoder& e = encoder();
    start();
    ASSERT_TRUE(waitPosts(4));
    const auto all = join({&a, &b, &c});
    ASSERT_TRUE(waitUntil([&] { return e.received().size() >= all.size(); }));
    EXPECT_TRUE(startsWith(e.received(), all));
    EXPECT_EQ(stop() < 500ms, true);

    const strings titles = postedTitles();
    ASSERT_GE(titles.size(), 4u);
    EXPECT_EQ(strings(titles.begin(), titles.begin() + 4),
              (strings{folder.path("a.wav"), folder.path("b.wav"), folder.path("c.wav"), folder.path("a.wav")}));
    for (const auto& r : sources.posts()) EXPECT_EQ(r.source.which(), int(source_t::DISK));
    EXPECT_NE(firstExtension(sources).find(">b<"), std::string::npos) << firstExtension(sources);
    EXPECT_FALSE(sources.timed().at(0)); // playlist content is not timed
    EXPECT_TRUE(sources.restores().empty());

    const strings texts = decodeLog();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "[DECODE] Giving replay gain calculator a head start");
    EXPECT_EQ(texts[1], "[DECODE] Begin decoding");
    EXPECT_EQ(texts[2], "[DECODE] Next file is " + folder.path("a.wav"));
    EXPECT_EQ(texts.back(), "[DECODE] Exiting decoder thread");
    EXPECT_FALSE(handed.failure.failed());
}

TEST_F(DecodeThread, SkipsUnreadableEntriesWithOneRecordEach)
{
    const auto a = wavData(tone("a.wav", 0.1, 300));
    const auto b = wavData(tone("b.wav", 0.1, 500));
    folder.write("garbage.wav", "this is not a wave file at all, not even close to one");
    // A control byte in a name reaches the log escaped.
    folder.write("no\x1bsuffix", "no decoder takes a file without a suffix");
    // Opening a FIFO that nobody writes would block for good.
    ASSERT_EQ(::mkfifo(folder.path("fifo.wav").c_str(), 0600), 0);
    // AAC files are DJ and relay streams only; a folder's glob still lists them.
    std::filesystem::create_directory(folder.path("aac"));
    folder.write("aac/song.aac", std::string("\xFF\xF1\x50\x80\x02\x1F\xFC") + std::string(9, '\0'));
    playlist({"a.wav", "gone.wav", "garbage.wav", "no\x1bsuffix", "fifo.wav", "aac/*", "b.wav"});
    threadedEncoder& e = encoder();
    start();
    ASSERT_TRUE(waitPosts(3));
    stop();

    const strings titles = postedTitles();
    EXPECT_EQ(strings(titles.begin(), titles.begin() + 3),
              (strings{folder.path("a.wav"), folder.path("b.wav"), folder.path("a.wav")}));
    EXPECT_TRUE(startsWith(e.received(), join({&a, &b})));
    const strings texts = decodeLog();
    // The first pass: each bad entry announced and refused once, then b.
    const auto first = std::find(texts.begin(), texts.end(), "[DECODE] Next file is " + folder.path("gone.wav"));
    ASSERT_NE(first, texts.end());
    ASSERT_GE(texts.end() - first, 11);
    // Each refusal says why, and names the file.
    EXPECT_EQ(first[1], "[DECODE] Error opening " + folder.path("gone.wav") + " (No such file or directory), skipped");
    EXPECT_EQ(first[2], "[DECODE] Next file is " + folder.path("garbage.wav"));
    EXPECT_TRUE(first[3].starts_with("[DECODE] " + folder.path("garbage.wav") + ": ")) << first[3];
    EXPECT_EQ(first[4], "[DECODE] Next file is " + folder.path("no\\x1bsuffix"));
    EXPECT_EQ(first[5], "[DECODE] Error. No decoder for " + folder.path("no\\x1bsuffix") + ", skipped");
    EXPECT_EQ(first[6], "[DECODE] Next file is " + folder.path("fifo.wav"));
    EXPECT_EQ(first[7], "[DECODE] Error opening " + folder.path("fifo.wav") + " (is not a regular file), skipped");
    EXPECT_EQ(first[8], "[DECODE] Next file is " + folder.path("aac/song.aac"));
    EXPECT_EQ(first[9], "[DECODE] " + folder.path("aac/song.aac") + ": AAC decoder cannot be used for a disk source");
    EXPECT_EQ(first[10], "[DECODE] Next file is " + folder.path("b.wav"));
    EXPECT_FALSE(handed.failure.failed());
}

TEST_F(DecodeThread, WithoutARunningEncoderNothingIsPlayedAndNothingSpins)
{
    tone("a.wav", 0.2, 440);
    playlist({"a.wav"});
    startWithoutEncoder();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stop(), 300ms);
    const strings texts = decodeLog();
    EXPECT_EQ(count(texts, "[DECODE] No endpoint encoder is running; waiting for one"), 1u);
    EXPECT_EQ(count(texts, "[DECODE] Next file is"), 0u);
}

TEST_F(DecodeThread, EveryEntryFailingBacksOffInsteadOfSpinning)
{
    playlist({"gone1.wav", "gone2.wav"});
    start();
    strings texts;
    ASSERT_TRUE(waitUntil([&] { return count(collectDecodeLog(texts), "[DECODE] Error opening ") >= 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(thread->isRunning());
    EXPECT_LT(stop(), 600ms); // well inside the rest of the one-second pause
    collectDecodeLog(texts);
    // Each entry is reported once; the second round waits instead of logging again.
    EXPECT_EQ(count(texts, "[DECODE] Error opening " + folder.path("gone1.wav")), 1u);
    EXPECT_EQ(count(texts, "[DECODE] Error opening " + folder.path("gone2.wav")), 1u);
    EXPECT_EQ(count(texts, "Too many consecutive file errors"), 0u);
    EXPECT_FALSE(handed.failure.failed()); // the stop came from outside
}

TEST_F(DecodeThread, ASongThatFailsAtOnceAgainAndAgainIsRetriedAfterAPause)
{
    folder.write("broken.mpeg", "");
    playlist({"broken.mpeg"});
    start();
    // The first failure, then time in which a thread that did not pause would fail again.
    strings texts;
    ASSERT_TRUE(waitUntil([&] { return count(collectDecodeLog(texts), "[DECODE] testDecoder decode failure") >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stop(), 600ms); // well inside the rest of the one-second pause
    collectDecodeLog(texts);
    EXPECT_EQ(count(texts, "[DECODE] testDecoder decode failure"), 1u);
    EXPECT_LE(count(texts, "[DECODE] Next file is"), 2u);
    EXPECT_FALSE(handed.failure.failed());
}

TEST_F(DecodeThread, TheHundredthFailedOpenStopsTheServiceAsAFailure)
{
    struct {
        int bad;
        bool stops;
    } cases[] = {{99, false}, {100, true}}; // the failing one last: a run's failure record stays
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        strings entries;
        for (int i = 0; i < c.bad; ++i) entries.push_back("gone" + std::to_string(i) + ".wav");
        tone("good.wav", 0.05, 440);
        entries.push_back("good.wav");
        playlist(entries);
        encoder().stall(true); // holds the good song, so no second round follows
        fakes::titleRecorder fresh;
        handed.sources.source = &fresh;
        start();
        if (c.stops) {
            ASSERT_TRUE(waitUntil([&] { return iskilled(); }));
            thread->join();
            EXPECT_TRUE(handed.failure.failed());
            EXPECT_EQ(handed.failure.reason(), uniString::utf8("[DECODE] Too many consecutive file errors, bailing out."));
            EXPECT_EQ(fresh.postCount(), 0u);
        } else {
            ASSERT_TRUE(waitUntil([&] { return fresh.postCount() >= 1; }));
            EXPECT_EQ(fresh.posts().at(0).title, folder.path("good.wav"));
            EXPECT_FALSE(handed.failure.failed());
        }
        stop();
        const strings texts = decodeLog();
        EXPECT_EQ(count(texts, "[DECODE] Error opening "), size_t(c.bad));
        EXPECT_EQ(count(texts, "[DECODE] Too many consecutive file errors, bailing out."), c.stops ? 1u : 0u);
        handed.sources.source = &sources;
    }
}

namespace {
struct liveCase {
    const char* name;
    source_t source;
};
} // namespace

class DecodeThreadLive : public DecodeThread, public ::testing::WithParamInterface<liveCase> {
protected:
    inputBuffer_t& ring()
    {
        switch (GetParam().source.which()) {
        case source_t::DJ: return handed.djRing;
        case source_t::RELAY: return handed.relayRing;
        default: return handed.captureRing;
        }
    }
    fakes::liveSource* live()
    {
        const int k = GetParam().source.which();
        return k == source_t::DJ ? &dj : k == source_t::RELAY ? &relay : nullptr;
    }
};

TEST_P(DecodeThreadLive, GivesWayToTheLiveSourceAndResumesTheSong)
{
    const auto song = wavData(tone("long.wav", 2.0, 300)); // eight pieces
    playlist({"long.wav"});
    threadedEncoder& e = encoder();
    e.stall(true);
    start();
    ASSERT_TRUE(waitPosts(1));
    // A piece waits for the stalled encoder: the source changes before the thread looks again.
    ASSERT_TRUE(waitUntil([&] { return !handed.link.allEncodersConsumed(); }));
    std::vector<char> liveBytes(3000);
    for (size_t i = 0; i < liveBytes.size(); ++i) liveBytes[i] = char(i * 7 + 1);
    ring().write(liveBytes.data(), unsigned(liveBytes.size()));
    if (live()) live()->activate("test");
    sources.set(GetParam().source);
    e.stall(false);

    ASSERT_TRUE(waitUntil([&] { return ring().readAvail() == 0; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto r = e.received();
        return std::search(r.begin(), r.end(), liveBytes.begin(), liveBytes.end()) != r.end();
    }));
    if (live()) {
        EXPECT_FALSE(live()->allowed.load()); // no hand-over while the stream decodes
    }
    if (live()) live()->activate("");
    sources.set(source_t::S_DISK());
    ring().wakeReaders(); // as a writer that stops does: the decoder waiting on the ring returns at once
    ASSERT_TRUE(waitUntil([&] { return e.received().size() >= song.size() + liveBytes.size(); }));

    // The song stopped at a piece boundary and went on after the live audio.
    const auto r = e.received();
    const auto at = std::search(r.begin(), r.end(), liveBytes.begin(), liveBytes.end());
    const size_t k = size_t(at - r.begin());
    EXPECT_GT(k, 0u);
    EXPECT_LT(k, song.size());
    std::vector<char> expected(song.begin(), song.begin() + long(k));
    expected.insert(expected.end(), liveBytes.begin(), liveBytes.end());
    expected.insert(expected.end(), song.begin() + long(k), song.end());
    EXPECT_TRUE(startsWith(r, expected));
    stop();

    const auto restores = sources.restores();
    const auto posts = sources.posts();
    if (GetParam().source.which() == source_t::LIVE) {
        ASSERT_GE(posts.size(), 2u);
        EXPECT_EQ(posts[1].title, "Live");
        EXPECT_EQ(posts[1].source.which(), int(source_t::LIVE));
        EXPECT_TRUE(posts[1].crossfade);
        ASSERT_EQ(restores.size(), 1u);
    } else {
        ASSERT_EQ(restores.size(), 2u);
        EXPECT_EQ(restores[0].source.which(), GetParam().source.which());
        EXPECT_EQ(restores[0].source.djName().hideAsString(), GetParam().source.djName().hideAsString());
        EXPECT_TRUE(restores[0].crossfade && !restores[0].force);
    }
    EXPECT_EQ(restores.back().source.which(), int(source_t::DISK)); // the song's title again, with a fade
    EXPECT_TRUE(restores.back().crossfade && !restores.back().force);
    const auto timed = sources.timed();
    ASSERT_GE(timed.size(), 3u);
    EXPECT_EQ((strings{timed[0] ? "1" : "0", timed[1] ? "1" : "0", timed[2] ? "1" : "0"}),
              (strings{"0", "1", "0"}));
    if (live()) {
        EXPECT_TRUE(live()->allowed.load());
        EXPECT_EQ(live()->disallows.load(), live()->allows.load());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DecodeThreadLive,
                         ::testing::Values(liveCase{"dj", source_t::S_DJ("dj1")},
                                           liveCase{"relay", source_t::S_RELAY()},
                                           liveCase{"capture", source_t::S_LIVE()}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DecodeThread, AStreamNobodyCanDecodeIsLoggedOncePerSpellWithoutSpinning)
{
    struct {
        source_t source;
        const char* type;
        const char* error; // empty: none expected
    } cases[] = {
        {source_t::S_DJ("dj1"), "bogus", "[DECODE] No DJ decoder for type bogus"},
        // The type is the DJ's own header text.
        {source_t::S_DJ("dj1"), "x\x1b[2J\xc2\x9b", "[DECODE] No DJ decoder for type x\\x1b[2J\\xc2\\x9b"},
        {source_t::S_RELAY(), "bogus", "[DECODE] No relay decoder for type bogus"},
        {source_t::S_DJ("dj1"), "stuck", ""},   // input that never makes a whole frame
        {source_t::S_RELAY(), "stuck", ""},
    };
    playlist({});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.source.which()) + c.type);
        fakes::liveSource& live = c.source.which() == source_t::DJ ? dj : relay;
        inputBuffer_t& ring = c.source.which() == source_t::DJ ? handed.djRing : handed.relayRing;
        ring.write("abc", 3);
        live.activate(c.type);
        live.infoCalls = 0;
        stuckCalls = 0;
        sources.set(c.source);
        start();
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(stop(), 300ms);
        const strings texts = decodeLog();
        if (*c.error) {
            EXPECT_EQ(count(texts, c.error), 1u);
            EXPECT_LT(live.infoCalls.load(), 8); // about one try per 100 ms
        } else {
            EXPECT_EQ(count(texts, "[DECODE] No"), 0u);
            EXPECT_GT(stuckCalls.load(), 0);
            EXPECT_LT(stuckCalls.load(), 40); // about one pass per 10 ms
        }
        EXPECT_EQ(live.disallows.load(), live.allows.load());
        EXPECT_TRUE(live.allowed.load());
        live.activate("");
        char sink[8];
        while (ring.read(sink, sizeof sink)) {
        }
    }
}

// A live source that stays on the air and delivers nothing (a stalled uplink,
// a DJ that never names its stream type) must not starve the endpoints: they
// get silence in real time, logged once, until the source delivers again.
TEST_F(DecodeThread, ALiveSourceThatDeliversNothingIsBridgedWithSilence)
{
    struct {
        const char* name;
        const char* type; // "test" delivers some audio first; the others nothing
    } cases[] = {{"stalled stream", "test"}, {"no stream type", ""}, {"no decoder for the type", "bogus"}};
    playlist({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decodeLog(); // the case before
        strings texts;
        const auto logged = [&](const std::string& part) {
            for (auto& t : decodeLog()) texts.push_back(t);
            return count(texts, part);
        };
        threadedEncoder& e = encoder();
        const size_t before = e.received().size();
        std::vector<char> first(1600, 0x11); // 0.1 s at 8000 Hz mono
        const bool typed = std::string(c.type) == "test";
        if (typed) handed.djRing.write(first.data(), unsigned(first.size()));
        if (*c.type)
            dj.activate(c.type);
        else
            dj.activateUntyped();
        sources.set(source_t::S_DJ("dj1"));
        const auto began = std::chrono::steady_clock::now();
        startWithoutEncoder(300ms);
        if (typed) {
            ASSERT_TRUE(waitUntil([&] {
                const auto r = e.received();
                return std::search(r.begin() + long(before), r.end(), first.begin(), first.end()) != r.end();
            }));
        }
        // A second of silence comes, and no faster than it plays.
        const size_t fed = e.received().size();
        ASSERT_TRUE(waitUntil([&] { return e.received().size() >= fed + 2 * rate; }, 5000)) << e.received().size();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const size_t silence = e.received().size() - fed;
        EXPECT_LE(double(silence), (took + 0.6) * 2 * rate);
        const auto r = e.received();
        EXPECT_TRUE(std::all_of(r.begin() + long(fed), r.end(), [](char b) { return b == 0; }));

        // The source delivers again: its audio follows the silence, and the
        // silence stops.
        std::vector<char> again(1600, 0x22);
        if (!typed) dj.activate("test");
        handed.djRing.write(again.data(), unsigned(again.size()));
        ASSERT_TRUE(waitUntil([&] {
            const auto got = e.received();
            return std::search(got.begin() + long(fed), got.end(), again.begin(), again.end()) != got.end();
        }));
        ASSERT_TRUE(waitUntil([&] { return logged("delivers audio again") == 1; }));
        stop();
        logged("");
        EXPECT_EQ(count(texts, "[DECODE] The DJ source on the air delivers no audio; the endpoints get silence "
                               "until it does"),
                  1u);
        EXPECT_EQ(count(texts, "[DECODE] The DJ source delivers audio again"), 1u);
        dj.activate("");
        sources.set(source_t::S_DISK());
    }
}

// What a live source's decoder still holds when the source loses the air
// would only delay the source that follows: it is dropped, not played out.
TEST_F(DecodeThread, ALiveSourceThatLosesTheAirLeavesNothingOfItsHeldInputBehind)
{
    playlist({});
    threadedEncoder& e = encoder();
    const std::vector<char> played(1000, 0x11), held(1000, 0x22);
    dj.activate("holding");
    sources.set(source_t::S_DJ("dj1"));
    holdingGone = 0;
    start();
    const auto contains = [&](const std::vector<char>& part) {
        const auto r = e.received();
        return std::search(r.begin(), r.end(), part.begin(), part.end()) != r.end();
    };
    handed.djRing.write(played.data(), unsigned(played.size()));
    ASSERT_TRUE(waitUntil([&] { return handed.djRing.readAvail() == 0; }));
    handed.djRing.write(held.data(), unsigned(held.size()));
    ASSERT_TRUE(waitUntil([&] { return contains(played); }));

    dj.activate("");
    sources.set(source_t::S_DISK());
    handed.djRing.wakeReaders();
    ASSERT_TRUE(waitUntil([&] { return holdingGone.load() > 0; }));
    EXPECT_TRUE(handed.link.allEncodersConsumed() || waitUntil([&] { return handed.link.allEncodersConsumed(); }));
    stop();
    EXPECT_FALSE(contains(held)) << "the decoder's held input reached the encoder after the source left";
    EXPECT_EQ(dj.disallows.load(), dj.allows.load());
}

// A stream decoder's block can hold most of a second: once the source has lost
// the air, the rest of the block it was handing on is not played.
TEST_F(DecodeThread, TheRestOfABlockIsNotPlayedOnceItsSourceLostTheAir)
{
    playlist({});
    threadedEncoder& e = encoder();
    e.stall(true);
    dj.activate("whole");
    sources.set(source_t::S_DJ("dj1"));
    wholeGone = 0;
    start();
    const std::vector<char> second(2 * rate, 0x33);
    handed.djRing.write(second.data(), unsigned(second.size()));
    // The first part waits for the stalled encoder.
    ASSERT_TRUE(waitUntil([&] { return !handed.link.allEncodersConsumed(); }));
    dj.activate("");
    sources.set(source_t::S_DISK());
    e.stall(false);
    ASSERT_TRUE(waitUntil([&] { return wholeGone.load() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return handed.link.allEncodersConsumed(); }));
    stop();
    const auto r = e.received();
    const auto played = std::count(r.begin(), r.end(), char(0x33));
    EXPECT_GT(played, 0);
    EXPECT_LE(played, long(second.size() / 5)) << "the block went on after its source left";
}

class DecodeThreadCrossfade : public DecodeThread {
protected:
    DecodeThreadCrossfade() : DecodeThread(true) {}
};

TEST_F(DecodeThreadCrossfade, FadesOnlyWhenBothSongsLastTheThreshold)
{
    tone("long1.wav", 0.2, 300);
    tone("long2.wav", 0.2, 400);
    tone("short.wav", 0.05, 500);
    tone("long3.wav", 0.2, 600);
    playlist({"long1.wav", "long2.wav", "short.wav", "long3.wav"});
    struct {
        bool crossfader;
        const char* threshold;
        std::vector<bool> fades; // long1 long2 short long3 long1
    } cases[] = {
        {true, "0.1", {false, true, false, false, true}},
        {true, "0", {true, true, true, true, true}},
        {false, "0", {false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold + std::string(c.crossfader ? " on" : " off"));
        handed.link.setUseCrossfade(c.crossfader);
        setOption("xfadethreshold", c.threshold);
        fakes::titleRecorder fresh;
        handed.sources.source = &fresh;
        start();
        ASSERT_TRUE(waitUntil([&] { return fresh.postCount() >= 5; }));
        stop();
        std::vector<bool> fades;
        for (const auto& r : fresh.posts()) fades.push_back(r.crossfade);
        fades.resize(5);
        EXPECT_EQ(fades, c.fades);
        handed.sources.source = &sources;
        playlist({"long1.wav", "long2.wav", "short.wav", "long3.wav"});
    }
}

TEST_F(DecodeThread, NextTrackFlagEndsTheSong)
{
    const auto a = wavData(tone("a.wav", 2.0, 300));
    const auto b = wavData(tone("b.wav", 0.1, 500));
    playlist({"a.wav", "b.wav"});
    threadedEncoder& e = encoder();
    e.stall(true);
    start();
    ASSERT_TRUE(waitPosts(1));
    ASSERT_TRUE(waitUntil([&] { return !handed.link.allEncodersConsumed(); }));
    nextTrackFlag = 1;
    e.stall(false);
    ASSERT_TRUE(waitPosts(2));
    EXPECT_EQ(postedTitles().at(1), folder.path("b.wav"));
    EXPECT_EQ(nextTrackFlag.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return e.received().size() >= 4096 + b.size(); }));
    stop();
    // One piece of a, then b from its start.
    const std::vector<char> aPiece(a.begin(), a.begin() + 4096);
    EXPECT_TRUE(startsWith(e.received(), join({&aPiece, &b})));
}

TEST_F(DecodeThread, StopEndsEveryWaitAtOnce)
{
    fakeHeadStart neverAhead;
    tone("a.wav", 2.0, 300);
    enum wait_t { encoderStalled, headStart, emptyPlaylist };
    for (wait_t w : {encoderStalled, headStart, emptyPlaylist}) {
        SCOPED_TRACE(int(w));
        playlist(w == emptyPlaylist ? strings{} : strings{"a.wav"});
        handed.sources.headStart = w == headStart ? &neverAhead : nullptr;
        if (w == encoderStalled) encoder().stall(true);
        start();
        if (w == encoderStalled) {
            ASSERT_TRUE(waitUntil([&] { return !handed.link.allEncodersConsumed(); }));
        } else {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LT(stop(), 300ms);
        const strings texts = decodeLog();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "[DECODE] Exiting decoder thread");
        EXPECT_EQ(count(texts, "[DECODE] Begin decoding"), 1u);
        EXPECT_EQ(count(texts, "[DECODE] Next file is"), w == encoderStalled ? 1u : 0u);
        EXPECT_EQ(count(texts, "[DECODE] Playlist has run dry"), w == emptyPlaylist ? 1u : 0u);
        EXPECT_FALSE(handed.failure.failed());
    }
    handed.sources.headStart = nullptr;
}

// A source that stalls and then sends its backlog in a burst: as much of it as
// the stall lasted is skipped, so the source goes on at its delay from before
// the stall; one that comes back at its live edge loses nothing.
TEST_F(DecodeThread, AStallDoesNotMoveALiveSourceFurtherBehindTheAir)
{
    struct {
        const char* name;
        bool relay;
        bool burst; // false: the source comes back at its live edge
    } cases[] = {{"DJ burst", false, true}, {"relay burst", true, true}, {"DJ at its live edge", false, false}};
    playlist({});
    constexpr unsigned tenth = 2 * rate / 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decodeLog();
        fakes::liveSource& live = c.relay ? relay : dj;
        inputBuffer_t& ring = c.relay ? handed.relayRing : handed.djRing;
        const source_t source = c.relay ? source_t::S_RELAY() : source_t::S_DJ("dj1");
        threadedEncoder& e = encoder();
        const size_t before = e.received().size();
        // Tenth k of the source's audio holds the byte k + 1.
        const auto tenths = [&](int from, int count) {
            std::vector<char> v;
            for (int k = from; k < from + count; ++k) v.insert(v.end(), tenth, char(k + 1));
            return v;
        };
        const std::vector<char> first = tenths(0, 15);
        ring.write(first.data(), unsigned(first.size()));
        live.activate("test");
        sources.set(source);
        startWithoutEncoder(300ms);
        ASSERT_TRUE(waitUntil([&] { return e.received().size() >= before + first.size(); }));
        const auto lastDelivered = std::chrono::steady_clock::now();
        // Two seconds of bridged silence.
        ASSERT_TRUE(waitUntil([&] { return e.received().size() >= before + first.size() + 4 * rate; }, 8000));
        const double stalled = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastDelivered).count();
        if (c.burst) {
            // The stall's audio (and more) at once, then a second at its pace.
            const std::vector<char> backlog = tenths(15, 60);
            ring.write(backlog.data(), unsigned(backlog.size()));
        } else {
            for (int k = 15; k < 35; ++k) {
                const std::vector<char> v = tenths(k, 1);
                ring.write(v.data(), unsigned(v.size()));
                std::this_thread::sleep_for(100ms);
            }
        }
        const char last = c.burst ? char(75) : char(35);
        ASSERT_TRUE(waitUntil([&] {
            const auto r = e.received();
            return std::find(r.begin() + long(before), r.end(), last) != r.end();
        }, 10000));
        stop();
        const auto r = e.received();
        // The first of the source's audio after the silence.
        const auto after = std::find_if(r.begin() + long(before + first.size()), r.end(), [](char b) { return b != 0; });
        ASSERT_NE(after, r.end());
        const double skipped = double(int(*after) - 16) / 10;
        const strings texts = decodeLog();
        if (c.burst) {
            // As long as the source delivered nothing, to within a piece or two.
            EXPECT_GE(skipped, stalled - 0.3) << "stalled " << stalled;
            EXPECT_LE(skipped, stalled + 0.5) << "stalled " << stalled;
            EXPECT_EQ(count(texts, "source caught up after its stall"), 1u);
        } else {
            EXPECT_EQ(skipped, 0.0);
            EXPECT_EQ(count(texts, "source caught up after its stall"), 0u);
        }
        // Nothing after the first piece is lost: the rest comes in order.
        std::vector<char> rest(after, r.end());
        rest.erase(std::remove(rest.begin(), rest.end(), char(0)), rest.end());
        for (size_t i = 1; i < rest.size(); ++i) ASSERT_TRUE(rest[i] == rest[i - 1] || rest[i] == rest[i - 1] + 1) << i;
        live.activate("");
        sources.set(source_t::S_DISK());
        ring.reset();
    }
}

// A DJ who hangs up leaves its ring marked ended: what its decoder holds and
// what the ring still holds are played before anything else goes on the air.
TEST_F(DecodeThread, ADJWhoHangsUpIsHeardToTheEndOfWhatItSent)
{
    playlist({});
    threadedEncoder& e = encoder();
    const std::vector<char> played(1000, 0x11), held(1000, 0x22), left(3000, 0x33);
    dj.activate("holding");
    sources.set(source_t::S_DJ("dj1"));
    holdingGone = 0;
    start();
    const auto contains = [&](const std::vector<char>& part) {
        const auto r = e.received();
        return std::search(r.begin(), r.end(), part.begin(), part.end()) != r.end();
    };
    handed.djRing.write(played.data(), unsigned(played.size()));
    ASSERT_TRUE(waitUntil([&] { return handed.djRing.readAvail() == 0; }));
    handed.djRing.write(held.data(), unsigned(held.size()));
    ASSERT_TRUE(waitUntil([&] { return contains(played); }));
    e.stall(true);
    handed.djRing.write(left.data(), unsigned(left.size()));
    // The DJ hangs up: the mark, then the slot, then the wake, as its connection does.
    handed.djRing.markInputEnd();
    dj.activate("");
    sources.set(source_t::S_DISK());
    handed.djRing.wakeReaders();
    e.stall(false);
    ASSERT_TRUE(waitUntil([&] { return holdingGone.load() > 0; }));
    stop();
    EXPECT_TRUE(contains(held)) << "what the decoder held";
    EXPECT_TRUE(contains(left)) << "what the ring held";
    EXPECT_EQ(dj.disallows.load(), dj.allows.load());
}
