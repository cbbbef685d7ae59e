/*
 * Drives the DJ manager without sockets, on a clock that the tests move by hand. A connection asks
 * for run permission until it is granted or denied, then asks to continue at each step until told
 * to stop, and finally says it is done, which frees the single slot; the tests make these calls in
 * the order that several competing connections would. They also cover bans, the counting of failed
 * logins per login and per address, the account table, and what may reach the log and how often.
 */
#include "inputs/djmanager.h"
#include "inputs/titleupdate.h"

#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
constexpr int GRANTED = djAuthority::RUN_GRANTED;
constexpr int WAIT = djAuthority::RUN_WAIT;
constexpr int DENIED = djAuthority::RUN_DENIED;

// The manager reads this through the function it is given, so time stands still unless a test adds
// to it, and limits can be checked to the exact second.
time_t gNow = 1000000;

class DJManager : public ::testing::Test {
protected:
    DJManager()
    {
        // The clock outlives the fixture, so each test sets it back; the ban test counts on this
        // start value for its 1000900.
        gNow = 1000000;
        std::map<utf8, djMapInfo> accounts;
        for (const auto& [login, password, priority] : std::vector<std::tuple<const char*, const char*, int>>{
                 {"ann", "a-secret", 1}, {"bob", "b-secret", 1}, {"cat", "c-secret", 5}, {"dan", "", 1}}) {
            djMapInfo r(priority, login, password);
            accounts.emplace(login, r);
        }
        djMapInfo fallback; // the build's password, as an account without one of its own gets it
        fallback.login = "eve";
        accounts.emplace("eve", fallback);
        // Loaded accounts are all disabled, so a test has to enable those it wants to log in.
        mgr.setDJMap(accounts);
    }
    // Uses one peer unless told otherwise, so failures within a test add up against the same
    // address. The archive flag is dropped here; the test that needs it calls the manager itself.
    int run(const char* login, const char* password, const std::string& peer = "10.0.0.1")
    {
        bool archive = false;
        return mgr.requestRunPermission(login, password, peer, 4000, archive);
    }
    // Empties the log into one string. Records are handed out once, so a test calls this once and
    // searches the result.
    std::string allLog()
    {
        std::string all;
        for (const auto& r : log.records()) all += r + "\n";
        return all;
    }

    // Exists before the constructor's body runs, and so catches the warnings that loading the
    // accounts gives.
    logCapture log;
    djMgr mgr{[] { return gNow; }};
};

TEST_F(DJManager, RunPermissionChecksInOrder)
{
    EXPECT_EQ(run("nobody", "x"), DENIED);
    EXPECT_EQ(run("ann", "a-secret"), DENIED) << "accounts start disabled";
    for (const char* login : {"ann", "bob", "cat", "dan", "eve"}) ASSERT_TRUE(mgr.enableDJ(login, false));
    EXPECT_EQ(run("ann", "A-secret"), DENIED) << "case counts";
    EXPECT_EQ(run("ann", "a-secre"), DENIED);
    EXPECT_EQ(run("ann", "a-secretx"), DENIED);
    // dan's stored password is empty as well, so a mere comparison would let this through.
    EXPECT_EQ(run("dan", ""), DENIED) << "an empty password is no password";
    EXPECT_EQ(run("eve", config::builtInDjPassword()), DENIED) << "the built-in password never logs in";
    // ann has been refused four times from this peer by now, one short of the five that would lock
    // her out.
    EXPECT_EQ(run("ann", "a-secret"), GRANTED);
    djMapInfo record;
    std::string type, peer;
    int port = 0;
    EXPECT_TRUE(mgr.activeDJInfo(record, type, peer, port));
    EXPECT_EQ(record.login, utf8("ann"));
    // Granted but without a type: the type becomes known with the first request to continue.
    EXPECT_EQ(type, "");
    EXPECT_EQ(peer, "10.0.0.1");
    EXPECT_EQ(port, 4000);
}

TEST_F(DJManager, AccountsWithoutAPasswordOfTheirOwnAreNamedWhenLoaded)
{
    // The warnings come from the table loaded in the fixture's constructor; nothing has tried to
    // log in yet.
    const std::string all = allLog();
    EXPECT_NE(all.find("W [DJMGR] DJ `dan' has no password of its own"), std::string::npos) << all;
    EXPECT_NE(all.find("W [DJMGR] DJ `eve' has no password of its own"), std::string::npos) << all;
    EXPECT_EQ(all.find("`ann' has no password"), std::string::npos) << all;
}

