// seedmaker OUTDIR: writes the seed files that no installed tool makes, into
// OUTDIR/aac (ADTS streams from the daemon's own AAC encoder), OUTDIR/id3
// (ID3v2 heads and an ID3v1 trailer, to put around MP3 seeds) and OUTDIR/wav
// (chunk layouts that sox does not write). Small on purpose: a seed is where
// mutation starts, not a test file.
#include "audio/encoders/aac.h"
#include "fuzz/support/quietlog.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

// Replaces an existing file. A failed open also makes the write fail, so the one test after it
// catches a missing directory too.
void save(const std::filesystem::path& path, const bytes_t& b)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void append(bytes_t& to, const bytes_t& b) { to.insert(to.end(), b.begin(), b.end()); }
// A literal passed here becomes a std::string and ends before its first zero byte. Callers that
// need the zero in the output pass a length, as in std::string("short", 6), which keeps the
// terminator.
void append(bytes_t& to, const std::string& s) { to.insert(to.end(), s.begin(), s.end()); }

void put16le(bytes_t& b, unsigned v)
{
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void put32le(bytes_t& b, uint32_t v)
{
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}
void put32be(bytes_t& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back((v >> shift) & 0xFF);
}
// Seven bits go into each byte and the top bit stays clear, so a size never looks like an MPEG
// sync. 200 becomes 0, 0, 1, 72. Only 28 bits fit: v must stay below 2^28, or its upper bits are
// lost.
void putSyncsafe(bytes_t& b, uint32_t v)
{
    for (int shift = 21; shift >= 0; shift -= 7) b.push_back((v >> shift) & 0x7F);
}

// Interleaved 16-bit little-endian samples. Each channel has its own pitch, 440 Hz and then 660
// Hz, so the two sides of a stereo seed differ. A part frame is cut off: 0.01 s at 22050 Hz gives
// 220 frames, or 880 bytes in stereo.
std::vector<char> tone(int rate, int channels, double seconds)
{
    const size_t frames = size_t(rate * seconds);
    std::vector<char> pcm;
    pcm.reserve(frames * size_t(channels) * 2);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const auto s = int16_t(9000.0 * std::sin(2.0 * M_PI * (440.0 + 220.0 * c) * double(i) / rate));
            pcm.push_back(char(s & 0xFF));
            pcm.push_back(char((s >> 8) & 0xFF));
        }
    return pcm;
}

// ---- ADTS

bytes_t adtsStream(int rate, int channels, int bitRate, double seconds)
{
    aacenc enc(false, rate, channels, bitRate);
    enc.setup();
    const std::vector<char> pcm = tone(rate, channels, seconds);
    // Far more room than the short seeds need: 0.1 s at 128000 bit/s is about 1600 bytes.
    std::vector<char> out(1 << 18);
    bytes_t stream;
    int n = enc.demand_process(pcm.data(), int(pcm.size()), out.data(), int(out.size()));
    stream.insert(stream.end(), out.data(), out.data() + n);
    // A call without samples asks for what the encoder still holds. Its bytes must follow those of
    // the first call to keep the frames in order.
    n = enc.demand_process(nullptr, 0, out.data(), int(out.size()));
    stream.insert(stream.end(), out.data(), out.data() + n);
    if (stream.empty()) throw std::runtime_error("the AAC encoder gave no frames");
    return stream;
}

// ---- ID3

bytes_t id3v23Frame(const std::string& id, const bytes_t& body, uint16_t flags = 0)
{
    bytes_t f(id.begin(), id.end());
    put32be(f, uint32_t(body.size()));
    f.push_back(flags >> 8);
    f.push_back(flags & 0xFF);
    append(f, body);
    return f;
}

bytes_t id3v24Frame(const std::string& id, const bytes_t& body, uint16_t flags = 0)
{
    bytes_t f(id.begin(), id.end());
    // Version 4 writes frame sizes syncsafe, where version 3 uses a plain big-endian number. The
    // two look the same below 128, so a mix-up would show only with longer bodies.
    putSyncsafe(f, uint32_t(body.size()));
    f.push_back(flags >> 8);
    f.push_back(flags & 0xFF);
    append(f, body);
    return f;
}

