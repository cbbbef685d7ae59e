// The ReplayGain calculator beside the playing service: the decode thread over
// the real playlist manager, decoders, gain stages and link, with an encoder
// that takes PCM at real time (or as fast as it comes), while the calculator
// measures the playlist's files.

#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/tempfolder.h"
#include "engine/decodethread.h"
#include "audio/decoders/factory.h"
#include "engine/replaygaincalc.h"
#include "engine/tests/support/titlerecorder.h"
#include "audio/tests/support/testcodecs.h"
#include "metadata/tests/support/writerfixtures.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using testcodecs::waitUntil;

constexpr int rate = 44100;
constexpr int channels = 2;
constexpr double bytesPerSecond = rate * channels * 2.0;

void setOption(const std::string& key, const std::string& value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

// Takes PCM from the link and drops it. Paced, it takes only what is due by the
// steady clock since its first piece, and records how far the audio it got
// fell behind that clock (the link's real-time margin used up).
class pacedEncoder : public encoderBase {
public:
    explicit pacedEncoder(bool paced) : encoderBase(true, rate, channels), m_paced(paced) {}

    void setup() override {}
    int demand_process(const char*, int, char*, int) override { return 0; }
    virtual encoderBuffer& getBufferReference() { return m_out; }
    virtual int getBitrate() const { return 128000; }

    int operator()()
    {
        while (!iskilled()) step();
        return 0;
    }

    double secondsTaken() const { return double(m_taken.load()) / bytesPerSecond; }
    // The largest lag behind the clock seen so far, in seconds.
    double worstLag() const { return m_worstLagMicros.load() / 1e6; }
    void resetWorstLag() { m_worstLagMicros = 0; }

private:
    void step()
    {
        const char* data = nullptr;
        const unsigned long n = waitForPcm(data);
        if (!n) return;
        if (!m_paced) {
            take(n);
            return;
        }
        const auto now = clock_type::now();
        if (!m_started) {
            m_start = now;
            m_started = true;
        }
        const double elapsed = std::chrono::duration<double>(now - m_start).count();
        const double dueBytes = elapsed * bytesPerSecond - double(m_taken.load());
        const unsigned long due = static_cast<unsigned long>(std::max(0.0, dueBytes)) & ~3ul;
        if (due == 0) {
            std::this_thread::sleep_for(5ms); // pacing by the clock: nothing is due yet
            return;
        }
        take(std::min(n, due));
        const double lag = elapsed - secondsTaken();
        const auto micros = static_cast<long long>(lag * 1e6);
        if (micros > m_worstLagMicros.load()) m_worstLagMicros = micros;
    }
    void take(unsigned long n)
    {
        pcmConsumed(n);
        m_taken += n;
    }

    const bool m_paced;
    encoderBuffer m_out;
    bool m_started = false;
    clock_type::time_point m_start;
    std::atomic<unsigned long long> m_taken{0};
    std::atomic<long long> m_worstLagMicros{0};
};
using threadedEncoder = specific_encoder<pacedEncoder>;

// Records, for every song the decode thread starts, the disk gain stage as
// the song's tags set it.
class songRecorder : public fakes::titleRecorder {
public:
    struct start {
        std::string file;
        bool gainOn;
        double gainDb;
    };
    explicit songRecorder(const dspMgr& gains)
    {
        onPost([this, &gains](const post& p) {
            const auto [on, db] = gains.diskGain();
            std::lock_guard<std::mutex> l(m_lock);
            m_starts.push_back({p.title, on, db});
        });
    }
    std::vector<start> starts() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_starts;
    }

private:
    mutable std::mutex m_lock;
    std::vector<start> m_starts;
};

// The track gain the file's tags hold; false when none.
bool taggedGain(const std::string& file, double& gain)
{
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileUtil::getSuffix(uniString::utf8(file)));
    fileUtil::filePtr f = fileUtil::openFile(uniString::utf8(file), "rb");
    if (!decoder || !f) return false;
    metadata tags;
    uint64_t length = 0;
    double seconds = 0;
    decoder->openFile(uniString::utf8(file), f.get(), tags, length, seconds);
    return tags.getReplayGain(gain);
}

// The scheduling policy and nice value of this process's thread of that name; false when there is none.
bool threadScheduling(const std::string& name, int& policy, int& nice)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised name: state is field 3, nice 19, policy 41.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        if (fields.size() < 39) return false;
        nice = std::stoi(fields[19 - 3]);
        policy = std::stoi(fields[41 - 3]);
        return true;
    }
    return false;
}

