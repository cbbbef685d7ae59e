#pragma once
// Playlists of sine-tone songs made with sox, for the tests and benchmarks
// that play the daemon's playlist and tell its songs apart by their tones.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonesongs {

struct song {
    std::string path; // a .wav file
    double hz;
    double amplitude;
};

// Each song as a tone of `seconds` (44.1 kHz, stereo, 16 bit) at its path,
// and the playlist text of them, one path a line. Throws when sox fails.
inline std::string makePlaylist(const std::vector<song>& songs, double seconds)
{
    std::string list;
    for (const song& s : songs) {
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + s.path + " synth " + std::to_string(seconds) +
                                " sine " + std::to_string(s.hz) + " vol " + std::to_string(s.amplitude);
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox is needed: " + cmd);
        list += s.path + "\n";
    }
    return list;
}

} // namespace tonesongs
