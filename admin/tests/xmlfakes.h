/*
 * Lets account operations run without a source connection or a real clock. The tests fill and read
 * the public members directly: accounts holds the entries, onAir names the DJ taken to be playing,
 * and now is the time from which bans are counted. Unknown and duplicate logins throw
 * std::runtime_error in the add, modify, delete and unban calls.
 */
#pragma once
// Test support for the XML API operations: a DJ manager that keeps accounts
// the way the real one does, on a clock the test sets.

#include "config/config.h"
#include "engine/run.h"

#include <list>
#include <map>
#include <stdexcept>
#include <string>

// Accounts as the DJ manager keeps them, with the refusals of its account
// operations; the clock is the test's.
class accountDJs : public djManager {
public:
    void setDJMap(const std::map<uniString::utf8, djMapInfo>& a) override { accounts = a; }
    void banActiveDJ(long seconds) override
    {
        // Without this check an empty onAir would match the empty login in kickDJ and set
        // stopRequested with nobody playing.
        if (onAir.empty()) return;
        kickDJ(onAir, seconds);
    }
    bool enableDJ(const uniString::utf8& name, bool) override { return accounts.count(name) != 0; }
    void disableDJ(const uniString::utf8&) override {}
    void addDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) override
    {
        if (accounts.count(login)) throw std::runtime_error("DJ `" + login.hideAsString() + "' already exists");
        accounts[login] = djMapInfo(priority, login, password);
    }
    void modifyDJ(const uniString::utf8& login, const uniString::utf8& password, int priority) override
    {
        auto it = accounts.find(login);
        if (it == accounts.end()) throw std::runtime_error("DJ `" + login.hideAsString() + "' could not be found");
        it->second.password = password;
        it->second.priority = priority;
    }
    void deleteDJ(const uniString::utf8& login) override
    {
        if (!accounts.erase(login)) throw std::runtime_error("deleteDJ `" + login.hideAsString() + "' does not exist.");
    }
    // Stopping and banning are separate: a playing DJ without an account is still stopped, but
    // there is no entry to ban. With now at 1000000, 60 seconds give a banTime of 1000060.
    void kickDJ(const uniString::utf8& login, long seconds) override
    {
        if (login == onAir) stopRequested = true;
        auto it = accounts.find(login);
        if (it != accounts.end()) it->second.banTime = now + seconds;
    }
    void unbanDJ(const uniString::utf8& login) override
    {
        auto it = accounts.find(login);
        if (it == accounts.end()) throw std::runtime_error("DJ " + login.hideAsString() + " was not found");
        it->second.banTime = 0;
    }
    // Reports a ban that has run out as 0 in the returned copy; the stored entry keeps its old
    // time, which banOf still shows. A ban that ends exactly now still counts.
    std::list<djMapInfo> listDJs() override
    {
        std::list<djMapInfo> copy;
        for (auto [login, a] : accounts) {
            if (a.banTime != 0 && a.banTime < now) a.banTime = 0;
            copy.push_back(a);
        }
        return copy;
    }
    bool activeDJInfo(djMapInfo&, std::string&, std::string&, int&) override { return false; }
    void disallowTransition() override {}
    void allowTransition() override {}

    long banOf(const std::string& login) const { return accounts.at(uniString::utf8(login)).banTime; }

    std::map<uniString::utf8, djMapInfo> accounts;
    uniString::utf8 onAir;
    bool stopRequested = false;
    long now = 1'000'000;
};