class ReplayGainPlay : public ::testing::Test {
protected:
    ReplayGainPlay()
    {
        setOption("shuffle", "0");
        setOption("calculatereplaygain", "1");
        setOption("applyreplaygain", "1");
        setOption("enhancereplaygain", "0"); // the stage then holds the tag's value as it is
        setOption("replaygaintmpdir", tmp + "/");
        std::filesystem::create_directory(tmp);
        setkill(false);
        timeShift = 0.0;
        gains.addGainStages();
        sources.source = &songs;
    }
    ~ReplayGainPlay() override
    {
        stop();
        timeShift = 0.0;
        gConfig.clearAll();
    }

    // seconds of stereo 44.1 kHz audio as folder/<name> (.flac or .ogg).
    std::string song(const std::string& name, double seconds, const std::string& synth)
    {
        const std::string file = folder.path(name);
        const std::string wav = file + ".wav";
        writerfixture::run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth " + std::to_string(seconds) + " " + synth +
                           " 2>&1");
        if (name.ends_with(".flac")) writerfixture::run("flac -s -f -o '" + file + "' '" + wav + "' 2>&1");
        else writerfixture::run("oggenc -Q -o '" + file + "' '" + wav + "' 2>&1");
        std::filesystem::remove(wav);
        return file;
    }
    void start(const std::vector<std::string>& files, bool pacedEncoding)
    {
        std::string text;
        for (const auto& f : files) text += f + "\n";
        playlists.installMainPlaylist(uniString::utf8(folder.write("main.lst", text)), "", "");
        calc = makeReplayGainCalculator(playlists, gConfig);
        sources.headStart = calc.get();
        enc = std::make_unique<threadedEncoder>(pacedEncoding);
        enc->linkTo(link);
        enc->start();
        calc->start();
        decoder = std::make_unique<Tthread<decode>>(
            decodeParts{link, gains, playlists, djRing, captureRing, relayRing, sources, failure});
        decoder->start();
    }
    void stop()
    {
        setkill(true);
        if (decoder && decoder->isRunning()) decoder->join();
        if (enc && enc->isRunning()) enc->join();
        if (calc) {
            calc->stop();
            calc->join();
        }
        setkill(false);
    }
    static std::vector<ino_t> inodes(const std::vector<std::string>& files)
    {
        std::vector<ino_t> r;
        for (const auto& f : files) r.push_back(inodeOf(f));
        return r;
    }
    // Waits until the calculator has put a new file in the place of each (a
    // rename: a new inode, cheap to look at), then reads their tags.
    bool waitAllTagged(const std::vector<std::string>& files, const std::vector<ino_t>& before, int ms)
    {
        const bool replaced = waitUntil(
            [&] {
                for (size_t i = 0; i < files.size(); ++i)
                    if (inodeOf(files[i]) == before[i]) return false;
                return true;
            },
            ms);
        double g = 0;
        return replaced &&
               std::all_of(files.begin(), files.end(), [&](const std::string& f) { return taggedGain(f, g); });
    }
    static ino_t inodeOf(const std::string& file)
    {
        struct stat st{};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    tempFolder folder{"rgplay"};
    std::string tmp = folder.path("tmp");
    // What the decode thread is handed, in no process-wide pointer.
    decoderEncoderLink link;
    dspMgr gains;
    playlistMgr playlists;
    inputBuffer_t djRing{1 << 20};
    inputBuffer_t captureRing{1 << 20};
    inputBuffer_t relayRing{1 << 20};
    sourceRegistrations sources;
    serviceFailure failure;
    songRecorder songs{gains};
    std::unique_ptr<replayGainCalculator> calc;
    std::unique_ptr<threadedEncoder> enc;
    std::unique_ptr<Tthread<decode>> decoder;
};

} // namespace

