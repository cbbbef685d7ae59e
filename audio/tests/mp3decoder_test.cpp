/*
 * Encodes generated tones to MP3 with LAME, decodes them with decmp3 and checks the PCM, the
 * reported lengths, the tags, the log and the errors. A file goes through openFile or diskOpen and
 * then diskDecode until it returns false; a stream goes through a ring with feedDecode and then
 * feedFinalize until it returns false, or through the dj and relay calls after setLiveSource. Both
 * routes hand PCM to a callback, which the decoded struct supplies and checks, so their output can
 * be compared byte for byte. The last group puts a scripted kit under the decoder to fix what each
 * codec call returns. The sox and lame commands must be installed for the tests that build audio.
 */
#include "audio/decoders/mp3.h"

#include "audio/decoders/plugins.h"
#include "metadata/metadata.h"
#include "metadata/valuefactory.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "audio/tests/support/codectests.h"
#include "audio/tests/support/decodedfile.h"
#include "metadata/tests/support/id3fixtures.h"

#include <lame/lame.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes_t = std::vector<unsigned char>;

// ---- fixtures: a tone from sox, encoded with LAME

bytes_t soxTone(const tempFolder& dir, int rate, int channels, double seconds)
{
    // The raw file has no header, so its bytes are samples and nothing else: one second at 44100
    // Hz in stereo is 44100 * 2 * 2 = 176400 bytes. Each call overwrites tone.raw in the folder,
    // which is why the bytes are read back before returning.
    const std::string raw = dir.path("tone.raw");
    const std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                            " -b 16 -e signed-integer -t raw " + raw + " synth " + std::to_string(seconds) +
                            " sine 440 vol 0.5 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed (is it installed?): " + cmd);
    const std::string s = dir.read("tone.raw");
    return bytes_t(s.begin(), s.end());
}

// Releases the encoder on every way out of lameEncode, the throwing ones included.
struct lameCloser {
    void operator()(lame_global_flags* g) const { lame_close(g); }
};

// MP3 of the 16-bit PCM; with infoTag the first frame carries the LAME info
// tag (exact length for gapless decoding).
bytes_t lameEncode(const bytes_t& pcm, int rate, int channels, int kbps, bool infoTag)
{
    std::unique_ptr<lame_global_flags, lameCloser> g(lame_init());
    // Input and output rate are set alike so that LAME does not resample. Left to itself it may
    // choose a lower rate for a low bit rate, and the tests that compare rate and frame count with
    // the input would fail.
    lame_set_in_samplerate(g.get(), rate);
    lame_set_out_samplerate(g.get(), rate);
    lame_set_num_channels(g.get(), channels);
    lame_set_mode(g.get(), channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(g.get(), kbps);
    // With the tag on, LAME puts a placeholder frame at the head of the stream. It is filled in at
    // the end, once the totals are known.
    lame_set_bWriteVbrTag(g.get(), infoTag ? 1 : 0);
    if (lame_init_params(g.get()) < 0) throw std::runtime_error("lame_init_params failed");
    std::vector<short> s(pcm.size() / 2);
    std::memcpy(s.data(), pcm.data(), s.size() * 2);
    // A frame here is one sample for each channel: 176400 bytes are 88200 shorts, which in stereo
    // are 44100 frames.
    const int frames = int(s.size()) / channels;
    // Room for the encode call and the flush together. Two bytes a frame plus 16384 is above
    // LAME's worst case of 1.25 bytes a frame plus 7200, so neither call should run out of space.
    bytes_t out(size_t(frames) * 2 + 16384);
    // Mono passes the same samples as left and right because this call takes two separate channel
    // buffers; stereo PCM from sox is interleaved and needs the other call.
    int n = channels == 1 ? lame_encode_buffer(g.get(), s.data(), s.data(), frames, out.data(), int(out.size()))
                          : lame_encode_buffer_interleaved(g.get(), s.data(), frames, out.data(), int(out.size()));
    if (n < 0) throw std::runtime_error("lame encode failed");
    // The flush appends the frames LAME still holds back, so it writes behind the n bytes already
    // there and must come before the tag is fetched.
    n += lame_encode_flush(g.get(), out.data() + n, int(out.size()) - n);
    out.resize(size_t(n));
    if (infoTag) {
        unsigned char tag[8192];
        const size_t t = lame_get_lametag_frame(g.get(), tag, sizeof tag);
        // The finished tag replaces the placeholder at the start of the stream byte for byte, so
        // the file keeps its size and the frames behind it do not move.
        std::memcpy(out.data(), tag, t);
    }
    return out;
}

std::string writeFile(const tempFolder& dir, const std::string& name, const bytes_t& b)
{
    return dir.file(name, std::string(b.begin(), b.end()));
}

// ---- collecting decoded output

struct decoded {
    // Zero until the first block arrives; the callback uses that to tell the first block from a
    // change of format.
    int rate = 0;
    int channels = 0;
    // Both flags start true and are only ever cleared, so one bad block anywhere in a decode stays
    // visible at the end.
    bool oneFormat = true;
    bool wholeFrames = true;
    std::vector<char> pcm;

    // Two bytes a sample. With no block received channels is 0, and the answer is 0 rather than a
    // division by zero.
    size_t frames() const { return channels ? pcm.size() / (2u * unsigned(channels)) : 0; }
    pcmOutput_t sink()
    {
        // The callback keeps a pointer to this object, so the object has to stay alive and at the
        // same address for as long as a decoder may call it.
        return [this](int r, int c, const char* p, unsigned long n) {
            if (rate && (r != rate || c != channels)) oneFormat = false;
            rate = r;
            channels = c;
            // Every single block must end on a frame boundary, not just the total: 6 bytes of
            // stereo leave 6 % 4 = 2 and clear the flag, even if the next block brings the missing
            // 2 bytes.
            if (n % (2u * unsigned(c))) wholeFrames = false;
            pcm.insert(pcm.end(), p, p + n);
        };
    }
    // The index counts samples across the channels, not frames, so in stereo frame k starts at 2 *
    // k. The caller keeps it inside pcm. The copy avoids reading an int16_t through a char
    // pointer.
    int16_t sample(size_t i) const
    {
        int16_t v;
        std::memcpy(&v, pcm.data() + 2 * i, 2);
        return v;
    }
};

struct fileResult {
    decoded out;
    uint64_t length = 0;
    double seconds = 0;
};

// For callers that bring their own decoder; the overload below makes a fresh one for each file, so
// no state passes from one decode to the next.
fileResult decodeFile(const std::string& path, abstractDecoder& d)
{
    fileResult r;
    std::tie(r.length, r.seconds) = decodeWhole(d, path, r.out.sink());
    return r;
}

fileResult decodeFile(const std::string& path)
{
    decmp3 d;
    return decodeFile(path, d);
}

// Layer III frames from the first header on, walked by their lengths.
size_t countLayer3Frames(const bytes_t& b, size_t& samplesPerFrame)
{
    // Index 0 to 14 is the bit rate field of an MPEG-1 Layer III header. The walk accepts only
    // such headers, with the checksum bit masked out by 0xFE, so it serves streams of 32, 44.1 and
    // 48 kHz without a leading tag; at the first other bytes it stops and returns the count so
    // far.
    static const int kbps1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int rates1[] = {44100, 48000, 32000};
    size_t n = 0;
    for (size_t p = 0; p + 4 <= b.size() && b[p] == 0xFF && (b[p + 1] & 0xFE) == 0xFA; ++n) {
        const int kbps = kbps1[b[p + 2] >> 4], rate = rates1[(b[p + 2] >> 2) & 3], pad = (b[p + 2] >> 1) & 1;
        // Frame length in bytes, rounded down before the padding byte: 128 kbps at 44100 Hz gives
        // 144 * 128000 / 44100 = 417, or 418 with padding. Rounding after adding the padding, or a
        // wrong length, would miss the next header and end the count early.
        p += size_t(144 * kbps * 1000 / rate + pad);
    }
    // An MPEG-1 Layer III frame holds 1152 samples for each channel.
    samplesPerFrame = 1152;
    return n;
}

} // namespace

