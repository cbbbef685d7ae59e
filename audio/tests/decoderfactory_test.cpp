/*
 * Decoders are asked for by type name and compared by their dynamic type, by null for an unknown
 * name, or by the exception they throw. The open test then follows a file descriptor from the
 * hand-over in diskOpen to the decoder's destruction, and the live-source test runs each decode
 * method without a ring to see whether decodesLive agrees with it. The last tests leave the
 * factory and drive the format check and pcmFrameGuard directly, collecting the passed blocks in a
 * functor. The open test needs sox on the machine to make its two tones.
 */
#include "audio/decoders/factory.h"

#include "audio/decoders/aac.h"
#include "audio/decoders/flac.h"
#include "audio/decoders/mp3.h"
#include "audio/decoders/ogg.h"
#include "audio/decoders/wav.h"

#include "metadata/metadata.h"

#include "core/tests/support/logcapture.h"
#include "core/tests/support/tempfolder.h"
#include "audio/tests/support/decodedfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

// Letter case does not matter in a type name, and MPEG and AACP are second names for the mp3 and
// aac decoders.
TEST(DecoderFactory, MakesTheDecoderOfEachTypeName)
{
    const struct {
        const char* type;
        const std::type_info& decoder;
    } cases[] = {
        {"mp3", typeid(decmp3)}, {"Mp3", typeid(decmp3)},   {"MPEG", typeid(decmp3)},
        {"wav", typeid(decwav)}, {"WAV", typeid(decwav)},   {"flac", typeid(decflac)},
        {"ogg", typeid(decogg)}, {"aac", typeid(decaac)},   {"AACP", typeid(decaac)},
    };
    const decoderFactory factory;
    for (const auto& c : cases) {
        const auto d = factory.make(c.type);
        // This has to stop the test on null, because the next line dereferences the pointer to get
        // the dynamic type of the object.
        ASSERT_NE(d, nullptr) << c.type;
        EXPECT_EQ(typeid(*d), c.decoder) << c.type;
    }
}

// Apart from case the match is exact: blanks are not trimmed, a leading dot is not skipped, and
// MIME types or longer names such as wave are not mapped. An unknown name gives null instead of
// throwing, so a caller has to test the result.
TEST(DecoderFactory, OtherNamesGiveNull)
{
    const decoderFactory factory;
    for (const char* type : {"mp2", "m4a", " mp3", "mp3 ", ".mp3", "", "audio/mpeg", "oggvorbis", "wave"})
        EXPECT_EQ(factory.make(type), nullptr) << "[" << type << "]";
}

TEST(DecoderFactory, EveryCallMakesANewDecoder)
{
    const decoderFactory factory;
    const auto a = factory.make("mp3");
    const auto b = factory.make("mp3");
    // Both decoders are alive here, so different addresses do mean two objects; had the first been
    // freed, its address could have been used again.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
}

// One owner for the song's file: whatever diskOpen does, the decoder closes it.
TEST(DecoderFactory, EveryDecoderClosesTheFileItTookAlsoWhenItRefusesIt)
{
    tempFolder dir("decoderfactory");
    const std::string wav = dir.path("tone.wav"), flac = dir.path("tone.flac");
    // sox picks the container from the file extension, so the same command gives a wav and a flac
    // of 0.1 s.
    for (const std::string& tone : {wav, flac})
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + tone + "' synth 0.1 sine 440").c_str()), 0)
            << "sox is needed to make the fixture";
    // The opens column tells whether diskOpen accepts the file. The mp3 decoder takes even the wav
    // at this stage, while ogg and aac refuse it by throwing, so both ways of giving the
    // descriptor back are covered. The file members are references, so the two path strings must
    // outlive the table.
    const struct {
        const char* type;
        const std::string& file;
        bool opens;
    } cases[] = {{"wav", wav, true}, {"flac", flac, true}, {"mp3", wav, true}, {"ogg", wav, false}, {"aac", wav, false}};
    logCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Counted before the decoder and its file exist. The inner block then destroys the
        // decoder, so the second count must match whether diskOpen succeeded or threw.
        const size_t fds = openDescriptors();
        {
            auto decoder = decoderFactory().make(c.type);
            metadata tags;
            bool opened = true;
            try {
                decoder->diskOpen(openForDecoder(c.file), c.file, tags, [](int, int, const char*, unsigned long) {});
            } catch (const std::runtime_error&) {
                opened = false;
            }
            EXPECT_EQ(opened, c.opens);
        }
        EXPECT_EQ(openDescriptors(), fds);
    }
}

// A decode method that a format does not serve throws runtime_error when called, instead of
// quietly doing nothing.
TEST(DecoderFactory, KindsADecoderDoesNotServeThrow)
{
    const decoderFactory factory;
    EXPECT_THROW(factory.make("mp3")->captureDecode(), std::runtime_error);
    EXPECT_THROW(factory.make("wav")->djDecode(), std::runtime_error);
    EXPECT_THROW(factory.make("flac")->relayDecode(), std::runtime_error);
    EXPECT_THROW(factory.make("ogg")->djFinalize(), std::runtime_error);
    EXPECT_THROW(factory.make("aac")->diskDecode(), std::runtime_error);
}

