/*
 * Checks the Ogg Vorbis decoder against real files that sox, oggenc and vorbiscomment produce
 * while the tests run, so those tools must be available. Encoded fixtures come from oggTone inside
 * a tempFolder, and decodeFile turns a path into a wholeDecode holding the error text, the
 * announced length and the captured PCM. Tests about tags, error texts or refused source kinds
 * bypass that path and call decogg or its helper functions directly. Chained and damaged inputs
 * are made by joining or altering the bytes of encoded files.
 */
#include "audio/decoders/ogg.h"

#include "audio/decoders/plugins.h"
#include "metadata/metadata.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"

#include "audio/tests/support/codectests.h"
#include "audio/tests/support/decodedfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void run(const std::string& cmd) { runFixtureCommand(cmd, "sox and oggenc"); }

// A second of tone (or what synth says) as Ogg Vorbis; returns its path.
// extra goes to oggenc (e.g. tags).
std::string oggTone(const tempFolder& dir, const std::string& name, int rate, int channels,
                    const std::string& extra = "", const std::string& synth = "1 sine 440")
{
    // The WAV stays in the folder beside the Ogg file, and a second call with the same name
    // replaces both, so files needed at the same time must have different names.
    const std::string wav = dir.path(name + ".wav");
    const std::string out = dir.path(name + ".ogg");
    // With -n sox reads no input and synthesises the signal. The synth text starts with the
    // duration in seconds, so "0.3 sine 440" gives 0.3 seconds of a 440 Hz tone.
    run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + wav +
        " synth " + synth + " vol 0.5");
    run("oggenc -Q " + extra + " -o " + out + " " + wav);
    return out;
}

using decoded = pcmCapture;

// A failed decode comes back as text in error rather than as an exception, which lets the tests on
// refused and damaged files inspect it.
wholeDecode decodeFile(const std::string& path) { return decodeFileWith(makeOggDecoder(), path); }

} // namespace

TEST(OggDecoder, DecodesToneFilesWithTheirFormatAndLength)
{
    tempFolder dir("oggdec");
    const struct {
        int rate;
        int channels;
    } cases[] = {{44100, 2}, {48000, 1}, {8000, 1}, {96000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        const wholeDecode r = decodeFile(oggTone(dir, "tone", c.rate, c.channels));
        EXPECT_EQ(r.error, "");
        // Length counts frames, not single samples: one second at 96000 Hz in stereo gives 96000,
        // not 192000.
        EXPECT_EQ(r.length, uint64_t(c.rate));
        EXPECT_DOUBLE_EQ(r.seconds, 1.0);
        EXPECT_EQ(r.out.rate, c.rate);
        EXPECT_EQ(r.out.channels, c.channels);
        EXPECT_TRUE(r.out.sameFormat);
        EXPECT_TRUE(r.out.wholeFrames);
        EXPECT_LE(r.out.largestBlock, 4096u);
        EXPECT_EQ(r.out.frames(), unsigned(c.rate));
    }
}

TEST(OggDecoder, EachLinkOfAChainedFileKeepsItsOwnFormat)
{
    tempFolder dir("oggdec");
    // Links need serial numbers of their own, and noise fills pages enough for
    // libvorbisfile to find where the first link ends.
    oggTone(dir, "a", 44100, 2, "-s 1", "1 whitenoise");
    oggTone(dir, "b", 22050, 1, "-s 2", "1 whitenoise");
    // Ogg allows whole streams to be placed one after the other, so joining the bytes of two files
    // is enough to make a valid chained file.
    const wholeDecode r = decodeFile(dir.file("chain.ogg", dir.read("a.ogg") + dir.read("b.ogg")));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.length, 44100u + 22050u);
    // The duration adds up the links at their own rates, 44100/44100 + 22050/22050 = 2.0. Dividing
    // the total of 66150 frames by the first rate would give 1.5.
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    EXPECT_FALSE(r.out.sameFormat);
    // Once the format has changed, the capture reports the later one, so these two values belong
    // to the second link.
    EXPECT_EQ(r.out.rate, 22050);
    EXPECT_EQ(r.out.channels, 1);
    EXPECT_TRUE(r.out.wholeFrames);
    // Samples are 16 bits wide, so a stereo frame takes 4 bytes and a mono frame 2: 176400 + 44100
    // = 220500 bytes.
    EXPECT_EQ(r.out.pcm.size(), 44100u * 4 + 22050u * 2);
}