// ---- the file path

TEST(Mp3Decoder, FilesGiveTheirFormatAndExactFrameCount)
{
    struct fmt {
        int rate, channels, kbps;
    };
    // The rates reach all three kinds of MPEG audio: 44100 and 48000 Hz are MPEG-1, 22050 Hz is
    // MPEG-2 and 8000 Hz is MPEG-2.5. The last two have shorter frames, and mono takes a different
    // output size.
    for (const fmt& c : {fmt{44100, 2, 128}, fmt{48000, 2, 160}, fmt{22050, 1, 64}, fmt{8000, 1, 64}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        tempFolder dir("mp3dec");
        const bytes_t mp3 = lameEncode(soxTone(dir, c.rate, c.channels, 1.0), c.rate, c.channels, c.kbps, true);
        const fileResult r = decodeFile(writeFile(dir, "tone.mp3", mp3));
        EXPECT_EQ(r.out.rate, c.rate);
        EXPECT_EQ(r.out.channels, c.channels);
        EXPECT_TRUE(r.out.oneFormat);
        EXPECT_TRUE(r.out.wholeFrames);
        // Every frame, the last included, comes out: the info tag's exact length.
        EXPECT_EQ(r.out.frames(), size_t(c.rate));
        EXPECT_EQ(r.length, mp3.size());
        // The duration is the byte count at the bit rate, not the decoded length: at 128 kbps each
        // 16000 bytes are one second. It therefore includes the info frame and the encoder's
        // padding and is not exactly 1.0, although the PCM is.
        EXPECT_DOUBLE_EQ(r.seconds, double(mp3.size()) * 8.0 / (c.kbps * 1000.0));
        // The tone runs to the end, so the last samples are not silence.
        int peak = 0;
        // The last 200 samples are 100 frames in stereo, about one period of 440 Hz at 44100 Hz,
        // so they must contain a peak. Half volume peaks near 16384, and 4000 leaves ample room
        // for coding loss.
        for (size_t i = r.out.pcm.size() / 2 - 200; i < r.out.pcm.size() / 2; ++i)
            peak = std::max(peak, std::abs(int(r.out.sample(i))));
        EXPECT_GT(peak, 4000);
    }
}

TEST(Mp3Decoder, WithoutInfoTagEveryFrameOfTheFileIsDecoded)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, false);
    size_t perFrame = 0;
    const size_t frames = countLayer3Frames(mp3, perFrame);
    // One second is 44100 / 1152, a little over 38 frames. A lower count means the walk stopped
    // early, and the comparison below would then rest on a wrong number.
    ASSERT_GT(frames, 30u);
    const fileResult r = decodeFile(writeFile(dir, "tone.mp3", mp3));
    // Nothing tells the decoder how much delay and padding to trim, so the result is a multiple of
    // 1152 and longer than the 44100 frames put in.
    EXPECT_EQ(r.out.frames(), frames * perFrame);
}