TEST_F(DJManager, TheArchiveFlagComesBackOnceTheLoginIsKnown)
{
    mgr.enableDJ("ann", true);
    bool archive = false;
    // The password is wrong, yet the flag is set, since it is filled in as soon as the account is
    // found.
    EXPECT_EQ(mgr.requestRunPermission("ann", "wrong", "p", 1, archive), DENIED);
    EXPECT_TRUE(archive);
    archive = true;
    EXPECT_EQ(mgr.requestRunPermission("nobody", "x", "p", 1, archive), DENIED);
    EXPECT_TRUE(archive) << "untouched for an unknown login";
}

TEST_F(DJManager, PriorityDecidesWhoTakesOver)
{
    for (const char* login : {"ann", "bob", "cat"}) mgr.enableDJ(login, false);
    ASSERT_EQ(run("ann", "a-secret"), GRANTED);
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::CONTINUE);
    EXPECT_EQ(run("bob", "b-secret"), DENIED) << "equal priority never displaces";
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::CONTINUE);

    // Asking is what displaces ann: from here on she is told to stop at her next request, while
    // cat has to keep asking.
    EXPECT_EQ(run("cat", "c-secret"), WAIT);
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP);
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP) << "stays told to stop";
    EXPECT_EQ(run("cat", "c-secret"), WAIT) << "until the DJ on the air is done";
    mgr.djDone("ann");
    mgr.disallowTransition(); // the decode thread has not yet left its DJ step
    EXPECT_EQ(run("cat", "c-secret"), WAIT);
    mgr.allowTransition();
    EXPECT_EQ(run("cat", "c-secret"), GRANTED);
    // Each request to continue passes the stream type, which activeDJInfo reports from then on.
    EXPECT_EQ(mgr.requestContinuePermission("cat", "", "aacp"), djAuthority::CONTINUE);
    djMapInfo record;
    std::string type, peer;
    int port = 0;
    ASSERT_TRUE(mgr.activeDJInfo(record, type, peer, port));
    EXPECT_EQ(type, "aacp");
    EXPECT_EQ(record.priority, 5);
}

// Between the DJ on the air leaving and the one taking over being granted,
// the air is the successor's (without a stream type yet), so the playlist
// does not come back for that moment; a successor that stops asking lets it.
TEST_F(DJManager, TheDJTakingOverHoldsTheAirUntilItIsGranted)
{
    for (const char* login : {"ann", "bob", "cat"}) mgr.enableDJ(login, false);
    djMapInfo record;
    std::string type, peer;
    int port = 0;
    ASSERT_EQ(run("ann", "a-secret"), GRANTED);
    mgr.requestContinuePermission("ann", "", "mpeg");
    ASSERT_EQ(run("cat", "c-secret"), WAIT);
    mgr.djDone("ann");
    // Holds the gap open, so that cat's claim to the air can be looked at before she is granted.
    mgr.disallowTransition();
    ASSERT_TRUE(mgr.activeDJInfo(record, type, peer, port));
    EXPECT_EQ(record.login, utf8("cat"));
    EXPECT_EQ(type, "");
    // He is measured against the waiting cat, 1 against 5, although ann, his equal, has already
    // left.
    EXPECT_EQ(run("bob", "b-secret"), DENIED) << "no greater priority than the DJ taking over";
    EXPECT_EQ(run("cat", "c-secret"), WAIT);
    mgr.allowTransition();
    EXPECT_EQ(run("cat", "c-secret"), GRANTED);
    mgr.requestContinuePermission("cat", "", "aacp");
    ASSERT_TRUE(mgr.activeDJInfo(record, type, peer, port));
    EXPECT_EQ(type, "aacp");
    mgr.djDone("cat");
    EXPECT_FALSE(mgr.activeDJInfo(record, type, peer, port)) << "granted, it is no successor any more";

    ASSERT_EQ(run("ann", "a-secret"), GRANTED);
    ASSERT_EQ(run("cat", "c-secret"), WAIT);
    mgr.djDone("ann");
    // The claim lasts for a short time after the last request: two seconds later it still stands,
    // at three it has lapsed.
    gNow += 2;
    EXPECT_TRUE(mgr.activeDJInfo(record, type, peer, port));
    gNow += 1;
    EXPECT_FALSE(mgr.activeDJInfo(record, type, peer, port)) << "it stopped asking: the playlist comes back";
    EXPECT_EQ(run("bob", "b-secret"), GRANTED);
}