TEST(OggDecoder, ReadsTheCommentsOfTheStream)
{
    tempFolder dir("oggdec");
    const std::string path =
        oggTone(dir, "tagged", 44100, 2, "-t Tone -a Someone -c ALBUM=Anger -c REPLAYGAIN_TRACK_GAIN=-3.5");
    // The test keeps ownership and lends openFile the raw pointer. Because f is declared before d,
    // the file is closed after the decoder is destroyed.
    const fileUtil::filePtr f = openForDecoder(path);
    decogg d;
    metadata tags;
    uint64_t length = 0;
    double seconds = 0;
    d.openFile(path, f.get(), tags, length, seconds);
    const auto& c = d.comments();
    // oggenc writes the -t and -a values under lower-case keys, while -c passes ALBUM through as
    // typed. The tag checks below therefore also cover keys in either case.
    EXPECT_NE(std::find(c.begin(), c.end(), "title=Tone"), c.end());
    EXPECT_NE(std::find(c.begin(), c.end(), "artist=Someone"), c.end());
    EXPECT_EQ(tags.getValueString(metadata::NAME()), uniString::utf8("Tone"));
    EXPECT_EQ(tags.getValueString(metadata::ARTIST()), uniString::utf8("Someone"));
    EXPECT_EQ(tags.getValueString(metadata::ALBUM()), uniString::utf8("Anger"));
    double gain = 0;
    EXPECT_TRUE(tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -3.5);
    // Only a file that diskOpen took is decoded.
    EXPECT_THROW(d.diskDecode(), std::runtime_error);
}

// Comments written by vorbiscomment into an untagged stream, in raw UTF-8.
TEST(OggDecoder, CommentsFromVorbiscommentBecomeTags)
{
    tempFolder dir("oggdec");
    const std::string path = oggTone(dir, "plain", 22050, 1, "", "0.3 sine 440");
    // The literal is split before "ber" because b and e are hex digits and would otherwise be read
    // as part of the \xBC escape.
    dir.file("comments.txt", "TITLE=\xC3\x84rger \xC3\xBC""ber \xC3\x96l\nARTIST=One\nartist=Two\n"
                             "TRACKNUMBER=3\nTOTALTRACKS=12\nDATE=2009-05-01\nMOOD=calm\n");
    // -w replaces the existing comments, and -R keeps the bytes as UTF-8 instead of converting
    // them from the locale's character set.
    run("vorbiscomment -w -R -c " + dir.path("comments.txt") + " " + path);
    decogg d;
    metadata tags;
    logCapture log;
    // Tags are filled in by the open itself, so no decode follows and a default-constructed output
    // is enough.
    d.diskOpen(openForDecoder(path), path, tags, pcmOutput_t());
    std::vector<std::string> values;
    tags.forEach([&](const std::string& key, const metadata::metaValue_base* v) {
        values.push_back(metadata::valueToXML(key, v).hideAsString());
    });
    // Both spellings of the artist key end up as separate TPE1 values in file order, and
    // TOTALTRACKS becomes an attribute of the track number instead of a tag of its own.
    EXPECT_EQ(values, (std::vector<std::string>{"<TIT2>\xC3\x84rger \xC3\xBC""ber \xC3\x96l</TIT2>",
                                                "<TPE1>One</TPE1>", "<TPE1>Two</TPE1>",
                                                "<TRCK total=\"12\">3</TRCK>",
                                                "<TXXX id=\"MOOD\">calm</TXXX>", "<TYER>2009-05-01</TYER>"}));
    // The key without a mapping is still kept as TXXX; the log entry is additional. Exactly one
    // entry is expected, so the other keys must pass silently.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[OGG] Metadata key=MOOD value=calm cannot be mapped"}));
}