TEST(Mp3Decoder, Id3TagsAreSkippedAndNotCountedAsAudio)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, true);
    const fileResult plain = decodeFile(writeFile(dir, "plain.mp3", mp3));

    // ID3v2 of 4,086 bytes plus its header: audio starts at 4,096.
    bytes_t v2 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x1F, 0x76};
    // The size field carries 7 bits a byte: 0x1F * 128 + 0x76 = 3968 + 118 = 4086. The zeros are
    // padding inside the tag, so it holds no text but must still be skipped whole.
    v2.resize(4096, 0);
    v2.insert(v2.end(), mp3.begin(), mp3.end());
    const fileResult withV2 = decodeFile(writeFile(dir, "v2.mp3", v2));
    EXPECT_EQ(withV2.length, v2.size() - 4096);
    EXPECT_EQ(withV2.out.pcm, plain.out.pcm);

    bytes_t v1 = mp3;
    const char trailer[] = "TAGtitle";
    v1.insert(v1.end(), trailer, trailer + 8);
    // An ID3v1 trailer is 128 bytes at the very end of the file, starting with TAG; the 8 bytes of
    // text leave 120 zeros.
    v1.resize(mp3.size() + 128, 0);
    const fileResult withV1 = decodeFile(writeFile(dir, "v1.mp3", v1));
    EXPECT_EQ(withV1.length, mp3.size());
    EXPECT_EQ(withV1.out.pcm, plain.out.pcm);
}

TEST(Mp3Decoder, OpenFillsTheTagsFromTheTagThatReads)
{
    using namespace id3fixture;
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 0.3), 44100, 2, 128, false);
    const std::string audio(mp3.begin(), mp3.end());
    const std::string v2 = tag(4, text(4, "TIT2", "J\xC3\xB3ga", 3) + text(4, "TPE1", "Bj\xC3\xB6rk", 3));
    // The artist has the single byte F6, which is Latin-1 and not valid UTF-8. The rows below
    // expect it back as the UTF-8 pair C3 B6, so reading the trailer includes a conversion.
    const std::string trailer = v1("Trailer title", "Mot\xF6rhead", "", "1980", "", 17);
    // Unsynchronised tags are not read; the header still marks bytes that are no audio.
    const std::string unsync = tag(3, text(3, "TIT2", "Unsynced"), 0x80);
    struct row {
        const char* what;
        std::string file;
        const char* title;  // "" for no tags at all
        const char* artist;
        // At most one tag is left out of the length. When the ID3v2 tag reads, the trailer's 128
        // bytes still count; when only the trailer reads, an unreadable ID3v2 tag in front counts;
        // an unreadable tag on its own is left out.
        size_t audioBytes;
    };
    const row rows[] = {
        {"ID3v2 with a trailer", v2 + audio + trailer, "J\xC3\xB3ga", "Bj\xC3\xB6rk", audio.size() + 128},
        {"trailer only", audio + trailer, "Trailer title", "Mot\xC3\xB6rhead", audio.size()},
        {"unreadable ID3v2 and a trailer", unsync + audio + trailer, "Trailer title", "Mot\xC3\xB6rhead",
         unsync.size() + audio.size()},
        {"unreadable ID3v2 alone", unsync + audio, "", "", audio.size()},
        {"no tags", audio, "", "", audio.size()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        logCapture quiet;
        const std::string path = dir.file("t.mp3", r.file);
        const fileUtil::filePtr f = openForDecoder(path);
        metadata tags;
        // Values from an earlier song must not survive the open, even in the rows where the new
        // file brings no tags at all.
        tags.insert(metadata::ALBUM(), makeMetaValue(metadata::ALBUM(), {uniString::utf8("stale")}));
        uint64_t length = 0;
        double seconds = 0;
        decmp3 d;
        // Only a plain pointer is passed here, so f keeps the file open and closes it; diskOpen
        // further down is handed the file itself.
        d.openFile(uniString::utf8(path), f.get(), tags, length, seconds);
        EXPECT_EQ(length, r.audioBytes);
        EXPECT_NE(tags.getValueString(metadata::ALBUM()), uniString::utf8("stale"));
        EXPECT_EQ(tags.nameMissing(), *r.title == 0);
        EXPECT_EQ(tags.getValueString(metadata::NAME()), uniString::utf8(r.title));
        EXPECT_EQ(tags.getValueString(metadata::ARTIST()), uniString::utf8(r.artist));
    }
}

