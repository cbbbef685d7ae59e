/*
 * Exercises how a config takes a batch of option changes: the whole request is checked first, then
 * options that can change live are applied and report through a message queue, while the others
 * wait for the next start. Tests hand key and value pairs to the fixture, which passes them to
 * setOptions, and then look at the getters, the waiting changes, the drained queue codes and the
 * global restartPending. Reading the queue empties it, so the order of the calls to posted()
 * matters. Later tests cover the refusals (unstorable text, clashing or impossible ports, file
 * patterns), the option listings and getters running on other threads.
 */
#include "config/config.h"

#include "core/msgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using uniString::utf8;
using changes = config::optionChanges_t;

class Changes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config keeps reporting to this queue until another pointer is set, which
        // CallbacksWithoutAQueueDoNothing does with nullptr.
        cfg.setMessageQueue(&queue);
        // The flag is a global, not part of cfg, so a value left by an earlier test in the same
        // process would leak into this one.
        restartPending = false;
    }

    // Drains the queue and returns the message codes in the order they were posted. Each call
    // therefore covers what was posted since the previous one, and a second call in a row gives an
    // empty list.
    std::vector<int> posted()
    {
        std::vector<int> codes;
        // An empty queue answers with a message whose code is NONE, which ends the loop; NONE
        // itself is not recorded.
        for (msg_t m = queue.get(); m.code() != msg_t::NONE; m = queue.get()) codes.push_back(m.code());
        return codes;
    }
    void set(const changes& c) { cfg.setOptions(c.begin(), c.end()); }
    // Returns the text of the refusal, or "no error" when the request was taken. An exception that
    // is not a std::runtime_error passes through and fails the test.
    std::string failure(const changes& c)
    {
        try {
            set(c);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }

    // Declared before cfg, so it is destroyed after it and the pointer held by cfg stays valid for
    // the whole life of cfg.
    msgQueue queue;
    config cfg;
};

// A waiting change leaves the getter at its old value, sets restartPending and posts nothing,
// because nothing running has to react yet.
TEST_F(Changes, RestartRequiredOptionWaitsForTheNextStart)
{
    set({{"xfade", "5"}});
    EXPECT_EQ(cfg.crossfadeSeconds(), 1u);
    EXPECT_EQ(cfg.pendingOptionChanges(), (changes{{"xfade", "5"}}));
    EXPECT_TRUE(restartPending);
    EXPECT_TRUE(posted().empty());

    const char* names[] = {"xfade", "shuffle"};
    const auto fmt = [](const utf8& k, const utf8& v) { return "<" + k + ">" + v + "</" + k + ">"; };
    // A listing shows the waiting value where there is one, so xfade reads 5 although
    // crossfadeSeconds() still returns 1; shuffle has no waiting change and shows its live value.
    EXPECT_EQ(cfg.convertOptions(std::begin(names), std::end(names), fmt).hideAsString(),
              "<xfade>5</xfade><shuffle>1</shuffle>");

    // Set back to the live value: the waiting change is dropped.
    set({{"xfade", "1"}});
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_EQ(cfg.convertOptions(std::begin(names), std::begin(names) + 1, fmt).hideAsString(), "<xfade>1</xfade>");
}

// The flag may fall only when nothing at all waits, neither an option nor an endpoint edit.
TEST_F(Changes, RestartPendingIsClearedWithTheLastWaitingChange)
{
    set({{"xfade", "5"}, {"streamtitle", "Later"}});
    set({{"xfade", "1"}});
    // xfade is back at its live value 1 and has left the waiting list, but one entry remains, so
    // the flag must stay.
    EXPECT_TRUE(restartPending) << "streamtitle still waits";
    set({{"streamtitle", "N/A"}});
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_FALSE(restartPending);

    // An edited endpoint waits for the next start as well.
    config::endpointInfo_t endpoint;
    // A port is needed as well as a name, since setEndpoint refuses port 0.
    endpoint.endpointName = "studio";
    endpoint.networkInfo.port = 8000;
    cfg.setEndpoint(endpoint);
    set({{"xfade", "5"}});
    set({{"xfade", "1"}});
    // The list of waiting options is empty again here, yet the flag must stay true on account of
    // the endpoint edit.
    EXPECT_TRUE(restartPending);

    // A new run starts with nothing waiting.
    cfg.clearAll();
    // Reset by hand because the flag lives outside cfg. What is under test is that clearAll made
    // cfg forget the endpoint edit; otherwise the flag would still be true after the two calls
    // below.
    restartPending = false;
    set({{"xfade", "5"}});
    set({{"xfade", "1"}});
    EXPECT_FALSE(restartPending);
}

