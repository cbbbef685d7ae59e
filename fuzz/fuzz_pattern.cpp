// Any bytes as a file-name pattern, a newline, and a name: compiling and
// matching either throw std::runtime_error (bad UTF-8 included) or give tokens
// that are parts of the name as decoded (overlong forms, 36-bit forms and
// byte-order marks do not survive decoding byte for byte); the title forms
// never throw.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/support/quietlog.h"
#include "metadata/filenamepattern.h"
#include "metadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\n');
    const uniString::utf8 pattern(all.substr(0, cut));
    const uniString::utf8 name(cut == std::string::npos ? std::string() : all.substr(cut + 1));
    filenameMetadata f;
    try {
        f.setPattern(pattern);
        f.parse(name);
        const uniString::utf8 decoded = uniString::utf32ToUtf8(uniString::utf8ToUtf32(name, false), false);
        for (const auto& [key, value] : f.getTokens()) {
            if (value.empty() || decoded.find(value) == uniString::utf8::npos) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    (void)metadata::filenameToName(name, pattern);
    (void)metadata::filenameToSongXML(name, pattern);
    (void)metadata::filenameToRadioXML(name, pattern, "");
    drainQuietLog();
    return 0;
}