// The table's answer is what the decoder it makes does: one that reads the
// source, handed no ring, fails on the hand-over (logic_error), one that does
// not refuses the source (runtime_error).
TEST(DecoderFactory, DecodesLiveAnswersAsTheDecoderBehaves)
{
    const decoderFactory factory;
    // Calls through these member pointers still dispatch virtually, so one loop reaches each
    // decoder's own override.
    const std::pair<sourceKind, void (abstractDecoder::*)()> kinds[] = {
        {sourceKind::dj, &abstractDecoder::djDecode},
        {sourceKind::relay, &abstractDecoder::relayDecode},
        {sourceKind::capture, &abstractDecoder::captureDecode},
    };
    for (const char* type : {"mp3", "MPEG", "wav", "flac", "ogg", "aac", "aacp"}) {
        for (const auto& [kind, decode] : kinds) {
            SCOPED_TRACE(std::string(type) + " kind " + std::to_string(static_cast<unsigned>(kind)));
            const auto d = factory.make(type);
            bool reads = false;
            try {
                ((*d).*decode)();
                ADD_FAILURE() << "decoded without a ring";
            } catch (const std::logic_error&) {
                // logic_error and runtime_error are siblings, neither derived from the other, so
                // the order of the two handlers does not matter.
                reads = true;
            } catch (const std::runtime_error&) {
                reads = false;
            }
            EXPECT_EQ(decodesLive(type, kind), reads);
        }
    }
    EXPECT_TRUE(decodesLive("aacp", sourceKind::relay));
    EXPECT_FALSE(decodesLive("ogg", sourceKind::relay));
    // Names the factory does not know answer false here and do not throw.
    for (const char* type : {"vorbis", "", "audio/mpeg", "x-mpeg"}) EXPECT_FALSE(decodesLive(type, sourceKind::relay)) << type;
}

// ---- the shared format check every decoder's output passes

namespace {

// Sink for pcmFrameGuard that copies the bytes of each block, so the record does not depend on how
// long the pcm pointer stays valid. The rate is ignored. The tests read blocks afterwards, so the
// guard must call this very object and not a copy.
struct collected {
    std::vector<std::pair<int, std::string>> blocks; // (channels, bytes)
    void operator()(int, int channels, const char* pcm, unsigned long bytes)
    {
        blocks.emplace_back(channels, std::string(pcm, bytes));
    }
};

} // namespace

// Both ends of the rate range are inclusive: 8000 and 96000 pass, 7999 and 96001 do not.
TEST(PcmFormat, OnlyOneOrTwoChannelsAt8To96kHz)
{
    const struct {
        int rate, channels;
        bool ok;
    } cases[] = {
        {44100, 2, true}, {8000, 1, true},  {96000, 2, true},  {7999, 2, false}, {96001, 1, false},
        {44100, 0, false}, {44100, 3, false}, {44100, -1, false}, {0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pcmFormatOk(c.rate, c.channels), c.ok) << c.rate << "/" << c.channels;
        if (c.ok) continue;
        try {
            checkPcmFormat("decxyz", c.rate, c.channels);
            ADD_FAILURE() << c.rate << "/" << c.channels;
        } catch (const std::runtime_error& e) {
            // The text names the decoder first, then channels before rate, as in "decxyz
            // unsupported audio format: 2 channels at 7999 Hz".
            EXPECT_EQ(std::string(e.what()), "decxyz unsupported audio format: " + std::to_string(c.channels) +
                                                 " channels at " + std::to_string(c.rate) + " Hz");
        }
    }
}

// A stereo frame is 4 bytes. Of the first 6 bytes 4 pass and 2 stay; one more makes 3 held. The
// next 13 bytes give 1 to complete that frame, which goes out as its own block, and the other 12
// pass as three frames in a second block.
TEST(PcmFrameGuard, PassesWholeFramesAndCarriesTheRest)
{
    pcmFrameGuard guard("decxyz");
    collected out;
    const std::string data = "abcdefghijklmnopqrstuvwxyz012345"; // 32 bytes, 8 stereo frames
    guard.pass(44100, 2, data.data(), 6, out);      // abcd passes, ef held
    guard.pass(44100, 2, data.data() + 6, 1, out);  // g held
    guard.pass(44100, 2, data.data() + 7, 13, out); // efgh, then ijklmnopqrst
    EXPECT_EQ(guard.heldBytes(), 0u);
    guard.pass(44100, 2, data.data() + 20, 3, out); // uvw held
    // Held bytes belong to the format they came in, so a change of format discards them instead of
    // joining them to frames of another size.
    guard.pass(22050, 1, "ABC", 3, out);            // new format: uvw dropped, AB passes, C held
    EXPECT_EQ(guard.heldBytes(), 1u);
    const std::vector<std::pair<int, std::string>> expected{
        {2, "abcd"}, {2, "efgh"}, {2, "ijklmnopqrst"}, {1, "AB"}};
    EXPECT_EQ(out.blocks, expected);
}

TEST(PcmFrameGuard, RefusedFormatPassesNothingAndDropsWhatWasHeld)
{
    pcmFrameGuard guard("decxyz");
    collected out;
    guard.pass(44100, 2, "abcdef", 6, out);
    EXPECT_THROW(guard.pass(44100, 6, "12345678", 8, out), std::runtime_error);
    EXPECT_EQ(guard.heldBytes(), 0u);
    // Had "ef" survived the refusal, these two bytes would have completed a frame and a second
    // block would appear.
    guard.pass(44100, 2, "gh", 2, out); // not joined with the old "ef"
    EXPECT_EQ(out.blocks.size(), 1u);
    EXPECT_EQ(guard.heldBytes(), 2u);
}
