/*
 * Feeds decwav with WAV data and checks the format, length, playing time, blocks and samples it
 * delivers, or the exact text of what it throws. The disk tests take files made by sox or put
 * together from small byte builders, and decode them in one go into a record that the expectations
 * read. The capture tests use no file: they write bytes into a ring, call the decoder on it by
 * hand and look at what reaches a sink.
 */
#include "audio/decoders/wav.h"

#include "audio/decoders/plugins.h"
#include "config/config.h"
#include "metadata/metadata.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include "audio/tests/support/codectests.h"
#include "audio/tests/support/decodedfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The shell splits args, so the paths in them must hold no spaces or shell characters. Since sox's
// own messages are thrown away, the exception carries the whole command instead.
void sox(const std::string& args)
{
    const std::string cmd = "sox " + args + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed (is it installed?): " + cmd);
}

// length and seconds are what decodeWhole returns; the other fields are gathered from the blocks
// it delivers. A file that gives no block leaves rate and channels at 0.
struct decodedFile {
    uint64_t length = 0;
    double seconds = 0;
    int rate = 0;
    int channels = 0;
    // Block sizes in order of arrival, kept apart from pcm so that a test can check where the cuts
    // fall.
    std::vector<unsigned long> blocks;
    std::string pcm;
};

// Uses a new decoder for each call, so no state passes from one case to the next. When decoding
// throws, the blocks gathered so far are lost with r.
decodedFile decode(const std::string& path)
{
    decodedFile r;
    decwav d;
    std::tie(r.length, r.seconds) = decodeWhole(d, path, [&](int rate, int ch, const char* p, unsigned long n) {
        r.rate = rate;
        r.channels = ch;
        r.blocks.push_back(n);
        r.pcm.append(p, n);
    });
    return r;
}

// Low byte first, whatever the host's byte order: 44100 (0xAC44) gives 44 AC 00 00. The braces
// build the string from a list of characters, so zero bytes stay in it.
std::string le32(uint32_t v)
{
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

std::string le16(uint16_t v)
{
    return {char(v & 0xFF), char(v >> 8)};
}

// The size field counts the body without its pad byte: "abc" is written with size 3 but takes four
// bytes, so the next chunk starts at an even offset.
std::string chunk(const std::string& id, const std::string& body, bool pad = true)
{
    return id + le32(uint32_t(body.size())) + body + (pad && body.size() % 2 ? std::string(1, '\0') : "");
}

// Gives the 16 bytes of a plain format chunk. The frame size is derived (2 channels of 16 bits
// give 4), but the byte rate is the caller's, so that a test can state a wrong one.
std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t byteRate)
{
    return le16(tag) + le16(channels) + le32(rate) + le32(byteRate) + le16(uint16_t(channels * bits / 8)) + le16(bits);
}

// Works out the byte rate that fits the format: 44100 * 2 * 16 / 8 = 176400 for the defaults, the
// divisor in the playing times expected below.
std::string fmtChunk(uint16_t tag = 1, uint16_t channels = 2, uint32_t rate = 44100, uint16_t bits = 16)
{
    return chunk("fmt ", fmtBody(tag, channels, rate, bits, rate * channels * bits / 8));
}

// The RIFF size covers "WAVE" and the chunks but not the eight bytes before them: one 24-byte
// format chunk gives 28.
std::string riff(const std::string& chunks)
{
    return "RIFF" + le32(uint32_t(chunks.size() + 4)) + "WAVE" + chunks;
}

// Starts 3, 10, 17 and repeats only after 256 bytes, because 7 is odd, so lost or shifted bytes
// show up. A shorter pattern is the beginning of a longer one.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
    return s;
}

} // namespace

