/*
 * Decodes FLAC files that sox and flac generate on the spot and compares the result with what went
 * in. A test writes its file, usually with flacTone, decodes it through decodeFile or drives a
 * decflac by hand with diskOpen followed by diskDecode, and then looks at PCM, length, tags or
 * error text. Descriptor counts taken before and after show whether the file was given back on
 * success, refusal, damage, early destruction and stop. The stop flag is shared by the process, so
 * a test that sets it clears it again before the next decoder runs.
 */
#include "audio/decoders/flac.h"

#include "core/runflag.h"
#include "audio/decoders/plugins.h"
#include "metadata/metadata.h"
#include "metadata/valuefactory.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include "audio/tests/support/codectests.h"
#include "audio/tests/support/decodedfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void run(const std::string& cmd) { runFixtureCommand(cmd, "sox and flac"); }

// A second of tone as FLAC; returns its path. extra goes to flac (e.g. tags).
std::string flacTone(const tempFolder& dir, const std::string& name, int rate, int channels, int bits = 16,
                     const std::string& extra = "")
{
    const std::string wav = dir.path(name + ".wav");
    const std::string out = dir.path(name + ".flac");
    // No input file (-n) and one second of synth, so the frame count equals the rate: 8000 Hz
    // gives 8000 frames whatever the channel count. Tests derive their expected lengths from this.
    run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " + std::to_string(bits) +
        " " + wav + " synth 1 sine 440 vol 0.5");
    // The -f lets a second call with the same name overwrite the earlier file, which the refusal
    // test depends on with its four files called bad. The extra text reaches the shell as it is,
    // so callers quote it themselves.
    run("flac -s -f " + extra + " -o " + out + " " + wav);
    return out;
}

// The PCM that sox puts into the WAV file, as raw bytes.
std::string soxPcm(const tempFolder& dir, const std::string& name)
{
    // Needs the WAV from an earlier flacTone call with this name. The raw output has no header and
    // 16-bit signed samples, which makes it comparable byte for byte with the decoder's PCM.
    run("sox " + dir.path(name + ".wav") + " -t raw -e signed-integer -b 16 " + dir.path(name + ".raw"));
    return dir.read(name + ".raw");
}

using decoded = pcmCapture;

wholeDecode decodeFile(const std::string& path) { return decodeFileWith(makeFlacDecoder(), path); }

} // namespace

