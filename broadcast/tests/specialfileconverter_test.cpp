// The special-file converter on WAV files made at test time: one MP3 file per
// Pelorin 2.1 endpoint in that endpoint's format, handed to its broadcaster;
// clears; every failure leaves no temporary file behind; and the daemon's row
// that queues the configured files.
#include "broadcast/specialfileconverter.h"
#include "broadcast/register.h"
#include "broadcast/tests/support/broadcasttest.h"
#include "core/fileutil.h"
#include "core/tests/support/tempfolder.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "audio/decoders/factory.h"
#include "engine/tests/support/runfixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kind_t = specialFileConverter::serverFile_t;

// A broadcaster that keeps what it is handed. The converter thread hands
// over under the lock; the test reads once that thread is joined.
class fakeBroadcaster : public baseBroadcaster {
public:
    // The stall manager belongs to the caller, here the fixture's run, and is passed straight on
    // to the base class.
    explicit fakeBroadcaster(broadcastStallManager& stalls) : baseBroadcaster(stalls) {}
    uniString::utf8 name() const override { return "fake"; }
    // The handle is moved into the list, so the fake owns the temporary file from here on and the
    // file stays on disk as long as the entry does.
    void relaySpecialFile(specialFileHandle file, kind_t type) override
    {
        std::lock_guard<std::mutex> l(lock);
        relayed.emplace_back(std::move(file), type);
    }
    void clearSpecialFile(kind_t type) override
    {
        std::lock_guard<std::mutex> l(lock);
        cleared.push_back(type);
    }
    // Counts files and clears together under the lock, so a test can poll it while the converter
    // thread is still handing over.
    size_t handed()
    {
        std::lock_guard<std::mutex> l(lock);
        return relayed.size() + cleared.size();
    }

    // Guards both lists below. Tests that call the conversions directly run on one thread and read
    // the lists without it.
    std::mutex lock;
    std::vector<std::pair<specialFileHandle, kind_t>> relayed;
    std::vector<kind_t> cleared;
};

// Each endpoint encodes to MP3; the tests vary only the protocol, which decides whether it gets a
// file, and the format of that file.
config::endpointInfo_t endpoint(config::broadcastProtocol_t protocol, int rate, int channels, int bitrate)
{
    config::endpointInfo_t e;
    e.encoderInfo.encoder = "mp3";
    e.encoderInfo.bitrate = bitrate;
    e.encoderInfo.samplerate = rate;
    e.encoderInfo.channels = channels;
    e.networkInfo.protocol = protocol;
    return e;
}

// Writes the lowest byte first, as WAV files require: 44100 is 0xAC44, so four bytes come out as
// 44 AC 00 00.
void put(std::string& out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV file of a tone.
std::string wav(int rate, int channels, double seconds)
{
    std::string pcm;
    // A length of 0.0 seconds gives no frames, and so a valid header with an empty data chunk; the
    // silent case below relies on it.
    const auto frames = static_cast<size_t>(rate * seconds);
    // Each channel of a frame gets the same sample. The tone peaks at about 9000, well below the
    // 16-bit limit of 32767.
    for (size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            put(pcm, static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 440.0 * double(f) / rate))),
                2);
    std::string w = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, plus the
    // samples.
    put(w, static_cast<uint32_t>(36 + pcm.size()), 4);
    w += "WAVEfmt ";
    // The format block is 16 bytes long, and the 1 after it marks uncompressed PCM.
    put(w, 16, 4);
    put(w, 1, 2);
    put(w, static_cast<uint32_t>(channels), 2);
    put(w, static_cast<uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame: 44100 Hz in stereo gives 44100 * 2 * 2 = 176400 and
    // 4.
    put(w, static_cast<uint32_t>(rate * channels * 2), 4);
    put(w, static_cast<uint32_t>(channels * 2), 2);
    put(w, 16, 2);
    w += "data";
    put(w, static_cast<uint32_t>(pcm.size()), 4);
    return w + pcm;
}

