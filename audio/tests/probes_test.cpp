/*
 * Checks the bit reader and the header probes for MPEG audio, ADTS and ADIF on small byte arrays
 * held in memory, with no files involved. MPEG headers are written out as literal bytes, while AAC
 * headers are assembled field by field with bitWriter and adtsFrame and then joined, cut or padded
 * into tables of cases. The probe tables run through expectProbe, which compares the returned
 * audioHeaderInfo with the expected one. The frame counter is tested separately, as the AAC bit
 * rates depend on the same frame and byte totals.
 */
#include "audio/decoders/probes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

// Most significant bit first, as the headers are laid out.
class bitWriter {
public:
    // Appends the low width bits of value, highest first, and returns the writer so that calls can
    // be chained. A new zero byte is added whenever the bit count reaches a multiple of 8: put(12,
    // 0xFFF) leaves FF F0, and the next bit goes in with mask 0x08.
    bitWriter& put(unsigned width, uint64_t value)
    {
        for (unsigned i = width; i-- > 0;) {
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            // Shifting a 64-bit value by 64 or more is undefined, so positions from 64 up are
            // written as zero. The 72-bit put in the ADIF test relies on this.
            if (i < 64 && ((value >> i) & 1)) m_bytes.back() |= static_cast<unsigned char>(0x80 >> (m_bits % 8));
            ++m_bits;
        }
        return *this;
    }
    bytes_t bytes() const { return m_bytes; }

private:
    bytes_t m_bytes;
    // Total bits written; m_bytes holds this number divided by 8, rounded up, and unused low bits
    // of the last byte stay zero.
    unsigned long m_bits = 0;
};

// Cases fill this by position, so {400, 4, 2, 3} sets the fields in the order declared here;
// reordering them would silently change the tests. Sampling index 4 means 44100 Hz and 3 means
// 48000 Hz. rawBlocks holds the number of blocks minus one, as in the header.
struct adtsSpec {
    unsigned frameLength;
    unsigned samplingIndex = 4;
    unsigned channels = 2;
    unsigned rawBlocks = 0;
};

// One ADTS frame of the given length (header without CRC, zero payload).
bytes_t adtsFrame(const adtsSpec& s)
{
    bitWriter w;
    w.put(12, 0xFFF).put(1, 0).put(2, 0).put(1, 1).put(2, 1).put(4, s.samplingIndex).put(1, 0).put(3, s.channels);
    w.put(4, 0).put(13, s.frameLength).put(11, 0x7FF).put(2, s.rawBlocks);
    bytes_t b = w.bytes();
    // The fields above add up to 56 bits, or 7 bytes, and the frame length includes them. Taking
    // the maximum keeps the header whole even when a case asks for a shorter frame.
    b.resize(std::max<size_t>(s.frameLength, b.size()), 0);
    return b;
}

bytes_t join(std::initializer_list<bytes_t> parts)
{
    bytes_t all;
    for (const bytes_t& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes_t text(const std::string& s)
{
    return bytes_t(s.begin(), s.end());
}

// The last three values may be left out when valid is false, because expectProbe does not look at
// them then.
struct probeCase {
    const char* what;
    bytes_t data;
    bool valid;
    uint32_t rate = 0, channels = 0, bitRate = 0;
};

void expectProbe(const probeCase& c, const audioHeaderInfo& h)
{
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h.valid, c.valid);
    // Also stops when the probe wrongly reports an invalid header, so that one failure isn't
    // followed by three more about unset values.
    if (!c.valid || !h.valid) return;
    EXPECT_EQ(h.sampleRate, c.rate);
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.bitRate, c.bitRate);
}

} // namespace