// The first byte names the encoding of what follows: 0 for Latin-1, 3 for UTF-8. The string is
// copied as it is, so it must already be in that encoding, and no terminator is added.
bytes_t text(unsigned char encoding, const std::string& s)
{
    bytes_t b{encoding};
    append(b, s);
    return b;
}

// UTF-16 with a byte-order mark, from ASCII.
bytes_t utf16(const std::string& s, bool bigEndian, bool bom = true)
{
    bytes_t b;
    if (bom) {
        b.push_back(bigEndian ? 0xFE : 0xFF);
        b.push_back(bigEndian ? 0xFF : 0xFE);
    }
    for (const char c : s) {
        // The other half of each unit is a fixed zero, which is right for ASCII only: 'N' becomes
        // 00 4E in big-endian order and 4E 00 in little-endian.
        b.push_back(bigEndian ? 0 : c);
        b.push_back(bigEndian ? c : 0);
    }
    return b;
}

bytes_t tag(int major, uint8_t flags, const bytes_t& frames, size_t padding)
{
    bytes_t t{'I', 'D', '3', uint8_t(major), 0, flags};
    // The size covers frames and padding but not the ten header bytes. An extended header has to
    // be passed in as part of frames to be counted.
    putSyncsafe(t, uint32_t(frames.size() + padding));
    append(t, frames);
    t.insert(t.end(), padding, 0);
    return t;
}

bytes_t id3v23()
{
    bytes_t frames;
    append(frames, id3v23Frame("TIT2", text(0, "Night Train")));
    append(frames, id3v23Frame("TPE1", [] {
        bytes_t b{1};
        append(b, utf16("Lumen Quartet", false));
        return b;
    }()));
    append(frames, id3v23Frame("TALB", text(0, "Blue Hours")));
    append(frames, id3v23Frame("TRCK", text(0, "3/12")));
    append(frames, id3v23Frame("TCON", text(0, "(13)Jazz")));
    append(frames, id3v23Frame("TYER", text(0, "1999")));
    append(frames, id3v23Frame("COMM", [] {
        bytes_t b = text(0, "eng");
        // Length 6 keeps the zero that ends the description; without it the comment text would run
        // into the description.
        append(b, std::string("short", 6));
        append(b, "a longer comment");
        return b;
    }()));
    append(frames, id3v23Frame("TXXX", [] {
        bytes_t b = text(0, "replaygain_track_gain");
        b.push_back(0);
        append(b, "-6.50 dB");
        return b;
    }()));
    append(frames, id3v23Frame("WXXX", [] {
        bytes_t b = text(0, "home");
        b.push_back(0);
        append(b, "http://radio.example/");
        return b;
    }()));
    append(frames, id3v23Frame("POPM", [] {
        bytes_t b;
        append(b, std::string("rater@example", 14));
        // After the zero-terminated owner come one rating byte and a four-byte play counter, here
        // 7.
        b.push_back(196);
        put32be(b, 7);
        return b;
    }()));
    append(frames, id3v23Frame("APIC", [] {
        bytes_t b = text(0, "image/png");
        b.push_back(0);
        b.push_back(3);
        append(b, std::string("cover", 6));
        append(b, bytes_t{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0});
        return b;
    }()));
    return tag(3, 0, frames, 32);
}