// sox writes MP3 through libmp3lame, whose own tagger puts the text into an
// ID3v2 tag and an ID3v1 trailer, both as the UTF-8 bytes it was given.
TEST(Mp3Decoder, TagsOfTheLameTaggerAreReadAndAreNoAudio)
{
    tempFolder dir("mp3dec");
    const auto lameFile = [&](const std::string& name, const std::string& title, const std::string& artist) {
        const std::string path = dir.path(name);
        const std::string cmd = "sox -n -r 44100 -c 2 --add-comment 'Title=" + title + "' --add-comment 'Artist=" +
                                artist + "' --add-comment Album=Tests --add-comment Year=2024 " + path +
                                " synth 0.5 sine 440 vol 0.5 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed (mp3 support?): " + cmd);
        return dir.read(name);
    };
    // Length of a leading ID3v2 tag, its 10-byte header included, or 0 when there is none. Size
    // bytes 0, 0, 1, 118 give 10 + 128 + 118 = 256. The cast to unsigned char keeps a byte above
    // 127 from turning negative.
    const auto head = [](const std::string& f) -> size_t {
        if (f.compare(0, 3, "ID3") != 0) return 0;
        const auto b = [&](size_t i) { return size_t(static_cast<unsigned char>(f[i])); };
        return 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
    };
    const auto open = [&](const std::string& name, const std::string& bytes, metadata& tags) {
        const std::string path = dir.file(name, bytes);
        decmp3 d;
        decoded out;
        const uint64_t length = d.diskOpen(openForDecoder(path), uniString::utf8(path), tags, out.sink()).first;
        while (d.diskDecode()) {
        }
        // Half a second is 22050 frames; two MP3 frames of slack cover the encoder's delay and
        // padding in case they are not trimmed.
        EXPECT_NEAR(double(out.frames()), 22050.0, 2 * 1152.0);
        return length;
    };

    const std::string both = lameFile("ascii.mp3", "Tone", "Someone");
    ASSERT_GT(head(both), 0u);
    ASSERT_EQ(both.compare(both.size() - 128, 3, "TAG"), 0);
    metadata v2;
    // Only the front tag is subtracted. The trailer is there as well, but the values came from the
    // ID3v2 tag, so its 128 bytes count as audio.
    EXPECT_EQ(open("both.mp3", both, v2), both.size() - head(both));
    EXPECT_EQ(v2.getValueString(metadata::NAME()), uniString::utf8("Tone"));
    EXPECT_EQ(v2.getValueString(metadata::ARTIST()), uniString::utf8("Someone"));
    EXPECT_EQ(v2.getValueString(metadata::ALBUM()), uniString::utf8("Tests"));
    EXPECT_EQ(v2.getValueString(metadata::YEAR()), uniString::utf8("2024"));

    // Without its ID3v2 tag the file falls back to the trailer, whose UTF-8 stays intact.
    const std::string utf8 = lameFile("utf8.mp3", "J\xC3\xB3ga", "Bj\xC3\xB6rk");
    const std::string trailerOnly = utf8.substr(head(utf8));
    metadata v1;
    EXPECT_EQ(open("v1.mp3", trailerOnly, v1), trailerOnly.size() - 128);
    EXPECT_EQ(v1.getValueString(metadata::NAME()), uniString::utf8("J\xC3\xB3ga"));
    EXPECT_EQ(v1.getValueString(metadata::ARTIST()), uniString::utf8("Bj\xC3\xB6rk"));
    EXPECT_EQ(v1.getValueString(metadata::YEAR()), uniString::utf8("2024"));
}

// Files of the lame command as operators make them: each opens, for its tags
// and length and again to be decoded, without a word in the log, and its
// length in seconds is what its bit rate gives.
TEST(Mp3Decoder, FilesOfTheLameCommandOpenWithoutAWarning)
{
    tempFolder dir("mp3dec");
    const struct {
        const char* name;
        int rate, channels;
        const char* options;
    } cases[] = {
        {"plain.mp3", 44100, 2, "-b 128"},
        {"tagged.mp3", 44100, 2, "-b 128 --tt Title --ta Artist"},
        {"mono.mp3", 22050, 1, "-b 128"},
        {"high.mp3", 48000, 2, "-b 128 --add-id3v2 --pad-id3v2"},
        {"low.mp3", 11025, 1, "-b 128 --tt Title"},
        {"v1.mp3", 32000, 2, "-b 128 --id3v1-only --tt Title"},
        {"v2.mp3", 44100, 1, "-b 128 --id3v2-only --tt Title --tc Comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = dir.path(std::string(c.name) + ".wav"), mp3 = dir.path(c.name);
        runFixtureCommand("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 '" +
                              wav + "' synth 2 sine 440 vol 0.5 && lame --quiet " + c.options + " '" + wav + "' '" +
                              mp3 + "'",
                          "sox and lame");
        // The capture starts after the commands have run and spans both opens, so a warning from
        // either of them fails the check at the end of the loop.
        logCapture log;
        decmp3 tagReader;
        metadata tags;
        uint64_t length = 0;
        double seconds = 0;
        fileUtil::filePtr file = openForDecoder(mp3);
        tagReader.openFile(uniString::utf8(mp3), file.get(), tags, length, seconds);
        EXPECT_NEAR(seconds, 2.0, 0.3); // the bytes at the bit rate: the info frame and the encoder's delay add a little
        const fileResult r = decodeFile(mp3);
        // Exact equality is right here: both opens work out the duration from the same bytes and
        // the same bit rate.
        EXPECT_EQ(r.seconds, seconds);
        EXPECT_NEAR(double(r.out.frames()), 2.0 * c.rate, 1152.0);
        EXPECT_EQ(log.texts(), std::vector<std::string>{});
    }
}

TEST(Mp3Decoder, NoValidFirstHeaderWarnsAndStillFinishes)
{
    tempFolder dir("mp3dec");
    logCapture log;
    const fileResult r = decodeFile(dir.file("text.mp3", std::string(5000, 'x')));
    EXPECT_EQ(r.seconds, 0.0);
    // Without a header there is no bit rate, so the duration is 0, yet the byte length is still
    // that of the whole file.
    EXPECT_EQ(r.length, 5000u);
    EXPECT_TRUE(r.out.pcm.empty());
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), 1u);
    // A reverse search from position 0 can match only at the start of the text, which makes this a
    // test for the prefix.
    EXPECT_EQ(texts[0].rfind("[MP3 DECODE] ", 0), 0u);
    EXPECT_NE(texts[0].find(" Could not calculate file length"), std::string::npos);
}