TEST(FlacDecoder, DecodesToneFilesExactlyWithTheirFormatAndLength)
{
    tempFolder dir("flacdec");
    const struct {
        int rate;
        int channels;
    } cases[] = {{44100, 2}, {8000, 1}, {96000, 2}, {22050, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const std::string name = "t" + std::to_string(c.rate) + "_" + std::to_string(c.channels);
        const std::string path = flacTone(dir, name, c.rate, c.channels);
        const size_t fds = openDescriptors();
        const wholeDecode r = decodeFile(path);
        EXPECT_EQ(r.error, "");
        // Length counts frames, not samples: 44100 for the stereo file at 44100 Hz, although it
        // holds 88200 samples.
        EXPECT_EQ(r.length, uint64_t(c.rate));
        EXPECT_DOUBLE_EQ(r.seconds, 1.0);
        EXPECT_EQ(r.out.rate, c.rate);
        EXPECT_EQ(r.out.channels, c.channels);
        EXPECT_TRUE(r.out.sameFormat);
        EXPECT_TRUE(r.out.wholeFrames);
        EXPECT_GT(r.out.blocks, 1u);
        // Comparing inside EXPECT_TRUE keeps a mismatch down to one message; EXPECT_EQ would print
        // both PCM strings, 176,400 bytes for the first case.
        EXPECT_TRUE(r.out.pcm == soxPcm(dir, name)) << "decoded PCM differs from the source";
        EXPECT_EQ(openDescriptors(), fds) << "the decoder left a descriptor open";
    }
}

TEST(FlacDecoder, RefusesFormatsItCannotPlayAndClosesTheFileItTook)
{
    tempFolder dir("flacdec");
    const struct {
        int rate, channels, bits;
        const char* error;
    } cases[] = {
        {44100, 2, 24, "Bad FLAC bits per sample (24)"},
        {44100, 6, 16, "Bad FLAC channel count (6)"},
        {192000, 2, 16, "Bad FLAC sample rate (192000)"},
        {4000, 1, 16, "Bad FLAC sample rate (4000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string path = flacTone(dir, "bad", c.rate, c.channels, c.bits);
        const size_t fds = openDescriptors();
        const wholeDecode r = decodeFile(path);
        EXPECT_EQ(r.error, path + ": " + c.error); // the record says which song
        EXPECT_TRUE(r.out.pcm.empty());
        EXPECT_EQ(openDescriptors(), fds);
    }
}

TEST(FlacDecoder, UnknownLengthIsWarnedAboutAndTheFileStillPlays)
{
    tempFolder dir("flacdec");
    // One second of stereo, 176,400 bytes without a header. The flac call below has to repeat
    // rate, channels and width because the raw data does not carry them.
    run("sox -n -r 44100 -c 2 -b 16 -t raw " + dir.path("tone.raw") + " synth 1 sine 440");
    // Through a pipe flac cannot go back to write the length into STREAMINFO.
    run("cat " + dir.path("tone.raw") +
        " | flac -s --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100 -c - > " +
        dir.path("nolength.flac"));
    logCapture log;
    const wholeDecode r = decodeFile(dir.path("nolength.flac"));
    EXPECT_EQ(r.error, "");
    // A total of 0 in STREAMINFO means unknown, so length and seconds are both 0 while the frame
    // count below still reaches the full 44100.
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_EQ(r.out.frames(), 44100u);
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[FLAC DECODE] Could not calculate file length"), texts.end());
}

TEST(FlacDecoder, OpenFileAloneReadsCommentsAndLengthAndLeavesTheFileOpen)
{
    tempFolder dir("flacdec");
    const std::string path = flacTone(dir, "tagged", 44100, 2, 16, "-T TITLE=Tone -T ARTIST=Someone");
    const size_t fds = openDescriptors();
    // The test keeps ownership and lends the decoder a plain pointer; diskOpen, in contrast, is
    // handed the filePtr itself.
    fileUtil::filePtr f = openForDecoder(path);
    {
        decflac d;
        metadata tags;
        uint64_t length = 0;
        double seconds = 0;
        d.openFile(path, f.get(), tags, length, seconds);
        EXPECT_EQ(length, 44100u);
        EXPECT_DOUBLE_EQ(seconds, 1.0);
        const auto& c = d.comments();
        EXPECT_NE(std::find(c.begin(), c.end(), "TITLE=Tone"), c.end());
        EXPECT_NE(std::find(c.begin(), c.end(), "ARTIST=Someone"), c.end());
        EXPECT_EQ(tags.getValueString(metadata::NAME()), uniString::utf8("Tone"));
        EXPECT_EQ(tags.getValueString(metadata::ARTIST()), uniString::utf8("Someone"));
    }
    // The caller's stream is still open and readable from the start.
    ASSERT_EQ(std::fseek(f.get(), 0, SEEK_SET), 0);
    // Reading the magic through the same stream proves that the decoder's destructor did not close
    // it; afterwards the reset brings the descriptor count back to where it started.
    char magic[4] = {};
    EXPECT_EQ(std::fread(magic, 1, 4, f.get()), 4u);
    EXPECT_EQ(std::string(magic, 4), "fLaC");
    f.reset();
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(FlacDecoder, DiskOpenFillsTheTagsOnceWithNumbersAndPictures)
{
    tempFolder dir("flacdec");
    dir.file("cover.png", "not really a PNG");
    // The octal escapes are the UTF-8 bytes of the accented letters. The picture fields are type,
    // MIME type, description, size with depth, and file; with the size given, the file does not
    // have to be a real PNG. The single quotes keep the shell from treating the bars as pipes.
    const std::string path =
        flacTone(dir, "full", 44100, 2, 16,
                 "-T 'TITLE=J\303\263ga' -T 'ARTIST=Bj\303\266rk' -T TRACKNUMBER=7 -T CUSTOM=x "
                 "--picture='3|image/png|Front|1x1x24|" + dir.path("cover.png") + "'");
    decflac d;
    metadata tags;
    // Whatever the caller's set held before goes.
    tags.insert(metadata::ALBUM(), makeMetaValue(metadata::ALBUM(), {uniString::utf8("stale")}));
    d.diskOpen(openForDecoder(path), path, tags, pcmOutput_t());
    EXPECT_EQ(tags.getValueString(metadata::NAME()), uniString::utf8("Jóga"));
    EXPECT_EQ(tags.getValueString(metadata::ARTIST()), uniString::utf8("Björk"));
    EXPECT_EQ(tags.getValueString(metadata::TRACKNUMBER()), uniString::utf8("7"));
    EXPECT_FALSE(tags.exists(metadata::ALBUM()));
    EXPECT_TRUE(tags.exists(metadata::PICTURE()));
    EXPECT_TRUE(tags.exists(metadata::CUSTOMTEXT()));
    // Decoding reads no tags again: the set stays as the open left it.
    const uniString::utf8 opened = tags.toRadioXML(uniString::utf8());
    while (d.diskDecode()) {
    }
    EXPECT_EQ(tags.toRadioXML(uniString::utf8()), opened);
}

// metaflac puts the first picture ahead of the comment block and the second
// after it; the tags keep that order, the comments' cover art in its place.
TEST(FlacDecoder, PicturesFromMetaflacKeepTheirPlaceAmongTheComments)
{
    tempFolder dir("flacdec");
    const std::string path = flacTone(dir, "pictures", 8000, 1);
    const std::string image = dir.file("p.bin", "img");
    // flac writes a comment block of its own. Removing it lets the first picture come before the
    // block that the set-tag call creates later; otherwise that picture would land after the
    // comments.
    run("metaflac --remove --block-type=VORBIS_COMMENT " + path);
    run("metaflac --import-picture-from='3|image/png|Front|1x1x24|" + image + "' " + path);
    run("metaflac --no-utf8-convert --set-tag=COVERARTMIME=image/jpeg --set-tag=COVERART=QUJD "
        "'--set-tag=TITLE=Hopp\303\255polla' " + path);
    run("metaflac --import-picture-from='4|image/gif|Back|1x1x8|" + image + "' " + path);
    decflac d;
    metadata tags;
    d.diskOpen(openForDecoder(path), path, tags, pcmOutput_t());
    std::vector<std::string> pictures;
    tags.forEach([&](const std::string& key, const metadata::metaValue_base* v) {
        if (key == metadata::PICTURE()) pictures.push_back(metadata::valueToXML(key, v).hideAsString());
    });
    // The pictures from files come out as base64, the three bytes img as aW1n, while the COVERART
    // text passes through as it was set. Its id and type 3 have no source among the tags set
    // above.
    EXPECT_EQ(pictures, (std::vector<std::string>{"<APIC mime=\"image/png\" id=\"Front\" type=\"3\">aW1n</APIC>",
                                                  "<APIC mime=\"image/jpeg\" id=\"Cover Art\" type=\"3\">QUJD</APIC>",
                                                  "<APIC mime=\"image/gif\" id=\"Back\" type=\"4\">aW1n</APIC>"}));
    EXPECT_EQ(tags.getValueString(metadata::NAME()), uniString::utf8("Hopp\xC3\xADpolla"));
}

TEST(FlacDecoder, DamagedFilesEndInAnErrorOrAShorterDecode)
{
    tempFolder dir("flacdec");
    const std::string good = flacTone(dir, "tone", 44100, 2);
    const std::string bytes = dir.read("tone.flac");
    const size_t n = bytes.size();
    // The damage functions take the bytes by value, so a case starts from the intact file whatever
    // the previous one did.
    const struct {
        const char* what;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"empty", [](std::string) { return std::string(); }},
        {"magic only", [](std::string s) { return s.substr(0, 4); }},
        {"cut in the metadata", [](std::string s) { return s.substr(0, 30); }},
        {"cut in half", [n](std::string s) { return s.substr(0, n / 2); }},
        {"last byte missing", [n](std::string s) { return s.substr(0, n - 1); }},
        {"bytes flipped in the audio", [n](std::string s) {
             for (size_t i = n / 2; i < n / 2 + 16; ++i) s[i] = char(~s[i]);
             return s;
         }},
        {"stream info flipped", [](std::string s) {
             // The magic and the block header take 4 bytes each, so STREAMINFO starts at byte 8
             // and runs for 34. Inverting bytes 8 to 29 spoils block sizes, rate, channels, width
             // and length and the first four bytes of the MD5 sum. The cut at 30 bytes above ends
             // inside the same block.
             for (size_t i = 8; i < 30; ++i) s[i] = char(~s[i]);
             return s;
         }},
        {"garbage after the end", [](std::string s) { return s + std::string(5000, '\x5a'); }},
    };
    logCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged.flac", c.damage(bytes));
        const size_t fds = openDescriptors();
        const auto start = std::chrono::steady_clock::now();
        const wholeDecode r = decodeFile(path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Two outcomes are accepted, since how much survives depends on the damage: an error text,
        // or a decode that yields no more than the 44100 frames of the intact tone.
        EXPECT_TRUE(!r.error.empty() || r.out.frames() <= 44100u);
        EXPECT_TRUE(r.out.wholeFrames);
        EXPECT_EQ(openDescriptors(), fds);
    }
    // The undamaged frames before a cut still come out.
    EXPECT_GT(decodeFile(dir.file("half.flac", bytes.substr(0, n / 2))).out.frames(), 10000u);
}

TEST(FlacDecoder, DestroyingMidFileStopsTheThreadAndClosesTheFile)
{
    tempFolder dir("flacdec");
    const std::string path = flacTone(dir, "tone", 44100, 2);
    const size_t fds = openDescriptors();
    // Declared outside the block so that the sink outlives the decoder, whose thread may still be
    // busy while it is destroyed.
    decoded out;
    {
        decflac d;
        metadata tags;
        d.diskOpen(openForDecoder(path), path, tags, out.sink());
        ASSERT_TRUE(d.diskDecode());
    }
    EXPECT_GT(out.frames(), 0u);
    EXPECT_LT(out.frames(), 44100u);
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(FlacDecoder, TheStopFlagEndsOpenAndDecodeWithoutAnError)
{
    tempFolder dir("flacdec");
    const std::string path = flacTone(dir, "tone", 44100, 2);
    const size_t fds = openDescriptors();
    decoded out;
    {
        decflac d;
        metadata tags;
        d.diskOpen(openForDecoder(path), path, tags, out.sink());
        ASSERT_TRUE(d.diskDecode());
        // The flag is global and stays set until cleared, so it is lowered before the next decoder
        // starts.
        setkill(true);
        // A block the FLAC thread had already decoded may still be handed over.
        int blocks = 0;
        while (d.diskDecode()) ASSERT_LE(++blocks, 1);
        setkill(false);
    }
    {
        decflac d;
        metadata tags;
        // Set before the open this time: diskOpen returns zeros for length and seconds instead of
        // throwing, and the file it was given is closed as well.
        setkill(true);
        const auto r = d.diskOpen(openForDecoder(path), path, tags, out.sink());
        setkill(false);
        EXPECT_EQ(r.first, 0u);
        EXPECT_EQ(r.second, 0.0);
    }
    EXPECT_EQ(openDescriptors(), fds);
}

TEST(FlacDecoder, OtherKindsOfSourceThrowTheirTexts)
{
    // No file is opened: the refusals depend on the kind of call alone, and a decode and its
    // finalize share one text.
    decflac d;
    expectRefusals({
        {[&] { d.djDecode(); }, "FLAC decoder cannot be used for a DJ source"},
        {[&] { d.djFinalize(); }, "FLAC decoder cannot be used for a DJ source"},
        {[&] { d.relayDecode(); }, "FLAC decoder cannot be used for a Corvane source"},
        {[&] { d.relayFinalize(); }, "FLAC decoder cannot be used for a Corvane source"},
        {[&] { d.captureDecode(); }, "FLAC decoder cannot be used for a capture source"},
        {[&] { d.captureFinalize(); }, "FLAC decoder cannot be used for a capture source"},
    });
}
