#pragma once
// Title lag at a Corvane 1 receiver: how long after the first byte of a
// song's audio its title request arrives. Each song is a sine tone of its own
// frequency; the received MP3 stream is decoded and a song's start found where
// its tone rises (a fade's start by the line through its rise). Used by the
// daemon tests and the broadcast benchmark.

#include "audio/tests/support/tonesongs.h"
#include "daemon/tests/support/onair.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace titlelag {

using onair::clock_t;

// Song i: a tone of frequency(i) Hz at amplitude(i), named "song<i>".
inline double frequency(size_t i) { return 300.0 + 150.0 * static_cast<double>(i); }
inline double amplitude(size_t i) { return std::vector<double>{0.1, 0.3, 0.7}[i % 3]; }

// `count` WAV files of `seconds` each at 44.1 kHz stereo in dir, and their
// playlist text. Throws when sox fails.
inline std::string makeSongs(const std::string& dir, size_t count, double seconds)
{
    std::vector<tonesongs::song> songs;
    for (size_t i = 0; i < count; ++i)
        songs.push_back({dir + "/song" + std::to_string(i) + ".wav", frequency(i), amplitude(i)});
    return tonesongs::makePlaylist(songs, seconds);
}

// The frame at which the tone starts rising, from `from` on; -1 when it
// does not reach 60 % of its amplitude. A jump crosses 20 % and 60 % in
// one step; a fade's linear rise is followed back to where it began.
inline long toneStart(const std::vector<float>& mono, size_t from, double hz, double amp)
{
    constexpr size_t step = 441, half = 1102;
    long at20 = -1;
    for (size_t at = from; at + 2205 <= mono.size(); at += step) {
        const double level = onair::toneLevel(mono, at, hz) / amp;
        const long centre = static_cast<long>(at + half);
        if (level < 0.2) {
            at20 = -1;
            continue;
        }
        if (at20 < 0) at20 = centre;
        if (level >= 0.6) return std::max(static_cast<long>(from), at20 - (centre - at20) / 2);
    }
    return -1;
}

// What the receiver saw, and the lag of each title behind its song's audio.
class air : public onair::receiver {
public:
    // The lag in seconds of every title after the first whose song starts on
    // the air after the song before; `fault` tells a title that names no song.
    std::vector<double> lags(std::string& fault) const
    {
        const std::vector<float> mono = onair::decodeMono(audio());
        const std::vector<title> heard = titles();
        std::vector<double> out;
        size_t from = 0; // frame
        for (size_t t = 1; t < heard.size(); ++t) {
            const std::string& song = heard[t].song;
            if (song.rfind("song", 0) != 0) {
                fault = "title " + std::to_string(t) + " is " + song;
                break;
            }
            const auto i = static_cast<size_t>(std::stoul(song.substr(4)));
            const long begins = toneStart(mono, from, frequency(i), amplitude(i));
            if (begins < 0) break; // not on the air yet
            from = static_cast<size_t>(begins);
            // Constant bit rate: 128000 / 8 bytes of stream per 44100 frames.
            const auto offset = static_cast<size_t>(static_cast<double>(begins) * 16000.0 / 44100.0);
            out.push_back(std::chrono::duration<double>(heard[t].when - arrivalOf(offset)).count());
        }
        return out;
    }
};

inline void minMedianMax(std::vector<double> v, double& lo, double& median, double& hi)
{
    std::sort(v.begin(), v.end());
    lo = v.empty() ? 0 : v.front();
    hi = v.empty() ? 0 : v.back();
    median = v.empty() ? 0 : v[v.size() / 2];
}

} // namespace titlelag