TEST_F(DJManager, TheSameLoginAgainDisplacesItsOlderConnection)
{
    mgr.enableDJ("ann", false);
    ASSERT_EQ(run("ann", "a-secret"), GRANTED);
    // The login is the same and only the peer differs. The new connection waits instead of being
    // refused, although its priority is no higher.
    EXPECT_EQ(run("ann", "a-secret", "10.0.0.2"), WAIT);
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP);
    mgr.djDone("ann");
    EXPECT_EQ(run("ann", "a-secret", "10.0.0.2"), GRANTED);
    // The order to stop was meant for the older connection and must not carry over to the one just
    // granted.
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::CONTINUE);
}

TEST_F(DJManager, KickDisableAndDeleteStopTheDJOnTheAir)
{
    struct step {
        const char* name;
        std::function<void(djMgr&)> act;
    };
    const std::vector<step> steps{
        {"kick", [](djMgr& m) { m.kickDJ("ann", 60); }},
        {"ban active", [](djMgr& m) { m.banActiveDJ(60); }},
        {"disable", [](djMgr& m) { m.disableDJ("ann"); }},
        {"delete", [](djMgr& m) { m.deleteDJ("ann"); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Undoes whatever the step before did: the deleted account is added again, then the ban is
        // lifted and the account enabled. Any of these left out would have the login below
        // refused.
        if (!mgr.exists("ann")) mgr.addDJ("ann", "a-secret", 1);
        mgr.unbanDJ("ann");
        mgr.enableDJ("ann", false);
        ASSERT_EQ(run("ann", "a-secret"), GRANTED);
        s.act(mgr);
        EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP);
        mgr.djDone("ann");
        EXPECT_FALSE(mgr.isDJActive()) << "done clears the slot, also of a deleted account";
        EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP);
    }
}

TEST_F(DJManager, ABanHoldsForItsTime)
{
    mgr.enableDJ("ann", false);
    // ann is not on the air, so this only sets a ban, to 1000000 + 900 = 1000900.
    mgr.kickDJ("ann", 900);
    EXPECT_EQ(run("ann", "wrong"), DENIED);
    gNow += 900; // ending exactly now still denies
    EXPECT_EQ(run("ann", "a-secret"), DENIED);
    EXPECT_EQ(mgr.getDJInfo("ann").banTime, 1000900);
    gNow += 1;
    // The list shows 0 for a ban that is over, while getDJInfo gives the stored time until a login
    // that succeeds clears it.
    EXPECT_EQ(mgr.listDJs().front().banTime, 0) << "a ban that ran out shows 0";
    EXPECT_EQ(mgr.getDJInfo("ann").banTime, 1000900) << "the table keeps it until a login";
    EXPECT_EQ(run("ann", "a-secret"), GRANTED);
    EXPECT_EQ(mgr.getDJInfo("ann").banTime, 0);
    mgr.djDone("ann");
    mgr.banActiveDJ(10); // nobody on the air: only a warning
    EXPECT_EQ(mgr.getDJInfo("ann").banTime, 0);
}

