// Capture through ALSA's file plugin over the null device: the plugin hands
// the bytes of its infile to the reader, so the test knows what must reach
// the ring without a sound card.
#include "inputs/capture.h"

#include "config/config.h"
#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int ringBytes = 1 << 18;
constexpr auto deadline = 30s;

std::string knownAudio(size_t bytes)
{
    std::string s(bytes, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Threads of this process named like the capture reader.
int readerThreads()
{
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "capture") ++n;
    }
    return n;
}

template <typename Pred> bool waitUntil(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool contains(const std::vector<std::string>& texts, const std::string& part)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

size_t countOf(const std::vector<std::string>& texts, const std::string& part)
{
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                             [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

class CaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new tempFolder("capture");
        folder->file("in.raw", audio);
        // ALSA reads ~/.asoundrc when it first loads its configuration.
        folder->write(".asoundrc", "pcm.captest {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                                   " infile \"@/in.raw\"\n format \"raw\"\n}\n"
                                   "pcm.noinfile {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                                   " infile \"@/missing.raw\"\n format \"raw\"\n}\n");
        const char* home = std::getenv("HOME");
        oldHome = home ? std::make_unique<std::string>(home) : nullptr;
        ::setenv("HOME", folder->path().c_str(), 1);
    }
    // ALSA keeps the configuration it read, from this folder: forgotten, so
    // that a later suite (or a repeat of this one) reads its own.
    static void TearDownTestSuite()
    {
        snd_config_update_free_global();
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        else ::unsetenv("HOME");
        oldHome.reset();
        delete folder;
        folder = nullptr;
    }
    void SetUp() override { gConfig.clearAll(); }
    void TearDown() override { gConfig.clearAll(); }

    void setDebug()
    {
        const config::optionChanges_t on{{"capturedebug", "1"}};
        gConfig.setOptions(on.begin(), on.end());
    }
    // Everything the ring holds, once it holds at least n bytes.
    std::string ringBytesOnce(size_t n)
    {
        EXPECT_TRUE(waitUntil([&] { return ring.readAvail() >= n; })) << "only " << ring.readAvail() << " bytes";
        std::string got(ring.readAvail(), '\0');
        got.resize(ring.read(got.data(), static_cast<unsigned>(got.size())));
        return got;
    }

    static inline tempFolder* folder = nullptr;
    static inline std::unique_ptr<std::string> oldHome;
    static inline const std::string audio = knownAudio(60000);
    logCapture log;
    inputBuffer_t ring{ringBytes};
    std::atomic<bool> running{false};
};

} // namespace

// The bytes of the device in order, whatever the frame size, for each format.
TEST_F(CaptureTest, DeliversTheDeviceBytesInOrderForEachFormat)
{
    struct format {
        int rate;
        int channels;
    };
    for (const format f : {format{44100, 2}, format{48000, 1}, format{22050, 3}}) {
        SCOPED_TRACE(std::to_string(f.rate) + "/" + std::to_string(f.channels));
        ring.reset();
        soundCardCapture capture(ring, running, nullptr);
        ASSERT_TRUE(capture.start("captest", "", f.rate, f.channels));
        EXPECT_TRUE(running);
        const std::string got = ringBytesOnce(audio.size());
        capture.stop();
        EXPECT_FALSE(running);
        ASSERT_GE(got.size(), audio.size());
        size_t firstDiff = 0;
        while (firstDiff < audio.size() && got[firstDiff] == audio[firstDiff]) ++firstDiff;
        EXPECT_EQ(firstDiff, audio.size()) << "the captured bytes differ from the device's";
    }
}

TEST_F(CaptureTest, StopJoinsTheReaderAndWritesNoMore)
{
    soundCardCapture capture(ring, running, nullptr);
    ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    EXPECT_TRUE(waitUntil([] { return readerThreads() == 1; })); // named by the thread itself
    ringBytesOnce(1);
    capture.stop();
    EXPECT_EQ(readerThreads(), 0);
    EXPECT_FALSE(running);
    ring.reset();
    // A reader that outlived stop() would fill the emptied ring again at once
    // (the null device never waits); by now it is long gone.
    EXPECT_EQ(readerThreads(), 0);
    EXPECT_EQ(ring.readAvail(), 0u);
}

