// Titles of the real daemon from the files' own tags: a playlist of tagged
// MP3, FLAC and Ogg Vorbis files, an MP3 file whose ID3v1 title is blank and
// an untagged WAV file, the last two named by the file-name pattern, goes out
// to a loopback Corvane 1 server, whose title requests carry the display
// titles in order and with their UTF-8 intact.

#include "broadcast/tests/support/corvaneserver.h"
#include "core/tests/fixtures/subprocess.h"
#include "metadata/tests/support/id3fixtures.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testproc;
using namespace std::chrono_literals;

namespace {

const std::string daemonPath = std::string(CVMIXD_BINARY_DIR) + "/daemon/cvmixd";

void run(const std::string& cmd)
{
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("fixture command failed (are sox, flac and oggenc installed?): " + cmd);
}

// The song= value of a title request, percent-decoded.
std::string songOf(const std::string& request)
{
    const size_t from = request.find("&song=");
    if (from == std::string::npos) return "";
    const std::string escaped = request.substr(from + 6, request.find(' ', from) - from - 6);
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            text += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += escaped[i];
        }
    }
    return text;
}

class TagsOnTheAir : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // Long enough that on a loaded machine no title is overtaken by the next
    // before it is sent (an overtaken title is dropped by design).
    std::string tone(const std::string& name, int hz)
    {
        const std::string wav = dir.file(name);
        run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 1.5 sine " + std::to_string(hz) + " vol 0.3");
        return wav;
    }

    // Each song and the title it must reach the server with.
    void makePlaylist()
    {
        using namespace id3fixture;
        const std::string mp3 = dir.file("plain.mp3");
        run("sox '" + tone("a.wav", 330) + "' '" + mp3 + "'");
        const std::string audio = readFile(mp3);

        // ID3v2.4 in UTF-8; an ID3v1 trailer behind it must not count.
        const std::string v2 = tag(4, text(4, "TPE1", "Björk", 3) + text(4, "TIT2", "Jóga", 3) + std::string(64, '\0'));
        add("v2.mp3", v2 + audio + v1("Wrong", "Trailer", "", "", "", 0), "Björk - Jóga");
        // ID3v1 only, ISO-8859-1: "Motörhead", "Öl".
        add("v1.mp3", audio + v1("\xD6l", "Mot\xF6rhead", "", "1980", "", 17), "Motörhead - Öl");
        // ID3v1 from a tagger that wrote UTF-8 into it.
        add("v1utf8.mp3", audio + v1("Þú ert jörðin", "Ólafur Arnalds", "", "", "", 0),
            "Ólafur Arnalds - Þú ert jörðin");
        // A blank title is stored, yet the file name still titles the song.
        add("Emilíana Torrini - Jungle Drum.mp3", audio + v1(std::string(30, ' '), "Wrong Artist", "", "", "", 0),
            "Emilíana Torrini - Jungle Drum");

        const std::string flac = dir.file("c.flac");
        run("flac -s -f -T 'ARTIST=Sigur Rós' -T \"TITLE=Hopp$(printf '\\033')ípolla\" -o '" + flac + "' '" +
            tone("c.wav", 440) + "'");
        songs.push_back(flac);
        titles.push_back("Sigur Rós - Hopp\x1bípolla");

        const std::string ogg = dir.file("d.ogg");
        run("LC_ALL=C.UTF-8 oggenc -Q -c 'ARTIST=Ünïcödé' -c 'TITLE=Ärger über Öl' -o '" + ogg + "' '" +
            tone("d.wav", 550) + "'");
        songs.push_back(ogg);
        titles.push_back("Ünïcödé - Ärger über Öl");

        // No tags: artist and title from the name by the file-name pattern.
        songs.push_back(tone("Múm - Green Grass.wav", 660));
        titles.push_back("Múm - Green Grass");

        std::string list;
        for (const auto& s : songs) list += s + "\n";
        dir.write("songs.lst", list);
    }
    void add(const std::string& name, const std::string& bytes, const std::string& title)
    {
        dir.write(name, bytes);
        songs.push_back(dir.file(name));
        titles.push_back(title);
    }

    std::string config(int port)
    {
        dir.write("d.conf", "logfile=" + log + "\nscreenlog=0\nconfigrewrite=0\ncalendarrewrite=0\n"
                            "calendarfile=" + dir.file("calendar.xml") + "\nplaylistfile=" + dir.file("songs.lst") +
                            "\nshuffle=0\nxfade=0\nmetadatapattern=*/%R - %N.*\n"
                            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
                            "\npassword_1=tags\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                            "channels_1=2\n");
        return dir.file("d.conf");
    }

    tempDir dir;
    const std::string log = dir.file("d.log");
    std::vector<std::string> songs;
    std::vector<std::string> titles;
};

TEST_F(TagsOnTheAir, TitlesFromTagsAndNamesReachTheServerInOrderAndIntact)
{
    makePlaylist();
    fakeCorvaneServer server;
    childProcess child({daemonPath, config(server.port())});

    const size_t want = titles.size() + 1;
    ASSERT_TRUE(server.waitFor([&] { return server.titlesLocked().size() >= want; }, 60s)) << readFile(log);
    std::vector<std::string> sent;
    for (const auto& t : server.titles()) sent.push_back(songOf(t.text));
    const auto start = std::find(titles.begin(), titles.end(), sent[0]);
    ASSERT_NE(start, titles.end()) << sent[0];
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], titles[(static_cast<size_t>(start - titles.begin()) + i) % titles.size()]);
    }

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(15s), 0) << readFile(log);
    // The title's escape byte reached the log only as text.
    const std::string logged = readFile(log);
    EXPECT_NE(logged.find("Hopp\\x1b\xC3\xADpolla"), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
}

} // namespace
