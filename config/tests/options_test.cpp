/*
 * Checks the option table and the store behind it. The first tests include options.def with their
 * own CVMIXD_OPTION macro, so each row of the table turns into checks of its default, its
 * accessors and its registry entry. Hand-written rows then repeat selected defaults, as a slip in
 * the table would otherwise confirm itself. The remaining tests assign text through the same
 * accessors and look at conversion, growth of per-index options, clearing and the refusal of
 * values out of range. Each test builds its own config, so no assigned value reaches another test.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uniString::utf8;

std::string text(const utf8& s) { return s.hideAsString(); }

// Every row of the table answers its default through every form it has.
#define CHECK_GET_GETTER(X, T, def) EXPECT_EQ(c.X(), T(def)) << #X; EXPECT_EQ(c._##X(), T(def)) << #X;
// For rows that have the underscore getter but no plain one.
#define CHECK_GET_UNLOCKED(X, T, def) EXPECT_EQ(c._##X(), T(def)) << #X;
// Expands to nothing: such a row is covered by the fetch checks alone.
#define CHECK_GET_NOGETTER(X, T, def)
// Nothing has been assigned, so slot 7 does not exist and the default has to answer for it.
#define CHECK_GET_NATIVE(X, T, def) EXPECT_EQ(c.native_fetch_##X(7), T(def)) << #X;
#define CHECK_GET_NATIVE_RW(X, T, def) CHECK_GET_NATIVE(X, T, def)
// A single option counts as one slot even while it is unset.
#define CHECK_IDX_SINGLE(X) EXPECT_EQ(c.count_##X(), 1u) << #X; EXPECT_FALSE(c.multi_##X()) << #X;
// A per-index option has no slots until something is assigned.
#define CHECK_IDX_MULTI(X) EXPECT_EQ(c.count_##X(), 0u) << #X; EXPECT_TRUE(c.multi_##X()) << #X;

// The getter and index columns of a row are pasted onto CHECK_GET_ and CHECK_IDX_, which picks the
// checks that fit it. Indexes 0 and 9 both have to give the default, as text made by revert().
TEST(OptionTable, EveryOptionAnswersItsDefaultThroughGetterAndFetch)
{
    config c;
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    EXPECT_EQ(text(c.fetch_##X(0)), text(config::revert(T(def)))) << key; \
    EXPECT_EQ(text(c.fetch_##X(9)), text(config::revert(T(def)))) << key; \
    CHECK_GET_##getter(X, T, def) CHECK_IDX_##index(X)
#include "config/options.def"
    // Reading defaults must not leave messages behind.
    EXPECT_TRUE(c.deferredLogMessages().empty());
}

// The registry column, turned into a string, decides which of the two maps must hold the key.
// Comparing the member pointers proves that a key leads to its own option and not to a neighbour
// with the same default.
TEST(OptionTable, RegistriesHoldEveryKeyWithItsFlags)
{
    config c;
    // Rows are counted per registry while the table expands, to be held against the map sizes at
    // the end.
    size_t optionRows = 0, serverRows = 0;
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    { \
        const bool options = std::string(#registry) == "OPTIONS"; \
        const auto& reg = options ? c.optionRegistry() : c.serverOptionRegistry(); \
        const auto it = reg.find(key); \
        ASSERT_NE(it, reg.end()) << key; \
        EXPECT_EQ(it->second.fetch, &config::fetch_##X) << key; \
        EXPECT_EQ(it->second.changeCallback, &config::callback) << key; \
        EXPECT_EQ(it->second.restartRequired, restart) << key; \
        EXPECT_EQ(int(it->second.optType), cls) << key; \
        ++(options ? optionRows : serverRows); \
    }
#include "config/options.def"
    // One entry per row: a key written twice in the table, or one the
    // registries hold beside it, shows up here.
    EXPECT_EQ(c.optionRegistry().size(), optionRows);
    EXPECT_EQ(c.serverOptionRegistry().size(), serverRows);
}

// Written out by hand so that a slip in the table shows up.
TEST(OptionTable, DefaultsOfSelectedKeys)
{
    config c;
    // The index is 3 or 4 for per-index options. Nothing is stored there, so the default answers.
    struct Row {
        const char* key;
        unsigned long index;
        std::string expected;
    };
    const Row rows[] = {
        {"calendarfile", 0, "calendar.xml"},   {"calendarrewrite", 0, "1"},
        {"adminuser", 0, "admin"},             {"enhancereplaygain", 0, "6"},
        {"xfadethreshold", 0, "10"},           {"xfade", 0, "1"},
        {"djfilepattern", 0, "_%Y_%m_%d_%H_%M_%S."},
        {"logfile", 0, "/tmp/cvmixd.log"},     {"log", 0, "1"},
        {"screenlog", 0, "1"},                 {"capturesamplerate", 0, "44100"},
        {"autodumpsourcetime", 0, "30"},       {"metadatapattern", 0, "*/%N.*"},
        {"displaymetadatapattern", 0, "%R[ - ]%N"},
        {"nextlookahead", 0, "3"},             {"replaygainrunahead", 0, "2"},
        {"archive", 0, "priority/archived/"},  {"streamtitle", 0, "N/A"},
        {"serverport", 4, "8000"},             {"bitrate", 4, "96000"},
        {"samplerate", 4, "44100"},            {"channels", 4, "2"},
        {"encoder", 4, "aacp"},                {"outprotocol", 4, "1"},
        {"plrnstreamid", 4, "1"},              {"plrnnewmetadata", 4, "1"},
        {"plrnradiometadata", 4, "0"},         {"serverip", 4, ""},
        {"djlogin", 3, "dj"},                  {"djpriority", 3, "1"},
        {"timemultiplier", 0, "1"},            {"capture", 0, "0"},
    };
    for (const Row& r : rows) {
        const auto it = c.optionRegistry().find(r.key);
        ASSERT_NE(it, c.optionRegistry().end()) << r.key;
        // Values are compared as text, so a switch that is on reads "1" and a whole floating-point
        // default reads "6" without decimals.
        EXPECT_EQ(text((c.*it->second.fetch)(r.index)), r.expected) << r.key;
    }
    // The server options live in a registry of their own; at() throws if a key is not in it.
    const auto server = [&](const char* key) { return text((c.*c.serverOptionRegistry().at(key).fetch)(0)); };
    EXPECT_EQ(server("portbase"), "8000");
    EXPECT_EQ(server("yp2"), "1");
    EXPECT_EQ(server("streamid"), "1");
    EXPECT_EQ(server("password"), "");
    EXPECT_EQ(server("plrncipherkey"), config::builtInServerCipher());

    // The five secrets come from the build, each in its own place.
    EXPECT_EQ(text(c.adminPassword()), config::builtInAdminPassword());
    EXPECT_EQ(text(c.plrnSourceCipherKey()), config::builtInDjCipher());
    EXPECT_EQ(text(c.native_fetch_streamOutPassword(2)), config::builtInStreamPassword());
    EXPECT_EQ(text(c.native_fetch_djPassword(2)), config::builtInDjPassword());
    // An empty string would pass the comparisons above if both sides were empty, so each built-in
    // value is checked for content as well.
    for (const char* secret : {config::builtInAdminPassword(), config::builtInDjPassword(),
                               config::builtInStreamPassword(), config::builtInDjCipher(),
                               config::builtInServerCipher()})
        EXPECT_FALSE(std::string(secret).empty());
    // rfind() with position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(text(c.icyUrl()).rfind("http://", 0), 0u);
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so 12abc
// gives 12 and a word gives 0. A switch is on for any number but 0, including -1, while true, yes
// and on all read as off. A number too large for int stops at 2147483647.
TEST(OptionConversion, NumbersAndSwitchesReadLikeAtoi)
{
    struct Row {
        const char* in;
        int asInt;
        bool asBool;
    };
    const Row rows[] = {
        {"12abc", 12, true}, {" 42", 42, true}, {"abc", 0, false}, {"", 0, false},
        {"-1", -1, true},    {"2", 2, true},    {"true", 0, false}, {"yes", 0, false},
        {"on", 0, false},    {"0", 0, false},   {"99999999999", 2147483647, true},
    };
    for (const Row& r : rows) {
        // Both start at a value that differs from the 0 and false expected of words, so a
        // conversion that left its target alone would be noticed.
        int i = 7;
        bool b = true;
        config::convert(r.in, i);
        config::convert(r.in, b);
        EXPECT_EQ(i, r.asInt) << r.in;
        EXPECT_EQ(b, r.asBool) << r.in;
    }
    // A short keeps the low 16 bits: 40000 - 65536 = -25536, and 70000 - 65536 = 4464.
    short s = 0;
    config::convert("40000", s);
    EXPECT_EQ(s, -25536);
    config::convert("70000", s);
    EXPECT_EQ(s, 4464);
    // The comma is no decimal point, so reading stops after the 1.
    double d = 0;
    config::convert("1,5", d);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(text(config::revert(6.0)), "6");
    EXPECT_EQ(text(config::revert(0.5)), "0.5");
    // Floating-point values are written with six significant digits, so the last digit of 1234567
    // is lost in the round trip.
    EXPECT_EQ(text(config::revert(1234567.0)), "1.23457e+06");
    EXPECT_EQ(text(config::revert(true)), "1");
}

