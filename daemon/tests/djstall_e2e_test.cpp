// The real daemon with a DJ whose uplink stalls and who then sends the backlog
// in a burst, as clients that buffer through a network hiccup do: the steps
// of its tone that follow the stall reach the listener at their delay from
// before it, and when the DJ hangs up, right after sending its last seconds at
// once, every step of them is heard in full.

#include "core/tests/fixtures/subprocess.h"
#include "daemon/tests/support/djdaemon.h"
#include "daemon/tests/support/liveair.h"
#include "inputs/tests/support/djclient.h"
#include "inputs/tests/support/djonair.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

using djdaemon::daemonPath;
// 320 kbit/s: the encoder's buffer holds about 6.5 s, so the DJ's audio reaches
// the listener that much later.
constexpr double airBytesPerSecond = 40000.0;
constexpr int steps = 24; // one second each
constexpr double amplitude = 0.5;
constexpr double stallAt = 6.0;
constexpr double stallFor = 12.0;

double stepHz(int i) { return 500.0 + 150.0 * i; }

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The DJ's stream: step i is a second of a tone at stepHz(i), MP3 at 128 kbit/s.
std::string makeSteps(tempDir& dir)
{
    std::string parts;
    for (int i = 0; i < steps; ++i) {
        const std::string wav = dir.file("step" + std::to_string(i) + ".wav");
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine " + std::to_string(stepHz(i)) +
                                " vol " + std::to_string(amplitude) + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("makeSteps: " + cmd);
        parts += wav + " ";
    }
    const std::string mp3 = dir.file("dj.mp3");
    const std::string cmd = "sox " + parts + "-C 128 " + mp3 + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("makeSteps: " + cmd);
    std::ifstream in(mp3, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DJStall : public djdaemon::test {
protected:
    void startDaemon()
    {
        server.emplace(0, air.hooks());
        dir.write("songs.lst", djonair::makeSongs(dir.file(""), {200, 260, 320}, 3.0, 0.3));
        dir.write("calendar.xml", djonair::calendarLettingIn(std::vector<std::string>{"owl", "lark"}));
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\nautodumpsourcetime=30\n"
                            "djdebug=1\ndjport=" + std::to_string(djPort) +
                            "\ndjlogin_1=owl\ndjpassword_1=owl-secret\ndjpriority_1=1\n"
                            "djlogin_2=lark\ndjpassword_2=lark-secret\ndjpriority_2=1\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server->port()) +
                            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=320000\nsamplerate_1=44100\nchannels_1=2\n");
        child.emplace(std::vector<std::string>{daemonPath, dir.file("d.conf")});
        ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' enabled"); }, 30s)) << readFile(log);
        // Past the first megabyte of PCM, after which the sender paces by the rate the
        // encoder measured: the delay of the DJ's audio then holds still.
        ASSERT_TRUE(server->waitFor([&] { return air.audioBytes() >= 400000; }, 40s)) << readFile(log);
        ASSERT_TRUE(waitUntil([&] { return djtest::listening(djPort + 1); }, 20s)) << readFile(log);
    }
    bool streamFor(double seconds)
    {
        const size_t until = air.audioBytes() + static_cast<size_t>(seconds * airBytesPerSecond);
        return server->waitFor([&] { return air.audioBytes() >= until; }, 60s);
    }
    djonair::air air;
    std::optional<corvaneServerCore> server;
};

TEST_F(DJStall, AStallAndBurstKeepsTheDJsDelayAndTheLastStepIsHeard)
{
    const std::string stream = makeSteps(dir);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    djtest::djClient dj(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(dj, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    ASSERT_TRUE(dj.send("content-type:audio/mpeg\r\n\r\n"));
    // The last seconds go out at once as the DJ hangs up, as a client flushes
    // what it holds when it closes: they are still heard, in full.
    const size_t tail = static_cast<size_t>(3 * djonair::streamBytesPerSecond);
    const std::string paced = stream.substr(0, stream.size() - tail);
    std::optional<liveair::pacedDJ> sender;
    sender.emplace(dj, paced, djonair::streamBytesPerSecond, liveair::seconds_t(stallAt),
                   liveair::seconds_t(stallFor), true);
    const auto started = sender->startedAt();
    ASSERT_TRUE(waitUntil([&] { return sender->sentSeconds() * djonair::streamBytesPerSecond + 1 >= double(paced.size()); },
                          60s))
        << readFile(log);
    sender.reset();
    ASSERT_TRUE(dj.send(stream.substr(paced.size())));
    dj.close(); // the DJ hangs up
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' is done."); }, 20s)) << readFile(log);
    // What the encoder's buffer holds, the DJ's end and some of the playlist.
    ASSERT_TRUE(streamFor(12.0)) << readFile(log);

    const std::vector<float> mono = onair::decodeMono(air.audio());
    const auto delayOf = [&](int step, size_t& from) {
        const long at = djonair::toneStart(mono, from, stepHz(step), amplitude);
        if (at < 0) return -1e9;
        from = static_cast<size_t>(at);
        const auto offset = static_cast<size_t>(static_cast<double>(at) * airBytesPerSecond / djonair::sampleRate);
        const auto due = started + std::chrono::duration_cast<liveair::clock_t::duration>(liveair::seconds_t(step));
        return std::chrono::duration<double>(air.arrivalOf(offset) - due).count();
    };
    size_t from = 0;
    std::vector<double> before, after;
    for (int i = 2; i < static_cast<int>(stallAt); ++i) before.push_back(delayOf(i, from));
    // The steps sent after the stall, one left for the skip to end in.
    for (int i = static_cast<int>(stallAt + stallFor) + 1; i < steps; ++i) after.push_back(delayOf(i, from));
    std::string all;
    for (double d : before) all += std::to_string(d) + " ";
    all += "| ";
    for (double d : after) all += std::to_string(d) + " ";
    std::printf("  delays of the steps before | after the stall: %s\n", all.c_str());
    SCOPED_TRACE("delays of the steps " + all);
    const std::string text = readFile(log);
    for (double d : before) ASSERT_GT(d, -1e8) << "a step before the stall is missing\n" << text;
    double usual = 0;
    for (double d : before) usual += d / static_cast<double>(before.size());
    for (double d : before) EXPECT_NEAR(d, usual, 0.4) << "the delay before the stall holds";
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_NEAR(after[i], usual, 1.0) << "step " << static_cast<int>(stallAt + stallFor) + 1 + int(i) << "\n" << text;

    // The last step plays for (nearly) its whole second.
    size_t held = 0;
    for (size_t at = from; at + 2205 <= mono.size(); at += 441, ++held)
        if (onair::toneLevel(mono, at, stepHz(steps - 1)) < 0.5 * amplitude) break;
    EXPECT_GE(static_cast<double>(held) * 441 / djonair::sampleRate, 0.8) << "the end of the set";
    EXPECT_EQ(countOf(text, "[DECODE] The DJ source caught up after its stall"), 1u) << text;
}

// A DJ who hangs up as it sends its last seconds at once is heard until the
// next DJ logs in: that login is answered within seconds, not once the end
// has drained, the old end stops there and the new set airs from its start.
TEST_F(DJStall, TheEndOfASetSentAtOnceGivesWayToTheNextDJ)
{
    constexpr double owlHz = 1000, larkFirstHz = 3000, larkHz = 2000;
    constexpr double owlSeconds = 16, owlPaced = 4;
    const std::string owlStream = djonair::makeToneMp3(dir.file("owl.mp3"), owlSeconds, owlHz, amplitude);
    const std::string larkStream = djonair::makeToneMp3(dir.file("lark1.mp3"), 1, larkFirstHz, amplitude) +
                                   djonair::makeToneMp3(dir.file("lark2.mp3"), 6, larkHz, amplitude);
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    djtest::djClient owl(djPort + 1);
    ASSERT_EQ(djtest::corvaneLogin(owl, "owl", "owl-secret"), djtest::corvaneAccepted) << readFile(log);
    ASSERT_TRUE(owl.send("content-type:audio/mpeg\r\n\r\n"));
    const size_t paced = static_cast<size_t>(owlPaced * djonair::streamBytesPerSecond);
    {
        liveair::pacedDJ sender(owl, owlStream.substr(0, paced), djonair::streamBytesPerSecond);
        ASSERT_TRUE(waitUntil([&] { return sender.sentSeconds() >= owlPaced - 0.05; }, 60s)) << readFile(log);
    }
    ASSERT_TRUE(owl.send(owlStream.substr(paced))); // twelve seconds at once
    owl.close();
    ASSERT_TRUE(waitUntil([&] { return fileContains(log, "[DJMGR] DJ `owl' is done."); }, 20s)) << readFile(log);

    std::this_thread::sleep_for(500ms); // the next DJ comes a moment later, the end still playing
    djtest::djClient lark(djPort + 1);
    const auto asked = liveair::clock_t::now();
    ASSERT_EQ(djtest::corvaneLogin(lark, "lark", "lark-secret"), djtest::corvaneAccepted) << readFile(log);
    const liveair::seconds_t answeredAfter = liveair::clock_t::now() - asked;
    std::printf("  the next DJ's login answered after %.2f s\n", answeredAfter.count());
    EXPECT_LT(answeredAfter.count(), 5.0) << readFile(log);
    ASSERT_TRUE(lark.send("content-type:audio/mpeg\r\n\r\n" + larkStream));
    // What the encoder's buffer holds, and the new set.
    ASSERT_TRUE(streamFor(12.0)) << readFile(log);

    const std::vector<float> mono = onair::decodeMono(air.audio());
    const long owlStarts = djonair::toneStart(mono, 0, owlHz, amplitude);
    ASSERT_GE(owlStarts, 0) << "the first DJ never reached the server";
    const long larkStarts = djonair::toneStart(mono, static_cast<size_t>(owlStarts), larkFirstHz, amplitude);
    ASSERT_GT(larkStarts, owlStarts) << "the next set's first second never reached the server\n" << readFile(log);
    EXPECT_GE(djonair::toneStart(mono, static_cast<size_t>(larkStarts), larkHz, amplitude), larkStarts);
    const double owlHeard = static_cast<double>(larkStarts - owlStarts) / djonair::sampleRate;
    std::printf("  the first DJ heard for %.2f s of its %.0f s\n", owlHeard, owlSeconds);
    EXPECT_LT(owlHeard, owlSeconds - 2) << "the old end did not stop";
}

} // namespace