TEST_F(DJManager, RepeatedFailuresForOneLoginFromOnePeerAreRefusedForAWhile)
{
    for (const char* login : {"ann", "bob"}) mgr.enableDJ(login, false);
    // Four failures here and one two lines down make the five that lock ann out for this peer. The
    // try for "ghost" in between must not count towards them.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run("ann", "guess", "10.6.6.6"), DENIED);
    EXPECT_EQ(run("ghost", "guess", "10.6.6.6"), DENIED) << "another login: a count of its own";
    EXPECT_EQ(run("ann", "guess", "10.6.6.6"), DENIED);
    EXPECT_EQ(run("ann", "a-secret", "10.6.6.6"), DENIED) << "locked out: even the right password";
    EXPECT_EQ(run("ann", "a-secret", "10.0.0.7"), GRANTED) << "other peers are not affected";
    mgr.djDone("ann");
    EXPECT_EQ(run("bob", "b-secret", "10.6.6.6"), GRANTED) << "nor other DJs behind the same address";
    mgr.djDone("bob");
    // The lockout lasts 300 seconds from the fifth failure: refused at 299, granted at 300. The
    // refused try at 299 must not prolong it.
    gNow += 299;
    EXPECT_EQ(run("ann", "a-secret", "10.6.6.6"), DENIED) << "still the lockout's last second";
    gNow += 1;
    EXPECT_EQ(run("ann", "a-secret", "10.6.6.6"), GRANTED);
    mgr.djDone("ann");
    const std::string all = allLog();
    EXPECT_NE(all.find("W [DJMGR] Too many failed DJ logins from 10.6.6.6 for DJ `ann'"), std::string::npos) << all;
    EXPECT_NE(all.find("I [DJMGR] Logins from 10.6.6.6 for DJ `ann' accepted again."), std::string::npos) << all;
}

TEST_F(DJManager, GuessesAcrossManyLoginsLockOutTheAddress)
{
    mgr.enableDJ("bob", false);
    // Each login fails just once, so no count for a single login gets near five; it is the
    // address's own count that reaches its limit at twenty.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(("ghost" + std::to_string(i)).c_str(), "x", "10.6.6.6"), DENIED);
    EXPECT_EQ(run("bob", "b-secret", "10.6.6.6"), DENIED) << "a fresh login from the address";
    EXPECT_EQ(run("bob", "b-secret", "10.0.0.7"), GRANTED);
    mgr.djDone("bob");
    gNow += 301;
    EXPECT_EQ(run("bob", "b-secret", "10.6.6.6"), GRANTED);
    const std::vector<std::string> records = log.records();
    // One lockout, one record: the address as a whole is reported, and no login separately.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) { return r.find("Too many failed") != std::string::npos; }),
              1);
}

TEST_F(DJManager, TitleUpdateFailuresShareTheCountAndLogOncePerSpell)
{
    mgr.enableDJ("ann", false);
    EXPECT_TRUE(mgr.loginAllowed("10.6.6.6", "ann"));
    // True tells the caller that this refusal is worth a record; the repeats that follow return
    // false but still count.
    EXPECT_TRUE(mgr.loginRefused("10.6.6.6", "ann")) << "the first failure begins a spell";
    EXPECT_FALSE(mgr.loginRefused("10.6.6.6", "ann"));
    EXPECT_FALSE(mgr.loginRefused("10.6.6.6", "ann"));
    // Run permission and title updates share one count: three refusals above, a fourth here and a
    // fifth two lines down, after which ann is locked out. Asking loginAllowed in between adds
    // nothing.
    EXPECT_EQ(run("ann", "guess", "10.6.6.6"), DENIED);
    EXPECT_TRUE(mgr.loginAllowed("10.6.6.6", "ann"));
    EXPECT_EQ(run("ann", "guess", "10.6.6.6"), DENIED);
    EXPECT_FALSE(mgr.loginAllowed("10.6.6.6", "ann"));
    EXPECT_TRUE(mgr.loginAllowed("10.6.6.6", "bob"));
    EXPECT_TRUE(mgr.loginAllowed("10.0.0.7", "ann"));
    EXPECT_EQ(run("ann", "a-secret", "10.6.6.6"), DENIED);

    // A success forgets the pair's failures; a window without failures starts a new spell.
    mgr.loginRefused("10.0.0.7", "ann");
    mgr.loginAccepted("10.0.0.7", "ann");
    // Had the success not cleared the earlier failure, these four would make five and lock the
    // pair out.
    for (int i = 0; i < 4; ++i) mgr.loginRefused("10.0.0.7", "ann");
    EXPECT_TRUE(mgr.loginAllowed("10.0.0.7", "ann"));
    // The window is 60 seconds, so at 61 the four failures are forgotten and the next one counts
    // as the first of a new spell, not as the fifth.
    gNow += 61;
    EXPECT_TRUE(mgr.loginRefused("10.0.0.7", "ann"));
    EXPECT_TRUE(mgr.loginAllowed("10.0.0.7", "ann"));
}