// Reading slot 7 does not create it. Assigning slot 5 makes six slots; 0 to 4 are filled with the
// default but do not count as assigned.
TEST(OptionStore, PerIndexOptionGrowsWithDefaults)
{
    config c;
    EXPECT_EQ(text(c.fetch_djLogin(7)), "dj");
    EXPECT_EQ(c.count_djLogin(), 0u);
    c.assign_djLogin(5, "bob");
    EXPECT_EQ(c.count_djLogin(), 6u);
    for (unsigned long i = 0; i < 5; ++i) EXPECT_EQ(text(c.native_fetch_djLogin(i)), "dj") << i;
    EXPECT_EQ(text(c.native_fetch_djLogin(5)), "bob");
    EXPECT_TRUE(c.slotAssigned_djLogin(5));
    EXPECT_FALSE(c.slotAssigned_djLogin(3));

    // The typed assignment skips the text conversion but grows the store in the same way: index 2
    // makes three slots.
    c.native_assign_encodingBitrate(2, 128000);
    EXPECT_EQ(c.native_fetch_encodingBitrate(2), 128000);
    EXPECT_EQ(c.native_fetch_encodingBitrate(1), 96000);
    EXPECT_EQ(c.count_encodingBitrate(), 3u);
    EXPECT_TRUE(c.slotAssigned_encodingBitrate(2));
}

