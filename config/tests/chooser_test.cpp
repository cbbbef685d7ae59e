// The interactive chooser with scripted answers, run inside a temporary folder.

#include "config/config.h"
#include "core/tests/support/tempfolder.h"

#include "core/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Global because the chooser is given a plain function pointer, which cannot carry a fixture
// object. The constructor empties it for each test.
std::vector<std::string> records; // "E:" or "I:" and the text

void capture(bool error, const uniString::utf8& text) { records.push_back((error ? "E:" : "I:") + text.hideAsString()); }

// Compared as a whole record, so the "I:" is part of it: a wrong answer is reported as
// information, not as an error.
const std::string invalid =
    "I:[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";

// Runs each test in its own temporary folder, as the chooser looks for *.conf in the working
// folder and loads the choice as "./name".
class chooser : public testing::Test {
protected:
    chooser() : here(dir.path())
    {
        records.clear();
        daemonMode = false;
    }
    // daemonMode is a global and one test sets it, so it is put back for whatever runs next in the
    // process.
    ~chooser() override { daemonMode = false; }

    bool choose(const std::string& answers)
    {
        std::istringstream in(answers);
        return c.chooseConfigFile(in, &capture);
    }
    // The names as the chooser numbered them.
    std::vector<std::string> listed() const
    {
        // Picks out the numbered lines and cuts off everything up to the name; 6 is the length of
        // "]  :  ". The tests take the names from here because the order in which the files are
        // found is not fixed.
        std::vector<std::string> r;
        const std::string prefix = "I:[CONFIG]  [";
        for (const auto& rec : records)
            if (rec.starts_with(prefix)) r.push_back(rec.substr(rec.find("]  :  ") + 6));
        return r;
    }
    size_t count(const std::string& record) const { return std::count(records.begin(), records.end(), record); }

    tempFolder dir;
    // Declared after dir, since it is built from its path; it is also destroyed first, while the
    // folder still exists.
    workingFolder here;
    config c;
};

// A file is there to be chosen, so it is daemon mode alone that makes the chooser give up.
TEST_F(chooser, asksNothingInDaemonMode)
{
    dir.write("a.conf", "adminport=1\n");
    daemonMode = true;
    std::istringstream in("0\n");
    EXPECT_FALSE(c.chooseConfigFile(in, &capture));
    EXPECT_TRUE(records.empty());
    // Position 0 shows that not a single character was read.
    EXPECT_EQ(in.tellg(), 0); // standard input untouched
}

TEST_F(chooser, noFilesToChooseFrom)
{
    dir.write("a.txt", "");
    EXPECT_FALSE(choose("0\n"));
    EXPECT_EQ(records, std::vector<std::string>{"E:[CONFIG] Aborting as no config files (*.conf) could be found."});
}

TEST_F(chooser, listsAndLoadsTheChosenFile)
{
    dir.write("a.conf", "adminport=1\n");
    dir.write("b.conf", "adminport=2\n");
    // With two files the valid answers are 0 and 1. "2", "X" (only the small x aborts), "-1" and
    // "one" are each turned down and asked again, then "1" is taken: four invalid records in one
    // run.
    EXPECT_TRUE(choose("2 X -1 one 1\n"));
    const auto names = listed();
    ASSERT_EQ(names.size(), 2u);
    const std::vector<std::string> head = {"I:",
                                           "I:[CONFIG] Choose one of the detected config file(s) to load or",
                                           "I:[CONFIG] enter `x' to close this instance of the Drovalisk:",
                                           "I:[CONFIG] Note: Press `Enter' after choosing the config file.",
                                           "I:",
                                           "I:[CONFIG]  [0]  :  " + names[0],
                                           "I:[CONFIG]  [1]  :  " + names[1],
                                           "I:"};
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 8), head);
    EXPECT_EQ(count(invalid), 4u);
    EXPECT_EQ(c.confFile().hideAsString(), "./" + names[1]);
    // Which file got number 1 depends on the folder, so the expected port is worked out from the
    // listed name.
    EXPECT_EQ(c._adminPort(), names[1] == "a.conf" ? 1 : 2);
}

// "1abc" counts as 1 and "xyz" as x, as the rest of the word is ignored.
TEST_F(chooser, onlyTheFirstCharacterCounts)
{
    dir.write("a.conf", "");
    dir.write("b.conf", "");
    EXPECT_TRUE(choose("1abc\n"));
    EXPECT_EQ(c.confFile().hideAsString(), "./" + listed()[1]);

    records.clear();
    EXPECT_FALSE(choose("xyz\n"));
    EXPECT_EQ(records.back(), "E:[CONFIG] Aborting at user request.");
}

// Since one character decides, the answers end at 9, and ten files are all that can be offered.
// Two of the twelve are left out of the list.
TEST_F(chooser, showsAndOffersOnlyTenFiles)
{
    for (int i = 0; i < 12; ++i) dir.write("f" + std::to_string(i) + ".conf", "");
    EXPECT_FALSE(choose("x\n"));
    EXPECT_EQ(count("I:[CONFIG]       Only the first 10 config files detected will be shown."), 1u);
    EXPECT_EQ(listed().size(), 10u);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const std::string& r) { return r.starts_with("I:[CONFIG]  [10]"); }), 0);

    records.clear();
    EXPECT_TRUE(choose("9\n"));
    EXPECT_EQ(c.confFile().hideAsString(), "./" + listed()[9]);
}

// "5" is no valid number with a single file, then the input runs out. The invalid notice stays the
// last record, so no abort message follows it.
TEST_F(chooser, endOfInputEndsQuietly)
{
    dir.write("a.conf", "");
    EXPECT_FALSE(choose("5 "));
    EXPECT_EQ(records.back(), invalid);
    records.clear();
    EXPECT_FALSE(choose(""));
    // The blank line that closes the list is the last record, as no answer was read.
    EXPECT_EQ(records.back(), "I:");
}

// The answer is a number or x and is not matched against file names.
TEST_F(chooser, xAbortsEvenWithAFileNamedX)
{
    dir.write("x.conf", "");
    EXPECT_FALSE(choose("x\n"));
    EXPECT_EQ(listed(), std::vector<std::string>{"x.conf"});
    EXPECT_EQ(records.back(), "E:[CONFIG] Aborting at user request.");
    EXPECT_TRUE(c.confFile().empty());
}

TEST_F(chooser, aChosenFileThatCannotBeReadFails)
{
    // The link has a *.conf name and is therefore listed, but its target does not exist, so
    // opening it fails.
    ASSERT_EQ(::symlink("nowhere", dir.path("dangling.conf").c_str()), 0);
    EXPECT_FALSE(choose("0\n"));
    // The reason goes to the deferred log messages of the config, not to the function passed to
    // the chooser.
    EXPECT_EQ(c.deferredLogMessages().front().hideAsString(),
              "[CONFIG] Could not find `./dangling.conf' - will now prompt for a config file to load");
}

} // namespace