TEST(WavDecoder, SoxFilesGiveTheirFormatFrameCountAndData)
{
    struct fmt {
        int rate, channels;
    };
    for (const fmt& c : {fmt{44100, 2}, fmt{48000, 2}, fmt{22050, 1}, fmt{8000, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        tempFolder dir("wavdec");
        sox("-n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + dir.path("t.wav") +
            " synth 1 sine 440");
        // sox strips its own header here, which gives reference samples that owe nothing to
        // decwav.
        sox(dir.path("t.wav") + " -t raw " + dir.path("t.raw"));
        const decodedFile r = decode(dir.path("t.wav"));
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.channels, c.channels);
        // One second of 16-bit samples: 44100 * 2 * 2 = 176400 bytes for the first format.
        EXPECT_EQ(r.pcm.size(), size_t(c.rate) * size_t(c.channels) * 2);
        EXPECT_EQ(r.length, r.pcm.size());
        EXPECT_DOUBLE_EQ(r.seconds, 1.0);
        EXPECT_EQ(r.pcm, dir.read("t.raw"));
        for (unsigned long n : r.blocks) EXPECT_LE(n, 4096u);
    }
}

// Texts are compared whole, so their uneven capitals count: a file of under four bytes gives "Bad
// WAV file", four wrong bytes give "BAD WAV file".
TEST(WavDecoder, HeaderFaultsGiveTheirTexts)
{
    const std::string data = chunk("data", pattern(400));
    struct faultCase {
        const char* what;
        std::string file;
        const char* text;
    };
    const std::vector<faultCase> cases = {
        {"3 bytes", "RIF", "Bad WAV file. No RIFF chunk"},
        {"empty", "", "Bad WAV file. No RIFF chunk"},
        {"not RIFF", "RIFX" + le32(100) + "WAVE", "BAD WAV file. No RIFF chunk"},
        {"no size", "RIFF\x01\x02", "BAD WAV file. RIFF chunk has no size"},
        {"no WAVE", "RIFF" + le32(100) + "AVI ", "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"cut in WAVE", "RIFF" + le32(100) + "WA", "BAD WAV File. RIFF CHUNK does not have WAVE designator"},
        {"fmt only", riff(fmtChunk()), "BAD WAV File. Missing fmt or data chunk"},
        {"data only", riff(data), "BAD WAV File. Missing fmt or data chunk"},
        {"ends after an id", riff(fmtChunk() + "LIST"), "BAD WAV File. Chunk LIST is missing size"},
        {"float", riff(fmtChunk(3, 2, 44100, 32) + data), "BAD WAV File. Only raw PCM data is supported."},
        {"24 bits", riff(fmtChunk(1, 2, 44100, 24) + data), "BAD WAV File. Only 16 bit samples are supported."},
        {"6 channels", riff(fmtChunk(1, 6) + data),
         "BAD WAV File. unsupported audio format: 6 channels at 44100 Hz"},
        {"0 channels", riff(fmtChunk(1, 0) + data), "BAD WAV File. unsupported audio format: 0 channels at 44100 Hz"},
        {"4000 Hz", riff(fmtChunk(1, 1, 4000) + data), "BAD WAV File. unsupported audio format: 1 channels at 4000 Hz"},
        {"192000 Hz", riff(fmtChunk(1, 2, 192000) + data),
         "BAD WAV File. unsupported audio format: 2 channels at 192000 Hz"},
        {"short fmt chunk", riff(chunk("fmt ", le16(1) + le16(2)) + data),
         "BAD WAV File. Only 16 bit samples are supported."},
        {"chunk size past the end", riff(fmtChunk() + "JUNK" + le32(0xFFFFFFF0u) + data),
         "BAD WAV File. Missing fmt or data chunk"},
    };
    tempFolder dir("wavdec");
    for (const faultCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.wav", c.file);
        const size_t fds = openDescriptors();
        // Stays in place when nothing is thrown, so such a case fails with a readable difference.
        std::string text = "(no exception)";
        try {
            decode(path);
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        EXPECT_EQ(text, path + ": " + c.text); // the record says which song
        EXPECT_EQ(openDescriptors(), fds); // the refused file was closed by the decoder that took it
    }
    // A failure of the receiver is not the file's: it passes as it was thrown.
    const std::string good = dir.file("good.wav", riff(fmtChunk() + data));
    // length_error is a logic_error, not a runtime_error. If the decoder turned it into one of its
    // own file errors, this catch would not match and the test would fail.
    try {
        decwav d;
        decodeWhole(d, good, [](int, int, const char*, unsigned long) { throw std::length_error("receiver full"); });
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "receiver full");
    }
    // The name reaches the log as the text stands: its control bytes escaped.
    const std::string odd = dir.file("odd\x1b[2J\\.wav", "RIF");
    // The file name holds an ESC byte and a single backslash; the message must show the four
    // characters \x1b and two backslashes.
    try {
        decode(odd);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), dir.path("odd\\x1b[2J\\\\.wav") + ": Bad WAV file. No RIFF chunk");
    }
}