// The format of the first block the file decodes to, its PCM bytes and its loudest sample.
struct decoded {
    int rate = 0;
    int channels = 0;
    size_t bytes = 0;
    int peak = 0;
};
decoded decode(const uniString::utf8& path)
{
    decoded d;
    auto decoder = decoderFactory().make("mp3");
    metadata tags;
    decoder->diskOpen(fileUtil::openFile(path, "rb"), path, tags, [&](int r, int c, const char* pcm, unsigned long n) {
        // Each decoded block sets rate and channels again, while bytes and peak build up over the
        // whole file.
        d.rate = r;
        d.channels = c;
        d.bytes += n;
        // The bound i + 1 < n leaves out an odd last byte, which would not make a full sample.
        for (unsigned long i = 0; i + 1 < n; i += 2) {
            int16_t sample;
            // The PCM arrives as plain chars that need not be aligned for 16-bit access, so the
            // sample is copied out.
            std::memcpy(&sample, pcm + i, 2);
            // Widening to int first keeps the absolute value of -32768 representable.
            d.peak = std::max(d.peak, std::abs(int(sample)));
        }
    });
    // The loop has no body because the callback collects the results; it runs until the decoder
    // reports that nothing is left.
    while (decoder->diskDecode()) {
    }
    return d;
}

// A converter over three endpoints (2.1, Corvane 1, 2.1) and their fake broadcasters.
struct fixture {
    explicit fixture(unsigned long broadcasters = 3)
    {
        // The slash at the end matters: the file name template is appended directly to this text.
        gConfig.assign_replayGainTmpDir(0, uniString::utf8(temp.path() + "/"));
        // Fewer fakes than endpoints stand for broadcasters that do not exist; the default of 3
        // gives each endpoint its own.
        for (unsigned long i = 0; i < broadcasters; ++i) fakes.push_back(std::make_unique<fakeBroadcaster>(run.stalls));
        gains.addGainStages();
    }
    // Both functions look at fakes at the time of the call and capture this, so the fixture must
    // outlive any converter that uses them.
    specialFileRecipients recipients()
    {
        return {[this] { return static_cast<unsigned long>(fakes.size()); },
                [this](unsigned long n) { return static_cast<baseBroadcaster*>(fakes.at(n).get()); }};
    }
    // The position in this list is the number by which a broadcaster is looked up, so endpoints 0
    // and 2 are the ones that get files and 1 must stay untouched.
    std::list<config::endpointInfo_t> endpoints{endpoint(config::PROTO_PLRN21, 44100, 2, 128000),
                                                endpoint(config::PROTO_CORVANE1, 44100, 2, 128000),
                                                endpoint(config::PROTO_PLRN21, 22050, 1, 64000)};
    broadcastRun run;
    tempFolder temp{"sfc"};
    tempFolder input{"sfcin"};
    std::atomic<bool> stopping{false};
    dspMgr gains;
    // Declared last and so destroyed first: the handles remove their files while the temporary
    // folder still exists, and the broadcasters go before the run whose stall manager they were
    // given.
    std::vector<std::unique_ptr<fakeBroadcaster>> fakes;
};

} // namespace