// With a head start of one file, the first song is measured before it first
// plays; the second is measured while the first plays. Each plays with its
// own measured gain from then on.
TEST_F(ReplayGainPlay, AMeasuredSongPlaysWithItsGainTheNextTimeItIsPicked)
{
    setOption("replaygainrunahead", "1");
    const std::string loud = song("loud.flac", 1, "sine 1000 vol 0.9");
    const std::string soft = song("soft.ogg", 1, "sine 1000 vol 0.1");
    double g = 0;
    ASSERT_FALSE(taggedGain(loud, g));
    ASSERT_FALSE(taggedGain(soft, g));
    const std::vector<ino_t> untagged = inodes({loud, soft});
    start({loud, soft}, false);

    auto playedWithGain = [&](const std::string& file, double gain) {
        for (const auto& s : songs.starts())
            if (s.file == file && s.gainOn && std::abs(s.gainDb - gain) < 1e-9) return true;
        return false;
    };
    ASSERT_TRUE(waitAllTagged({loud, soft}, untagged, 60000));
    double loudGain = 0, softGain = 0;
    ASSERT_TRUE(taggedGain(loud, loudGain));
    ASSERT_TRUE(taggedGain(soft, softGain));
    EXPECT_GT(softGain - loudGain, 15.0); // 19 dB apart: each file got its own value
    ASSERT_TRUE(waitUntil([&] { return playedWithGain(loud, loudGain) && playedWithGain(soft, softGain); }, 60000))
        << [&] {
               std::ostringstream o;
               o << "gains " << loudGain << " " << softGain << "\n";
               for (const auto& s : songs.starts()) o << s.file << " " << s.gainOn << " " << s.gainDb << "\n";
               return o.str();
           }();

    const std::vector<songRecorder::start> starts = songs.starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front().file, loud);
    EXPECT_TRUE(starts.front().gainOn); // measured during the head start
    EXPECT_DOUBLE_EQ(starts.front().gainDb, loudGain);
    // Once a song's gain was applied, every later start of it has the gain.
    bool softMeasured = false;
    for (const auto& s : starts) {
        if (s.file == loud) {
            EXPECT_DOUBLE_EQ(s.gainDb, loudGain);
        }
        if (s.file == soft && s.gainOn) softMeasured = true;
        if (s.file == soft && softMeasured) {
            EXPECT_DOUBLE_EQ(s.gainDb, softGain);
        }
    }
}

// A long playlist, measured while an encoder takes the audio at real time:
// the audio reaching the encoder never falls far behind the clock. The
// calculator keeps its load low by its pauses, not by an idle priority that a
// busy machine would starve it with.
TEST_F(ReplayGainPlay, TheAudioKeepsRealTimeWhileALongPlaylistIsMeasured)
{
    setOption("replaygainrunahead", "0");
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(song("song" + std::to_string(i) + (i % 3 == 2 ? ".ogg" : ".flac"), 20,
                             "pinknoise vol 0." + std::to_string(2 + i)));
    const std::vector<ino_t> untagged = inodes(files);
    start(files, true);

    int policy = -1, nice = 0;
    ASSERT_TRUE(waitUntil([&] { return threadScheduling("cvmixd-rgcalc", policy, nice); }, 30000));
    EXPECT_EQ(policy, SCHED_OTHER);

    ASSERT_TRUE(waitUntil([&] { return enc->secondsTaken() > 0; }, 30000));
    const auto began = clock_type::now();
    // On a machine loaded to the full the window may end before the last
    // file, with several measured.
    auto replaced = [&] {
        size_t n = 0;
        for (size_t i = 0; i < files.size(); ++i) n += inodeOf(files[i]) != untagged[i];
        return n;
    };
    waitUntil([&] { return replaced() == files.size(); }, 75000);
    const double window = std::chrono::duration<double>(clock_type::now() - began).count();
    const double worst = enc->worstLag();
    const size_t measured = replaced();
    for (size_t i = 0; i < files.size(); ++i) {
        double g = 0;
        if (inodeOf(files[i]) != untagged[i]) {
            EXPECT_TRUE(taggedGain(files[i], g)) << files[i];
        }
    }
    RecordProperty("measuredFiles", std::to_string(measured));
    RecordProperty("measuredSeconds", std::to_string(window));
    RecordProperty("worstLagMilliseconds", std::to_string(worst * 1000));
    std::cout << "measured " << measured << " of " << files.size() << " files in " << window
              << " s of real-time play; the audio fell " << worst * 1000 << " ms behind the clock at most\n";
    EXPECT_GE(measured, 2u);
    // Decoding 20 s of audio takes milliseconds: a lag near a second means the
    // decode side waited on the calculator.
    EXPECT_LT(worst, 0.75);
    EXPECT_GT(window, 4.0); // it did measure for several seconds while the audio played
}
