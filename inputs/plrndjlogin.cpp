/*
 * Turns the payload texts of the cipher and authentication requests into answers and parsed
 * credentials, keeping no state between calls. The two steps are linked only through the caller:
 * once plrnCipherStep has accepted a request, the credentials come as hexadecimal text, and
 * plrnParseAuthentication deciphers them only when it is given the key. The reply functions at the
 * end merely frame the version that the parser returned.
 */
#include "inputs/plrndjlogin.h"

#include "broadcast/plrncipher.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

std::vector<std::string> fields(const std::string& text) { return stringUtil::tokenizer(text, ':'); }

// Calling front() on an empty vector would be undefined, so the case of no fields is caught first.
std::string versionOf(const std::vector<std::string>& f) { return f.empty() ? std::string("2") : f.front(); }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each digit shifts the earlier ones up by four bits, so "1a2B" gives 0x1A2B. More than eight
// digits would push the first ones out; the caller cuts pieces of eight.
std::optional<uint32_t> hexWord(std::string_view digits)
{
    uint32_t word = 0;
    for (const char c : digits) {
        const int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        word = (word << 4) | static_cast<uint32_t>(d);
    }
    return word;
}

// Goes from the highest byte down: 0x41420043 appends "AB" and leaves out the 0x43 behind the zero
// byte.
void appendHalf(uniString::utf8& out, uint32_t half)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(half >> shift);
        if (byte == 0) return;
        out.push_back(byte);
    }
}

} // namespace

plrnCipherAnswer plrnCipherStep(const std::string& payload, const uniString::utf8& key)
{
    const auto f = fields(payload);
    const std::string version = versionOf(f);
    plrnCipherAnswer answer;
    // "2.1" alone is accepted; "2.0" is a version error and "2.1:x", having two fields, a parse
    // error.
    if (f.size() == 1 && version == "2.1") {
        answer.accepted = true;
        answer.reply = "ACK:" + key.hideAsString();
    } else if (f.size() == 1) {
        answer.reply = "NAK:" + version + ":Version Error";
        answer.warning = "[DJPROTOCOLPLRN] Cipher request version error (" + OVN_logger::logSafeText(payload) + ")";
    } else {
        answer.reply = "NAK:" + version + ":Parse Error";
        answer.warning = "[DJPROTOCOLPLRN] Cipher request parse error (" + OVN_logger::logSafeText(payload) + ")";
    }
    return answer;
}

plrnAuthentication plrnParseAuthentication(const std::string& payload, const uniString::utf8* cipherKey)
{
    const auto f = fields(payload);
    plrnAuthentication auth;
    // Set before the field count is checked, so that a parse-error reply can still name the
    // version.
    auth.version = versionOf(f);
    // Here parsed stays false while readable is still true and both credentials are empty, so a
    // caller must look at parsed first.
    if (f.size() != 4) return auth;
    auth.parsed = true;
    // A NUL would end the text early for a DJ side written in C.
    auth.readable = std::none_of(f.begin(), f.end(), [](const std::string& x) { return x.find('\0') != std::string::npos; });
    auth.login = uniString::utf8(f[2]);
    auth.password = uniString::utf8(f[3]);
    if (cipherKey) {
        const auto login = plrnDecipherField(f[2], *cipherKey);
        const auto password = plrnDecipherField(f[3], *cipherKey);
        auth.readable = auth.readable && login && password;
        // A field that cannot be deciphered becomes empty, so its hexadecimal text is never left
        // behind as a login or password.
        auth.login = login.value_or(uniString::utf8());
        auth.password = password.value_or(uniString::utf8());
    }
    return auth;
}

std::string plrnAuthAllowReply(const std::string& version) { return "ACK:" + version + ":Allow"; }
std::string plrnAuthDenyReply(const std::string& version) { return "NAK:" + version + ":Deny"; }
std::string plrnAuthParseErrorReply(const std::string& version) { return "NAK:" + version + ":ParseError"; }

std::optional<uniString::utf8> plrnDecipherField(std::string_view hex, const uniString::utf8& key)
{
    uint32_t words[4];
    xteaKeyWords(reinterpret_cast<const unsigned char*>(key.data()), key.size(), words);
    std::string text(hex);
    // Rounds up to whole blocks: 20 digits become 32 by adding twelve '0'. An empty text stays
    // empty and the loop below does not run.
    text.resize((text.size() + 15) / 16 * 16, '0');
    uniString::utf8 out;
    for (size_t at = 0; at < text.size(); at += 16) {
        const auto first = hexWord(std::string_view(text).substr(at, 8));
        const auto second = hexWord(std::string_view(text).substr(at + 8, 8));
        // One bad digit refuses the whole field; the blocks already deciphered are not returned.
        if (!first || !second) return std::nullopt;
        uint32_t block[2] = {*first, *second};
        xteaDecipher(block, words, 32);
        appendHalf(out, block[0]);
        appendHalf(out, block[1]);
    }
    return out;
}