// The layouts all describe the same 22050 Hz mono sound, so one set of expectations serves the
// whole table. With the data chunk first, the decoder has to walk on to the format and then come
// back for the samples.
TEST(WavDecoder, ChunkWalkSkipsOtherChunksPadBytesAndLongFormats)
{
    const std::string pcm = pattern(1000);
    // The 16 usual bytes and a two-byte extension size of zero. A decoder that assumed 16 would
    // look for the next chunk two bytes early.
    const std::string longFmt = chunk("fmt ", fmtBody(1, 1, 22050, 16, 44100) + le16(0));
    struct layoutCase {
        const char* what;
        std::string file;
    };
    const std::vector<layoutCase> cases = {
        {"LIST first", riff(chunk("LIST", "INFOsome text") + fmtChunk(1, 1, 22050) + chunk("data", pcm))},
        {"odd chunk with pad byte", riff(fmtChunk(1, 1, 22050) + chunk("odd ", "abc") + chunk("data", pcm))},
        {"18-byte fmt", riff(longFmt + chunk("data", pcm))},
        {"data before fmt", riff(chunk("data", pcm) + fmtChunk(1, 1, 22050))},
        {"repeated fmt, the later one counts", riff(fmtChunk(1, 2, 48000) + fmtChunk(1, 1, 22050) + chunk("data", pcm))},
    };
    tempFolder dir("wavdec");
    for (const layoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const decodedFile r = decode(dir.file("x.wav", c.file));
        EXPECT_EQ(r.rate, 22050);
        EXPECT_EQ(r.channels, 1);
        EXPECT_EQ(r.length, 1000u);
        EXPECT_EQ(r.pcm, pcm);
    }
}

TEST(WavDecoder, BlocksOfAtMost4096BytesThenFalse)
{
    tempFolder dir("wavdec");
    const decodedFile r = decode(dir.file("x.wav", riff(fmtChunk() + chunk("data", pattern(10000)))));
    // 10000 = 4096 + 4096 + 1808: the last block is just what is left, not filled up.
    EXPECT_EQ(r.blocks, (std::vector<unsigned long>{4096, 4096, 1808}));
    EXPECT_EQ(r.length, 10000u);
    EXPECT_DOUBLE_EQ(r.seconds, 10000.0 / 176400.0);
}

// The playing time is the length divided by the header's byte rate, so a zero there leaves it
// unknown: 0 seconds and one warning, while all 800 bytes still come out.
TEST(WavDecoder, ByteRateZeroWarnsAndStillPlays)
{
    tempFolder dir("wavdec");
    logCapture log;
    const decodedFile r = decode(dir.file("x.wav", riff(chunk("fmt ", fmtBody(1, 2, 44100, 16, 0)) +
                                                         chunk("data", pattern(800)))));
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_EQ(r.pcm.size(), 800u);
    EXPECT_EQ(log.records(), (std::vector<std::string>{"W [WAV DECODE] Could not calculate file length"}));
}

TEST(WavDecoder, FileCutShortGivesWhatIsThereInWholeFrames)
{
    tempFolder dir("wavdec");
    // The data chunk claims a second of stereo; 1,001 bytes follow.
    const std::string file = riff(fmtChunk()).substr(0, 36) + "data" + le32(176400) + pattern(1001);
    // The first 36 bytes are the 12 of the RIFF header and the 24 of the format chunk.
    const decodedFile r = decode(dir.file("cut.wav", file));
    // The length counts the bytes really there, not the 176400 claimed. The samples stop at the
    // last whole four-byte frame: 250 frames make 1000 bytes, and the odd one is dropped.
    EXPECT_EQ(r.length, 1001u);
    EXPECT_DOUBLE_EQ(r.seconds, 1001.0 / 176400.0);
    EXPECT_EQ(r.pcm, pattern(1000));
}

TEST(WavDecoder, FlippedBytesGiveAnErrorOrABoundedDecode)
{
    tempFolder dir("wavdec");
    sox("-n -r 44100 -c 2 -b 16 " + dir.path("t.wav") + " synth 0.2 sine 440");
    const std::string good = dir.read("t.wav");
    // Fixed seeds make a failure repeatable, and each round damages a new copy of the good file.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string f = good;
        std::mt19937 gen(seed);
        // Mostly in the header, where the sizes live.
        for (int i = 0; i < 4; ++i) f[gen() % 64] = char(gen());
        logCapture quiet;
        // Either outcome passes, a decode or a runtime_error; an exception of another type fails
        // the test.
        try {
            const decodedFile r = decode(dir.file("bad.wav", f));
            // A damaged size field must not make the decoder deliver more bytes than the file
            // holds.
            EXPECT_LE(r.pcm.size(), f.size());
            // channels is still 0 when no block came, and the remainder below would then divide by
            // zero.
            if (r.channels) {
                EXPECT_EQ(r.pcm.size() % (2u * unsigned(r.channels)), 0u);
            }
        } catch (const std::runtime_error&) {
        }
    }
}