TEST(Mp3Decoder, DamagedFilesGiveAShorterDecodeOrAnErrorNeverAHang)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, false);
    size_t perFrame = 0;
    const size_t fullFrames = countLayer3Frames(mp3, perFrame) * perFrame;
    struct damage {
        const char* what;
        bytes_t file;
    };
    std::vector<damage> cases;
    cases.push_back({"cut inside a frame", bytes_t(mp3.begin(), mp3.begin() + long(mp3.size() * 3 / 5))});
    cases.push_back({"cut to 3 bytes", bytes_t(mp3.begin(), mp3.begin() + 3)});
    // Four size bytes of 0x7F are the largest the field can express, 2^28 - 1 = 268435455 bytes,
    // far past the end of this file.
    bytes_t hugeTag = {'I', 'D', '3', 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    hugeTag.insert(hugeTag.end(), mp3.begin(), mp3.end());
    cases.push_back({"ID3v2 size beyond the file", hugeTag});
    for (unsigned seed = 1; seed <= 6; ++seed) {
        bytes_t f = mp3;
        std::mt19937 gen(seed);
        // The mask lies between 1 and 255 and is never 0, so each step really changes the byte it
        // hits. The fixed seeds give the same damage on every run.
        for (int i = 0; i < 300; ++i) f[gen() % f.size()] ^= static_cast<unsigned char>(1 + gen() % 255);
        cases.push_back({"flipped bytes", f});
    }
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        logCapture quiet;
        // Either outcome is accepted, a decode that ends or a runtime_error. The one text refused
        // below is the error that says the decode loop did not come to an end.
        try {
            const fileResult r = decodeFile(writeFile(dir, "bad.mp3", c.file));
            EXPECT_TRUE(r.out.wholeFrames);
            // Junk taken for frames may decode too, but the output stays bounded.
            EXPECT_LE(r.out.pcm.size(), 8 * fullFrames * 4);
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "diskDecode does not finish");
        }
    }
    logCapture quiet;
    // The first case, the file cut at three fifths, must lose audio. This depends on it staying
    // first in the list.
    EXPECT_LT(decodeFile(writeFile(dir, "cut.mp3", cases[0].file)).out.frames(), fullFrames);
}

// ---- the DJ and relay path

namespace {

// Feeds the stream into a ring `piece` bytes at a time, one decode step per
// piece, then finalizes until the decoder is drained.
decoded decodeStream(const bytes_t& stream, size_t piece)
{
    decmp3 d;
    // One MiB holds each of the streams used here completely, even the one with a 300000 byte tag,
    // so a write is taken in full although only one decode step follows each piece.
    inputBuffer_t ring(1 << 20);
    decoded out;
    const pcmOutput_t sink = out.sink();
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
        const size_t n = std::min(piece, stream.size() - pos);
        EXPECT_EQ(ring.write(reinterpret_cast<const char*>(stream.data() + pos), unsigned(n)), n);
        d.feedDecode(ring, sink);
    }
    // Decoding goes on until the ring is empty, because finalizing is not given the ring and would
    // lose whatever was left in it. The limit of 1000 turns a decoder that stops reading into a
    // failed test instead of a hang.
    for (int i = 0; ring.readAvail() && i < 1000; ++i) d.feedDecode(ring, sink);
    for (int i = 0; d.feedFinalize(sink); ++i)
        if (i > 1000) throw std::runtime_error("feedFinalize does not finish");
    return out;
}

} // namespace

TEST(Mp3Decoder, StreamFedInSmallPiecesGivesTheSamePcmAsTheFile)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, true);
    const fileResult file = decodeFile(writeFile(dir, "tone.mp3", mp3));
    // The sizes run from a single byte, which splits every header and frame, to more than the
    // whole file of roughly 16 KB, which arrives in one write.
    for (size_t piece : {size_t(1), size_t(97), size_t(1000), size_t(300000)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const decoded s = decodeStream(mp3, piece);
        EXPECT_EQ(s.rate, 44100);
        EXPECT_EQ(s.channels, 2);
        EXPECT_TRUE(s.wholeFrames);
        EXPECT_EQ(s.pcm, file.out.pcm);
    }
}

TEST(Mp3Decoder, StreamWithATagLargerThanTheKitInputStillDecodes)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, true);
    // 300000 splits into the 7-bit bytes 0, 18, 39 and 96: 18 * 16384 + 39 * 128 + 96. It has to
    // stay a constant, since the braces below accept unsigned values as bytes only when the
    // compiler can see that they fit.
    const unsigned size = 300000;
    bytes_t stream = {'I', 'D', '3', 3, 0, 0, (size >> 21) & 127, (size >> 14) & 127, (size >> 7) & 127, size & 127};
    stream.resize(10 + size, 0);
    stream.insert(stream.end(), mp3.begin(), mp3.end());
    // The exact count shows that the info tag is still recognised behind the skipped tag; without
    // it the delay and padding would come out too.
    EXPECT_EQ(decodeStream(stream, 4096).frames(), 44100u);
}

