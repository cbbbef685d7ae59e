#pragma once
// The cipher and authentication steps of a Pelorin DJ login, on their payload
// texts alone. Stateless and thread-safe. The key and the credentials are
// secrets: no text made here carries them, except the cipher reply, which
// hands the configured key to the DJ as the protocol asks.

#include "core/unistring.h"

#include <optional>
#include <string>
#include <string_view>

// The answer to a cipher request (0x1009).
struct plrnCipherAnswer {
    std::string reply;       // reply text, without its NUL
    bool accepted = false;   // version 2.1: the credentials that follow are enciphered
    uniString::utf8 warning; // log text of a refusal; empty when accepted
};
plrnCipherAnswer plrnCipherStep(const std::string& payload, const uniString::utf8& key);

// An authentication request (0x1001): version, stream id, login, password.
struct plrnAuthentication {
    bool parsed = false;     // exactly four fields
    bool readable = true;    // no field holds a NUL and enciphered fields were hexadecimal
    std::string version;     // the first field, "2" when there is none
    uniString::utf8 login;
    uniString::utf8 password;
};
// payload: without the NUL that ends it. cipherKey null: the credentials came
// in clear text.
plrnAuthentication plrnParseAuthentication(const std::string& payload, const uniString::utf8* cipherKey);

std::string plrnAuthAllowReply(const std::string& version);
std::string plrnAuthDenyReply(const std::string& version);
std::string plrnAuthParseErrorReply(const std::string& version);

// A credential enciphered by the DJ: hexadecimal text, completed with '0' to
// whole 16-digit blocks, each deciphered under the key; each 4-byte half
// counts up to its first zero byte. Empty gives empty; nullopt when a digit
// is not hexadecimal.
std::optional<uniString::utf8> plrnDecipherField(std::string_view hex, const uniString::utf8& key);
