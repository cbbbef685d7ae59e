/*
 * Builds a whole PNG file in a string from a function that gives the colour of each pixel.
 * pngPicture lays the pixels out as raw rows, zlibStored wraps those in a zlib stream, and
 * putChunk frames the header, the data and the end mark with a length and a checksum. Calls share
 * nothing but the checksum table, which is filled on first use.
 */
#pragma once
// Test support: small RGB PNG pictures written at test time (uncompressed
// deflate blocks), so a browser has real pictures to show.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vutest {

struct rgb {
    uint8_t r, g, b;
};

inline uint32_t pngCrc(const std::string& bytes)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline void putBigEndian(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void putChunk(std::string& out, const std::string& type, const std::string& data)
{
    // The length counts the data alone, while the checksum covers the type and the data.
    putBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string typed = type + data;
    out += typed;
    putBigEndian(out, pngCrc(typed));
}

inline std::string zlibStored(const std::string& raw)
{
    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    size_t pos = 0;
    // A stored block holds at most 65535 bytes: 70000 raw bytes become blocks of 65535 and 4465,
    // and only the second has the final flag set. The loop tests at its end so that empty input
    // still gives one final block.
    do {
        const size_t n = std::min<size_t>(raw.size() - pos, 65535);
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, pos, n);
        pos += n;
    } while (pos < raw.size());
    putBigEndian(z, b << 16 | a);
    return z;
}

inline std::string pngPicture(int width, int height, const std::function<rgb(int x, int y)>& pixel)
{
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < width; ++x) {
            const rgb p = pixel(x, y);
            raw.push_back(static_cast<char>(p.r));
            raw.push_back(static_cast<char>(p.g));
            raw.push_back(static_cast<char>(p.b));
        }
    }
    std::string header;
    putBigEndian(header, static_cast<uint32_t>(width));
    putBigEndian(header, static_cast<uint32_t>(height));
    // The length is passed because the literal contains zero bytes, at which the plain constructor
    // would stop.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB
    std::string png = "\x89PNG\r\n\x1a\n";
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", zlibStored(raw));
    putChunk(png, "IEND", "");
    return png;
}

} // namespace vutest
