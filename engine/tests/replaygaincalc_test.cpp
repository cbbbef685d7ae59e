#include "config/config.h"
#include "core/runflag.h"
#include "core/tests/support/tempfolder.h"
#include "engine/replaygaincalc.h"
#include "engine/tests/support/testcodecs.h"
#include "metadata/tests/support/writerfixtures.h"
#include "playlists/playlistmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace writerfixture;

namespace {

void setOption(const std::string& key, const std::string& value)
{
    const auto& a = gConfig.optionRegistry().at(uniString::utf8(key));
    (gConfig.*a.assign)(0, uniString::utf8(value));
}

std::string tone(const std::string& folder, const std::string& name)
{
    const std::string wav = folder + "/" + name;
    run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 sine 1000 vol 0.5 2>&1");
    return wav;
}

class ReplayGainCalc : public ::testing::Test {
protected:
    void SetUp() override
    {
        setkill(false);
        std::filesystem::create_directory(tmp);
        setOption("replaygaintmpdir", tmp + "/");
        setOption("calculatereplaygain", "1");
        setOption("replaygainrunahead", "2");
    }
    void TearDown() override
    {
        setkill(false);
        gConfig.clearAll();
    }
    tempFolder folder{"rgcalc"};
    std::string tmp = folder.path("tmp");
};

} // namespace

TEST_F(ReplayGainCalc, MeasuresTagsAndReplacesEachFormat)
{
    const std::string flac = makeTone(folder.path(), "a.flac", "-T TITLE=Tune");
    const std::string ogg = makeTone(folder.path(), "b.ogg", "-c TITLE=Tune");
    const std::string flacBefore = flacAudio(flac);
    const float gain = calcFileGain(gConfig, uniString::utf8(flac));
    EXPECT_EQ(flacAudio(flac), flacBefore);
    EXPECT_NE(run("metaflac --export-tags-to=- '" + flac + "'").find("REPLAYGAIN_TRACK_GAIN=" + replayGainValueText(gain)),
              std::string::npos);
    EXPECT_TRUE(fileHasReplayGain(uniString::utf8(flac)));

    calcFileGain(gConfig, uniString::utf8(ogg));
    EXPECT_NE(run("vorbiscomment -l '" + ogg + "'").find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);

    // The reference level: a 1 kHz sine at half scale.
    const std::string wav = tone(folder.path(), "sine.wav");
    const std::string wavBefore = slurp(wav);
    EXPECT_NEAR(calcFileGain(gConfig, uniString::utf8(wav)), -8.15, 0.02);
    EXPECT_EQ(slurp(wav), wavBefore); // no writer for WAV: the copy is unchanged
    EXPECT_TRUE(folderEntries(tmp).empty());

    EXPECT_EQ(replayGainValueText(-7.35f), "-7.35 db");
    EXPECT_EQ(replayGainValueText(0.0f), "0 db");
}

TEST_F(ReplayGainCalc, AFailedFileIsLeftAsItWas)
{
    const std::string junk = folder.file("junk.flac", std::string(3000, 'j'));
    EXPECT_THROW(calcFileGain(gConfig, uniString::utf8(junk)), std::runtime_error);
    EXPECT_EQ(slurp(junk), std::string(3000, 'j'));
    EXPECT_TRUE(folderEntries(tmp).empty());

    setOption("replaygaintmpdir", folder.path("missing") + "/");
    const std::string flac = makeTone(folder.path(), "a.flac");
    const std::string before = slurp(flac);
    EXPECT_THROW(calcFileGain(gConfig, uniString::utf8(flac)), std::runtime_error);
    EXPECT_EQ(slurp(flac), before);
}

TEST_F(ReplayGainCalc, ThreadMeasuresAPlaylistAndGivesTheHeadStart)
{
    const std::string a = makeTone(folder.path(), "a.flac", "-T TITLE=A");
    const std::string b = makeTone(folder.path(), "b.ogg", "-c TITLE=B");
    const std::string c = makeTone(folder.path(), "c.flac", "--no-padding -T TITLE=C");
    const std::string audioA = flacAudio(a), audioC = flacAudio(c);
    playlistMgr playlists;
    playlists.registerPlaylistLocked("main", folder.write("main.lst", a + "\n" + b + "\n" + c + "\n"), true);

    std::unique_ptr<replayGainCalculator> calc = makeReplayGainCalculator(playlists, gConfig);
    EXPECT_FALSE(calc->waitForHeadStart(0));
    std::atomic<bool> headStart{false};
    // The decode thread's wait.
    std::thread decode([&] { headStart = calc->waitForHeadStart(60000); });
    calc->start();
    decode.join();
    EXPECT_TRUE(headStart);

    auto tagged = [](const std::string& tags) { return tags.find("REPLAYGAIN_TRACK_GAIN=") != std::string::npos; };
    EXPECT_TRUE(testcodecs::waitUntil(
        [&] {
            return tagged(run("metaflac --export-tags-to=- '" + c + "'")) &&
                   tagged(run("metaflac --export-tags-to=- '" + a + "'")) &&
                   tagged(run("vorbiscomment -l '" + b + "'"));
        },
        60000));
    calc->stop();
    calc->join();
    EXPECT_EQ(flacAudio(a), audioA);
    EXPECT_EQ(flacAudio(c), audioC);
    EXPECT_TRUE(folderEntries(tmp).empty());
}
