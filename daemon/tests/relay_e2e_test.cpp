// The real daemon relays another server's stream: a calendar relay event puts
// a loopback Corvane 1 stream with ICY titles, which the relayed server gives
// only to the URL's credentials, on the air; its title reaches the endpoint's
// server decoded once, and the playlist comes back when the relayed server
// drops the stream. A stream no decoder takes from a relay (Ogg Vorbis) is
// refused and the playlist plays on without a gap.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/runflag.h"
#include "audio/tests/support/tonesongs.h"
#include "core/tests/fixtures/subprocess.h"
#include "inputs/tests/support/relayserver.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <optional>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";
const std::vector<std::string> songs{"alpha", "bravo", "charlie"};
const std::string relayTitle = "Relay \xc3\x84rtist - Song 50%41 & more";

int hexValue(char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10); }

// The song= value of a title request, percent-decoded.
std::string songOf(const std::string& request)
{
    const size_t from = request.find("&song=");
    if (from == std::string::npos) return "";
    const std::string raw = request.substr(from + 6, request.find(' ', from) - from - 6);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out.push_back(static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i] == '+' ? ' ' : raw[i]);
        }
    }
    return out;
}

// The MP3 with an ICY block after every interval bytes.
std::string icyStream(const std::string& mp3, size_t interval, const std::string& title)
{
    std::string meta = "StreamTitle='" + title + "';StreamUrl='';";
    const size_t units = (meta.size() + 15) / 16;
    meta.resize(units * 16, '\0');
    std::string out;
    for (size_t at = 0; at + interval <= mp3.size(); at += interval)
        out += mp3.substr(at, interval) + static_cast<char>(units) + meta;
    return out;
}

// Streams the bytes, from their start, to the first connection of the path
// at their bit rate, as a live server does, until stopped or the bytes run out.
class pacer {
public:
    pacer(relayStreamServer& server, const std::string& path, const std::string& bytes, size_t bytesPerSecond)
        : m_thread([=, this, &server] {
              const size_t piece = bytesPerSecond / 4;
              while (!server.waitFor([&](relayStreamServer& s) { return s.openLocked(path) > 0; }, 250ms))
                  if (stopped()) return;
              auto next = std::chrono::steady_clock::now();
              for (size_t at = 0; at < bytes.size(); at += piece) {
                  server.push(path, bytes.substr(at, piece));
                  next += 250ms;
                  std::unique_lock<std::mutex> l(m_lock);
                  if (m_changed.wait_until(l, next, [&] { return m_stop; })) return;
              }
          })
    {
    }
    ~pacer()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    bool stopped()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_stop;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

// The endpoint's server as its listeners hear it: the longest wait between
// two bytes of the stream, from the first on; a source silent for dropAfter
// is dropped, as a real server drops it.
class listenerClock {
public:
    using clock = std::chrono::steady_clock;

    explicit listenerClock(std::chrono::milliseconds dropAfter) : m_dropAfter(dropAfter) {}
    ~listenerClock()
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_watch.joinable()) m_watch.join();
    }

    corvaneServerHooks hooks()
    {
        corvaneServerHooks h;
        h.keepAudio = false;
        h.audio = [this](size_t, const char*, size_t) {
            std::lock_guard<std::mutex> l(m_lock);
            const auto now = clock::now();
            if (m_last) m_longest = std::max(m_longest, now - *m_last);
            else m_first = now;
            m_last = now;
            m_dropped = false;
            m_changed.notify_all();
        };
        return h;
    }
    // Drops the source of that server after each silence of dropAfter.
    void watch(corvaneServerCore& server)
    {
        m_watch = std::thread([this, &server] {
            std::unique_lock<std::mutex> l(m_lock);
            for (;;) {
                if (m_stop) return;
                if (!m_last || m_dropped) {
                    m_changed.wait(l);
                    continue;
                }
                const auto last = *m_last;
                if (m_changed.wait_until(l, last + m_dropAfter, [&] { return m_stop || *m_last != last; })) continue;
                m_dropped = true;
                ++m_drops;
                l.unlock();
                server.down();
                server.up();
                l.lock();
            }
        });
    }
    // Since the first byte; 0 before it.
    clock::duration heard() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_last ? clock::now() - m_first : clock::duration{};
    }
    // The silence going on counts.
    clock::duration longestWait() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_last ? std::max(m_longest, clock::now() - *m_last) : clock::duration{};
    }
    int drops() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_drops;
    }

private:
    const std::chrono::milliseconds m_dropAfter;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    clock::time_point m_first{};
    std::optional<clock::time_point> m_last;
    clock::duration m_longest{};
    bool m_dropped = false;
    int m_drops = 0;
    bool m_stop = false;
    std::thread m_watch;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Relayed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void SetUp() override
    {
        std::vector<tonesongs::song> tones;
        for (size_t i = 0; i < songs.size(); ++i)
            tones.push_back({dir.file(songs[i] + ".wav"), 330.0 + 110.0 * double(i), 0.3});
        dir.write("songs.lst", tonesongs::makePlaylist(tones, 1));
        const std::string wav = dir.file("relay.wav"), mp3 = dir.file("relay.mp3");
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 60 sine 880 vol 0.3 && lame --quiet -b 128 " +
                                wav + " " + mp3;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox and lame are needed: " << cmd;
        relayMp3 = readFile(mp3);
        ASSERT_GT(relayMp3.size(), 100000u);
    }

    std::string config(int port, const std::string& extra = "")
    {
        dir.write("d.conf", extra + "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
                            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        return dir.file("d.conf");
    }
    void calendar(const std::string& url)
    {
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n<event type=\"relay\">\n"
                                  "<relay priority=\"1\" url=\"" + url + "\" />\n"
                                  "<calendar starttime=\"00:00:00\" />\n</event>\n</eventlist>\n");
    }
    std::vector<std::string> sung(fakeCorvaneServer& server)
    {
        std::vector<std::string> s;
        for (const auto& t : server.titles()) s.push_back(songOf(t.text));
        return s;
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
    std::string relayMp3;
};