TEST_F(CaptureTest, FailedStartIsReportedAndTheNextStartTriesAgain)
{
    soundCardCapture capture(ring, running, nullptr);
    for (const char* device : {"nosuchcapturepcm", "noinfile"}) {
        SCOPED_TRACE(device);
        EXPECT_FALSE(capture.start(device, "", 44100, 2));
        EXPECT_FALSE(running);
        // The same settings again: still no capture, so still a failure.
        EXPECT_FALSE(capture.start(device, "", 44100, 2));
        EXPECT_FALSE(running);
        EXPECT_EQ(readerThreads(), 0);
        const auto texts = log.texts();
        EXPECT_EQ(countOf(texts, std::string("[captureMac] snd_pcm_open(") + device + ")"), 2u);
    }
    EXPECT_FALSE(capture.start("captest", "", 44100, 0));
    EXPECT_TRUE(contains(log.texts(), "[captureMac] Invalid capture channel count 0"));
    // After the failures a good device captures.
    ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    EXPECT_TRUE(running);
    const std::string got = ringBytesOnce(audio.size());
    EXPECT_TRUE(got.compare(0, audio.size(), audio) == 0);
}

TEST_F(CaptureTest, UnchangedSettingsKeepTheRunningCaptureAndChangedOnesRestartIt)
{
    setDebug();
    soundCardCapture capture(ring, running, nullptr);
    ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    auto texts = log.texts();
    EXPECT_EQ(countOf(texts, "[captureMac] creating impl 44100/2/16"), 1u);
    EXPECT_EQ(countOf(texts, "[captureMac] destroying impl"), 0u);
    ASSERT_TRUE(capture.start("captest", "", 48000, 2));
    texts = log.texts();
    EXPECT_EQ(countOf(texts, "[captureMac] destroying impl"), 1u);
    EXPECT_EQ(countOf(texts, "[captureMac] creating impl 48000/2/16"), 1u);
    EXPECT_TRUE(running);
    EXPECT_TRUE(waitUntil([] { return readerThreads() == 1; })); // named by the thread itself
    capture.stop();
    capture.stop();
    EXPECT_EQ(countOf(log.texts(), "[captureMac] destroying impl"), 1u);
}

// A device faster than real time keeps the ring full: one warning for the
// whole spell, not one a read, and room now and then (less than the seconds
// of whole audio that end a spell) does not end it.
TEST_F(CaptureTest, AFullRingWarnsOncePerSpell)
{
    const std::string lost = "[captureMac] Processing delay. Audio lost ";
    const std::string over = "[captureMac] Processing delay over. Audio lost ";
    soundCardCapture capture(ring, running, nullptr);
    ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    std::vector<std::string> texts;
    auto collect = [&] {
        const auto more = log.texts();
        texts.insert(texts.end(), more.begin(), more.end());
    };
    ASSERT_TRUE(waitUntil([&] {
        collect();
        return countOf(texts, lost) >= 1;
    }));
    std::string drained(ringBytes, '\0');
    // Twice room for a ring's worth (1.5 s): less than the 3 s of whole audio
    // that end a spell, even if the ring takes the second right after the first.
    for (int i = 0; i < 2; ++i) {
        ring.read(drained.data(), ringBytes);
        ASSERT_TRUE(waitUntil([&] { return ring.readAvail() == ringBytes; }));
    }
    capture.stop();
    collect();
    EXPECT_EQ(countOf(texts, lost), 1u);
    EXPECT_EQ(countOf(texts, over), 0u);
}

TEST_F(CaptureTest, DeletingTheHolderStopsCapture)
{
    {
        soundCardCapture capture(ring, running, nullptr);
        ASSERT_TRUE(capture.start("captest", "", 44100, 2));
    }
    EXPECT_FALSE(running);
    EXPECT_EQ(readerThreads(), 0);
}

