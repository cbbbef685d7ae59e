#pragma once
// Test support for the daemon with a live DJ: what a loopback Corvane 1
// server received and when, where a tone starts in that stream, a DJ's MP3
// stream, a calendar that lets a DJ in now, and the DJ port pair. Used by
// the daemon's DJ test and the DJ benchmark.

#include "audio/tests/support/tonesongs.h"
#include "core/tests/support/freeports.h"
#include "daemon/tests/support/mp3stream.h"
#include "daemon/tests/support/onair.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace djonair {

using onair::clock_t;

// 128 kbit/s: the stream carries 16000 bytes a second.
constexpr double streamBytesPerSecond = 16000.0;
constexpr double sampleRate = 44100.0;

// What the server received: the first stream's bytes with their arrival, and
// the titles.
using air = onair::receiver;
using onair::decodeMono;
using onair::toneLevel;

// The first frame from `from` on where the tone is at half its amplitude or
// more (to within 10 ms); -1 when it never is.
inline long toneStart(const std::vector<float>& mono, size_t from, double hz, double amplitude)
{
    for (size_t at = from; at + 2205 <= mono.size(); at += 441) {
        if (toneLevel(mono, at, hz) >= 0.5 * amplitude) return static_cast<long>(at + 1102);
    }
    return -1;
}

// The stream offset of a frame of the constant-rate stream.
inline size_t offsetOfFrame(long frame)
{
    return static_cast<size_t>(static_cast<double>(frame) * streamBytesPerSecond / sampleRate);
}

// An MP3 tone (44.1 kHz stereo, 128 kbit/s) made with sox; throws when sox fails.
inline std::string makeToneMp3(const std::string& path, double seconds, double hz, double amplitude)
{
    const std::string cmd = "sox -n -r 44100 -c 2 -C 128 " + path + " synth " + std::to_string(seconds) + " sine " +
                            std::to_string(hz) + " vol " + std::to_string(amplitude) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("makeToneMp3: " + cmd);
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// WAV songs of a tone each, and their playlist text.
inline std::string makeSongs(const std::string& dir, const std::vector<double>& hz, double seconds, double amplitude)
{
    std::vector<tonesongs::song> songs;
    for (size_t i = 0; i < hz.size(); ++i)
        songs.push_back({dir + "/song" + std::to_string(i) + ".wav", hz[i], amplitude});
    return tonesongs::makePlaylist(songs, seconds);
}

// A calendar whose DJ event for each login runs every day from a minute
// before `now` for two hours; a minute after midnight it opened yesterday.
inline std::string calendarLettingIn(const std::vector<std::string>& logins, time_t now = ::time(nullptr))
{
    const time_t from = now - 60;
    tm local{};
    ::localtime_r(&from, &local);
    char start[16];
    std::strftime(start, sizeof start, "%H:%M:%S", &local);
    std::string events;
    for (const std::string& login : logins)
        events += "<event type=\"dj\">\n<dj archive=\"0\">" + login + "</dj>\n<calendar starttime=\"" + start +
                  "\" duration=\"02:00:00\" repeat=\"127\" />\n</event>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n" + events + "</eventlist>\n";
}

inline std::string calendarLettingIn(const std::string& login, time_t now = ::time(nullptr))
{
    return calendarLettingIn(std::vector<std::string>{login}, now);
}

// A port P with P and P + 1 free now (the DJ title server and the Corvane 1
// DJ listener).
inline int freeDJPortPair() { return testports::freePorts(2); }

// The encoder buffer's fill in bytes that the Corvane 1 stream last logged
// ("readavail=" with corvanedebug on); -1 when none is logged yet.
inline long lastBufferedBytes(const std::string& logPath)
{
    std::ifstream in(logPath);
    std::string line;
    long last = -1;
    while (std::getline(in, line)) {
        const size_t at = line.find("readavail=");
        if (at != std::string::npos) last = std::atol(line.c_str() + at + 10);
    }
    return last;
}

} // namespace djonair