TEST(Bitstream, ReadsMostSignificantBitFirstAcrossBytes)
{
    const unsigned char d[] = {0xAB, 0xCD, 0xEF, 0x12};
    bitstream<unsigned char const*> bs(d, sizeof d);
    unsigned char a = 0;
    unsigned short b = 0;
    unsigned int c = 0;
    bs.get(3, a);
    EXPECT_EQ(a, 0x5);
    bs.get(9, b); // 0 1011 1100
    EXPECT_EQ(b, 0xBC);
    // 3 + 9 + 20 uses up the 32 bits exactly, which is why one more bit must throw.
    bs.get(20, c);
    EXPECT_EQ(c, 0xDEF12u);
    EXPECT_THROW(bs.get(1, a), std::runtime_error);

    bitstream<unsigned char const*> narrow(d, sizeof d);
    narrow.get(12, a); // 0xABC: the top bits fall off
    EXPECT_EQ(a, 0xBC);

    bitstream<unsigned char const*> raw(d, sizeof d);
    // Filled with ones beforehand, so that the 0x0C below proves the unused high bits are cleared
    // and not left as they were.
    unsigned char out[2] = {0xFF, 0xFF};
    raw.get(12, static_cast<void*>(out));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0x0C); // a partial byte holds its bits low

    bitstream<unsigned char const*> empty(d, 0);
    try {
        empty.get(1, a);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Inadequate header bits");
    }
}

TEST(Probes, MpegAudioHeaders)
{
    // The third byte holds the bitrate index, then the sampling index: 0x90 is index 9 and 0, read
    // as 128000 and 44100 Hz for MPEG-1 layer III. The search for sync passes over FF 00, which
    // lacks the three high bits in its second byte, but stops at FF E0. That header has a reserved
    // layer, so the result is invalid and the good frame behind it isn't tried.
    const std::vector<probeCase> cases = {
        {"MPEG-1 layer III 128k stereo", {0xFF, 0xFB, 0x90, 0x64}, true, 44100, 2, 128000},
        {"MPEG-2 layer III 32k mono", {0xFF, 0xF3, 0x48, 0xC4}, true, 16000, 1, 32000},
        {"MPEG-2.5 layer III 64k", {0xFF, 0xE3, 0x88, 0xC0}, true, 8000, 1, 64000},
        {"MPEG-1 layer I", {0xFF, 0xFF, 0x90, 0x00}, true, 44100, 2, 288000},
        {"MPEG-1 layer II at 32000 Hz", {0xFF, 0xFD, 0x98, 0x40}, true, 32000, 2, 160000},
        {"MPEG-2 layer I", {0xFF, 0xF7, 0x90, 0xC0}, true, 22050, 1, 144000},
        {"MPEG-1 layer III 48000 Hz dual channel", {0xFF, 0xFB, 0xE4, 0x80}, true, 48000, 2, 320000},
        {"junk without sync first", {0x00, 0x11, 0xFF, 0x00, 0xFF, 0xFB, 0x90, 0x64}, true, 44100, 2, 128000},
        {"MPEG-2.5 above 64k", {0xFF, 0xE3, 0x98, 0xC0}, false},
        {"MPEG-2.5 layer II", {0xFF, 0xE5, 0x88, 0xC0}, false},
        {"reserved version", {0xFF, 0xEB, 0x88, 0xC0}, false},
        {"reserved layer", {0xFF, 0xF9, 0x90, 0x64}, false},
        {"bitrate index 15", {0xFF, 0xFB, 0xF0, 0x64}, false},
        {"free format", {0xFF, 0xFB, 0x00, 0x64}, false},
        {"sampling index 3", {0xFF, 0xFB, 0x9C, 0x64}, false},
        {"false sync before a good frame", {0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xFB, 0x90, 0x64}, false},
        {"three bytes", {0xFF, 0xFB, 0x90}, false},
        {"one byte", {0xFF}, false},
        {"empty", {}, false},
        {"no sync", text("no sync anywhere in here"), false},
    };
    for (const probeCase& c : cases) expectProbe(c, probeMpegAudioHeader(c.data.data(), c.data.size()));
}