namespace {

// A back-end whose start fails, or whose device fails later, as the test says.
// The spell of lost audio, write by write: (offered, taken) pairs and the
// records they give.
TEST(CaptureLossSpell, OneRecordAsASpellBeginsAndOneAsItEnds)
{
    struct write {
        unsigned long long offered, taken;
    };
    struct Case {
        const char* name;
        bool djOnAir;
        std::vector<write> writes;
        std::vector<std::string> records;
    };
    const std::string lost = "W [captureMac] Processing delay. Audio lost ";
    const std::string over = "I [captureMac] Processing delay over. Audio lost ";
    const Case cases[] = {
        {"whole audio says nothing", false, {{100, 100}, {100, 100}}, {}},
        {"a spell and its end after 300 whole bytes", false,
         {{100, 60}, {100, 0}, {100, 100}, {100, 100}, {100, 100}, {100, 100}},
         {lost + "40 bytes", over + "140 bytes in all"}},
        {"a loss within the whole stretch starts it again", false,
         {{100, 50}, {100, 100}, {100, 100}, {100, 90}, {100, 100}, {100, 100}, {100, 100}},
         {lost + "50 bytes", over + "60 bytes in all"}},
        {"losses while fed faster than real time stay one spell", false,
         {{100, 0}, {100, 100}, {100, 0}, {100, 100}, {100, 100}, {100, 0}, {100, 100}},
         {lost + "100 bytes"}},
        {"no spell while a DJ holds the air", true, {{100, 0}, {100, 0}, {100, 100}, {100, 100}, {100, 100}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logCapture log;
        captureLossSpell spell(300, [&] { return c.djOnAir; });
        for (const write& w : c.writes) spell.delivered(w.offered, w.taken);
        EXPECT_EQ(log.records(), c.records);
    }
}

struct fakeBackendState {
    int made = 0;
    bool startThrows = false;
    bool failLater = false;
    class backend : public captureBackend {
    public:
        backend(fakeBackendState& s, std::atomic<bool>& running) : m_state(s), m_running(running) {}
        void start() override
        {
            if (m_state.startThrows) throw std::runtime_error("device busy");
            m_running = true;
        }
        void stop() noexcept override {}
        bool failed() const noexcept override { return m_state.failLater; }

    private:
        fakeBackendState& m_state;
        std::atomic<bool>& m_running;
    };
    soundCardCapture::backendFactory factory()
    {
        return [this](const captureSettings&, inputBuffer_t&, djSourceProvider*, std::atomic<bool>& running) {
            ++made;
            return std::make_unique<backend>(*this, running);
        };
    }
};

} // namespace

// A back-end that was made but did not start is no capture: the next start
// with the same settings makes a new one rather than answering true.
TEST(CaptureHolder, ABackendThatFailedToStartIsNotKept)
{
    logCapture log;
    inputBuffer_t ring(1024);
    std::atomic<bool> running{false};
    fakeBackendState fake;
    fake.startThrows = true;
    soundCardCapture capture(ring, running, nullptr, fake.factory());
    EXPECT_FALSE(capture.start("dev", "", 44100, 2));
    EXPECT_FALSE(capture.start("dev", "", 44100, 2));
    EXPECT_FALSE(running);
    EXPECT_EQ(fake.made, 2);
    EXPECT_EQ(countOf(log.texts(), "[captureMac] device busy"), 2u);
    fake.startThrows = false;
    EXPECT_TRUE(capture.start("dev", "", 44100, 2));
    EXPECT_TRUE(running);
    EXPECT_EQ(fake.made, 3);
    EXPECT_TRUE(capture.start("dev", "", 44100, 2));
    EXPECT_EQ(fake.made, 3);
}

TEST(CaptureHolder, ABackendWhoseDeviceFailedIsReplacedByTheNextStart)
{
    logCapture log;
    inputBuffer_t ring(1024);
    std::atomic<bool> running{false};
    fakeBackendState fake;
    soundCardCapture capture(ring, running, nullptr, fake.factory());
    ASSERT_TRUE(capture.start("dev", "", 44100, 2));
    fake.failLater = true;
    running = false; // as the failed reader leaves it
    EXPECT_TRUE(capture.start("dev", "", 44100, 2));
    EXPECT_EQ(fake.made, 2);
    EXPECT_TRUE(running);
    capture.stop();
    EXPECT_FALSE(running);
}
