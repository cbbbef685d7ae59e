// Any bytes as the payload of a Pelorin DJ's cipher and authentication
// requests, in clear text and enciphered: the replies keep their fixed forms,
// the warnings reach the log free of control bytes, and a deciphered
// credential never holds a zero byte and is never longer than half its digits.
#include "core/log.h"
#include "inputs/plrndjlogin.h"
#include "support/quietlog.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const uniString::utf8 key("fuzzkey");

    const plrnCipherAnswer cipher = plrnCipherStep(payload, key);
    if (cipher.accepted != (cipher.reply == "ACK:fuzzkey")) __builtin_trap();
    if (!cipher.accepted && (!startsWith(cipher.reply, "NAK:") || cipher.warning.empty())) __builtin_trap();
    if (!cipher.warning.empty()) logWarning(cipher.warning);

    for (const uniString::utf8* k : {static_cast<const uniString::utf8*>(nullptr), &key}) {
        const plrnAuthentication auth = plrnParseAuthentication(payload, k);
        if (auth.version.empty()) __builtin_trap();
        if (!auth.parsed) continue;
        if (!k && payload.find(auth.login.hideAsString()) == std::string::npos) __builtin_trap();
        if (k && auth.readable)
            for (const uniString::utf8* field : {&auth.login, &auth.password})
                if (field->find(static_cast<unsigned char>(0)) != uniString::utf8::npos) __builtin_trap();
    }

    const auto field = plrnDecipherField(payload, key);
    if (field && field->size() > (payload.size() + 15) / 16 * 8) __builtin_trap();
    drainQuietLog();
    return 0;
}