TEST(SpecialFileConverter, EncodesOneFilePerVersion21EndpointInItsFormat)
{
    fixture f;
    const std::string file = f.input.file("intro.wav", wav(44100, 2, 1.0));
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    // The message is handled on the calling thread, so the results can be read as soon as this
    // returns.
    EXPECT_TRUE(c.handleMsg(specialFileConversions::convertMessage(file, specialFileConverter::intro)));

    // Fatal checks, because the lines below index into these lists.
    ASSERT_EQ(f.fakes[0]->relayed.size(), 1u);
    ASSERT_EQ(f.fakes[2]->relayed.size(), 1u);
    EXPECT_TRUE(f.fakes[1]->relayed.empty());
    EXPECT_EQ(f.fakes[0]->relayed[0].second, specialFileConverter::intro);
    // Each in its endpoint's format, about the second the file holds.
    const decoded stereo = decode(f.fakes[0]->relayed[0].first.path());
    const decoded mono = decode(f.fakes[2]->relayed[0].first.path());
    EXPECT_EQ(stereo.rate, 44100);
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(mono.rate, 22050);
    EXPECT_EQ(mono.channels, 1);
    // One second of 16-bit stereo is 44100 * 4 = 176400 bytes, and of mono at 22050 Hz 44100
    // bytes. The tolerance of a tenth allows for the padding that MP3 encoding adds.
    EXPECT_NEAR(double(stereo.bytes) / (44100 * 4), 1.0, 0.1);
    EXPECT_NEAR(double(mono.bytes) / (22050 * 2), 1.0, 0.1);
    // Only the handed files exist, named from the template, and no command the
    // daemon starts inherits them.
    EXPECT_EQ(f.temp.entries(), 2u);
    for (const size_t n : {0u, 2u})
        EXPECT_EQ(::fcntl(::fileno(f.fakes[n]->relayed[0].first.file()), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(
        std::filesystem::path(f.fakes[0]->relayed[0].first.path().hideAsString()).filename().string().substr(0, 4),
        "sfc-");
    // Destroying the handles deletes the files, so this has to come after the decoding above.
    f.fakes.clear();
    EXPECT_EQ(f.temp.entries(), 0u);
}

TEST(SpecialFileConverter, TheHandedGainStageSetsTheLevelOfTheUploads)
{
    // The file has no ReplayGain tag: the special-file stage takes the default gain.
    fixture f;
    const std::string file = f.input.file("intro.wav", wav(44100, 2, 0.5));
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    // The first conversion runs without a default gain and serves as the reference level for the
    // second.
    c.handleMsg(specialFileConversions::convertMessage(file, specialFileConverter::intro));
    EXPECT_EQ(f.gains.specialFileGain(), std::make_pair(false, 0.0));
    // The option changes between two messages to the same object, so the gain has to be taken anew
    // for each conversion.
    gConfig.assign_defaultReplayGain(0, "-12");
    c.handleMsg(specialFileConversions::convertMessage(file, specialFileConverter::intro));
    EXPECT_EQ(f.gains.specialFileGain(), std::make_pair(true, -12.0));
    EXPECT_EQ(f.gains.diskGain(), std::make_pair(false, 0.0)) << "only the special-file chain";

    ASSERT_EQ(f.fakes[0]->relayed.size(), 2u);
    const int unchanged = decode(f.fakes[0]->relayed[0].first.path()).peak;
    const int lowered = decode(f.fakes[0]->relayed[1].first.path()).peak;
    // Shows that the tone survived encoding, and keeps the division below away from zero.
    ASSERT_GT(unchanged, 8000);
    // -12 dB is a factor of 10^(-0.6), about 0.25, so a peak near 9000 drops to roughly 2260.
    EXPECT_NEAR(double(lowered) / unchanged, std::pow(10.0, -12.0 / 20), 0.03);
}

TEST(SpecialFileConverter, AnEmptyNameClearsTheKindOnVersion21Servers)
{
    fixture f;
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    // The empty name takes the place of a file to convert: the 2.1 endpoints get a clear of that
    // kind, and the one between them gets nothing.
    c.handleMsg(specialFileConversions::convertMessage("", specialFileConverter::backup));
    EXPECT_EQ(f.fakes[0]->cleared, std::vector<kind_t>{specialFileConverter::backup});
    EXPECT_TRUE(f.fakes[1]->cleared.empty());
    EXPECT_EQ(f.fakes[2]->cleared, std::vector<kind_t>{specialFileConverter::backup});
}

TEST(SpecialFileConverter, FailuresLeaveNoTemporaryFile)
{
    struct Case {
        const char* name;
        std::string content;
        std::string error;
    };
    // The failures come at different stages: no decoder for the extension, a file that does not
    // exist, a valid file without samples, and a damaged header. The last has no fixed text, so
    // only the converter's prefix is looked for.
    const Case cases[] = {
        {"song.xyz", "whatever", "Could not find a decoder for file "},
        {"missing.wav", "", "could not open file "},
        {"silent.wav", wav(44100, 2, 0.0), "No audio decoded from file "},
        {"broken.wav", "RIFF....WAVEjunk", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture per case starts with an empty log and folder, so the counts below belong
        // to this case alone.
        fixture f;
        // The missing file gets a path but is never written.
        const std::string path =
            std::string(c.name) == "missing.wav" ? f.input.path(c.name) : f.input.file(c.name, c.content);
        specialFileConversions conv(f.endpoints, f.recipients(), f.gains, f.stopping);
        // A failed conversion still returns true; false is the answer to a stop message, so one
        // bad file does not end the service.
        EXPECT_TRUE(conv.handleMsg(specialFileConversions::convertMessage(path, specialFileConverter::intro)));
        // Exactly one record is expected, with the path directly after the error text.
        EXPECT_EQ(f.run.countLog("[SPECIALFILECONVERTER] " + c.error + (c.error.empty() ? "" : path)), 1u);
        EXPECT_EQ(f.temp.entries(), 0u);
        for (const auto& b : f.fakes) EXPECT_TRUE(b->relayed.empty());
    }
}

TEST(SpecialFileConverter, ATemporaryFileThatCannotBeMadeFailsTheConversion)
{
    fixture f;
    // Replaces the folder that the fixture set with one that does not exist.
    gConfig.assign_replayGainTmpDir(0, uniString::utf8(f.temp.path() + "/no/such/folder/"));
    const std::string file = f.input.file("intro.wav", wav(22050, 1, 0.2));
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    c.handleMsg(specialFileConversions::convertMessage(file, specialFileConverter::intro));
    // One record is expected although two endpoints would each need a temporary file.
    EXPECT_EQ(
        f.run.countLog("[SPECIALFILECONVERTER] Could not create temp file " + f.temp.path() + "/no/such/folder/sfc-"),
        1u);
    for (const auto& b : f.fakes) EXPECT_TRUE(b->relayed.empty());
}

TEST(SpecialFileConverter, AnEndpointWithoutItsBroadcasterGetsNothing)
{
    // The third endpoint also wants a file, but its number 2 is not below the count of 1, and
    // looking it up regardless would throw from at().
    fixture f(1); // only the first endpoint's broadcaster exists
    const std::string file = f.input.file("backup.wav", wav(44100, 2, 0.2));
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    c.handleMsg(specialFileConversions::convertMessage(file, specialFileConverter::backup));
    ASSERT_EQ(f.fakes[0]->relayed.size(), 1u);
    // One entry means that no file was left over for the endpoint without a broadcaster.
    EXPECT_EQ(f.temp.entries(), 1u);
}

TEST(SpecialFileConverter, WithoutVersion21EndpointsNothingIsOpened)
{
    fixture f;
    // Set before the conversions are built, so that they see only this endpoint, which has the
    // older protocol.
    f.endpoints = {endpoint(config::PROTO_PLRN2, 44100, 2, 128000)};
    specialFileConversions c(f.endpoints, f.recipients(), f.gains, f.stopping);
    // The file does not exist, so any attempt to open it would leave the error that is counted
    // below.
    c.handleMsg(specialFileConversions::convertMessage(f.input.path("absent.wav"), specialFileConverter::intro));
    EXPECT_EQ(f.run.countLog("[SPECIALFILECONVERTER] No Corvane 2.0 (Pelorin 2.1) endpoints"), 1u);
    EXPECT_EQ(f.run.countLog("could not open file"), 0u);
    EXPECT_FALSE(c.handleMsg(specialFileConversions::stopMessage()));
    // A number that matches no kind still gets a printable name.
    EXPECT_STREQ(serverFileName(static_cast<kind_t>(7)), "unknown");
}

TEST(SpecialFileConverter, TheThreadServesMessagesInOrderUntilStopped)
{
    fixture f;
    const std::string first = f.input.file("a.wav", wav(44100, 2, 0.3));
    const std::string second = f.input.file("b.wav", wav(44100, 2, 0.6));
    // Declared after the fixture, so the thread object is destroyed before the endpoints,
    // broadcasters and gains it was given.
    specialFileConverterThread t(f.endpoints, f.recipients(), f.gains);
    t.start();
    t.convert(first, specialFileConverter::intro);
    t.convert(second, specialFileConverter::intro);
    t.convert("", specialFileConverter::backup);
    // Two files and one clear make 3. Waiting for them before the stop keeps the test from cutting
    // the work short.
    EXPECT_TRUE(eventually([&] { return f.fakes[2]->handed() == 3; }));
    t.stop();
    // After the join nothing else touches the lists, so the checks below read them without the
    // lock.
    t.join();
    ASSERT_EQ(f.fakes[0]->relayed.size(), 2u);
    // The first file lasts 0.3 seconds and the second 0.6, so the decoded sizes show the order of
    // service.
    EXPECT_LT(decode(f.fakes[0]->relayed[0].first.path()).bytes, decode(f.fakes[0]->relayed[1].first.path()).bytes);
    EXPECT_EQ(f.fakes[2]->cleared.size(), 1u);
}

namespace {

// Keeps the order of the log, so comparing the result with a list checks the sequence as well as
// the content.
std::vector<std::string> linesWith(const std::vector<std::string>& texts, const std::string& part)
{
    std::vector<std::string> lines;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(lines),
                 [&part](const std::string& t) { return t.find(part) != std::string::npos; });
    return lines;
}

// The daemon's rows on a run's parts, with no endpoint configured.
class specialFilesRow : public ::testing::Test {
protected:
    specialFilesRow()
    {
        registerBroadcastComponents(run.kinds());
        run.liveRings();
        run.gainStages();
        // The parts hold a plain pointer to this object's member, which is why the destructor
        // resets it.
        run.parts().link = &link;
        gConfig.assign_fileConverterDebug(0, "1"); // names each file the converter takes
    }
    ~specialFilesRow() override
    {
        // Everything started is shut down while the link still exists; only then is the pointer to
        // it cleared.
        run.run.shutDown();
        run.parts().link = nullptr;
    }
    // What was logged since the last call, once the converter has served everything queued.
    std::vector<std::string> served()
    {
        // Stopping doubles as a wait: without it the log could be read before the queued files
        // were taken.
        run.run.stop("Special files"); // the stop is served after what was queued
        return quiet.log.texts();
    }

    // Declared first and so destroyed last: the log capture and the cleared options outlast the
    // run and everything it started.
    broadcastRun quiet; // options cleared before and after (no endpoints), the log captured
    tempFolder input{"sfcrow"};
    decoderEncoderLink link;
    runFixture run;
};

TEST_F(specialFilesRow, ItsStartQueuesTheBackupFileThenTheIntroFile)
{
    // Neither file is created. With no endpoint configured nothing is opened, and the debug line
    // alone shows what was taken.
    const std::string backup = input.path("backup.wav"), intro = input.path("intro.wav");
    const std::string backupLine = "[SPECIALFILECONVERTER] Converting file " + backup + " type backup";
    const std::string introLine = "[SPECIALFILECONVERTER] Converting file " + intro + " type intro";
    struct row {
        std::string backupFile;
        std::string introFile;
        std::vector<std::string> taken;
    } rows[] = {
        {backup, intro, {backupLine, introLine}},
        {backup, "", {backupLine}},
        {"", intro, {introLine}},
        {"", "", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.backupFile + " | " + r.introFile);
        // The options are set before the start, because the start itself reads them and queues the
        // files.
        gConfig.assign_serverBackupFile(0, uniString::utf8(r.backupFile));
        gConfig.assign_serverIntroFile(0, uniString::utf8(r.introFile));
        ASSERT_TRUE(run.run.start("Endpoints"));
        ASSERT_TRUE(run.run.start("Special files"));
        EXPECT_NE(run.parts().converter, nullptr);
        const std::vector<std::string> logged = served();
        // The comparison covers the order too: with both options set, the backup line must come
        // before the intro line.
        EXPECT_EQ(linesWith(logged, "Converting file"), r.taken);
        // An option left empty queues nothing: an empty name would clear that file on the servers.
        EXPECT_EQ(linesWith(logged, "Received convert message").size(), r.taken.size());
        // The shared pointer to the converter is valid only while the row runs, and is null again
        // after the stop in served().
        EXPECT_EQ(run.parts().converter, nullptr);
        run.run.stop("Endpoints");
    }
}

TEST_F(specialFilesRow, ItIsMadeOnlyAfterWhatItUses)
{
    struct row {
        bool endpoints;
        bool gains;
        std::string error;
    } rows[] = {
        {false, true, "Special files: made before the endpoints"},
        {true, false, "Special files: made before the gain stages"},
    };
    // Each row leaves out one of the two things needed, so the error must name exactly that one.
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        if (r.endpoints) {
            ASSERT_TRUE(run.run.start("Endpoints"));
        }
        // The gain stages were set up by the constructor, so the second row has to take them away
        // and the first has to put them in place.
        run.parts().gains = r.gains ? &run.gainStages() : nullptr;
        try {
            // A missing part is reported by an exception and not by a false return, so reaching
            // the next line is the failure.
            run.run.start("Special files");
            ADD_FAILURE() << "made";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
        // The failed start must leave nothing behind: neither a running row nor a pointer to a
        // converter.
        EXPECT_FALSE(run.run.running("Special files"));
        EXPECT_EQ(run.parts().converter, nullptr);
        // Stops the endpoints that a row may have started, so that they do not carry over into
        // another one.
        run.run.shutDown();
    }
}

} // namespace