TEST(Mp3Decoder, APartialFrameInAnEmptyRingCostsAPauseNotABusyLoop)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, false);
    decmp3 d;
    inputBuffer_t ring(1 << 16);
    decoded out;
    const pcmOutput_t sink = out.sink();
    // A frame at this rate has 417 or 418 bytes, so 200 bytes can never give output. The first
    // call takes them out of the ring, and the timed calls then find it empty.
    ring.write(reinterpret_cast<const char*>(mp3.data()), 200);
    d.feedDecode(ring, sink);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) d.feedDecode(ring, sink);
    // Three calls in 27 ms or more means about 9 ms or more for each, which a loop calling without
    // pause would not reach.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(27));
    EXPECT_TRUE(out.pcm.empty());
}

TEST(Mp3Decoder, DjAndRelayDecodeTheHandedRingIntoTheHandedStage)
{
    tempFolder dir("mp3dec");
    const bytes_t mp3 = lameEncode(soxTone(dir, 44100, 2, 1.0), 44100, 2, 128, true);
    const size_t piece = 1000;
    // The reference is fed in the same piece size, so that only the way the ring and the output
    // are handed over differs.
    const decoded reference = decodeStream(mp3, piece);
    ASSERT_FALSE(reference.pcm.empty());
    // Stands for rings the decoder was not given; the check after the loop wants them unused by
    // both kinds of source.
    const decoyRings decoys;
    const struct {
        sourceKind kind;
        void (abstractDecoder::*decode)();
        bool (abstractDecoder::*finalize)();
        void (abstractDecoder::*otherDecode)(); // a source it was not handed
    } cases[] = {
        {sourceKind::dj, &abstractDecoder::djDecode, &abstractDecoder::djFinalize, &abstractDecoder::relayDecode},
        {sourceKind::relay, &abstractDecoder::relayDecode, &abstractDecoder::relayFinalize, &abstractDecoder::djDecode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        decmp3 d;
        inputBuffer_t ring(1 << 20);
        decoded out;
        d.setLiveSource(c.kind, {&ring, out.sink()});
        // A decoder handed a dj source refuses relay calls, and the other way round, before it has
        // touched any data.
        EXPECT_THROW((d.*c.otherDecode)(), std::logic_error);
        for (size_t pos = 0; pos < mp3.size(); pos += piece) {
            const size_t n = std::min(piece, mp3.size() - pos);
            ASSERT_EQ(ring.write(reinterpret_cast<const char*>(mp3.data() + pos), unsigned(n)), n);
            (d.*c.decode)();
        }
        for (int i = 0; ring.readAvail() && i < 1000; ++i) (d.*c.decode)();
        // What the kit still holds comes out through the same stage.
        for (int i = 0; (d.*c.finalize)(); ++i) ASSERT_LT(i, 1000);
        EXPECT_EQ(out.pcm, reference.pcm);
    }
    EXPECT_TRUE(decoys.untouched());
}

TEST(Mp3Decoder, WrongKindsOfSourceAndMissingRings)
{
    decmp3 d;
    // The plus turns each lambda into a plain function pointer. The lambdas have different types,
    // and the braces need one common type.
    for (auto op : {+[](decmp3& x) { x.captureDecode(); }, +[](decmp3& x) { x.captureFinalize(); }}) {
        try {
            op(d);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "mp3 decoder cannot be used for a capture source");
        }
    }
    // Handing over a missing ring is allowed; it is the decode call that reports it.
    d.setLiveSource(sourceKind::dj, {nullptr, [](int, int, const char*, unsigned long) {}}); // no ring yet
    EXPECT_THROW(d.djDecode(), std::logic_error);
    EXPECT_NE(dynamic_cast<decmp3*>(makeMp3Decoder().get()), nullptr);
}

// ---- the decoder's own logic against a scripted kit

namespace {

// A kit that decodes nothing: each call returns what its fields say and counts what it was given.
// Untouched, it offers 1000 bytes of space, takes all input, succeeds everywhere and produces no
// PCM, so a test sets only what it is about.
class scriptedKit final : public mp3dec::kit {
public:
    struct decodeStep {
        mp3dec::status_t status = mp3dec::ok;
        unsigned int produced = 0;
    };

    mp3dec::status_t inputFreeSpace(unsigned int& bytes) override
    {
        bytes = freeSpace;
        return freeStatus;
    }
    mp3dec::status_t fill(const unsigned char*, unsigned int count, unsigned int& used) override
    {
        // Takes all but fillShortBy bytes, and none when count is not larger, so the unsigned
        // subtraction cannot wrap. The input is only counted, not kept.
        used = count > fillShortBy ? count - fillShortBy : 0;
        filled += used;
        return fillStatus;
    }
    mp3dec::status_t setInputEof() override
    {
        ++eofCalls;
        return eofStatus;
    }
    mp3dec::status_t decode(unsigned char* pcm, unsigned int capacity, unsigned int& produced) override
    {
        ++decodeCalls;
        decodeStep s;
        // Steps are used up in order, one a call. After the last, a default step reports success
        // with no output, which is how the kit looks when it is drained.
        if (!decodes.empty()) {
            s = decodes.front();
            decodes.pop_front();
        }
        produced = std::min(s.produced, capacity);
        // The output is a rising count, 0, 1, 2 and so on, wrapping after 255 and running on
        // across calls, so a lost, repeated or swapped byte shows up in the PCM.
        for (unsigned int i = 0; i < produced; ++i) pcm[i] = static_cast<unsigned char>(counter++);
        return s.status;
    }
    const mp3dec::streamInfo* info() const override { return haveInfo ? &format : nullptr; }

