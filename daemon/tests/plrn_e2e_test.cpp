// The real daemon with Pelorin endpoints on loopback test servers: a 2.1
// endpoint logs in with the cipher exchange, uploads the intro file and sends
// the playlist's titles in order; it keeps every song and sends each title
// with its audio when its server reads slowly while the intro goes up; and a
// Pelorin server that stops reading holds back neither the Corvane 1
// endpoint beside it nor its own reconnect.

#include "broadcast/tests/support/corvaneservercore.h"
#include "broadcast/tests/support/plrnserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/titlelag.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
const std::vector<std::string> songs{"alpha", "bravo", "charlie"};

bool isAudio(uint16_t type) { return type == 0x7000 || type == 0x8003; }

size_t framesOf(const fakePlrnServer::session& s, uint16_t type)
{
    return static_cast<size_t>(
        std::count_if(s.frames.begin(), s.frames.end(), [&](const auto& f) { return f.type == type; }));
}

bool logsIn(const fakePlrnServer::session& s) { return framesOf(s, 0x1001) > 0; }

bool streams(const fakePlrnServer::session& s)
{
    return std::any_of(s.frames.begin(), s.frames.end(), [](const auto& f) { return isAudio(f.type); });
}

// The TIT2 text of a 0x3902 document in one chunk (a short title).
std::string titleOf(const fakePlrnServer::frame& f)
{
    const std::string doc = f.payload.substr(6);
    const size_t from = doc.find("<TIT2>");
    const size_t to = doc.find("</TIT2>");
    return from == std::string::npos || to == std::string::npos ? "?" + doc : doc.substr(from + 6, to - from - 6);
}

bool isTitle(const fakePlrnServer::frame& f) { return f.type == 0x3902 && f.payload.size() >= 6; }

std::vector<std::string> titlesOf(const fakePlrnServer::session& s)
{
    std::vector<std::string> out;
    for (const auto& f : s.frames)
        if (isTitle(f)) out.push_back(titleOf(f));
    return out;
}

std::string pelorinEndpoint(int n, int protocol, int port)
{
    const std::string i = std::to_string(n);
    return "outprotocol_" + i + "=" + std::to_string(protocol) + "\nserverip_" + i + "=127.0.0.1\nserverport_" + i +
           "=" + std::to_string(port) + "\nplrnstreamid_" + i + "=7\nplrnuserid_" + i + "=dj\nplrnauth_" + i +
           "=secret-auth\nencoder_" + i + "=mp3\nbitrate_" + i + "=128000\nsamplerate_" + i + "=44100\nchannels_" +
           i + "=2\n";
}

// The daemon's configuration in dir, playing songs.lst there; extra holds
// the endpoints and any further options. Its path.
std::string daemonConfig(tempDir& dir, const std::string& log, const std::string& extra)
{
    dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                        "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                        "\nshuffle=0\nxfade=0\n" + extra);
    return dir.file("d.conf");
}

std::string corvaneEndpoint(int n, int port)
{
    const std::string i = std::to_string(n);
    return "outprotocol_" + i + "=1\nserverip_" + i + "=127.0.0.1\nserverport_" + i + "=" + std::to_string(port) +
           "\npassword_" + i + "=pw\nencoder_" + i + "=mp3\nbitrate_" + i + "=128000\nsamplerate_" + i +
           "=44100\nchannels_" + i + "=2\n";
}

class PelorinOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override { writeSongs(1); }

    void writeSongs(int seconds)
    {
        std::string list;
        for (size_t i = 0; i < songs.size(); ++i)
            list += tone(songs[i] + ".wav", seconds, 330 + 110 * static_cast<int>(i)) + "\n";
        dir.write("songs.lst", list);
    }

    std::string tone(const std::string& name, int seconds, int hz)
    {
        const std::string wav = dir.file(name);
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) + " sine " +
                                std::to_string(hz) + " vol 0.3";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << "sox is needed: " << cmd;
        return wav;
    }

    std::string config(const std::string& extra) { return daemonConfig(dir, log, extra); }
    void stop(childProcess& child)
    {
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
};