TEST_F(DJManager, FailuresSpreadOverTimeDoNotLockOut)
{
    mgr.enableDJ("ann", false);
    // Twelve failures exceed the limit of five in total, but no window of a minute ever holds that
    // many.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(run("ann", "typo", "10.0.0.9"), DENIED);
        gNow += 30; // two a minute: a typing DJ, not a guessing program
    }
    EXPECT_EQ(run("ann", "a-secret", "10.0.0.9"), GRANTED);
}

TEST_F(DJManager, TheFailureTableIsBoundedAndKeepsLockoutsUnderWay)
{
    // Two failures already lock, and the table has room for three entries, so that a few peers are
    // enough to fill it.
    djMgr small([] { return gNow; }, djLoginThrottle{2, 60, 300, 3});
    std::map<utf8, djMapInfo> accounts{{"ann", djMapInfo(1, "ann", "a-secret")}};
    accounts["ann"].enabled = true;
    small.setDJMap(accounts);
    bool archive = false;
    const auto attempt = [&](const char* peer, const char* password) {
        return small.requestRunPermission("ann", password, peer, 1, archive);
    };
    attempt("1.1.1.1", "x");
    attempt("1.1.1.1", "x"); // locked out
    // Makes the locked entry the oldest one. If the table simply dropped its oldest, the peers
    // below would push the lockout out.
    gNow += 1;
    for (const char* peer : {"2.2.2.2", "3.3.3.3", "4.4.4.4"}) attempt(peer, "x");
    // The fourth peer needed room, and the oldest entry without a lockout had to go, which was the
    // second peer's.
    EXPECT_EQ(attempt("1.1.1.1", "a-secret"), DENIED) << "the lockout was not pushed out";
    // 2.2.2.2 made room for 4.4.4.4: its second failure is its first again.
    gNow += 1;
    attempt("2.2.2.2", "x");
    EXPECT_EQ(attempt("2.2.2.2", "a-secret"), GRANTED);
}

// One address may fill a table with logins of its own: it keeps at most so
// many, and its oldest goes, not another address's.
TEST_F(DJManager, AnAddressKeepsAtMostSoManyLoginsInTheFailureTable)
{
    // The table is large and the limit for an address high, so only the last value takes effect
    // here: two logins for each address.
    djMgr small([] { return gNow; }, djLoginThrottle{2, 60, 300, 4096, 100, 2});
    std::map<utf8, djMapInfo> accounts{{"ann", djMapInfo(1, "ann", "a-secret")}};
    accounts["ann"].enabled = true;
    small.setDJMap(accounts);
    bool archive = false;
    const auto attempt = [&](const char* login, const char* peer, const char* password) {
        return small.requestRunPermission(login, password, peer, 1, archive);
    };
    attempt("ann", "1.1.1.1", "x");
    attempt("ann", "2.2.2.2", "x");
    // Makes ann's entries older than those of g1 and g2, so hers is the one that gives way within
    // the first address.
    gNow += 1;
    attempt("g1", "1.1.1.1", "x");
    attempt("g2", "1.1.1.1", "x"); // ann's entry of 1.1.1.1 makes room
    // Without the eviction this would be ann's second failure and would lock her out; now it is
    // her first again.
    attempt("ann", "1.1.1.1", "x");
    EXPECT_EQ(attempt("ann", "1.1.1.1", "a-secret"), GRANTED) << "its count began again";
    small.djDone("ann");
    // The other address still has its first failure on record, so this second one locks it out.
    attempt("ann", "2.2.2.2", "x");
    EXPECT_EQ(attempt("ann", "2.2.2.2", "a-secret"), DENIED) << "another address kept its count";
}