    unsigned int freeSpace = 1000;
    mp3dec::status_t freeStatus = mp3dec::ok;
    mp3dec::status_t fillStatus = mp3dec::ok;
    unsigned int fillShortBy = 0;
    mp3dec::status_t eofStatus = mp3dec::ok;
    std::deque<decodeStep> decodes;
    bool haveInfo = true;
    mp3dec::streamInfo format{2, 44100};

    size_t filled = 0;
    int eofCalls = 0;
    int decodeCalls = 0;
    unsigned char counter = 0;
};

// Has both top bits set, 0xC being binary 1100, which is what the decoder takes for a failure.
constexpr mp3dec::status_t failure = 0xC0000123u;

struct scriptedDecoder {
    scriptedDecoder()
    {
        auto k = std::make_unique<scriptedKit>();
        // The pointer is taken before the decoder becomes the owner. It lets a test change the
        // script and read the counters later, and is valid as long as the decoder lives.
        kit = k.get();
        decoder = std::make_unique<decmp3>(std::move(k));
    }
    // Opens a file of `bytes` bytes of text (no MPEG header: a warning, kept quiet).
    void openFile(const tempFolder& dir, size_t bytes)
    {
        logCapture quiet;
        metadata tags;
        decoder->diskOpen(openForDecoder(dir.file("data.mp3", std::string(bytes, 'x'))), "data.mp3", tags,
                          out.sink());
    }
    void feed(size_t bytes)
    {
        // With 0 bytes nothing is written and the decoder meets an empty ring, but it is still
        // called.
        ring.write(std::string(bytes, 'y').data(), unsigned(bytes));
        decoder->feedDecode(ring, out.sink());
    }

    scriptedKit* kit = nullptr;
    std::unique_ptr<decmp3> decoder;
    inputBuffer_t ring{1 << 16};
    decoded out;
};

std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Returned as a text so that a missing exception fails the comparison with a readable message.
    return "(no exception)";
}

} // namespace

TEST(Mp3DecoderLogic, KitFailuresGiveTheirTexts)
{
    tempFolder dir("mp3dec");
    enum path_t { DISK, FEED, FINALIZE };
    struct failureCase {
        const char* script;
        path_t path;
        std::function<void(scriptedKit&)> setup;
        const char* text;
    };
    // The figures follow from the script: on the file path 1000 bytes of free space meet a 10000
    // byte file, so a fill short by one gives 999 of 1000; a stream feed of 300 bytes gives 299.
    // Free space of 20000 exceeds the file, so the first diskDecode already reaches the end of
    // input.
    const std::vector<failureCase> cases = {
        {"free space", DISK, [](scriptedKit& k) { k.freeStatus = failure; },
         "Error getting free input space in mp3 decoder"},
        {"free space", FEED, [](scriptedKit& k) { k.freeStatus = failure; },
         "Error getting free input space in feed mp3 decoder"},
        {"fill", DISK, [](scriptedKit& k) { k.fillStatus = failure; }, "Error calling mp3decFill()"},
        {"fill", FEED, [](scriptedKit& k) { k.fillStatus = failure; }, "Error calling mp3decFill() in feed decoder"},
        {"fill short", DISK, [](scriptedKit& k) { k.fillShortBy = 1; },
         "Unexpected result in mp3decFill. amt_used (999 != amt_loaded(1000)  mp3FeedAmt=1000"},
        {"fill short", FEED, [](scriptedKit& k) { k.fillShortBy = 1; },
         "Unexpected result in live mp3decFill. amt_used (299 != amt(300)  mp3FeedAmt=1000"},
        {"decode", DISK, [](scriptedKit& k) { k.decodes = {{failure, 0}}; }, "Error calling mp3decDecode()"},
        {"decode", FEED, [](scriptedKit& k) { k.decodes = {{failure, 0}}; }, "Error calling mp3decDecode()"},
        {"decode", FINALIZE, [](scriptedKit& k) { k.decodes = {{failure, 0}}; }, "Error calling mp3decDecode()"},
        {"end of input", DISK, [](scriptedKit& k) { k.freeSpace = 20000; k.eofStatus = failure; },
         "Error calling mp3decSetInputEof()"},
        {"end of input", FINALIZE, [](scriptedKit& k) { k.eofStatus = failure; }, "Error calling mp3decSetInputEof()"},
        {"no info", DISK, [](scriptedKit& k) { k.haveInfo = false; k.decodes = {{mp3dec::ok, 8}}; },
         "diskDecodeError getting decoded stream information"},
        {"no info", FEED, [](scriptedKit& k) { k.haveInfo = false; k.decodes = {{mp3dec::ok, 8}}; },
         "feedDecodeError getting live decoded stream information"},
        {"no info", FINALIZE, [](scriptedKit& k) { k.haveInfo = false; k.decodes = {{mp3dec::ok, 8}}; },
         "feedFinalizeError getting live decoded stream information"},
        {"three channels", DISK, [](scriptedKit& k) { k.format = {3, 44100}; k.decodes = {{mp3dec::ok, 12}}; },
         "decmp3 unsupported audio format: 3 channels at 44100 Hz"},
        {"4000 Hz", FEED, [](scriptedKit& k) { k.format = {2, 4000}; k.decodes = {{mp3dec::ok, 8}}; },
         "decmp3 unsupported audio format: 2 channels at 4000 Hz"},
    };
    for (const failureCase& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " on path " + std::to_string(int(c.path)));
        scriptedDecoder s;
        c.setup(*s.kit);
        // The open stays outside errorText, so only the decode call can supply the expected text.
        if (c.path == DISK) s.openFile(dir, 10000);
        const std::string text = errorText([&] {
            if (c.path == DISK) s.decoder->diskDecode();
            if (c.path == FEED) s.feed(300);
            if (c.path == FINALIZE) s.decoder->feedFinalize(s.out.sink());
        });
        // A song's failure names its file; a stream has none.
        EXPECT_EQ(text, std::string(c.path == DISK ? "data.mp3: " : "") + c.text);
        EXPECT_TRUE(s.out.pcm.empty());
    }
    EXPECT_EQ(errorText([] { decmp3 d(nullptr); }), "Error opening mp3 decoder instance");
}