TEST_F(Relayed, CalendarRelayGoesOnTheAirWithItsTitleAndThePlaylistResumesWhenItDrops)
{
    relayStreamServer relayed;
    const std::string header = "ICY 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:8192\r\n\r\n";
    relayed.setRoute("/live", {header, "", false});
    // A protected stream: without the URL's credentials, 401.
    std::string authorization = "Authorization: Basic ";
    base64EncodeBytes("listener:secretpw", 17, authorization);
    relayed.setHeaderFor("/live", [header, authorization](const std::string& request) {
        return request.find("\r\n" + authorization + "\r\n") == std::string::npos
                   ? std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"live\"\r\n\r\n")
                   : header;
    });
    const std::string stream = icyStream(relayMp3, 8192, relayTitle);
    pacer live(relayed, "/live", stream, 16000 + 16000 / 8192 * 64);
    calendar("http://listener:secretpw@127.0.0.1:" + std::to_string(relayed.port()) + "/live");
    fakeCorvaneServer server;
    // Debug records show the greeting: still without the credentials.
    childProcess child({daemonPath, config(server.port(), "sourcerelaydebug=1\n")});

    const auto hasRelayTitle = [&] {
        const auto s = sung(server);
        return std::find(s.begin(), s.end(), relayTitle) != s.end();
    };
    ASSERT_TRUE(waitUntil(hasRelayTitle, 45s)) << ::testing::PrintToString(sung(server)) << readFile(log);
    EXPECT_EQ(relayed.requests().size(), 1u);
    // The relayed audio is what goes out: the stream keeps growing while the playlist waits.
    const size_t titlesOnRelay = server.titles().size();

    // The relayed server drops the stream and answers no more.
    relayed.setRoute("/live", {"HTTP/1.0 404 Not Found\r\n\r\n", "", true});
    relayed.setHeaderFor("/live", [](const std::string&) { return std::string("HTTP/1.0 404 Not Found\r\n\r\n"); });
    relayed.drop("/live");
    const auto playlistAfterRelay = [&] {
        const auto s = sung(server);
        const auto relayAt = std::find(s.begin(), s.end(), relayTitle);
        return relayAt != s.end() && std::any_of(relayAt + 1, s.end(), [](const std::string& t) {
                   return std::any_of(songs.begin(), songs.end(), [&](const std::string& song) {
                       return t.find(song) != std::string::npos;
                   });
               });
    };
    ASSERT_TRUE(waitUntil(playlistAfterRelay, 45s)) << ::testing::PrintToString(sung(server)) << readFile(log);
    EXPECT_GT(server.titles().size(), titlesOnRelay);
    // It keeps trying the source; the refusal is logged once however often it comes.
    ASSERT_TRUE(waitUntil([&] { return relayed.requests().size() >= 3; }, 20s)) << readFile(log);

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    const auto lines = logLines(log);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("E\tmsg:[SOURCERELAY] HTTP/1.0 404 Not Found");
                            }),
              1)
        << readFile(log);
    EXPECT_FALSE(fileContains(log, "secretpw")) << "a relay credential reached the log";
    EXPECT_FALSE(fileContains(log, authorization.substr(21))) << "a relay credential reached the log";
    EXPECT_FALSE(fileContains(log, "401 Unauthorized")) << readFile(log);
    EXPECT_TRUE(fileContains(log, "Sending HTTP greeting GET /live HTTP/1.0")) << readFile(log);
}

TEST_F(Relayed, AnOggRelayIsRefusedAndThePlaylistPlaysOnWithoutAGap)
{
    const std::string wav = dir.file("ogg.wav"), ogg = dir.file("relay.ogg");
    const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 60 sine 660 vol 0.3 && oggenc --quiet -b 128 -o " +
                            ogg + " " + wav;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox and oggenc are needed: " << cmd;
    const std::string vorbis = readFile(ogg);
    ASSERT_TRUE(vorbis.starts_with("OggS"));

    relayStreamServer relayed;
    relayed.setRoute("/ogg", {"HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\nicy-br:128\r\n\r\n", "", false});
    pacer live(relayed, "/ogg", vorbis, 16000);
    calendar(relayed.url("/ogg"));
    listenerClock listener(10s);
    corvaneServerCore server(0, listener.hooks());
    listener.watch(server);
    childProcess child({daemonPath, config(server.port())});

    // A while of playing, with the relay asked again and again.
    const bool heard = waitUntil([&] { return listener.heard() >= 20s && relayed.requests().size() >= 3; }, 90s);
    const auto longest = listener.longestWait();
    std::cout << "longest listener wait with an Ogg relay: " << seconds(longest) << " s, heard " << seconds(listener.heard())
              << " s, source drops " << listener.drops() << ", relay requests " << relayed.requests().size() << "\n";
    EXPECT_TRUE(heard) << readFile(log);
    EXPECT_LT(longest, 2s) << readFile(log);
    EXPECT_EQ(listener.drops(), 0);
    EXPECT_EQ(server.sessions().size(), 1u) << "the server kept the source";

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    const auto lines = logLines(log);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("E\tmsg:[SOURCERELAY] No relay decoder for type ogg");
                            }),
              1)
        << readFile(log);
}

} // namespace
