#pragma once
// Test support: ID3v2 tags and ID3v1 trailers built byte by byte.

#include "core/tests/support/logcapture.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <string>
#include <vector>

namespace id3fixture {

inline std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline std::string syncsafe(uint32_t v)
{
    return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}

// One frame; size counts optional fields and data. sizeOverride replaces the size.
inline std::string frame(int version, const std::string& id, const std::string& data, unsigned char formatFlags = 0,
                         const std::string& optional = "", int64_t sizeOverride = -1)
{
    const uint32_t n = sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(optional.size() + data.size());
    return id + (version == 4 ? syncsafe(n) : be32(n)) + std::string(1, '\0') + char(formatFlags) + optional + data;
}

// A text frame in the given encoding byte; text is the already encoded bytes.
inline std::string text(int version, const std::string& id, const std::string& bytes, char encoding = 0)
{
    return frame(version, id, std::string(1, encoding) + bytes);
}

// A tag whose size is the body's (extended header, frames, padding).
inline std::string tag(int version, const std::string& body, unsigned char flags = 0, int64_t sizeOverride = -1)
{
    const uint32_t n = sizeOverride >= 0 ? uint32_t(sizeOverride) : uint32_t(body.size());
    return std::string("ID3") + char(version) + '\0' + char(flags) + syncsafe(n) + body;
}

inline std::string field(const std::string& s, size_t n) { return (s + std::string(n, '\0')).substr(0, n); }

// A 128-byte trailer; fields are cut or zero-filled to their widths.
inline std::string v1(const std::string& title, const std::string& artist, const std::string& album,
                      const std::string& year, const std::string& comment, unsigned char genre)
{
    return "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) + field(comment, 30) +
           char(genre);
}

// What one read gave: the result, both outputs (7777 when left unwritten),
// the tags and the log records ("W text").
struct readResult {
    bool ok = false;
    uint32_t tagSize = 7777;
    uint32_t tagOffset = 7777;
    metadata md;
    std::vector<std::string> log;
};

// read(tagSize, tagOffset, md) is one reader call over the file's bytes.
template <typename F> readResult readWith(F read)
{
    logCapture capture;
    readResult r;
    r.ok = read(r.tagSize, r.tagOffset, r.md);
    r.log = capture.records();
    return r;
}

} // namespace id3fixture