TEST(OggDecoder, OpenErrorsHaveTheirTextsAndUnlistedCodesAFallback)
{
    // The last two codes have no text of their own. -130 lies between listed codes, which shows
    // that the look-up goes by exact code and not by range.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-128, "A read from media returned an error."},
        {-129, "Internal logic fault; indicates a bug or heap/stack corruption."},
        {-132, "Bitstream does not contain any Vorbis data."},
        {-133, "Invalid Vorbis bitstream header."},
        {-134, "Vorbis version mismatch."},
        {-130, "Ogg Vorbis open error -130"},
        {-1, "Ogg Vorbis open error -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(oggOpenErrorText(c.code), c.text);
    // Asking again gives the same: nothing was added by the first look-up.
    EXPECT_EQ(oggOpenErrorText(-130), "Ogg Vorbis open error -130");
}

TEST(OggDecoder, RefusesFilesThatAreNotVorbisOrHaveTooManyChannels)
{
    tempFolder dir("oggdec");
    run("sox -n -r 44100 -c 2 -b 16 " + dir.path("tone.wav") + " synth 1 sine 440");
    const std::string six = oggTone(dir, "six", 44100, 6);
    // Counted after the fixtures are built and before the first decode, so that a difference at
    // the end can only come from the decoding.
    const size_t fds = openDescriptors();
    // Each text names the file it concerns.
    EXPECT_EQ(decodeFile(dir.path("tone.wav")).error,
              dir.path("tone.wav") + ": Bitstream does not contain any Vorbis data.");
    const wholeDecode r = decodeFile(six);
    EXPECT_EQ(r.error, six + ": decogg unsupported audio format: 6 channels at 44100 Hz");
    // The channel count is refused before any PCM reaches the output.
    EXPECT_TRUE(r.out.pcm.empty());
    EXPECT_EQ(openDescriptors(), fds); // the decoder closed the files it took
}

TEST(OggDecoder, DamagedFilesEndInAnErrorOrAShorterDecode)
{
    tempFolder dir("oggdec");
    // Noise, so that the audio fills many pages beside the headers.
    oggTone(dir, "noise", 44100, 2, "", "4 whitenoise");
    const unsigned long fullFrames = 4 * 44100;
    const std::string bytes = dir.read("noise.ogg");
    const size_t n = bytes.size();
    // Each damage function receives its own copy of the bytes, so the cases don't add up and the
    // intact data is still there for the half-file check at the end.
    const struct {
        const char* what;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"empty", [](std::string) { return std::string(); }},
        {"cut in the headers", [](std::string s) { return s.substr(0, 200); }},
        {"cut in half", [n](std::string s) { return s.substr(0, n / 2); }},
        {"last byte missing", [n](std::string s) { return s.substr(0, n - 1); }},
        {"bytes flipped in the audio", [n](std::string s) {
             for (size_t i = n / 2; i < n / 2 + 16; ++i) s[i] = char(~s[i]);
             return s;
         }},
        {"bytes flipped in the headers", [](std::string s) {
             // Bytes 40 to 79 cover the end of the first page, which carries the identification
             // header, and the start of the page after it.
             for (size_t i = 40; i < 80; ++i) s[i] = char(~s[i]);
             return s;
         }},
    };
    logCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const wholeDecode r = decodeFile(dir.file("damaged.ogg", c.damage(bytes)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // Damage may be reported or skipped over, since a page with a bad checksum can be dropped.
        // Either result passes, but a decode without an error must not yield more than the
        // original 176400 frames.
        EXPECT_TRUE(!r.error.empty() || r.out.frames() <= fullFrames);
        EXPECT_TRUE(r.out.wholeFrames);
    }
    const wholeDecode half = decodeFile(dir.file("half.ogg", bytes.substr(0, n / 2)));
    // Noise encodes at a fairly even rate, so half the bytes should hold roughly 88200 frames. The
    // wide bounds, 44100 and 176400, leave room for the headers and for the page lost at the cut.
    EXPECT_GT(half.out.frames(), fullFrames / 4);
    EXPECT_LT(half.out.frames(), fullFrames);
}

TEST(OggDecoder, OtherKindsOfSourceThrowTheirTexts)
{
    // No file is opened first, so the refusals must not depend on the decoder's state.
    decogg d;
    expectRefusals({
        {[&] { d.djDecode(); }, "OGG decoder cannot be used for a DJ source"},
        {[&] { d.djFinalize(); }, "OGG decoder cannot be used for a DJ source"},
        {[&] { d.relayDecode(); }, "OGG decoder cannot be used for a Corvane source"},
        {[&] { d.relayFinalize(); }, "OGG decoder cannot be used for a Corvane source"},
        {[&] { d.captureDecode(); }, "OGG decoder cannot be used for a capture source"},
        {[&] { d.captureFinalize(); }, "OGG decoder cannot be used for a capture source"},
    });
}