// Options that share a callback trigger it once per request, however many of them changed.
TEST_F(Changes, CallbacksRunOnceEachInTableOrder)
{
    set({{"adminport", "8080"}, {"flashpolicyfile", "x.xml"}});
    // A change of adminport alone posts 3, so flashpolicyfile accounts for 8 and the second 3.
    // Equal codes are thus not merged when they come from different callbacks.
    EXPECT_EQ(posted(), (std::vector<int>{3, 8, 3}));
    EXPECT_EQ(cfg.adminPort(), 8080);
    EXPECT_EQ(cfg.flashPolicyFile().hideAsString(), "x.xml");

    set({{"capturedevice", "dev"}, {"capturechannels", "1"}});
    // Two capture options changed, but one message is enough for both; the same holds for djport
    // and djport2 below.
    EXPECT_EQ(posted(), (std::vector<int>{2}));
    set({{"djport", "8000"}, {"djport2", "8100"}});
    EXPECT_EQ(posted(), (std::vector<int>{4}));

    set({{"serverintrofile", "i.mp3"},   {"serverbackupfile", "b.mp3"}, {"captureinput", "in"},
         {"capturereplaygain", "1"},     {"djreplaygain", "2"},         {"vuimagesuffix", "gif"},
         {"djport", "9000"},             {"adminport", "9090"},         {"flashpolicyserverport", "843"},
         {"flashpolicyfile", "y.xml"}});
    // The 3 of adminport comes eighth, so messages do not follow the alphabetical order of the
    // names. 8 comes up twice, once for flashpolicyserverport and once for flashpolicyfile, which
    // adds the final 3.
    EXPECT_EQ(posted(), (std::vector<int>{10, 9, 2, 7, 6, 5, 4, 3, 8, 8, 3}));
    EXPECT_FALSE(restartPending);
}

// Values are compared as text, not as numbers. Setting "0" over "0" is no change, while "0.0" has
// the same numeric value but other text, so its callback runs.
TEST_F(Changes, OnlyTextThatDiffersCountsAsAChange)
{
    set({{"djreplaygain", "0"}});
    EXPECT_TRUE(posted().empty());
    set({{"djreplaygain", "0.0"}});
    EXPECT_EQ(posted(), (std::vector<int>{6}));
}

