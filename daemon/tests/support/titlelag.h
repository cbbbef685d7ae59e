#pragma once
// Title lag at a Corvane 1 receiver: how long after the first byte of a
// song's audio its title request arrives. Each song is a sine tone of its own
// frequency; the received MP3 stream is decoded and a song's start found where
// its tone rises (a fade's start by the line through its rise). Used by the
// daemon tests and the broadcast benchmark.

#include "broadcast/tests/support/corvaneservercore.h"
#include "daemon/tests/support/mp3stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace titlelag {

using clock_t = std::chrono::steady_clock;

// Song i: a tone of frequency(i) Hz at amplitude(i), named "song<i>".
inline double frequency(size_t i) { return 300.0 + 150.0 * static_cast<double>(i); }
inline double amplitude(size_t i) { return std::vector<double>{0.1, 0.3, 0.7}[i % 3]; }

// `count` WAV files of `seconds` each at 44.1 kHz stereo in dir, and their
// playlist text. Throws when sox fails.
inline std::string makeSongs(const std::string& dir, size_t count, double seconds)
{
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        const std::string wav = dir + "/song" + std::to_string(i) + ".wav";
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) + " sine " +
                                std::to_string(frequency(i)) + " vol " + std::to_string(amplitude(i));
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("makeSongs: " + cmd);
        list += wav + "\n";
    }
    return list;
}

// What the receiver saw: the stream's bytes with their arrival, and the titles.
class air {
public:
    corvaneServerHooks hooks()
    {
        corvaneServerHooks h;
        h.keepAudio = false;
        h.audio = [this](size_t session, const char* bytes, size_t n) {
            std::lock_guard<std::mutex> l(m_lock);
            if (session != 0) return; // only the first stream is measured
            m_audio.append(bytes, n);
            m_arrivals.push_back({clock_t::now(), m_audio.size()});
        };
        h.acceptsTitle = [this](const std::string& request) {
            std::lock_guard<std::mutex> l(m_lock);
            m_titles.push_back({clock_t::now(), songOf(request)});
            return true;
        };
        return h;
    }
    size_t titleCount() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_titles.size();
    }
    size_t audioBytes() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_audio.size();
    }

    // The lag in seconds of every title after the first whose song starts on
    // the air after the song before; `fault` tells a title that names no song.
    std::vector<double> lags(std::string& fault) const
    {
        std::lock_guard<std::mutex> l(m_lock);
        const std::vector<float> mono = decode(m_audio);
        std::vector<double> out;
        size_t from = 0; // frame
        for (size_t t = 1; t < m_titles.size(); ++t) {
            const std::string& song = m_titles[t].song;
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
            out.push_back(std::chrono::duration<double>(m_titles[t].when - arrivalOf(offset)).count());
        }
        return out;
    }

private:
    struct arrival {
        clock_t::time_point when;
        size_t total; // bytes received up to and with this chunk
    };
    struct title {
        clock_t::time_point when;
        std::string song;
    };

    static std::string songOf(const std::string& request)
    {
        const size_t from = request.find("&song=");
        if (from == std::string::npos) return "";
        const size_t end = request.find(' ', from);
        return request.substr(from + 6, end - from - 6);
    }

    clock_t::time_point arrivalOf(size_t offset) const
    {
        const auto it = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), offset,
                                         [](size_t o, const arrival& a) { return o < a.total; });
        return it == m_arrivals.end() ? clock_t::time_point::max() : it->when;
    }

    // The whole stream as mono samples (-1 to 1).
    static std::vector<float> decode(const std::string& bytes)
    {
        const mp3stream::decoded d = mp3stream::decode(bytes);
        std::vector<float> out;
        out.reserve(d.samples.size() / 2);
        for (size_t k = 0; k + 1 < d.samples.size(); k += 2) out.push_back((d.samples[k] + d.samples[k + 1]) / 65536.0f);
        return out;
    }

    // The tone's amplitude in a 50 ms Hann window from frame `at` (Goertzel).
    static double toneLevel(const std::vector<float>& mono, size_t at, double hz)
    {
        constexpr size_t n = 2205;
        const double k = 2.0 * std::cos(2.0 * M_PI * hz / 44100.0);
        double s1 = 0, s2 = 0;
        for (size_t j = 0; j < n; ++j) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / (n - 1));
            const double s0 = w * mono[at + j] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        return 2.0 * std::sqrt(std::max(power, 0.0)) / (n / 2.0);
    }

    // The frame at which the tone starts rising, from `from` on; -1 when it
    // does not reach 60 % of its amplitude. A jump crosses 20 % and 60 % in
    // one step; a fade's linear rise is followed back to where it began.
    static long toneStart(const std::vector<float>& mono, size_t from, double hz, double amp)
    {
        constexpr size_t step = 441, half = 1102;
        long at20 = -1;
        for (size_t at = from; at + 2205 <= mono.size(); at += step) {
            const double level = toneLevel(mono, at, hz) / amp;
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

    mutable std::mutex m_lock;
    std::string m_audio;
    std::vector<arrival> m_arrivals;
    std::vector<title> m_titles;
};

inline void minMedianMax(std::vector<double> v, double& lo, double& median, double& hi)
{
    std::sort(v.begin(), v.end());
    lo = v.empty() ? 0 : v.front();
    hi = v.empty() ? 0 : v.back();
    median = v.empty() ? 0 : v[v.size() / 2];
}

} // namespace titlelag