TEST_F(PelorinOnTheAir, Protocol3LogsInAs21UploadsTheIntroAndSendsTheTitlesInOrder)
{
    // The intro's upload is queued ahead of the first titles and counts as
    // audio still to go: with songs shorter than it, one title would catch up
    // with the next and be dropped as overtaken.
    writeSongs(3);
    const std::string intro = tone("intro.wav", 2, 880);
    fakePlrnServer server;
    childProcess child({daemonPath, config(pelorinEndpoint(1, 3, server.port()) + "serverintrofile=" + intro + "\n")});

    // The intro's announcement names its size; its data follows in 0x1051 frames.
    const auto introSize = [](const fakePlrnServer::session& s) -> long {
        for (const auto& f : s.frames)
            if (f.type == 0x1050 && f.payload.starts_with("intro:")) return std::atol(f.payload.c_str() + 6);
        return -1;
    };
    const auto introBytes = [](const fakePlrnServer::session& s) {
        size_t n = 0;
        for (const auto& f : s.frames)
            if (f.type == 0x1051) n += f.payload.size();
        return n;
    };
    ASSERT_TRUE(server.waitFor(
        [&] {
            const auto& all = server.sessionsLocked();
            if (all.empty()) return false;
            const long size = introSize(all[0]);
            return size > 0 && introBytes(all[0]) == static_cast<size_t>(size) && titlesOf(all[0]).size() >= 4;
        },
        30s))
        << readFile(log);
    stop(child);

    const auto all = server.sessions();
    ASSERT_EQ(all.size(), 1u) << readFile(log);
    const fakePlrnServer::session& s = all[0];
    EXPECT_EQ(s.error, "");
    // The 2.1 login: the cipher exchange first, then the enciphered credentials and the MIME type.
    ASSERT_GE(s.frames.size(), 3u);
    EXPECT_EQ(s.frames[0].type, 0x1009);
    EXPECT_EQ(s.frames[0].payload, "2.1");
    EXPECT_EQ(s.frames[1].type, 0x1001);
    EXPECT_TRUE(s.frames[1].payload.starts_with("2.1:7:")) << s.frames[1].payload;
    EXPECT_EQ(s.frames[1].payload.find("secret-auth"), std::string::npos) << "credentials in the clear";
    EXPECT_EQ(s.frames[2].type, 0x1040);
    EXPECT_EQ(s.frames[2].payload, std::string("audio/mpeg\0", 11));
    EXPECT_GT(framesOf(s, 0x7000), 0u);

    // The intro went up whole, as MP3 (a frame sync at its start) of about its two seconds.
    const long size = introSize(s);
    EXPECT_GT(size, 2 * 16000 * 8 / 10);
    EXPECT_LT(size, 2 * 16000 * 12 / 10);
    std::string introData;
    for (const auto& f : s.frames)
        if (f.type == 0x1051) introData += f.payload;
    const size_t sync = introData.find('\xFF');
    ASSERT_NE(sync, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(introData[sync + 1]) & 0xE0, 0xE0);

    // Every file's title in playlist order, from wherever the playlist started.
    const auto sent = titlesOf(s);
    std::string sentText;
    for (const auto& t : sent) sentText += t + " ";
    SCOPED_TRACE("titles sent: " + sentText);
    // When they are wrong, what the daemon played, sent, uploaded and dropped meanwhile.
    std::string titleLog;
    std::istringstream logLines(readFile(log));
    for (std::string line; std::getline(logLines, line);)
        for (const char* mark : {"Next file is", "Sending metadata", "Transfering", "transfered", "dropped"})
            if (line.find(mark) != std::string::npos) {
                titleLog += line + "\n";
                break;
            }
    SCOPED_TRACE("title log:\n" + titleLog);
    const auto start = std::find(songs.begin(), songs.end(), sent[0]);
    ASSERT_NE(start, songs.end()) << sent[0];
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], songs[(static_cast<size_t>(start - songs.begin()) + i) % songs.size()]);
    }
    EXPECT_FALSE(fileContains(log, "secret-auth")) << "the password reached the log";
}