// A request is all or nothing: one bad entry must keep the good ones beside it from being applied
// or put on the waiting list, wherever it stands in the request.
TEST_F(Changes, EveryEntryIsCheckedBeforeAnyIsApplied)
{
    // A request and the exact text it must be refused with.
    struct Row {
        changes request;
        std::string error;
    };
    // Names match with their case, so AdminPort is unknown. An indexed key such as serverip_1 is
    // unknown too, whereas plain serverip is known but belongs to the options that cannot be set
    // this way, hence the other message.
    const std::vector<Row> rows = {
        {{{"Bogus", "1"}, {"adminport", "8080"}}, "Unknown option Bogus"},
        {{{"adminport", "8080"}, {"zzz", "1"}}, "Unknown option zzz"},
        {{{"AdminPort", "8080"}}, "Unknown option AdminPort"},
        {{{"serverip_1", "x"}}, "Unknown option serverip_1"},
        {{{"adminport", "8080"}, {"serverip", "x"}}, "The option serverip is not a standard option"},
        {{{"outprotocol", "2"}}, "The option outprotocol is not a standard option"},
        {{{"capture", "1"}}, "The option capture is not a standard option"},
        {{{"playlistfile", "p.lst"}}, "The option playlistfile is not a standard option"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(failure(r.request), r.error);
        // Several rows carry a valid adminport of 8080; the port staying at 0 shows that it was
        // held back.
        EXPECT_EQ(cfg.adminPort(), 0);
    }
    // The same for an option that would wait: xfade is valid, but must not be left waiting, raise
    // the flag or post a message.
    EXPECT_EQ(failure({{"xfade", "5"}, {"zzz", "1"}}), "Unknown option zzz");
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_FALSE(restartPending);
    EXPECT_TRUE(posted().empty());
}

// Options are stored one to a line. With "a\nadminpassword=x" the line would end after "a" and the
// rest would be read back as an option of its own.
TEST_F(Changes, ValuesThatCannotBeWrittenBackAreRefused)
{
    // The explicit length 3 keeps the NUL and the "b" in the string; built from the literal alone
    // it would stop at "a".
    const std::string values[] = {"a\nadminpassword=x", "a\rb", std::string("a\0b", 3), "trailing\n"};
    for (const std::string& v : values) {
        // One key that applies at once and one that waits for the next start, so both ways through
        // setOptions are covered.
        for (const char* key : {"adminuser", "streamtitle"}) {
            const std::string err = failure({{key, v}, {"adminport", "8080"}});
            EXPECT_NE(err.find(key), std::string::npos) << err;
            EXPECT_NE(err.find("line break or NUL"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(cfg.adminUser().hideAsString(), "admin");
    EXPECT_EQ(cfg.adminPort(), 0);
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_TRUE(posted().empty());
}

// The file gives a value back trimmed, and skips a line longer than the reader
// takes: such a value would be another one, or gone, after the next start.
TEST_F(Changes, ValuesTheFileWouldNotGiveBackAreRefused)
{
    // The limit is for the whole line. "streamtitle=" takes 12 bytes, so a value of 65536 - 12 =
    // 65524 bytes still fits, while 65525 is refused.
    const std::string line = "streamtitle="; // the key and "=" count
    // White space inside a value survives the file, so "Pass word" is taken; a space or tab at
    // either end would be trimmed away.
    const struct {
        const char* key;
        std::string value;
        std::string error; // empty: taken
    } cases[] = {
        {"adminpassword", " Pass ", "The value of adminpassword begins or ends with white space, which the "
                                    "configuration file drops"},
        {"adminpassword", "Pass\t", "The value of adminpassword begins or ends with white space, which the "
                                     "configuration file drops"},
        {"adminuser", " admin", "The value of adminuser begins or ends with white space, which the configuration "
                                "file drops"},
        {"streamtitle", std::string(65536 - line.size() + 1, 't'),
         "The value of streamtitle is too long for a line of the configuration file (65536 bytes, key and \"=\" "
         "included)"},
        {"adminpassword", std::string(70000, 'p'),
         "The value of adminpassword is too long for a line of the configuration file (65536 bytes, key and \"=\" "
         "included)"},
        {"streamtitle", std::string(65536 - line.size(), 't'), ""},
        {"adminpassword", "Pass word", ""},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters so that a failing row does not print a value of 70000 bytes.
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.substr(0, 20));
        // A new config for each row, so that a value taken by one row cannot affect the next.
        config fresh;
        // genre is valid and waits for a restart, so its presence in the waiting list tells
        // whether the request as a whole was taken.
        const config::optionChanges_t change{{c.key, c.value}, {"genre", "Jazz"}};
        std::string error;
        try {
            fresh.setOptions(change.begin(), change.end());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fresh.pendingOptionChanges().count("genre"), c.error.empty() ? 1u : 0u);
        if (!c.error.empty()) {
            EXPECT_EQ(fresh.adminPassword(), uniString::utf8(config::builtInAdminPassword()));
            EXPECT_EQ(fresh.adminUser().hideAsString(), "admin");
        }
    }
    // fileRefusal returns the text instead of throwing, and an empty string means the value is
    // fine. The first argument is the name shown in the message; the second is the key under which
    // the value would be stored.
    EXPECT_EQ(config::fileRefusal("name", config::widestListKey("djlogin"), "dj "),
              "The value of name begins or ends with white space, which the configuration file drops");
    EXPECT_EQ(config::fileRefusal("filename", "playlistfilepath_1", "lists\\a.lst"),
              "The value of filename holds a \"\\\", which the configuration file reads as \"/\"");
    EXPECT_EQ(config::fileRefusal("title", "streamtitle", "lists\\a"), "") << "not a file key";
}

// Every listener of the daemon needs its own port: djport takes djport + 1 too.
TEST_F(Changes, AListeningPortThatAnotherListenerTakesIsRefused)
{
    set({{"adminport", "8080"}, {"djport", "8000"}, {"djport2", "8005"}, {"flashpolicyserverport", "843"}});
    // Throws away the messages of the setup, so that the empty queue checked in the loop speaks
    // for the refused requests alone.
    posted();
    // All rows start from adminport 8080, djport 8000 (and with it 8001), djport2 8005 and
    // flashpolicyserverport 843. For example djport 8004 also needs 8005, which djport2 holds.
    // 65535 is refused for djport because 65535 + 1 is no port.
    const struct {
        changes change;
        std::string error; // empty: taken
    } cases[] = {
        {{{"djport2", "8080"}}, "Port 8080 of djport2 is also the port of adminport"},
        {{{"djport", "8080"}}, "Port 8080 of djport is also the port of adminport"},
        {{{"djport", "8079"}}, "Port 8080 of djport + 1 is also the port of adminport"},
        {{{"djport", "8004"}}, "Port 8005 of djport + 1 is also the port of djport2"},
        {{{"djport2", "8001"}}, "Port 8001 of djport2 is also the port of djport + 1"},
        {{{"adminport", "843"}}, "Port 843 of adminport is also the port of flashpolicyserverport"},
        {{{"flashpolicyserverport", "8000"}}, "Port 8000 of flashpolicyserverport is also the port of djport"},
        {{{"genre", "Jazz"}, {"djport2", "8080"}}, "Port 8080 of djport2 is also the port of adminport"},
        {{{"djport", "65535"}}, "Port 65535 of djport is out of range (0 to 65534: djport + 1 is a port too)"},
        {{{"adminport", "abc"}}, "Port abc of adminport is not a number"},
        {{{"djport2", "8005x"}}, "Port 8005x of djport2 is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.begin()->first.hideAsString() + "=" + c.change.rbegin()->second.hideAsString());
        EXPECT_EQ(failure(c.change), c.error);
        // After each refusal the four ports must stand as they were set up, which is also what the
        // next row relies on.
        EXPECT_EQ(cfg.adminPort(), 8080);
        EXPECT_EQ(cfg.corvaneSourceListenPort(), 8000);
        EXPECT_EQ(cfg.plrnSourceListenPort(), 8005);
        EXPECT_EQ(cfg.flashPolicyServerPort(), 843);
        EXPECT_TRUE(cfg.pendingOptionChanges().empty());
        EXPECT_TRUE(posted().empty());
    }
    // Moved in one request, the admin port frees 8080 for djport2; 0 is no port.
    set({{"adminport", "9000"}, {"djport2", "8080"}});
    set({{"flashpolicyserverport", "0"}, {"adminport", "0"}});
    set({{"djport", "65534"}, {"djport2", "0"}});
    // The three requests above pass because clashes are judged on the ports as they would be after
    // the whole request. Two listeners set to 0 do not clash either, and 65534 is the highest
    // djport, as it takes 65535 too.
    EXPECT_EQ(cfg.plrnSourceListenPort(), 0);
    EXPECT_EQ(cfg.corvaneSourceListenPort(), 65534);
}

// What the relay's guard and the start-up check read: the marked options.
TEST_F(Changes, TheListeningPortsAreTheMarkedOptions)
{
    // Turns the ports into "name=port" strings so that the order, the names and the numbers are
    // compared in one go.
    const auto listed = [&] {
        std::vector<std::string> all;
        for (const config::listenPort_t& p : cfg.listenPorts())
            all.push_back(p.name().hideAsString() + "=" + std::to_string(p.port));
        return all;
    };
    EXPECT_EQ(listed(), std::vector<std::string>{}) << "0 listens nowhere";
    set({{"adminport", "8080"}, {"djport", "8000"}, {"djport2", "8005"}, {"flashpolicyserverport", "843"}});
    // djport yields two entries, the second under the name "djport + 1" with port 8001.
    EXPECT_EQ(listed(), (std::vector<std::string>{"adminport=8080", "djport=8000", "djport + 1=8001", "djport2=8005",
                                                  "flashpolicyserverport=843"}));
    // Collected from the check each option is registered with, so an option newly marked as a
    // listening port has to be added to the expected list.
    std::vector<std::string> marked;
    for (const auto& [key, a] : cfg.optionRegistry())
        if (a.check == config::valueCheck_t::LISTEN_PORT || a.check == config::valueCheck_t::LISTEN_PORT_PAIR)
            marked.push_back(key.hideAsString());
    EXPECT_EQ(marked, (std::vector<std::string>{"adminport", "djport", "djport2", "flashpolicyserverport"}));
    EXPECT_EQ(config::sharedPortRefusal(cfg.listenPorts(), {}), "");
}

TEST_F(Changes, PortsOutsideTheirRangeAreRefused)
{
    // Just above the range, just below it, and a number too big for 32 bits, which must be
    // reported as out of range as well instead of wrapping round to some valid port.
    for (const char* bad : {"65536", "-1", "99999999999"}) {
        const std::string err = failure({{"adminport", bad}});
        EXPECT_NE(err.find("adminport"), std::string::npos) << err;
        EXPECT_NE(err.find("out of range"), std::string::npos) << err;
        EXPECT_EQ(cfg.adminPort(), 0);
    }
    set({{"adminport", "65535"}});
    EXPECT_EQ(cfg.adminPort(), 65535);
    set({{"adminport", "0"}}); // 0 switches the server off
    EXPECT_EQ(cfg.adminPort(), 0);
    EXPECT_TRUE(cfg.deferredLogMessages().empty());
    // One message for each of the two accepted changes, none for the three refused values.
    EXPECT_EQ(posted(), (std::vector<int>{3, 3}));

    // The last argument says whether 0 is allowed: it is refused for serverport here and accepted
    // for djport, while 65536 is too large in any case.
    EXPECT_THROW(config::requirePort("serverport", 0, false), std::runtime_error);
    EXPECT_THROW(config::requirePort("serverport", 65536, false), std::runtime_error);
    EXPECT_NO_THROW(config::requirePort("serverport", 65535, false));
    EXPECT_NO_THROW(config::requirePort("djport", 0, true));
    EXPECT_THROW(config::requireStorable("endpointname_1", "a\nb"), std::runtime_error);
}

// The range is checked when the change is requested, even though xfade would take effect only at
// the next start.
TEST_F(Changes, NumbersThatCannotBeRightAreRefused)
{
    EXPECT_EQ(failure({{"xfade", "-3"}}), "Value -3 of xfade is out of range (0 or more)");
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_FALSE(restartPending);
    set({{"xfade", "0"}}); // no cross-fade
    EXPECT_EQ(cfg.pendingOptionChanges(), (changes{{"xfade", "0"}}));
}

// A DJ's recording is djbroadcasts + login + the expanded pattern: the pattern
// must not name a file in another folder.
TEST_F(Changes, AFilePatternThatCouldLeaveItsFolderIsRefused)
{
    // The pattern is expanded as a date format, and %D gives month/day/year with slashes; a plain
    // "/" is refused outright.
    EXPECT_EQ(failure({{"djfilepattern", "_%Y/%m."}}),
              "Value _%Y/%m. of djfilepattern could name a file outside its folder (a \"/\", \"\\\", \"..\" or a "
              "%D, %x or %c conversion)");
    // A modifier, flag or width between "%" and the letter must not hide the conversion: %Ex
    // counts as %x and %-10c as %c.
    for (const char* bad : {"/../../etc/x_%Y.", "..%Y", "_%Y\\x.", "_%D.", "_%x.", "_%c.", "_%Ex.", "_%-10c."}) {
        EXPECT_NE(failure({{"djfilepattern", bad}}).find("of djfilepattern could name a file outside its folder"),
                  std::string::npos)
            << bad;
        EXPECT_EQ(cfg.djFilePattern(), utf8("_%Y_%m_%d_%H_%M_%S.")) << bad;
    }
    // "%%D" is a literal percent sign followed by a D, %F puts dashes between its parts and %T
    // colons, and a single dot is not "..", so none of these brings in a folder separator.
    for (const char* good : {"_%Y_%m_%d_%H_%M_%S.", "-%F-%T.", "%%D.", "_%a_%b_%e.", "."}) {
        EXPECT_EQ(failure({{"djfilepattern", good}}), "no error") << good;
        EXPECT_EQ(cfg.djFilePattern(), utf8(good));
    }
}

TEST_F(Changes, ListingRefusesUnknownAndNonStandardNames)
{
    const auto fmt = [](const utf8& k, const utf8& v) { return k + "=" + v + ";"; };
    const char* ok[] = {"enhancereplaygain", "log", "adminuser"};
    EXPECT_EQ(cfg.convertOptions(std::begin(ok), std::end(ok), fmt).hideAsString(),
              "enhancereplaygain=6;log=1;adminuser=admin;");
    // A known name comes first, so this also shows that no partial listing is returned.
    const char* unknown[] = {"log", "nosuch"};
    const char* list[] = {"djlogin"};
    try {
        cfg.convertOptions(std::begin(unknown), std::end(unknown), fmt);
        // Reached only if nothing was thrown; without it a missing exception would go unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown option nosuch");
    }
    try {
        cfg.convertOptions(std::begin(list), std::end(list), fmt);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The option djlogin is not a standard option");
    }
}

// Ties the fixed list of names to the option registry in both directions: a standard option has to
// be in the list or among the unreported names below, and the list may hold nothing else.
TEST_F(Changes, StandardOptionListHoldsEveryReportedOptionOnce)
{
    const auto list = config::standardOptionList();
    const std::set<std::string> listed(list.begin(), list.end());
    EXPECT_EQ(listed.size(), list.size()) << "a name is listed twice";
    // Secrets and the file-structure options are standard but never reported.
    const std::set<std::string> unreported = {"adminpassword", "djcipher", "inheritconfig", "include",
                                              "displaymetadatapattern"};
    std::set<std::string> reported;
    for (const auto& [key, a] : cfg.optionRegistry())
        if (a.optType == config::OPT_STANDARD && !unreported.count(key.hideAsString()))
            reported.insert(key.hideAsString());
    EXPECT_EQ(listed, reported);

    const auto fmt = [](const utf8& k, const utf8& v) { return "<" + k + ">" + v + "</" + k + ">"; };
    const std::string all = cfg.convertOptions(list.data(), list.data() + list.size(), fmt).hideAsString();
    // Pins the two ends of the listing, since the set comparison above says nothing about order.
    EXPECT_TRUE(all.starts_with("<serverintrofile></serverintrofile><serverbackupfile></serverbackupfile><log>1</log>"))
        << all;
    EXPECT_TRUE(all.ends_with("<calendarrewrite>1</calendarrewrite><nextlookahead>3</nextlookahead>")) << all;
    EXPECT_NE(all.find("<enhancereplaygain>6</enhancereplaygain>"), std::string::npos);
    // The built-in secrets must not show up anywhere in the text, under whatever name.
    EXPECT_EQ(all.find(config::builtInAdminPassword()), std::string::npos);
    EXPECT_EQ(all.find(config::builtInDjCipher()), std::string::npos);
}

// setOptions refuses capture as not being a standard option; these two calls switch it directly,
// with no waiting change and no message.
TEST_F(Changes, CaptureSwitchTakesEffectAtOnce)
{
    cfg.captureOptionOn();
    EXPECT_TRUE(cfg.capture());
    EXPECT_TRUE(cfg.pendingOptionChanges().empty());
    EXPECT_FALSE(restartPending);
    cfg.captureOptionOff();
    EXPECT_FALSE(cfg.capture());
    EXPECT_TRUE(posted().empty());
}

TEST_F(Changes, CallbacksWithoutAQueueDoNothing)
{
    cfg.setMessageQueue(nullptr);
    set({{"adminport", "8080"}});
    // Without a queue the value is still applied; just the message is left out.
    EXPECT_EQ(cfg.adminPort(), 8080);
    EXPECT_TRUE(posted().empty()) << "the queue set before is no longer told";
}

// Getters on other threads while the main loop changes options (run under TSan).
TEST_F(Changes, GettersMayRunWhileOptionsChange)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<long> seen{0};
    std::atomic<int> started{0};
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            ++started;
            // The test comes at the end of the loop, so every reader takes at least one reading
            // even if stop is already set.
            do {
                const int port = cfg.adminPort();
                const utf8 user = cfg.adminUser();
                // Valid readings are 0 from before the first change or 1000 to 1199 from the loop
                // below, together with a name that is not empty.
                if ((port == 0 || (port >= 1000 && port < 1200)) && !user.empty()) ++seen;
            } while (!stop);
        });
    // On a loaded machine a reader may otherwise not have run at all by the end.
    while (started < 3) std::this_thread::yield();
    for (int i = 0; i < 200; ++i)
        set({{"adminport", config::revert(1000 + i)}, {"adminuser", "u" + config::revert(i)}});
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(cfg.adminPort(), 1199);
    // Each round changes adminport and so posts one message; the change of adminuser adds none.
    EXPECT_EQ(posted().size(), 200u);
}

} // namespace
