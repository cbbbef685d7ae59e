#pragma once
// What a loopback Corvane 1 server received and when: the first stream's bytes
// with their arrival, and the title requests; and the decoding of that stream
// to find where a sine tone is. Used by the daemon tests and benchmarks that
// time audio and titles on the air.

#include "broadcast/tests/support/corvaneservercore.h"
#include "daemon/tests/support/mp3stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace onair {

using clock_t = std::chrono::steady_clock;

// Thread-safe: the server's hooks write while the test reads.
class receiver {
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
    std::string audio() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_audio;
    }
    struct title {
        clock_t::time_point when;
        std::string song;
    };
    std::vector<title> titles() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_titles;
    }
    // When the byte at offset reached the server; max() when it has not.
    clock_t::time_point arrivalOf(size_t offset) const
    {
        std::lock_guard<std::mutex> l(m_lock);
        const auto it = std::upper_bound(m_arrivals.begin(), m_arrivals.end(), offset,
                                         [](size_t o, const arrival& a) { return o < a.total; });
        return it == m_arrivals.end() ? clock_t::time_point::max() : it->when;
    }

private:
    struct arrival {
        clock_t::time_point when;
        size_t total; // bytes received up to and with this chunk
    };
    static std::string songOf(const std::string& request)
    {
        const size_t from = request.find("&song=");
        if (from == std::string::npos) return "";
        const size_t end = request.find(' ', from);
        return request.substr(from + 6, end - from - 6);
    }
    mutable std::mutex m_lock;
    std::string m_audio;
    std::vector<arrival> m_arrivals;
    std::vector<title> m_titles;
};

// The stream as mono samples (-1 to 1).
inline std::vector<float> decodeMono(const std::string& bytes)
{
    const mp3stream::decoded d = mp3stream::decode(bytes);
    std::vector<float> out;
    out.reserve(d.samples.size() / 2);
    for (size_t k = 0; k + 1 < d.samples.size(); k += 2) out.push_back((d.samples[k] + d.samples[k + 1]) / 65536.0f);
    return out;
}

// The tone's amplitude in a 50 ms Hann window from frame `at` (Goertzel, 44.1 kHz).
inline double toneLevel(const std::vector<float>& mono, size_t at, double hz)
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

} // namespace onair
