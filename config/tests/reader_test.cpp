// The configuration-file reader, case by case: each case writes its files into
// a fresh folder, reads the first one and checks option values and the exact
// deferred messages.

#include "config/config.h"
#include "core/tests/support/tempfolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Reads one option as text through its registry entry. An index without a slot answers the
// default, so a case can also state that a line had no effect.
std::string fetch(const config& c, const std::string& key, unsigned long index)
{
    const auto& a = c.optionRegistry().at(uniString::utf8(key));
    return (c.*a.fetch)(index).hideAsString();
}

// The number of slots, which for a per-index option is the highest index written plus one. It
// shows what fetch() cannot: whether a refused line still made the store grow.
unsigned long slots(const config& c, const std::string& key)
{
    const auto& a = c.optionRegistry().at(uniString::utf8(key));
    return (c.*a.count)();
}

// Copies the deferred messages in the order they were added, as plain strings that can be compared
// as one list.
std::vector<std::string> messages(const config& c)
{
    std::vector<std::string> r;
    for (const auto& m : c.deferredLogMessages()) r.push_back(m.hideAsString());
    return r;
}

// One reader run: the files to write, then what must hold after reading the first of them.
struct readerCase {
    const char* name;
    // Pairs of file name and content. The others are reached only if an include leads to them.
    std::vector<std::pair<std::string, std::string>> files; // the first is read
    // Key, index and expected text. Defaults are listed too, where a line must not have changed
    // anything.
    std::vector<std::tuple<std::string, unsigned long, std::string>> values;
    // The list has to match in full and in order, so an empty one demands that reading leaves no
    // message.
    std::vector<std::string> expectedMessages; // "@" is the folder
    // Expected slot counts by key. The initializer lets a case leave this member out.
    std::vector<std::pair<std::string, unsigned long>> counts = {};
};

// The key and its equals sign take 12 bytes, so the line is 5000 bytes long.
const std::string line5000 = "streamtitle=" + std::string(4988, 'a');
// Here 12 + 4083 = 4095 bytes come before adminport=99. A reader that took lines in pieces of 4095
// bytes would find a complete statement in the second piece and set the port.
const std::string tailLine = "streamtitle=" + std::string(4083, 'a') + "adminport=99";