bytes_t id3v24()
{
    bytes_t frames;
    append(frames, id3v24Frame("TIT2", text(3, "Caf\xC3\xA9 at Dawn")));
    append(frames, id3v24Frame("TPE1", [] {
        // Encoding 2 is big-endian UTF-16 without a byte-order mark, hence the false for bom. The
        // version 3 seed uses encoding 1, which needs the mark.
        bytes_t b{2};
        append(b, utf16("Ines Varga", true, false));
        return b;
    }()));
    append(frames, id3v24Frame("TDRC", text(3, "2024-05-01")));
    // In version 4 a zero separates several values of one text frame. The explicit length, 5 + 1 +
    // 6 = 12, carries the text past it.
    append(frames, id3v24Frame("TPE2", text(3, std::string("First\0Second", 12))));
    // A data-length indicator ahead of the text.
    append(frames, id3v24Frame("TALB", [] {
        bytes_t b;
        // 8 is the encoding byte plus the seven letters of the text, without these four bytes
        // themselves. Frame flag 0x0001 announces the field, so number, text and flag have to
        // change together.
        putSyncsafe(b, 8);
        append(b, text(3, "Harbour"));
        return b;
    }(), 0x0001));
    append(frames, id3v24Frame("USLT", [] {
        bytes_t b = text(3, "eng");
        b.push_back(0);
        append(b, "la la la");
        return b;
    }()));
    append(frames, id3v24Frame("PRIV", [] {
        bytes_t b;
        append(b, std::string("owner", 6));
        append(b, bytes_t{1, 2, 3, 4});
        return b;
    }()));
    return tag(4, 0, frames, 16);
}

// Version 4 with an extended header (6 bytes, no flag data).
bytes_t id3v24Extended()
{
    bytes_t body;
    // In version 4 this size includes its own four bytes: 4, plus the count of flag bytes, plus
    // the one flag byte. Tag flag 0x40 below tells the reader to expect the header.
    putSyncsafe(body, 6);
    body.push_back(1);
    body.push_back(0);
    append(body, id3v24Frame("TIT2", text(0, "Extended")));
    return tag(4, 0x40, body, 8);
}

// Version 3 unsynchronised: 0xFF bytes in frame data carry a 0x00 after them.
bytes_t id3v23Unsync()
{
    bytes_t frame = id3v23Frame("TIT2", bytes_t{1, 0xFF, 0xFE, 'O', 0, 'k', 0});
    bytes_t unsynced;
    // The frame header keeps the size from before stuffing, 7, while the tag size counts the
    // stuffed bytes. The 17-byte frame holds one 0xFF and grows to 18, so with 4 bytes of padding
    // the tag size is 22.
    for (const unsigned char c : frame) {
        unsynced.push_back(c);
        if (c == 0xFF) unsynced.push_back(0);
    }
    return tag(3, 0x80, unsynced, 4);
}

bytes_t id3v1()
{
    bytes_t t{'T', 'A', 'G'};
    // Writes exactly n bytes, cutting longer text and filling shorter text with zeros. The fields
    // must add up to 128 bytes in all, because readers look for "TAG" at that fixed distance from
    // the end of the file.
    auto field = [&t](const std::string& s, size_t n) {
        append(t, s.substr(0, n));
        t.insert(t.end(), n - std::min(n, s.size()), 0);
    };
    field("Old Tag Title", 30);
    field("Old Artist", 30);
    field("Old Album", 30);
    field("1987", 4);
    field("comment", 28);
    t.push_back(0); // ID3v1.1: a track number follows
    t.push_back(5);
    t.push_back(17); // genre
    return t;
}

// ---- WAV

bytes_t chunk(const std::string& id, const bytes_t& body)
{
    bytes_t c(id.begin(), id.end());
    put32le(c, uint32_t(body.size()));
    append(c, body);
    // Chunks start at even offsets. The pad byte is not counted in the size: a body of 3 bytes is
    // stored with size 3 but takes 8 + 3 + 1 = 12 bytes.
    if (body.size() & 1) c.push_back(0);
    return c;
}