// ---- capture

TEST(WavDecoder, CapturePassesRingBytesInWholeFramesAndPausesWhenEmpty)
{
    decwav d;
    inputBuffer_t ring(1 << 16);
    std::vector<unsigned long> blocks;
    std::string all;
    const pcmOutput_t sink = [&](int rate, int ch, const char* p, unsigned long n) {
        EXPECT_EQ(rate, 32000);
        EXPECT_EQ(ch, 2);
        blocks.push_back(n);
        all.append(p, n);
    };
    // One full block and 7 bytes more. Of those, 4 make a stereo frame and 3 have to wait in the
    // decoder for the rest of theirs.
    const std::string in = pattern(4096 + 7);
    ring.write(in.data(), unsigned(in.size()));
    d.captureFrom(ring, 32000, 2, sink);
    d.captureFrom(ring, 32000, 2, sink);
    EXPECT_EQ(blocks, (std::vector<unsigned long>{4096, 4})); // 3 bytes held
    // This byte completes the 3 held ones, so the next call delivers one more frame of 4.
    ring.write("z", 1);
    d.captureFrom(ring, 32000, 2, sink);
    EXPECT_EQ(blocks.back(), 4u);
    EXPECT_EQ(all, in + "z");

    // With the ring empty, the call has to pause instead of returning at once, or a capture loop
    // would spin. Only a lower bound is checked, so a slow machine cannot fail it.
    const auto start = std::chrono::steady_clock::now();
    d.captureFrom(ring, 32000, 2, sink);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_FALSE(d.captureFinalize());
}

TEST(WavDecoder, CaptureDecodesTheHandedRingIntoTheHandedStageAtTheConfiguredFormat)
{
    const decoyRings decoys;
    decwav d;
    inputBuffer_t ring(1 << 14);
    pcmCapture out;
    d.setLiveSource(sourceKind::capture, {&ring, out.sink()});
    const std::vector<char> in = toneBytes(gConfig.captureSampleRate(), gConfig.captureChannels(), 0.05);
    // Without more than one block of input, the largest block could not be shown to reach
    // blockBytes below.
    ASSERT_GT(in.size(), size_t(decwav::blockBytes));
    ring.write(in.data(), unsigned(in.size()));
    // The limit of 100 calls turns a decoder that stops reading into a failed comparison instead
    // of a hang.
    for (int i = 0; ring.readAvail() && i < 100; ++i) d.captureDecode();
    EXPECT_FALSE(d.captureFinalize());
    EXPECT_EQ(out.pcm, std::string(in.begin(), in.end()));
    EXPECT_EQ(out.rate, gConfig.captureSampleRate());
    EXPECT_EQ(out.channels, gConfig.captureChannels());
    EXPECT_EQ(out.largestBlock, decwav::blockBytes);
    // The exception's type tells the two apart: a refused kind of source is a runtime_error, a
    // live source without its ring a logic_error.
    EXPECT_THROW(d.djDecode(), std::runtime_error); // the refusal, not the hand-over fault
    EXPECT_TRUE(decoys.untouched());
}

TEST(WavDecoder, CaptureRefusesAFormatTheLinkCannotTake)
{
    decwav d;
    inputBuffer_t ring(1 << 12);
    ring.write("abcdefgh", 8);
    bool called = false;
    // The refusal must come before the sink is called, hence the flag.
    EXPECT_THROW(d.captureFrom(ring, 44100, 6, [&](int, int, const char*, unsigned long) { called = true; }),
                 std::runtime_error);
    EXPECT_FALSE(called);
}

TEST(WavDecoder, WrongKindsOfSource)
{
    decwav d;
    expectRefusals({
        {[&] { d.djDecode(); }, "WAV decoder cannot be used for a DJ source"},
        {[&] { d.djFinalize(); }, "WAV decoder cannot be used for a DJ source"},
        {[&] { d.relayDecode(); }, "WAV decoder cannot be used for a Corvane source"},
        {[&] { d.relayFinalize(); }, "WAV decoder cannot be used for a Corvane source"},
    });
    d.setLiveSource(sourceKind::capture, {nullptr, [](int, int, const char*, unsigned long) {}}); // no ring yet
    EXPECT_THROW(d.captureDecode(), std::logic_error);
    EXPECT_NE(dynamic_cast<decwav*>(makeWavDecoder().get()), nullptr);
}