const readerCase cases[] = {
    {"comments and sections are skipped but counted",
     {{"main.conf", "   # note\n; semi\n[stream]\n\nserverip\n"}},
     {},
     {"[CONFIG] Invalid statement on line 5"}},
    {"empty key and blank inside key",
     {{"main.conf", "=8000\nServer IP_1=x\n"}},
     {},
     {"[CONFIG] Invalid item on line 1", "[CONFIG] Invalid item on line 2"}},
    {"case and blanks around the key",
     {{"main.conf", "  AdminPort = 8080 \n"}},
     {{"adminport", 0, "8080"}},
     {}},
    {"single option ignores the index", {{"main.conf", "adminport_3=8081\n"}}, {{"adminport", 0, "8081"}}, {}},
    {"index zero, empty, not a number, or of a second piece",
     {{"main.conf", "serverip_0=x\nserverip_=x\nserverip_x=x\nServerIP_0 =x\nserver_ip_2=x\n"}},
     {},
     {"[CONFIG] Deprecated statement found on line 1 -> serverip_0 (use serverip_1 and higher.",
      "[CONFIG] Deprecated statement found on line 2 -> serverip_ (use serverip_1 and higher.",
      "[CONFIG] Deprecated statement found on line 3 -> serverip_x (use serverip_1 and higher.",
      "[CONFIG] Deprecated statement found on line 4 -> ServerIP_0  (use ServerIP_1 and higher.",
      "[CONFIG] Deprecated statement found on line 5 -> server_ip_2 (use server_1 and higher."},
     {{"serverip", 0}}},
    {"empty pieces and blanks around the index",
     {{"main.conf", "serverip__2=x\nserverip_ 3 =y\n"}},
     {{"serverip", 2, "x"}, {"serverip", 3, "y"}, {"serverip", 1, ""}},
     {}},
    {"value keeps later equals signs, inner blanks and comment signs",
     {{"main.conf", "metadatapattern=%A = %T\nstreamtitle= a b  \ngenre=rock # and roll\n"}},
     {{"metadatapattern", 0, "%A = %T"}, {"streamtitle", 0, "a b"}, {"genre", 0, "rock # and roll"}},
     {}},
    {"backslashes become slashes in file keys only",
     {{"main.conf", "logfile=C:\\logs\\cv.log\nstreamtitle=a\\b\n"}},
     {{"logfile", 0, "C:/logs/cv.log"}, {"streamtitle", 0, "a\\b"}},
     {}},
    {"carriage return as separator", {{"main.conf", "log\r0\n"}}, {{"log", 0, "0"}}, {}},
    {"CRLF line ends",
     {{"main.conf", "adminport=81\r\nstreamtitle=Radio X\r\n"}},
     {{"adminport", 0, "81"}, {"streamtitle", 0, "Radio X"}},
     {}},
    {"byte-order mark before a key", {{"main.conf", "\xEF\xBB\xBFlog=0\n"}}, {{"log", 0, "0"}}, {}},
    {"byte-order mark hides a comment sign",
     {{"main.conf", "\xEF\xBB\xBF# note\n"}},
     {},
     {"[CONFIG] Invalid statement on line 1"}},
    {"byte-order mark before a comment with an equals sign",
     {{"main.conf", "\xEF\xBB\xBF# a=1\n"}},
     {},
     {"[CONFIG] Invalid item on line 1"}},
    {"unnamed endpoints get names",
     {{"main.conf", "outprotocol_3=1\nendpointname_2=studio\n"}},
     {{"endpointname", 1, "endpoint1"}, {"endpointname", 2, "studio"}, {"endpointname", 3, "endpoint3"}},
     {}},
    {"no outprotocol names no endpoint", {{"main.conf", "bitrate_2=64000\n"}}, {}, {}, {{"endpointname", 0}}},
    {"a line longer than 4095 bytes is read whole",
     {{"main.conf", line5000 + "\n"}},
     {{"streamtitle", 0, std::string(4988, 'a')}},
     {}},
    {"the tail of a long line is no statement",
     {{"main.conf", tailLine + "\n"}},
     {{"adminport", 0, "0"}, {"streamtitle", 0, std::string(4083, 'a') + "adminport=99"}},
     {}},
    {"a line above the limit is refused whole",
     {{"main.conf", "streamtitle=" + std::string(70000, 'b') + "adminport=7\nadminport=5\n"}},
     {{"streamtitle", 0, "N/A"}, {"adminport", 0, "5"}},
     {"[CONFIG] Line 1 is longer than 65536 bytes - ignored"}},
    {"index bound",
     {{"main.conf", "bitrate_10001=1\nbitrate_10000=5\nbitrate_99999999999999999999=1\n"}},
     {{"bitrate", 10000, "5"}},
     {"[CONFIG] Index 10001 on line 1 is above 10000 - ignored",
      "[CONFIG] Index 9223372036854775807 on line 3 is above 10000 - ignored"},
     {{"bitrate", 10001}}},
    {"ports out of range keep the former value",
     {{"main.conf", "adminport=70000\nserverport_2=0\nserverport_1=9000\n"}},
     {{"adminport", 0, "0"}, {"serverport", 1, "9000"}, {"serverport", 2, "8000"}},
     {"[CONFIG] Port 70000 of adminport is out of range (0 to 65535) on line 1 - ignored",
      "[CONFIG] Port 0 of serverport_2 is out of range (1 to 65535) on line 2 - ignored"}},
    {"server keys are no options of the own file",
     {{"main.conf", "portbase=8010\npassword_1=pw\n"}},
     {{"password", 1, "pw"}},
     {"[CONFIG] Invalid item on line 1"}},
    {"an include takes effect at its line",
     {{"main.conf", "adminport=5\ninclude=@/inc.conf\nstreamtitle=main\n"}, {"inc.conf", "adminport=6\nstreamtitle=inc\n"}},
     {{"adminport", 0, "6"}, {"streamtitle", 0, "main"}, {"include", 0, ""}},
     {}},
    {"an included file counts its own lines",
     {{"main.conf", "\n\ninclude=@/inc.conf\nbogus=1\n"}, {"inc.conf", "genre=x\nnothing here\n"}},
     {{"genre", 0, "x"}},
     {"[CONFIG] Invalid statement on line 2", "[CONFIG] Invalid item on line 4"}},
    {"a missing include is reported and reading goes on",
     {{"main.conf", "include=@/missing.conf\nadminport=1\n"}},
     {{"adminport", 0, "1"}},
     {"[CONFIG] Could not find `@/missing.conf'"}},
    {"nested includes, with backslashes in the name",
     {{"main.conf", "include=@\\b.conf\n"}, {"b.conf", "include=@/c.conf\n"}, {"c.conf", "genre=rock\n"}},
     {{"genre", 0, "rock"}},
     {}},
    {"an include loop is cut",
     {{"main.conf", "include=@/b.conf\nadminport=1\n"}, {"b.conf", "streamtitle=b\ninclude=@/main.conf\n"}},
     {{"adminport", 0, "1"}, {"streamtitle", 0, "b"}},
     {"[CONFIG] Include loop on line 2: `@/main.conf' is already being read - ignored"}},
    {"a file including itself",
     {{"main.conf", "include=@/main.conf\nadminport=2\n"}},
     {{"adminport", 0, "2"}},
     {"[CONFIG] Include loop on line 1: `@/main.conf' is already being read - ignored"}},
    {"one file included twice is no loop",
     {{"main.conf", "include=@/b.conf\nadminport=3\ninclude=@/b.conf\n"}, {"b.conf", "genre=g\n"}},
     {{"adminport", 0, "3"}, {"genre", 0, "g"}},
     {}},
    {"a negative unsigned value and a multiplier below 1 are refused",
     {{"main.conf", "xfade=4\nxfade=-3\ntimemultiplier=0\ntimemultiplier=-2\nxfade=0\n"}},
     {{"xfade", 0, "0"}, {"timemultiplier", 0, "1"}},
     {"[CONFIG] Value -3 of xfade is out of range (0 or more) on line 2 - ignored",
      "[CONFIG] Value 0 of timemultiplier is out of range (1 or more) on line 3 - ignored",
      "[CONFIG] Value -2 of timemultiplier is out of range (1 or more) on line 4 - ignored"}},
    {"text that is no number is read like atoi, with a warning",
     {{"main.conf", "adminport=8000x\nxfadethreshold=abc\nlog=yes\nstreamtitle=abc\nbitrate_2=64k\nshuffle=\n"
                    "defaultreplaygain=-1.5e1\nxfade=+2\n"}},
     {{"adminport", 0, "8000"}, {"xfadethreshold", 0, "0"}, {"log", 0, "0"}, {"bitrate", 2, "64"},
      {"shuffle", 0, "0"}, {"defaultreplaygain", 0, "-15"}, {"xfade", 0, "2"}},
     {"[CONFIG] The value `8000x' of adminport on line 1 is not a number - read as 8000",
      "[CONFIG] The value `abc' of xfadethreshold on line 2 is not a number - read as 0",
      "[CONFIG] The value `yes' of log on line 3 is not a number - read as 0",
      "[CONFIG] The value `64k' of bitrate_2 on line 5 is not a number - read as 64"}},
    {"control bytes of the file are escaped in messages",
     {{"main.conf", "server\x1b[2J_0=x\nadminport=1\x07\ninclude=@/\x1b]0;x\n"}},
     {{"adminport", 0, "1"}},
     {"[CONFIG] Deprecated statement found on line 1 -> server\\x1b[2J_0 (use server\\x1b[2J_1 and higher.",
      "[CONFIG] The value `1\\x07' of adminport on line 2 is not a number - read as 1",
      "[CONFIG] Could not find `@/\\x1b]0;x'"}},
};