bytes_t fmtChunk(unsigned format, unsigned channels, uint32_t rate, unsigned bits, bool extensible)
{
    bytes_t f;
    // The extensible form puts 0xFFFE here and moves the real format code into the first two bytes
    // of the subformat further down.
    put16le(f, extensible ? 0xFFFE : format);
    put16le(f, channels);
    put32le(f, rate);
    put32le(f, rate * channels * bits / 8);
    put16le(f, channels * bits / 8);
    put16le(f, bits);
    if (extensible) {
        // The 22 bytes that follow are valid bits (2), speaker mask (4) and subformat (2 + 14).
        // Mask 3 is front left and right, 4 is front centre.
        put16le(f, 22);
        put16le(f, bits);
        put32le(f, channels == 2 ? 3 : 4);
        put16le(f, format);
        append(f, bytes_t{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    return chunk("fmt ", f);
}

bytes_t riff(const bytes_t& chunks)
{
    bytes_t w{'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own eight-byte head but includes the four letters of "WAVE",
    // hence the 4.
    put32le(w, uint32_t(chunks.size() + 4));
    append(w, "WAVE");
    append(w, chunks);
    return w;
}

bytes_t pcmData(int rate, int channels, double seconds)
{
    const std::vector<char> pcm = tone(rate, channels, seconds);
    return bytes_t(pcm.begin(), pcm.end());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: seedmaker OUTDIR\n");
        return 2;
    }
    quietLogger();
    try {
        const std::filesystem::path out(argv[1]);
        // Opening a file for writing makes no directories, so they must exist before the first
        // save. Ones already there are no error, which lets the tool run again on the same OUTDIR.
        for (const char* d : {"aac", "id3", "wav"}) std::filesystem::create_directories(out / d);

        save(out / "aac/lc-44100-stereo.aac", adtsStream(44100, 2, 128000, 0.1));
        save(out / "aac/lc-48000-mono.aac", adtsStream(48000, 1, 96000, 0.06));
        save(out / "aac/lc-22050-stereo.aac", adtsStream(22050, 2, 96000, 0.15));

        save(out / "id3/v23.tag", id3v23());
        save(out / "id3/v24.tag", id3v24());
        save(out / "id3/v24-extended.tag", id3v24Extended());
        save(out / "id3/v23-unsync.tag", id3v23Unsync());
        save(out / "id3/v1.tag", id3v1());

        // Chunks the parser has to step over: an odd-sized one (with its pad
        // byte), a LIST ahead of fmt, and a fact chunk between fmt and data.
        bytes_t list = chunk("LIST", [] {
            // The inner chunk has a body of 5 bytes and a pad byte, so it takes 14; with "INFO"
            // the LIST body is 18 bytes.
            bytes_t b;
            append(b, "INFO");
            append(b, chunk("INAM", bytes_t{'T', 'o', 'n', 'e', 0}));
            return b;
        }());
        save(out / "wav/list-odd-chunks.wav",
             riff([&] {
                 bytes_t c = list;
                 append(c, chunk("junk", bytes_t{1, 2, 3}));
                 append(c, fmtChunk(1, 2, 22050, 16, false));
                 append(c, chunk("fact", bytes_t{0, 1, 0, 0}));
                 append(c, chunk("data", pcmData(22050, 2, 0.01)));
                 return c;
             }()));
        save(out / "wav/extensible.wav", riff([] {
                 bytes_t c = fmtChunk(1, 2, 48000, 16, true);
                 append(c, chunk("data", pcmData(48000, 2, 0.005)));
                 return c;
             }()));
        // A data size the writer never filled in, as a stream recorder leaves it.
        save(out / "wav/open-ended.wav", [] {
            bytes_t c = fmtChunk(1, 1, 8000, 16, false);
            append(c, "data");
            put32le(c, 0xFFFFFFFF);
            append(c, pcmData(8000, 1, 0.02));
            bytes_t w{'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E'};
            append(w, c);
            return w;
        }());
    } catch (const std::exception& e) {
        // One failure stops the run with status 1, apart from 2 for wrong usage. Seeds saved
        // before it stay on disk.
        std::fprintf(stderr, "seedmaker: %s\n", e.what());
        return 1;
    }
    drainQuietLog();
    return 0;
}