// One fresh start: a Pelorin 2.1 endpoint with a 6 s intro whose server
// reads 20 KB/s for its first 6 s (less than the intro and the 128 kbit/s
// stream together), a Corvane 1 endpoint beside it, and songs of 1.5 s, far
// shorter than the encoder buffer. What went wrong; empty when every song
// arrived whole and in order and each title came within a second of its audio.
std::string introStart()
{
    constexpr size_t songCount = 6;
    constexpr double songSeconds = 1.5;
    tempDir dir;
    const std::string log = dir.file("d.log");
    dir.write("songs.lst", titlelag::makeSongs(dir.file(""), songCount, songSeconds));
    tonesongs::makePlaylist({{dir.file("intro.wav"), 1000, 0.3}}, 6);
    fakePlrnServer pelorin;
    pelorin.readSlowlyFor(20000, 6s);
    corvaneServerHooks hooks;
    hooks.keepAudio = false;
    corvaneServerCore corvane(0, hooks);
    const std::string conf = daemonConfig(dir, log, "serverintrofile=" + dir.file("intro.wav") + "\n" +
                                                        pelorinEndpoint(1, 3, pelorin.port()) +
                                                        corvaneEndpoint(2, corvane.port()));
    childProcess child({daemonPath, conf});

    // Every song's title, and two seconds of audio after the last one.
    const auto heard = [](const fakePlrnServer::session& s) { return titlesOf(s).size(); };
    const auto audioOf = [](const fakePlrnServer::session& s) {
        size_t n = 0;
        for (const auto& f : s.frames)
            if (isAudio(f.type)) n += f.payload.size();
        return n;
    };
    size_t aired = 0;
    const bool titled = pelorin.waitFor(
        [&] {
            const auto& all = pelorin.sessionsLocked();
            if (all.empty() || heard(all[0]) < songCount) return false;
            aired = audioOf(all[0]);
            return true;
        },
        60s);
    const bool played = titled && pelorin.waitFor([&] { return audioOf(pelorin.sessionsLocked()[0]) >= aired + 32000; },
                                                  30s);
    ::kill(child.pid(), SIGTERM);
    if (child.wait(15s) != 0) return "the daemon did not stop cleanly\n" + readFile(log);
    if (!played) return "not every title and song came\n" + readFile(log);

    const auto all = pelorin.sessions();
    if (all.size() != 1) return std::to_string(all.size()) + " connections\n" + readFile(log);
    const fakePlrnServer::session& s = all[0];
    std::string stream;
    std::vector<std::pair<size_t, std::chrono::system_clock::time_point>> arrivals; // bytes by then, when
    struct title {
        std::string song;
        std::chrono::system_clock::time_point at;
    };
    std::vector<title> titles;
    for (const auto& f : s.frames) {
        if (isAudio(f.type)) {
            stream += f.payload;
            arrivals.emplace_back(stream.size(), f.at);
        } else if (isTitle(f)) {
            titles.push_back({titleOf(f), f.at});
        }
    }
    const auto arrivalOf = [&](size_t offset) {
        const auto it = std::upper_bound(arrivals.begin(), arrivals.end(), offset,
                                         [](size_t o, const auto& a) { return o < a.first; });
        return it == arrivals.end() ? std::chrono::system_clock::time_point::max() : it->second;
    };
    const std::vector<float> mono = onair::decodeMono(stream);
    std::ostringstream fault;
    long previous = -1;
    for (size_t i = 0; i < songCount; ++i) {
        const std::string song = "song" + std::to_string(i);
        if (titles[i].song != song) {
            fault << "title " << i << " is " << titles[i].song << "; ";
            break;
        }
        const long begins = titlelag::toneStart(mono, previous < 0 ? 0 : static_cast<size_t>(previous),
                                                titlelag::frequency(i), titlelag::amplitude(i));
        if (begins < 0) {
            fault << song << " never arrived; ";
            break;
        }
        const double at = static_cast<double>(begins) / 44100.0;
        const double expected = previous < 0 ? 0.0 : static_cast<double>(previous) / 44100.0 + songSeconds;
        if (std::abs(at - expected) > 0.3) fault << song << " begins at " << at << " s of the stream; ";
        previous = begins;
        // Constant bit rate: 128000 / 8 bytes of stream per 44100 frames.
        const auto offset = static_cast<size_t>(static_cast<double>(begins) * 16000.0 / 44100.0);
        const double lag = std::chrono::duration<double>(titles[i].at - arrivalOf(offset)).count();
        if (std::abs(lag) > 1.0) fault << song << "'s title " << lag << " s after its audio; ";
    }
    if (!fault.str().empty()) {
        fault << "\nframes (type/bytes@s): ";
        const auto t0 = s.frames.empty() ? std::chrono::system_clock::time_point{} : s.frames[0].at;
        for (size_t k = 0; k < s.frames.size() && k < 60; ++k)
            fault << std::hex << s.frames[k].type << std::dec << "/" << s.frames[k].payload.size() << "@"
                  << std::chrono::duration<double>(s.frames[k].at - t0).count() << " ";
        fault << "\n" << readFile(log);
    }
    return fault.str();
}