// Needs no state of its own; it only gives TEST_P a type that carries the case.
class readerCases : public testing::TestWithParam<readerCase> {};

// Runs one case from the table in a fresh folder with a fresh config, so neither files nor values
// can leak from one case into the next.
TEST_P(readerCases, readsAsExpected)
{
    const readerCase& t = GetParam();
    const tempFolder dir;
    // All files are written before reading starts, because includes are followed while the first
    // file is being read.
    for (const auto& [name, text] : t.files) dir.write(name, text);
    config c;
    // Bad lines, missing includes and loops leave messages but do not change the result: it is
    // true as long as the first file itself can be read.
    EXPECT_TRUE(c.parseConfigFile(dir.path(t.files.front().first), true));
    for (const auto& [key, index, expected] : t.values)
        EXPECT_EQ(fetch(c, key, index), expected) << key << "_" << index;
    for (const auto& [key, count] : t.counts) EXPECT_EQ(slots(c, key), count) << key;
    std::vector<std::string> expected;
    // The folder name is new on each run, so "@" is replaced here to match the full paths in the
    // messages.
    for (const auto& m : t.expectedMessages) expected.push_back(dir.expand(m));
    EXPECT_EQ(messages(c), expected);
}

// Builds the test name from the case name. GoogleTest accepts letters, digits and underscores
// only, so anything else becomes an underscore. The results must be unique, so two case names may
// not differ in blanks or punctuation alone.
INSTANTIATE_TEST_SUITE_P(reader, readerCases, testing::ValuesIn(cases), [](const auto& param) {
    std::string n;
    // isalnum() is undefined for negative values, which a plain char can have, hence the cast.
    for (const char ch : std::string(param.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// The second argument decides how the message ends: with true it announces a prompt for another
// file, with false it only says that the file was not found. The result is false either way.
TEST(reader, missingMainFileAsksForAChoice)
{
    const tempFolder dir;
    config c;
    const std::string path = dir.path("none.conf");
    EXPECT_FALSE(c.parseConfigFile(path, true));
    EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Could not find `" + path +
                                                    "' - will now prompt for a config file to load"});
    // Messages add up across calls, so the new one is the last.
    EXPECT_FALSE(c.parseConfigFile(path, false));
    EXPECT_EQ(messages(c).back(), "[CONFIG] Could not find `" + path + "'");
}

// Opening a FIFO for reading would wait for a writer for good.
TEST(reader, aFifoIsRefusedWithoutWaiting)
{
    const tempFolder dir;
    const std::string fifo = dir.path("fifo");
    // Without the FIFO, the checks below would meet a missing file and test something else, so the
    // test stops here if it cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    config c;
    // As an include, the FIFO costs one message and reading goes on with the next line. As the
    // main file, further down, it makes the call fail.
    EXPECT_TRUE(c.parseConfigFile(dir.write("main.conf", "include=@/fifo\nadminport=1\n"), true));
    EXPECT_EQ(fetch(c, "adminport", 0), "1");
    EXPECT_FALSE(c.parseConfigFile(fifo, true));
    EXPECT_FALSE(config::fileExists(fifo));
    // A folder is no regular file either, so it does not count as an existing file.
    EXPECT_FALSE(config::fileExists(dir.path()));
    // Only the two reads left a message; the fileExists() calls added none.
    EXPECT_EQ(messages(c), (std::vector<std::string>{
                               "[CONFIG] Could not read `" + fifo + "': is not a regular file",
                               "[CONFIG] Could not read `" + fifo +
                                   "': is not a regular file - will now prompt for a config file to load"}));

    // The third way to reach a file is inheriting. load() still returns true since its main file
    // was read, and the message has an ending of its own.
    config inheriting;
    EXPECT_TRUE(inheriting.load(dir.write("inherit.conf", "inheritconfig=@/fifo\n")));
    EXPECT_EQ(messages(inheriting), std::vector<std::string>{"[CONFIG] Could not read `" + fifo +
                                                             "': is not a regular file - loading will be aborted"});
}

// Each level of nesting took stack: thousands of files crashed the reader.
TEST(reader, includesNestedTooDeepAreRefused)
{
    const tempFolder dir;
    // More files than the limit allows, so that the chain is cut by depth and not by its end. File
    // f39 names f40, which is not written, but reading stops long before that.
    const int files = 40;
    // File number i sets bitrate slot i + 1, so the slots show afterwards how far the reader came.
    for (int i = 0; i < files; ++i)
        dir.write("f" + std::to_string(i) + ".conf",
                  "bitrate_" + std::to_string(i + 1) + "=1\ninclude=@/f" + std::to_string(i + 1) + ".conf\n");
    config c;
    EXPECT_TRUE(c.parseConfigFile(dir.path("f0.conf"), true));
    // The main file and 32 files nested below it are read.
    EXPECT_EQ(fetch(c, "bitrate", 33), "1");
    // File f32 set slot 33 and was the last one read. Slot 34 belongs to f33, so it still answers
    // the default.
    EXPECT_EQ(fetch(c, "bitrate", 34), "96000");
    // One message for the whole chain: the include is refused at the point where it would go too
    // deep, and both files are named, since a line number alone would not tell which file it
    // counts in.
    EXPECT_EQ(messages(c), std::vector<std::string>{"[CONFIG] Include of `" + dir.path("f33.conf") +
                                                    "' on line 2 of `" + dir.path("f32.conf") +
                                                    "' is nested more than 32 files deep - ignored"});
}

// A second call adds to the first and does not start over: genre is replaced because the new file
// sets it again, while bitrate_2 stays as the first file left it. Starting from defaults takes a
// clearAll() in between.
TEST(reader, laterLinesWinAcrossCalls)
{
    const tempFolder dir;
    config c;
    EXPECT_TRUE(c.parseConfigFile(dir.write("a.conf", "genre=a\nbitrate_2=1\n"), true));
    EXPECT_TRUE(c.parseConfigFile(dir.write("b.conf", "genre=b\n"), true));
    EXPECT_EQ(fetch(c, "genre", 0), "b");
    EXPECT_EQ(fetch(c, "bitrate", 2), "1");
}

} // namespace