TEST(Probes, CountAdtsFrames)
{
    const bytes_t three = join({adtsFrame({400}), adtsFrame({380}), adtsFrame({420})});
    struct countCase {
        const char* what;
        bytes_t data;
        std::pair<int, int> expected;
    };
    // Expected pairs are frame count and total bytes. The shortened file has 120 bytes of its last
    // frame left, yet the header's 420 is added, giving 1200. Raw blocks count individually, (3 +
    // 1) + (1 + 1) = 6. When no sync follows the first frame the count falls to 0 while its 400
    // bytes remain.
    const std::vector<countCase> cases = {
        {"three frames", three, {3, 1200}},
        {"junk first", join({text("junk"), three}), {3, 1200}},
        {"last frame cut short counts whole", bytes_t(three.begin(), three.end() - 300), {3, 1200}},
        {"raw blocks", join({adtsFrame({400, 4, 2, 3}), adtsFrame({380, 4, 2, 1})}), {6, 780}},
        {"chain breaks after the first frame", join({adtsFrame({400}), bytes_t(400, 0x55)}), {0, 400}},
        {"frame length below 9", join({adtsFrame({8}), bytes_t(12, 0)}), {0, 0}},
        {"fewer than 9 bytes after sync", {0xFF, 0xF1, 0x50, 0x80, 0x00}, {0, 0}},
        {"one byte", {0xFF}, {0, 0}},
        {"no sync", text("nothing to count here"), {0, 0}},
    };
    for (const countCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(countAdtsFrames(c.data.data(), c.data.size()), c.expected);
    }
}

TEST(Probes, AacHeaders)
{
    const bytes_t three = join({adtsFrame({400}), adtsFrame({380}), adtsFrame({420})});
    bitWriter adif;
    adif.put(32, 0x41444946).put(1, 0).put(1, 0).put(1, 0).put(1, 1).put(23, 128000).put(4, 0);
    adif.put(4, 0).put(2, 1).put(4, 3).put(4, 2);
    bytes_t adifBytes = adif.bytes();
    // The fields take 77 bits, or 10 bytes; padding to 20 lifts the header over the 17-byte
    // minimum checked below.
    adifBytes.resize(20, 0);
    bitWriter adifFull; // copyright id and buffer fullness present
    adifFull.put(32, 0x41444946).put(1, 1).put(72, 0).put(1, 0).put(1, 0).put(1, 0).put(23, 96000).put(4, 0);
    adifFull.put(20, 0).put(4, 0).put(2, 1).put(4, 8).put(4, 1);

    // ADTS bit rates are worked out in integers, with the division before the multiplication by 8:
    // 44100 * 1200 / (3 * 1024) = 17226, times 8 is 137808. Multiplying first would give a
    // slightly different figure.
    const std::vector<probeCase> cases = {
        {"three ADTS frames", three, true, 44100, 2, 137808},
        {"one frame, 48000 Hz mono", adtsFrame({300, 3, 1}), true, 48000, 1, (48000ull * 300 / 1024) * 8},
        {"broken chain divides by 1", join({adtsFrame({400}), bytes_t(400, 0x55)}), true, 44100, 2,
         44100u * 400 * 8},
        {"channel configuration 0", adtsFrame({400, 4, 0}), false},
        {"channel configuration 7", adtsFrame({400, 4, 7}), false},
        {"sampling index 13", adtsFrame({400, 13, 2}), false},
        {"ADIF", adifBytes, true, 48000, 2, 128000},
        {"ADIF with copyright id and fullness", adifFull.bytes(), true, 16000, 1, 96000},
        {"ADIF shorter than 17 bytes", bytes_t(adifBytes.begin(), adifBytes.begin() + 16), false},
        {"fewer than 7 bytes after sync", {0x00, 0xFF, 0xF1, 0x50, 0x80, 0x00}, false},
        {"three bytes", {0xFF, 0xF1, 0x50}, false},
        {"no sync", text("neither ADTS nor the other"), false},
    };
    for (const probeCase& c : cases) expectProbe(c, probeAacHeader(c.data.data(), c.data.size()));

    const bytes_t full = adifFull.bytes();
    // 18 bytes pass the minimum length but hold just 144 bits. The fullness field covers bits 135
    // to 154, so reading runs out there and the exception reaches the caller instead of an invalid
    // result.
    const bytes_t cut(full.begin(), full.begin() + 18);
    try {
        probeAacHeader(cut.data(), cut.size());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Inadequate header bits");
    }
}
