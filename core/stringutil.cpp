#include "core/stringutil.h"

#include <charconv>

namespace stringUtil {

std::string detail::formatDouble(double v)
{
    // to_chars is locale-independent, so a process locale can never turn "." into ",".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

std::string tos(const char* s) { return s ? std::string(s) : std::string(); }
std::string tos(const std::string& s) { return s; }

std::string eol() { return "\n"; }

} // namespace stringUtil
