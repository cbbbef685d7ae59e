#pragma once
// Test support for the tag writers: fixtures made with the command-line tools,
// the audio part of FLAC and Ogg files, and listing a folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace writerfixture {

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a shell command; its standard output.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// Half a second of a stereo tone at 44.1 kHz in the format of the suffix
// (.flac, .ogg, .mp3; anything else stays WAV).
inline std::string makeTone(const std::string& folder, const std::string& name, const std::string& encodeOptions = "")
{
    const std::string wav = folder + "/" + name + ".wav";
    run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.5 sine 440 vol 0.5 2>&1");
    std::string suffix = std::filesystem::path(name).extension().string();
    for (char& ch : suffix) ch = char(std::tolower(uint8_t(ch)));
    const std::string out = folder + "/" + name;
    if (suffix == ".flac") run("flac -s -f " + encodeOptions + " -o '" + out + "' '" + wav + "' 2>&1");
    else if (suffix == ".ogg") run("oggenc -Q " + encodeOptions + " -o '" + out + "' '" + wav + "' 2>&1");
    else if (suffix == ".mp3") run("lame --quiet " + encodeOptions + " '" + wav + "' '" + out + "' 2>&1");
    else std::filesystem::rename(wav, out);
    if (std::filesystem::exists(wav)) std::filesystem::remove(wav);
    return out;
}

inline uint32_t be24(const std::string& b, size_t at)
{
    return (uint32_t(uint8_t(b[at])) << 16) | (uint32_t(uint8_t(b[at + 1])) << 8) | uint8_t(b[at + 2]);
}

// The bytes after a FLAC file's last metadata block.
inline std::string flacAudio(const std::string& file)
{
    const std::string b = slurp(file);
    size_t at = 4;
    for (bool last = false; !last && at + 4 <= b.size();) {
        last = uint8_t(b[at]) & 0x80;
        at += 4 + be24(b, at + 1);
    }
    return b.substr(std::min(at, b.size()));
}

// The MPEG frames of an MP3 file: what lies between its ID3v2 tag (with a
// footer, when flagged) and an ID3v1 trailer.
inline std::string mp3Audio(const std::string& file)
{
    const std::string b = slurp(file);
    size_t begin = 0;
    if (b.size() >= 10 && b.compare(0, 3, "ID3") == 0) {
        uint32_t size = 0;
        for (int i = 6; i < 10; ++i) size = (size << 7) | (uint8_t(b[i]) & 0x7f);
        begin = std::min(b.size(), size_t(10) + size + ((uint8_t(b[5]) & 0x10) ? 10 : 0));
    }
    size_t end = b.size();
    if (end >= begin + 128 && b.compare(end - 128, 3, "TAG") == 0) end -= 128;
    return b.substr(begin, end - begin);
}

// Every packet of an Ogg file's first stream, with the granule position of the
// page on which it ends (-1 for the others).
struct oggPacket {
    std::string bytes;
    int64_t granule;
    bool operator==(const oggPacket&) const = default;
};
inline std::vector<oggPacket> oggPackets(const std::string& file)
{
    const std::string b = slurp(file);
    std::vector<oggPacket> out;
    std::string partial;
    size_t at = 0;
    while (at + 27 <= b.size() && b.compare(at, 4, "OggS") == 0) {
        int64_t granule = 0;
        for (int i = 7; i >= 0; --i) granule = (granule << 8) | uint8_t(b[at + 6 + i]);
        const unsigned segments = uint8_t(b[at + 26]);
        size_t body = at + 27 + segments;
        std::vector<size_t> ends;
        for (unsigned s = 0; s < segments; ++s) {
            const unsigned len = uint8_t(b[at + 27 + s]);
            partial.append(b, body, len);
            body += len;
            if (len < 255) {
                out.push_back({partial, -1});
                partial.clear();
                ends.push_back(out.size() - 1);
            }
        }
        if (!ends.empty()) out[ends.back()].granule = granule;
        at = body;
    }
    return out;
}

inline std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace writerfixture