// A single option accepts any index and maps it to its one value, so writing at 3 and reading at 9
// meet.
TEST(OptionStore, SingleOptionIgnoresTheIndex)
{
    config c;
    c.assign_shuffle(3, "0");
    EXPECT_EQ(text(c.fetch_shuffle(9)), "0");
    EXPECT_EQ(c.shuffle(), 0);
    EXPECT_EQ(c.count_shuffle(), 1u);
    c.assign_adminPort(2, "8080");
    EXPECT_EQ(c.adminPort(), 8080);
}

TEST(OptionStore, TypedConversionsOfSpecialTypes)
{
    config c;
    c.assign_crossfadeSeconds(0, "7");
    c.assign_crossfadeSeconds(0, "-1"); // would wrap to 4294967295 seconds
    EXPECT_EQ(c.crossfadeSeconds(), 7u);
    // Outside a file there is no line to name, so the message says that the previous value is
    // kept.
    EXPECT_EQ(c.deferredLogMessages(),
              std::vector<uniString::utf8>{
                  "[CONFIG] Value -1 of xfade is out of range (0 or more); keeping the previous value"});
    // Reading stops at the dot: 2.1 selects PROTO_PLRN2, not PROTO_PLRN21.
    c.assign_broadcastProtocol(1, "2.1");
    EXPECT_EQ(c.native_fetch_broadcastProtocol(1), config::PROTO_PLRN2);
    c.assign_broadcastProtocol(1, "7");
    EXPECT_EQ(int(c.native_fetch_broadcastProtocol(1)), 7);
    EXPECT_EQ(text(c.fetch_enhanceReplayGain(0)), "6");
    // The text form is rounded to six significant digits.
    c.assign_enhanceReplayGain(0, "6.1234567");
    EXPECT_EQ(text(c.fetch_enhanceReplayGain(0)), "6.12346");
    c.assign_applyReplayGain(0, "yes");
    EXPECT_FALSE(c.applyReplayGain());
    EXPECT_EQ(text(c.fetch_applyReplayGain(0)), "0");
}

