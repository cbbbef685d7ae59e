// Any bytes through the query parser and both decoders; the strict decoder may
// only fail with std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/urlutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    urlUtils::urlQuery q;
    q.parseString(text);
    (void)q.toString();
    (void)q.keyValue("period", 100);
    urlUtils::unescapeString(text);
    try {
        urlUtils::unescapeTHROW(text);
    } catch (const std::runtime_error&) {
    }
    // Escaping then strict decoding gives the bytes back.
    if (urlUtils::unescapeTHROW(urlUtils::escapeURI(uniString::utf8(text))) != text) __builtin_trap();
    return 0;
}
