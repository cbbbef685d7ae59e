#pragma once
// The DJ title update behind "/admin.cgi" of the DJ title web server: a
// Corvane 1 DJ sends its titles as a query with its login and password, and
// only the DJ on the air may set one. Runs on the web server's thread; the DJ
// manager and the source-and-endpoint manager lock their own data.

#include "engine/sources.h"
#include "inputs/djmanager.h"

#include <optional>
#include <string>

class djTitleUpdate {
public:
    // Either may be null: no DJ manager means no DJ on the air, no endpoint
    // manager means titles go nowhere. Refused credentials count in the
    // guard's failed logins, and while it locks the peer out its updates are
    // refused whatever they carry; without a guard nothing is counted. All
    // outlive this object.
    djTitleUpdate(djSourceProvider* djs, currentSourceProvider* titles, djLoginGuard* guard = nullptr);

    // The query of the request (none without a "?") and the peer's address.
    // 1 after accepting a title, with the reply body written; 0 for a
    // refusal. A refusal of credentials is logged once per spell of failures.
    int operator()(const std::optional<std::string>& query, const std::string& peerAddress,
                   std::string& body) const;

private:
    bool credentialsRefused(const std::string& peerAddress, const uniString::utf8& login, const char* why) const;

    djSourceProvider* const m_djs;
    currentSourceProvider* const m_titles;
    djLoginGuard* const m_guard;
};

// The title of a "song=" value: percent escapes decoded once, UTF-8 or
// ISO-8859-1 alike made UTF-8, control characters other than TAB, LF and CR
// dropped. A value cut at its byte bound (cut) loses the character it cut in two.
uniString::utf8 titleFromQueryValue(const std::string& value, bool cut = false);

// Equal length and bytes, in a time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);
