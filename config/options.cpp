// The generated operations of every option and the text conversions.

#include "config/config.h"
#include "config/reader_internal.h"

#include "core/stringutil.h"

#include <climits>

namespace {

// atoi without its undefined behaviour: numbers beyond int saturate.
int readInt(const uniString::utf8& text)
{
    // Reading stops at the first character that is no digit, so "12abc" gives 12, while "abc" and
    // an empty text give 0. A text of 99999999999 gives 2147483647.
    const std::string s = text.hideAsString();
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

void config::convert(const uniString::utf8& text, int& out) { out = readInt(text); }
// Goes through int, so numbers above 2147483647 saturate there although unsigned could hold them.
void config::convert(const uniString::utf8& text, unsigned& out) { out = static_cast<unsigned>(readInt(text)); }
// Keeps the low 16 bits, so that a port above 32767 fits: 40000 is stored as -25536, and a cast
// back to uint16_t gives 40000 again.
void config::convert(const uniString::utf8& text, short& out)
{
    out = static_cast<short>(static_cast<uint16_t>(readInt(text)));
}
// Only a number other than 0 is true, so words such as "yes" or "true" read as false.
void config::convert(const uniString::utf8& text, bool& out) { out = readInt(text) != 0; }
void config::convert(const uniString::utf8& text, double& out)
{
    out = std::strtod(text.hideAsString().c_str(), nullptr);
}
void config::convert(const uniString::utf8& text, broadcastProtocol_t& out)
{
    out = static_cast<broadcastProtocol_t>(readInt(text));
}

// With an overload for each of these types, the generated fetch can call revert without knowing T.
// The enumeration is written as its number, the form convert reads.
uniString::utf8 config::revert(int value) { return stringUtil::tos(value); }
uniString::utf8 config::revert(unsigned value) { return stringUtil::tos(value); }
uniString::utf8 config::revert(short value) { return stringUtil::tos(value); }
uniString::utf8 config::revert(bool value) { return stringUtil::tos(value); }
uniString::utf8 config::revert(double value) { return stringUtil::tos(value); }
uniString::utf8 config::revert(broadcastProtocol_t value) { return stringUtil::tos(static_cast<int32_t>(value)); }

// ---- generated operations ----

#define CVMIXD_OPT_IMPL_SINGLE(key, X, T, def, check) \
    unsigned long config::count_##X() const { return 1; } \
    bool config::multi_##X() const { return false; } \
    void config::clear_##X() { m_##X.clear(); } \
    uniString::utf8 config::fetch_##X(unsigned long) const { return revert(fetchMulti(m_##X, 0, def)); } \
    void config::assign_##X(unsigned long, const uniString::utf8& text) \
    { \
        if (admit(key, 0, false, valueCheck_t::check, text)) assignMulti(m_##X, 0, text, def); \
    }

// The vector alone cannot tell a slot that was set from one that merely exists because a higher
// index was stored, so the _assigned set keeps the indexes given. A refused text changes neither.
// The index is inserted after the value is stored, so an exception in between does not mark the
// slot.
#define CVMIXD_OPT_IMPL_MULTI(key, X, T, def, check) \
    unsigned long config::count_##X() const { return m_##X.size(); } \
    bool config::multi_##X() const { return true; } \
    void config::clear_##X() \
    { \
        m_##X.clear(); \
        m_##X##_assigned.clear(); \
    } \
    uniString::utf8 config::fetch_##X(unsigned long index) const { return revert(fetchMulti(m_##X, index, def)); } \
    void config::assign_##X(unsigned long index, const uniString::utf8& text) \
    { \
        if (!admit(key, index, true, valueCheck_t::check, text)) return; \
        assignMulti(m_##X, index, text, def); \
        m_##X##_assigned.insert(index); \
    } \
    auto config::native_fetch_##X(unsigned long index) const -> T { return fetchMulti(m_##X, index, def); } \
    bool config::slotAssigned_##X(unsigned long index) const { return m_##X##_assigned.count(index) != 0; }

// Makes two readers of slot 0: X() takes the lock, and _X() is for code that already holds it.
#define CVMIXD_OPT_IMPLGET_GETTER(X, T, def) \
    auto config::X() const -> T \
    { \
        stackLock l(m_lock); \
        return _##X(); \
    } \
    auto config::_##X() const -> T { return fetchMulti(m_##X, 0, def); }
#define CVMIXD_OPT_IMPLGET_UNLOCKED(X, T, def) \
    auto config::_##X() const -> T { return fetchMulti(m_##X, 0, def); }
// Expands to nothing, but the name must exist, because CVMIXD_OPTION builds the macro name from
// the getter column.
#define CVMIXD_OPT_IMPLGET_NOGETTER(X, T, def)
#define CVMIXD_OPT_IMPLGET_NATIVE(X, T, def)
// Stores a typed value without the text conversion and without admit, so the caller has to check
// the range first, as deriveEndpoints does for stream ids.
#define CVMIXD_OPT_IMPLGET_NATIVE_RW(X, T, def) \
    void config::native_assign_##X(unsigned long index, const T& value) \
    { \
        native_assignMulti(m_##X, index, value, def); \
        m_##X##_assigned.insert(index); \
    }

// Each row of options.def becomes the functions of one option. The index column picks SINGLE or
// MULTI, the getter column picks the readers, and callback, restart, cls and registry are not used
// in this expansion.
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    CVMIXD_OPT_IMPL_##index(key, X, T, def, check) CVMIXD_OPT_IMPLGET_##getter(X, T, def)
#include "config/options.def"

// ---- checks ----

bool config::admit(const char* key, unsigned long index, bool multi, valueCheck_t check, const uniString::utf8& text)
{
    if (check == valueCheck_t::ANY) return true;
    uniString::utf8 what(key);
    if (multi) what += "_" + stringUtil::tos(index);
    const uniString::utf8 why = refusal(check, what, text);
    if (why.empty()) return true;
    // The caller must not store the text after a false result; that is what keeps the old value.
    deferredMessages.push_back("[CONFIG] " + why + "; keeping the previous value");
    return false;
}

bool config::storableText(const uniString::utf8& text)
{
    // A line feed ends a line of the file and a carriage return counts as a separator, so neither
    // could be read back as part of a value.
    for (const unsigned char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

namespace {

// Whether the expansion of the pattern may hold a path separator or "..":
// either in the pattern's own text, or from a conversion whose text is the
// locale's date (%D, %x, %c: "12/27/26", "27.12.2026").
bool patternMayLeaveFolder(const std::string& pattern)
{
    if (pattern.find_first_of("/\\") != std::string::npos || pattern.find("..") != std::string::npos) return true;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        // Flags, a width and the E or O modifier may stand between "%" and the letter, so "%-D",
        // "%10x" and "%Ex" have to be caught like the plain forms.
        size_t k = i + 1;
        while (k < pattern.size() && std::string("_-0^#").find(pattern[k]) != std::string::npos) ++k;
        while (k < pattern.size() && pattern[k] >= '0' && pattern[k] <= '9') ++k;
        if (k < pattern.size() && (pattern[k] == 'E' || pattern[k] == 'O')) ++k;
        if (k < pattern.size() && (pattern[k] == 'D' || pattern[k] == 'x' || pattern[k] == 'c')) return true;
        // Continues behind the conversion letter. In "%%D" the second "%" is consumed here, so the
        // D counts as plain text and the pattern passes.
        i = k;
    }
    return false;
}

} // namespace

// An empty result means accepted. Otherwise the text is a bare reason, to which callers add the
// "[CONFIG]" prefix and the place.
uniString::utf8 config::refusal(valueCheck_t check, const uniString::utf8& what, const uniString::utf8& text)
{
    if (check == valueCheck_t::ANY) return {};
    if (check == valueCheck_t::FILE_PATTERN) {
        if (!patternMayLeaveFolder(text.hideAsString())) return {};
        return "Value " + configReader::shown(text) + " of " + what +
               " could name a file outside its folder (a \"/\", \"\\\", \"..\" or a %D, %x or %c conversion)";
    }
    // Text without a number counts as 0, so "abc" fails POSITIVE and PORT1 but passes
    // NOT_NEGATIVE. Saturation keeps a huge number above the port limit instead of wrapping it
    // into range.
    const int value = readInt(text);
    if (check == valueCheck_t::NOT_NEGATIVE || check == valueCheck_t::POSITIVE) {
        // -3 would wrap to 4294967293 seconds, and a clock multiplier of 0 stops time.
        const int lowest = check == valueCheck_t::POSITIVE ? 1 : 0;
        if (value >= lowest) return {};
        return "Value " + configReader::shown(text) + " of " + what + " is out of range (" +
               stringUtil::tos(lowest) + " or more)";
    }
    // The other port checks admit 0, for which listenPortsLocked adds no entry.
    const int lowest = check == valueCheck_t::PORT1 ? 1 : 0;
    // The listener on port + 1 needs a port too: 65535 would leave it to the kernel.
    const int highest = check == valueCheck_t::LISTEN_PORT_PAIR ? 65534 : 65535;
    if (value >= lowest && value <= highest) return {};
    const uniString::utf8 why = highest < 65535 ? ": " + what + " + 1 is a port too" : uniString::utf8();
    return "Port " + configReader::shown(text) + " of " + what + " is out of range (" + stringUtil::tos(lowest) +
           " to " + stringUtil::tos(highest) + why + ")";
}