TEST(PelorinIntro, EverySongAndEachTitleWithItsAudioWhileTheServerReadsSlowlyAtFirst)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Ten fresh starts, two at a time.
    constexpr int starts = 10, together = 2;
    std::vector<std::string> faults(starts);
    for (int first = 0; first < starts; first += together) {
        std::vector<std::thread> running;
        for (int k = first; k < first + together; ++k)
            running.emplace_back([&, k] { faults[k] = introStart(); });
        for (auto& t : running) t.join();
    }
    for (int k = 0; k < starts; ++k) EXPECT_EQ(faults[k], "") << "start " << k;
}

// Audio arrivals at the Corvane 1 server: when, and how much in all by then.
struct arrivals {
    std::mutex lock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> points;
    size_t total = 0;

    void add(size_t n)
    {
        std::lock_guard<std::mutex> l(lock);
        total += n;
        points.emplace_back(std::chrono::steady_clock::now(), total);
    }
};

TEST_F(PelorinOnTheAir, AServerThatStopsReadingHoldsBackNeitherTheOtherEndpointNorItsOwnReconnect)
{
    // Three times the clock: the 30 s no-progress bound and the 30 s wait after
    // it take 10 s each, while a Corvane 1 endpoint held by the stuck one
    // would fall silent for seconds.
    constexpr int multiplier = 3;
    constexpr double bytesPerSecond = 128000 / 8.0 * multiplier;

    fakePlrnServer pelorin;
    // The first connection stops reading once it has taken two seconds of audio.
    pelorin.holdAfterAudio(2 * 16000);
    arrivals corvaneAudio;
    corvaneServerHooks hooks;
    hooks.keepAudio = false;
    hooks.audio = [&](size_t, const char*, size_t n) { corvaneAudio.add(n); };
    corvaneServerCore corvane(0, hooks);

    childProcess child({daemonPath, config(pelorinEndpoint(1, 2, pelorin.port()) + corvaneEndpoint(2, corvane.port()) +
                                           "timemultiplier=" + std::to_string(multiplier) + "\n")});

    // Both stream; then the Pelorin server stops reading for good.
    ASSERT_TRUE(pelorin.waitFor([&] { return !pelorin.sessionsLocked().empty() && streams(pelorin.sessionsLocked()[0]); },
                                30s))
        << readFile(log);
    ASSERT_TRUE(testproc::waitUntil(
        [&] {
            std::lock_guard<std::mutex> l(corvaneAudio.lock);
            return corvaneAudio.total > 0;
        },
        30s))
        << readFile(log);
    const auto from = std::chrono::steady_clock::now();

    // The stuck connection is given up within the bound and the next one logs in and streams.
    ASSERT_TRUE(pelorin.waitFor(
        [&] {
            const auto& all = pelorin.sessionsLocked();
            return all.size() >= 2 && logsIn(all[1]) && streams(all[1]);
        },
        60s))
        << readFile(log);
    // A little more air after the reconnect.
    const auto until = std::chrono::steady_clock::now() + 2s;
    ASSERT_TRUE(testproc::waitUntil(
        [&] {
            std::lock_guard<std::mutex> l(corvaneAudio.lock);
            return !corvaneAudio.points.empty() && corvaneAudio.points.back().first >= until;
        },
        30s));
    stop(child);

    // Throughout, the Corvane 1 endpoint kept its rate and never went quiet for long.
    std::lock_guard<std::mutex> l(corvaneAudio.lock);
    const auto& p = corvaneAudio.points;
    const auto first = std::find_if(p.begin(), p.end(), [&](const auto& a) { return a.first >= from; });
    ASSERT_NE(first, p.end());
    auto longestGap = std::chrono::steady_clock::duration::zero();
    size_t last = first->second;
    auto lastAt = first->first;
    for (auto it = first + 1; it != p.end() && it->first <= until; ++it) {
        longestGap = std::max(longestGap, it->first - lastAt);
        lastAt = it->first;
        last = it->second;
    }
    const double seconds = std::chrono::duration<double>(lastAt - first->first).count();
    EXPECT_LT(longestGap, 2s) << "the Corvane 1 endpoint went quiet";
    EXPECT_GT(static_cast<double>(last - first->second), 0.6 * bytesPerSecond * seconds)
        << "over " << seconds << " s";
    EXPECT_GT(seconds, 5.0);
}

} // namespace