TEST(Mp3DecoderLogic, OnlyBothTopBitsMakeAFailure)
{
    scriptedDecoder s;
    // 0x80000007 has only the highest bit and 0x40000001 only the one below it. Both count as
    // success, and their 8 + 4 = 12 bytes are delivered.
    s.kit->decodes = {{0x80000007u, 8}, {0x40000001u, 4}};
    s.feed(10);
    s.feed(10);
    EXPECT_EQ(s.out.pcm.size(), 12u);
}

TEST(Mp3DecoderLogic, EndOfInputIsMarkedOnceWhenTheFileRunsOut)
{
    tempFolder dir("mp3dec");
    scriptedDecoder s;
    s.openFile(dir, 2500);
    // The two empty steps give no PCM, yet diskDecode has to return true for them because the file
    // still has bytes. Only no output after the end of input means finished.
    s.kit->decodes = {{}, {}, {mp3dec::ok, 400}, {mp3dec::ok, 400}};
    EXPECT_TRUE(s.decoder->diskDecode());  // 1000 bytes in
    EXPECT_TRUE(s.decoder->diskDecode());  // 1000 more
    EXPECT_EQ(s.kit->eofCalls, 0);
    EXPECT_TRUE(s.decoder->diskDecode());  // the last 500: end of input, a block out
    EXPECT_EQ(s.kit->eofCalls, 1);
    EXPECT_TRUE(s.decoder->diskDecode());  // the kit drains
    EXPECT_FALSE(s.decoder->diskDecode()); // nothing left
    EXPECT_EQ(s.kit->eofCalls, 1);
    EXPECT_EQ(s.kit->filled, 2500u);
    EXPECT_EQ(s.out.pcm.size(), 800u);
}

TEST(Mp3DecoderLogic, PartialFramesAreCarriedToTheNextBlock)
{
    scriptedDecoder s;
    // With 4-byte stereo frames, 6 bytes allow 4 out and leave 2; 2 + 7 = 9 allow 8 and leave 1; 1
    // + 3 = 4 go out whole. All 16 bytes arrive, each block a multiple of 4.
    s.kit->decodes = {{mp3dec::ok, 6}, {mp3dec::ok, 7}, {mp3dec::ok, 3}};
    std::vector<unsigned long> blocks;
    std::vector<char> all;
    const pcmOutput_t sink = [&](int, int, const char* p, unsigned long n) {
        blocks.push_back(n);
        all.insert(all.end(), p, p + n);
    };
    for (int i = 0; i < 3; ++i) {
        s.ring.write("abcd", 4);
        s.decoder->feedDecode(s.ring, sink);
    }
    for (unsigned long n : blocks) EXPECT_EQ(n % 4, 0u);
    ASSERT_EQ(all.size(), 16u);
    // The kit's rising count must come through unbroken, which shows that carried bytes go in
    // front of the next block's.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(all[i]), i);
}

TEST(Mp3DecoderLogic, FinalizeDeliversWhatTheKitHoldsThenReportsDrained)
{
    scriptedDecoder s;
    s.kit->decodes = {{mp3dec::ok, 0}, {mp3dec::ok, 800}, {mp3dec::ok, 40}};
    s.feed(0); // an empty ring: a pause and still one decode call
    EXPECT_EQ(s.kit->decodeCalls, 1);
    int rounds = 0;
    while (s.decoder->feedFinalize(s.out.sink())) ++rounds;
    // The feed used the empty first step. Finalizing then returns true for 800 and for 40 bytes
    // and false once the script is exhausted, so two rounds are counted.
    EXPECT_EQ(rounds, 2);
    EXPECT_EQ(s.out.pcm.size(), 840u);
}

TEST(Mp3DecoderLogic, DjAndRelayFinalizeDeliverThroughTheHandedStage)
{
    for (const auto& [kind, finalize] : {std::pair{sourceKind::dj, &abstractDecoder::djFinalize},
                                         std::pair{sourceKind::relay, &abstractDecoder::relayFinalize}}) {
        SCOPED_TRACE(int(kind));
        scriptedDecoder s;
        s.kit->decodes = {{mp3dec::ok, 800}, {mp3dec::ok, 40}};
        s.decoder->setLiveSource(kind, {&s.ring, s.out.sink()});
        int rounds = 0;
        while ((*s.decoder.*finalize)()) ++rounds;
        EXPECT_EQ(rounds, 2);
        EXPECT_EQ(s.out.pcm.size(), 840u);
        // Every finalize call marks the end of input again, the last one that returns false
        // included: two rounds with output plus one without. On the file path the mark is set just
        // once.
        EXPECT_EQ(s.kit->eofCalls, 3);
    }
}
