#pragma once
// Small text helpers shared by every subsystem. All are stateless and thread-safe.
// Classification and case change follow the classic C locale and are ASCII-only:
// element values from 0x80 upward belong to no class and are never changed.

#include "core/unistring.h"

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

namespace stringUtil {

namespace detail {
// Default ostream form of a double: %g with 6 significant digits, C locale.
std::string formatDouble(double v);

template <typename T> constexpr bool isCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
    std::is_same_v<T, wchar_t>;

template <typename T> std::string intText(T v, int base)
{
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    return std::string(buf, r.ptr);
}

// Element value as an unsigned number, so a negative char is 0x80 or above.
template <typename T> constexpr auto unit(T c) { return static_cast<std::make_unsigned_t<T>>(c); }
} // namespace detail

// Decimal text of an integer, "1"/"0" for bool, %g-like text (6 significant digits) for
// float and double, the characters of a char* (empty for null). Never throws on content.
// Character types are refused at compile time: cast to the number type you mean.
template <typename T> std::string tos(T v)
{
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "1" : "0";
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(!detail::isCharType<T>, "tos: cast a character to the number type you mean");
        return detail::intText(v, 10);
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::formatDouble(static_cast<double>(v));
    } else {
        static_assert(std::is_same_v<T, char*> || std::is_same_v<T, const char*>, "tos: unsupported type");
        return v ? std::string(v) : std::string();
    }
}
// A null pointer gives an empty text.
std::string tos(const char* s);
std::string tos(const std::string& s);

// Lower-case hexadecimal without prefix or leading zeros; a negative value is written
// as its two's complement of the type's width (tohex<int>(-1) is "ffffffff").
template <typename T> std::string tohex(T v)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "tohex: integer types only");
    return detail::intText(static_cast<std::make_unsigned_t<T>>(v), 16);
}

template <typename T> bool safe_is_space(T c)
{
    const auto u = detail::unit(c);
    return u == 0x20 || (u >= 0x09 && u <= 0x0D);
}
template <typename T> bool safe_is_alpha(T c)
{
    const auto u = detail::unit(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}
template <typename T> bool safe_is_digit(T c)
{
    const auto u = detail::unit(c);
    return u >= '0' && u <= '9';
}
// The white-space test handed to the trimming functions.
template <typename T> bool myspace(T c) { return safe_is_space(c); }

template <typename T> T safe_to_lower(T c)
{
    const auto u = detail::unit(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<T>(u + ('a' - 'A')) : c;
}
template <typename T> T safe_to_upper(T c)
{
    const auto u = detail::unit(c);
    return (u >= 'a' && u <= 'z') ? static_cast<T>(u - ('a' - 'A')) : c;
}

template <typename S> S toLower(const S& s)
{
    S r(s);
    for (auto& c : r) c = safe_to_lower(c);
    return r;
}
template <typename S> S toUpper(const S& s)
{
    S r(s);
    for (auto& c : r) c = safe_to_upper(c);
    return r;
}
// Equality after ASCII lower-casing; gives no order.
template <typename S> bool compareStringsWithoutCase(const S& a, const S& b) { return toLower(a) == toLower(b); }

// Predicate "element equals the given one" (what std::bind1st(std::equal_to) used to give).
template <typename T> struct equalTo {
    T value;
    bool operator()(T c) const { return value == c; }
};

// Tokens between the elements that p accepts; empty tokens are never returned.
template <typename S, typename Pred> std::vector<S> tokenizer_if(const S& s, Pred p)
{
    std::vector<S> result;
    S token;
    for (const auto c : s) {
        if (p(c)) {
            if (!token.empty()) result.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) result.push_back(token);
    return result;
}
template <typename S> std::vector<S> tokenizer(const S& s, typename S::value_type sep)
{
    return tokenizer_if(s, equalTo<typename S::value_type>{sep});
}

// Copy of s without the leading and/or trailing elements that p accepts.
template <typename S> S stripItem(const S& s, bool (*p)(typename S::value_type), bool leading, bool trailing)
{
    size_t front = 0;
    size_t back = s.size();
    if (leading)
        while (front < back && p(s[front])) ++front;
    if (trailing)
        while (back > front && p(s[back - 1])) --back;
    return S(s.substr(front, back - front));
}
template <typename S> S stripChar(const S& s, bool (*p)(typename S::value_type), bool leading, bool trailing)
{
    return stripItem(s, p, leading, trailing);
}
template <typename S> S stripWhitespace(const S& s)
{
    return stripChar(s, &myspace<typename S::value_type>, true, true);
}

// The line end of every text line the system writes: one LF.
std::string eol();

} // namespace stringUtil