// A guesser that changes the login every try, from many addresses, on both
// DJ ports and the title port: each address gets at most two records a
// minute, and every refusal is either written or summed up.
TEST_F(DJManager, AGuessingFloodWritesAtMostTwoRecordsPerAddressAMinute)
{
    mgr.enableDJ("ann", false);
    ASSERT_EQ(run("ann", "a-secret", "10.0.0.9"), GRANTED); // title updates are checked against her
    djTitleUpdate titles(&mgr, nullptr, &mgr);
    // Throws away what the setup logged, so that only the flood is tallied.
    log.records();
    constexpr int addresses = 40;
    std::map<std::pair<std::string, time_t>, int> perMinute; // address and minute: records
    std::set<std::string> lockedOut;
    long refusals = 0;
    long told = 0; // refusals written or summed up
    // Accounts for the records written so far. A summary adds the number it names to told, and
    // counts towards no minute; another record with a flood address counts in that address's
    // minute, and adds one to told only if it reports a refusal.
    const auto tally = [&] {
        for (const std::string& r : log.records()) {
            const std::regex summary(R"(\[DJMGR\] (\d+) more refused logins from )");
            std::smatch m;
            if (std::regex_search(r, m, summary)) {
                told += std::stol(m[1]);
                continue;
            }
            const std::regex address(R"(10\.1\.0\.\d+)");
            if (!std::regex_search(r, m, address)) continue;
            ++perMinute[{m[0], gNow / 60}];
            // A record of an address's lockout uses up part of the two a minute, but is not a
            // refusal itself.
            if (r.find("Too many failed DJ logins from " + m[0].str() + " for several DJs") != std::string::npos)
                lockedOut.insert(m[0]);
            if (r.find(" refused: ") != std::string::npos || r.find("[TITLEUPDATE]") != std::string::npos) ++told;
        }
    };
    // 720 seconds with 40 addresses and 3 tries each make 86400 refusals, all of which have to be
    // accounted for at the end.
    for (int second = 0; second < 12 * 60; ++second, ++gNow) {
        for (int a = 0; a < addresses; ++a) {
            const std::string peer = "10.1.0." + std::to_string(a);
            for (int port = 0; port < 3; ++port, ++refusals) {
                // A login is never used twice, so only the counts kept for an address can stop
                // this flood.
                const std::string login = "guess" + std::to_string(refusals);
                std::string body;
                if (port < 2) EXPECT_EQ(run(login.c_str(), "x", peer), DENIED);
                else EXPECT_EQ(titles("pass=" + login + ":x&mode=updinfo&song=s", peer, body), 0);
            }
        }
        // Tallied before the clock moves on, since the records are sorted into minutes by the
        // current time.
        tally();
    }
    gNow += 61; // the spells end: the next login looked at sums them up
    // ann is still on the air, so her own login is told to wait. The answer hardly matters: any
    // login makes the manager sum up the spells that have ended.
    EXPECT_EQ(run("ann", "a-secret", "10.0.0.9"), WAIT);
    tally();
    for (const auto& [key, records] : perMinute)
        EXPECT_LE(records, 2) << key.first << " in minute " << key.second;
    EXPECT_EQ(lockedOut.size(), static_cast<size_t>(addresses)) << "each lockout is told";
    // Equality catches both a refusal that was dropped silently and one that was counted twice.
    EXPECT_EQ(told, refusals);
}

