// ReplayGain from the real daemon: with calculatereplaygain on, the untagged
// FLAC, Ogg Vorbis and MP3 files of its playlist end up carrying a track gain
// in their own tags, their audio unchanged, and nothing is left in the
// temporary folder.

#include "core/tests/fixtures/subprocess.h"
#include "metadata/id3v2.h"
#include "metadata/tests/support/writerfixtures.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

// The command's standard output; empty when it fails.
std::string output(const std::string& command)
{
    std::string out;
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    return ::pclose(p) == 0 ? out : std::string();
}

// The value of the file's track gain as its own format's tool (or, for MP3,
// the daemon's ID3v2 reader) shows it; empty when it has none.
std::string gainOf(const std::string& file)
{
    std::string tags;
    if (file.ends_with(".flac")) tags = output("metaflac --export-tags-to=- '" + file + "'");
    else if (file.ends_with(".ogg")) tags = output("vorbiscomment -l '" + file + "'");
    if (file.ends_with(".mp3")) {
        metadata md;
        uint32_t size = 0, offset = 0;
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) return "";
        const bool read = readID3V2Tag(uniString::utf8(file), f, size, offset, md);
        std::fclose(f);
        double gain = 0;
        return read && md.getReplayGain(gain) ? std::to_string(gain) : "";
    }
    const std::string key = "REPLAYGAIN_TRACK_GAIN=";
    const size_t at = tags.find(key);
    if (at == std::string::npos) return "";
    return tags.substr(at + key.size(), tags.find('\n', at) - at - key.size());
}

ino_t inodeOf(const std::string& file)
{
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What the tag write must leave alone in each format.
std::string audioOf(const std::string& file)
{
    if (file.ends_with(".flac")) return writerfixture::flacAudio(file);
    if (file.ends_with(".mp3")) return writerfixture::mp3Audio(file);
    std::string packets;
    const auto all = writerfixture::oggPackets(file);
    for (size_t i = 0; i < all.size(); ++i)
        if (i != 1) packets += all[i].bytes + std::to_string(all[i].granule); // packet 1: the comments
    return packets;
}

class ReplayGainDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    std::string config()
    {
        std::filesystem::create_directory(tmp);
        std::string list;
        for (const auto& s : songs) list += s + "\n";
        dir.write("songs.lst", list);
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\ncalculatereplaygain=1\nreplaygainrunahead=1\nreplaygaintmpdir=" + tmp +
                            "/\n");
        return dir.file("d.conf");
    }

    testproc::tempDir dir;
    const std::string log = dir.file("d.log");
    const std::string tmp = dir.file("tmp");
    std::vector<std::string> songs;
};

TEST_F(ReplayGainDaemon, TagsEveryUntaggedFileOfThePlaylistAndKeepsItsAudio)
{
    for (const char* name : {"a.flac", "b.ogg", "c.mp3"}) songs.push_back(writerfixture::makeTone(dir.path(), name));
    std::vector<std::string> audio;
    for (const auto& s : songs) {
        ASSERT_EQ(gainOf(s), "") << s;
        audio.push_back(audioOf(s));
        ASSERT_GT(audio.back().size(), 1000u) << s;
    }

    std::vector<ino_t> before;
    for (const auto& s : songs) before.push_back(inodeOf(s));
    testproc::childProcess child({daemonPath, config()});
    // A measured file is put in place by a rename: a new inode, cheap to look for.
    const bool replaced = testproc::waitUntil(
        [&] {
            for (size_t i = 0; i < songs.size(); ++i)
                if (inodeOf(songs[i]) == before[i]) return false;
            return true;
        },
        90s);
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << testproc::readFile(log);
    ASSERT_TRUE(replaced) << testproc::readFile(log);

    for (size_t i = 0; i < songs.size(); ++i) {
        SCOPED_TRACE(songs[i]);
        EXPECT_EQ(audioOf(songs[i]), audio[i]);
        const std::string gain = gainOf(songs[i]);
        ASSERT_FALSE(gain.empty());
        // Half-scale 440 Hz sines: a few dB below the reference, far from 0.
        EXPECT_LT(std::atof(gain.c_str()), -1.0) << gain;
        EXPECT_TRUE(testproc::fileContains(log, "[RGCALC] Calculating replay gain for " + songs[i]));
    }
    EXPECT_TRUE(writerfixture::folderEntries(tmp).empty());
    // No temporary file of a replacement or of a tag writer beside the songs.
    for (const std::string& name : writerfixture::folderEntries(dir.path()))
        EXPECT_TRUE(!name.starts_with(".") && name.find("_cvm_") == std::string::npos &&
                    name.find("_flac_tmp_") == std::string::npos)
            << name;
}

} // namespace