// Clearing brings back the default and, for a per-index option, removes the slots with their
// assigned marks.
TEST(OptionStore, ClearMakesTheOptionUnsetAgain)
{
    config c;
    c.assign_logFile(0, "/var/log/x.log");
    c.assign_djLogin(2, "alice");
    c.assign_log(0, "0");
    c.clear_logFile();
    c.clear_djLogin();
    c.clear_log();
    c.clear_log(); // clearing an unset option does nothing
    EXPECT_EQ(text(c.logFile()), "/tmp/cvmixd.log");
    EXPECT_TRUE(c._log());
    EXPECT_EQ(c.count_djLogin(), 0u);
    EXPECT_FALSE(c.slotAssigned_djLogin(2));
    EXPECT_EQ(text(c.fetch_djLogin(2)), "dj");
}

// Ports keep their whole range; a port outside it is refused and reported.
TEST(OptionStore, PortsKeepTheirRangeAndRefuseOthers)
{
    config c;
    // A signed 16-bit store would give this port back as -25536.
    c.assign_streamOutPort(1, "40000");
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 40000);
    EXPECT_EQ(text(c.fetch_streamOutPort(1)), "40000");
    c.assign_streamOutPort(1, "65535");
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 65535);
    EXPECT_TRUE(c.deferredLogMessages().empty());

    struct Row {
        const char* key;
        const char* value;
        bool accepted;
    };
    // The bounds differ by key: adminport takes 0 and serverport does not, while djport ends at
    // 65534 and djport2 at 65535. Text that is no number reads as 0, so abc is refused for
    // serverport.
    const Row rows[] = {
        {"serverport", "70000", false}, {"serverport", "0", false},     {"serverport", "-1", false},
        {"serverport", "abc", false},   {"serverport", "1", true},      {"adminport", "0", true},
        {"adminport", "65535", true},   {"adminport", "65536", false},  {"djport", "-5", false},
        {"djport2", "99999999999", false}, {"flashpolicyserverport", "843", true},
        {"djport", "65535", false},     {"djport", "65534", true},       {"djport2", "65535", true},
    };
    for (const Row& r : rows) {
        // A new config for each row, so that exactly one message can be expected of a refusal.
        config fresh;
        const config::accessor_t& a = fresh.optionRegistry().at(r.key);
        // Index 2 suits both kinds: single options ignore it, and for the others it is an unset
        // slot that answers the default.
        const utf8 before = (fresh.*a.fetch)(2);
        (fresh.*a.assign)(2, r.value);
        const auto messages = fresh.deferredLogMessages();
        if (r.accepted) {
            EXPECT_TRUE(messages.empty()) << r.key << "=" << r.value;
            EXPECT_EQ(text((fresh.*a.fetch)(2)), config::revert(atoi(r.value)).hideAsString());
        } else {
            ASSERT_EQ(messages.size(), 1u) << r.key << "=" << r.value;
            EXPECT_NE(text(messages[0]).find(r.key), std::string::npos) << text(messages[0]);
            EXPECT_EQ(text(messages[0]).rfind("[CONFIG] ", 0), 0u);
            EXPECT_EQ(text((fresh.*a.fetch)(2)), text(before)) << r.key;
            EXPECT_EQ((fresh.*a.count)(), (fresh.*a.multi)() ? 0u : 1u) << "refused value grew the store";
        }
    }
    // Back on the first config, whose list was still empty: one refusal makes one message. It
    // names the key with its index, and slot 1 keeps its port.
    c.assign_streamOutPort(3, "70000");
    EXPECT_EQ(c.native_fetch_streamOutPort(1), 65535);
    ASSERT_EQ(c.deferredLogMessages().size(), 1u);
    EXPECT_NE(text(c.deferredLogMessages()[0]).find("serverport_3"), std::string::npos);
}

} // namespace