TEST_F(DJManager, PasswordsNeverReachTheLog)
{
    // Debug records are switched on because they tell the most about accounts. The option is
    // global and is switched off again before the checks.
    gConfig.assign_djDebug(0, "1");
    mgr.enableDJ("ann", false);
    run("ann", "wrong-guess");
    run("ann", "a-secret");
    mgr.addDJ("fay", "f-secret", 3);
    mgr.modifyDJ("fay", "f-secret2", 4);
    // Loading the manager's own table again makes it log each account while the stored passwords
    // are in hand.
    mgr.setDJMap(mgr.getDJMap());
    gConfig.assign_djDebug(0, "0");
    const std::string all = allLog();
    // "f-secret" is also the start of the modified password "f-secret2", so one search covers
    // both.
    for (const char* secret : {"wrong-guess", "a-secret", "f-secret", "b-secret"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    EXPECT_NE(all.find("I [DJMGR] Adding DJ `fay'(3)"), std::string::npos) << all;
    EXPECT_NE(all.find("D [DJMGR] ann - L:ann R:1 B:0 E:1 C:0"), std::string::npos) << all;
}

TEST_F(DJManager, LoginsReachTheLogEscaped)
{
    gConfig.assign_djDebug(0, "1");
    run("evil\r\nI forged", "x");
    gConfig.assign_djDebug(0, "0");
    const std::string all = allLog();
    // Written raw, the line break would let the rest of the login pass for a log record of its
    // own; it has to appear as \x0d\x0a instead.
    EXPECT_EQ(all.find("\r\nI forged"), std::string::npos);
    EXPECT_NE(all.find("evil\\x0d\\x0aI forged"), std::string::npos) << all;
}

// Each refusal says why, without djdebug, once for a spell of the same
// refusal of one login from one address; the password never shows.
TEST_F(DJManager, RefusalsSayWhyOncePerSpell)
{
    // ann is left out: her first case needs a disabled account, and the last one enables her.
    for (const char* login : {"bob", "cat", "dan", "eve"}) mgr.enableDJ(login, false);
    mgr.kickDJ("eve", 900);
    struct refusalCase {
        std::function<void()> before;
        const char* login;
        const char* password;
        const char* peer;
        std::string record;
    };
    const auto lockOut = [this] {
        for (int i = 0; i < 5; ++i) run("cat", "c-guess", "10.0.0.6");
        gNow += 61; // the wrong password and the lockout were the address's two records of a minute
    };
    const auto annOnTheAir = [this] { ASSERT_EQ(run("ann", "a-secret", "10.0.0.9"), GRANTED); };
    const auto enableAnn = [this] { mgr.enableDJ("ann", false); };
    // The order matters. eve's case has to run before the lockout case moves the clock by 61
    // seconds, or 839 would remain of her ban instead of 900. eve has no password of her own
    // either, so her record also shows that the ban is looked at first.
    const std::vector<refusalCase> cases{
        {{}, "nobody", "x", "10.0.0.1", "nobody' from 10.0.0.1 refused: no DJ account has this login"},
        {{}, "ann", "a-secret", "10.0.0.2", "ann' from 10.0.0.2 refused: no calendar DJ event enables the account now"},
        {{}, "eve", "anything", "10.0.0.3", "eve' from 10.0.0.3 refused: the account is banned (for another 900 s)"},
        {{}, "dan", "", "10.0.0.4",
         "dan' from 10.0.0.4 refused: the account has no password of its own (empty or the built-in default)"},
        {{}, "cat", "c-guess", "10.0.0.5", "cat' from 10.0.0.5 refused: wrong password"},
        {lockOut, "cat", "c-secret", "10.0.0.6", "cat' from 10.0.0.6 refused: too many failed logins from this address"},
        {[&] { enableAnn(); annOnTheAir(); }, "bob", "b-secret", "10.0.0.7",
         "bob' from 10.0.0.7 refused: its priority is not higher than `ann', on the air"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        if (c.before) c.before();
        // Drops what the preparation logged, so that the count below covers only the three tries.
        log.records();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run(c.login, c.password, c.peer), DENIED);
        const std::vector<std::string> records = log.records();
        const std::string expected = "W [DJMGR] Login of DJ `" + c.record;
        EXPECT_EQ(std::count(records.begin(), records.end(), expected), 1) << testing::PrintToString(records);
        for (const auto& r : records) EXPECT_EQ(r.find("c-guess"), std::string::npos) << r;
    }

    // A quiet minute begins a new spell.
    run("cat", "c-guess", "10.0.0.8");
    run("cat", "c-guess", "10.0.0.8");
    // Two tries, one record: the second is held back as a repeat within the spell.
    EXPECT_EQ(log.records(), std::vector<std::string>{"W [DJMGR] Login of DJ `cat' from 10.0.0.8 refused: wrong password"});
    gNow += 61;
    run("cat", "c-guess", "10.0.0.8");
    const std::vector<std::string> later = log.records();
    // Counted rather than compared whole, since a summary of the refusal held back may stand
    // beside the new record.
    EXPECT_EQ(std::count(later.begin(), later.end(), "W [DJMGR] Login of DJ `cat' from 10.0.0.8 refused: wrong password"),
              1)
        << testing::PrintToString(later);
}

TEST_F(DJManager, RefusedLoginsReachTheLogEscapedAndCut)
{
    // Loading the accounts has already logged warnings for dan and eve; they would spoil the count
    // of two.
    log.records();
    run("evil\r\nI forged", "x");
    run(std::string(5000, 'L').c_str(), "x", "10.0.0.2");
    const std::vector<std::string> records = log.records();
    ASSERT_EQ(records.size(), 2u) << testing::PrintToString(records);
    EXPECT_NE(records[0].find("`evil\\x0d\\x0aI forged' from 10.0.0.1 refused"), std::string::npos) << records[0];
    // 5000 characters of login still give a record under 400. The login is cut, not the record, so
    // the peer and the reason after it survive.
    EXPECT_LT(records[1].size(), 400u);
    EXPECT_NE(records[1].find("...' from 10.0.0.2 refused: no DJ account has this login"), std::string::npos);
}

TEST_F(DJManager, DoneAndContinueFromAConnectionNotOnTheAir)
{
    mgr.enableDJ("ann", false);
    EXPECT_EQ(mgr.requestContinuePermission("ann", "", "mpeg"), djAuthority::STOP);
    mgr.djDone("ann"); // logged, changes nothing
    ASSERT_EQ(run("ann", "a-secret"), GRANTED);
    // bob is told to stop, but neither this nor his being done may touch the slot, which is ann's.
    EXPECT_EQ(mgr.requestContinuePermission("bob", "", "mpeg"), djAuthority::STOP);
    mgr.djDone("bob");
    EXPECT_TRUE(mgr.isDJActive());
    const std::string all = allLog();
    EXPECT_NE(all.find("E [DJMGR] DJ `ann' requested continue permission, but no DJ is registered as active."),
              std::string::npos);
    EXPECT_NE(all.find("E [DJMGR] DJ `bob' said it was done, but DJ ann is the one registered as active."),
              std::string::npos);
    mgr.setDJMap({}); // a new table keeps the DJ on the air
    EXPECT_TRUE(mgr.isDJActive());
}

TEST_F(DJManager, AccountOperationsAndTheirErrors)
{
    struct failing {
        std::function<void()> op;
        std::string text;
    };
    const std::vector<failing> cases{
        {[&] { mgr.addDJ("ann", "x", 1); }, "DJ `ann' already exists"},
        {[&] { mgr.modifyDJ("zed", "x", 1); }, "DJ `zed' could not be found"},
        {[&] { mgr.deleteDJ("zed"); }, "deleteDJ `zed' does not exist."},
        {[&] { mgr.unbanDJ("zed"); }, "DJ zed was not found"},
        {[&] { mgr.setDJInfo("zed", djMapInfo()); }, "setDJInfo `zed' does not exist."},
        {[&] { (void)mgr.getDJInfo("zed"); }, "getDJInfo `zed' does not exist."},
    };
    // A copy of the table, compared after the loop: an operation that fails has to leave the
    // accounts as they were.
    const auto before = mgr.getDJMap();
    for (const auto& c : cases) {
        try {
            c.op();
            // Reached only if the operation did not throw; without it, a call that wrongly
            // succeeds would go unnoticed.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_EQ(mgr.getDJMap(), before);
    // An unknown login is answered with false here, not with an exception as in the operations
    // above.
    EXPECT_FALSE(mgr.enableDJ("zed", true));

    mgr.addDJ("fay", "f", 7);
    const djMapInfo fay = mgr.getDJInfo("fay");
    EXPECT_EQ(fay.priority, 7);
    EXPECT_FALSE(fay.enabled || fay.archive || fay.cFlag);
    mgr.modifyDJ("fay", "g", 2);
    EXPECT_EQ(mgr.getDJInfo("fay").password, utf8("g"));
    std::vector<std::string> order;
    for (const auto& r : mgr.listDJs()) order.emplace_back(r.login.begin(), r.login.end());
    // The list comes sorted by login, with the account just added in its place.
    EXPECT_EQ(order, (std::vector<std::string>{"ann", "bob", "cat", "dan", "eve", "fay"}));
    mgr.deleteDJ("fay");
    EXPECT_FALSE(mgr.exists("fay"));
}

TEST(DJPasswords, CompareByteForByte)
{
    EXPECT_TRUE(djPasswordsEqual("abc", "abc"));
    EXPECT_TRUE(djPasswordsEqual("", ""));
    EXPECT_FALSE(djPasswordsEqual("abc", "abd"));
    EXPECT_FALSE(djPasswordsEqual("abc", "ab"));
    EXPECT_FALSE(djPasswordsEqual("ab", "abc"));
    // The explicit lengths keep the zero byte and what follows it. A comparison that stopped at
    // the zero would take both for "a".
    EXPECT_FALSE(djPasswordsEqual(utf8("a\0b", 3), utf8("a\0c", 3)));
    // A trailing zero byte counts as well: three bytes against two.
    EXPECT_FALSE(djPasswordsEqual(utf8("ab\0", 3), "ab"));
}

} // namespace
