#pragma once
// Text types of the whole system. utf8 is a plain byte string holding UTF-8 by
// convention; nothing here looks at the bytes except the coders (unicoders.cpp).
// The coders keep no state: any thread may convert its own values at any time.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace uniString {

class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string& msg) : std::runtime_error(msg) {}
};

template <typename T> size_t strlen(const T* s)
{
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

template <typename T> size_t strlen(const T* s, size_t bound)
{
    if (!s) return 0;
    size_t n = 0;
    while (n < bound && s[n]) ++n;
    return n;
}

class utf8 : public std::basic_string<unsigned char> {
public:
    using base = std::basic_string<unsigned char>;
    using base::base;

    utf8() = default;
    utf8(const char* s) : base(reinterpret_cast<const unsigned char*>(s ? s : ""), uniString::strlen(s)) {}
    utf8(const unsigned char* s) : base(s ? s : reinterpret_cast<const unsigned char*>(""), uniString::strlen(s)) {}
    // A null pointer gives an empty string whatever the count.
    utf8(const char* s, size_t n) : utf8(reinterpret_cast<const unsigned char*>(s), n) {}
    utf8(const unsigned char* s, size_t n) { if (s) base::assign(s, n); }
    utf8(const std::string& s) : base(reinterpret_cast<const unsigned char*>(s.data()), s.size()) {}
    utf8(const base& s) : base(s) {}
    utf8(size_t n, unsigned char b) : base(n, b) {}

    utf8 operator+(const utf8& r) const { utf8 t(*this); t.base::append(r); return t; }
    utf8 operator+(const char* r) const { utf8 t(*this); t += r; return t; }
    utf8 operator+(const std::string& r) const { utf8 t(*this); t += r; return t; }
    utf8 operator+(char c) const { utf8 t(*this); t.push_back(static_cast<unsigned char>(c)); return t; }

    // The base's own forms (const unsigned char*, initializer lists, views) stay usable.
    using base::operator+=;
    utf8& operator+=(const char* r)
    {
        if (r) base::append(reinterpret_cast<const unsigned char*>(r), uniString::strlen(r));
        return *this;
    }
    utf8& operator+=(const std::string& r)
    {
        base::append(reinterpret_cast<const unsigned char*>(r.data()), r.size());
        return *this;
    }
    utf8& operator+=(const utf8& r) { base::append(r); return *this; }
    utf8& operator+=(const base& r) { base::append(r); return *this; }
    utf8& operator+=(unsigned char* r)
    {
        if (r) base::append(r, uniString::strlen(r));
        return *this;
    }
    // One byte each: an int appends its low 8 bits, never its decimal text.
    utf8& operator+=(unsigned char c) { push_back(c); return *this; }
    utf8& operator+=(char c) { push_back(static_cast<unsigned char>(c)); return *this; }
    utf8& operator+=(int c) { push_back(static_cast<unsigned char>(c)); return *this; }

    template <typename It> bool equals(It first, It last) const
    {
        if (static_cast<size_t>(last - first) != size()) return false;
        for (size_t i = 0; i < size(); ++i, ++first)
            if (static_cast<unsigned char>(*first) != (*this)[i]) return false;
        return true;
    }
    bool operator==(const char* s) const
    {
        const char* p = s ? s : "";
        return equals(p, p + uniString::strlen(p));
    }
    bool operator==(const utf8& r) const { return static_cast<const base&>(*this) == static_cast<const base&>(r); }
    auto operator<=>(const utf8& r) const { return static_cast<const base&>(*this) <=> static_cast<const base&>(r); }

    std::string hideAsString() const { return std::string(reinterpret_cast<const char*>(data()), size()); }

    // Never throws on content: malformed input falls back to the raw bytes.
    std::string toANSI(bool latin1) const;
    // Throws badUnicodeData when the bytes are not well-formed UTF-8.
    void validate(bool allowIncomplete) const;
};

inline utf8 operator+(const char* l, const utf8& r) { return utf8(l) + r; }
inline utf8 operator+(const std::string& l, const utf8& r) { return utf8(l) + r; }

class utf16 : public std::basic_string<unsigned short> {
public:
    using base = std::basic_string<unsigned short>;
    using base::base;
    utf16() = default;
    utf16(const unsigned short* s) { if (s) base::assign(s, uniString::strlen(s)); }
    utf16(const base& s) : base(s) {}
};

class utf32 : public std::basic_string<unsigned int> {
public:
    using base = std::basic_string<unsigned int>;
    using base::base;
    utf32() = default;
    utf32(const unsigned int* s) { if (s) base::assign(s, uniString::strlen(s)); }
    utf32(const base& s) : base(s) {}
    utf32(base::const_reverse_iterator first, base::const_reverse_iterator last) : base(first, last) {}
};

// ---- Coders. Decoders throw badUnicodeData ("Bad UTF-8 code (ff) at position 0",
// "Bad UTF-8 data. Ending sequence is incomplete", and the same for UTF-16; numbers in
// lower-case hex) and leave a given target untouched when they throw. U+FEFF is dropped
// by every decoder. allowIncomplete accepts a sequence cut short at the very end.
// hostOrder false means every UTF-16 unit is byte-swapped on the way in and out.

// Appends the UTF-8 bytes of one code point (any 32-bit value, up to seven bytes).
void codepointToUtf8(unsigned int c, utf8& out);
void codepointToUtf8(unsigned int c, std::string& out);

utf8 utf32ToUtf8(const utf32& in, bool addBom);
void utf32ToUtf8(utf8& out, const utf32& in, bool addBom);
void utf32ToUtf8(std::string& out, const utf32& in, bool addBom);

// Code points above U+10FFFF keep only their low 20 bits above 0x10000.
utf16 utf32ToUtf16(const utf32& in, bool addBom, bool hostOrder);
void utf32ToUtf16(utf16& out, const utf32& in, bool addBom, bool hostOrder);

// One code point per byte. The target is cleared first, except by appendLatin1ToUtf32.
void latin1ToUtf32(utf32& out, const unsigned char* p, size_t n);
void latin1ToUtf32(utf32& out, const char* p, size_t n);
void latin1ToUtf32(utf32& out, const unsigned char* s);
void latin1ToUtf32(utf32& out, const std::string& s);
void appendLatin1ToUtf32(utf32& out, const unsigned char* s);

// Replaces out with the code points of [first, last).
void decodeUtf8(utf32& out, const unsigned char* first, const unsigned char* last, bool allowIncomplete);
void validateUtf8(const unsigned char* first, const unsigned char* last, bool allowIncomplete);

// NUL-terminated forms take a null pointer as an empty text.
utf32 utf8ToUtf32(const char* p, size_t n, bool allowIncomplete);
utf32 utf8ToUtf32(const unsigned char* p, size_t n, bool allowIncomplete);
utf32 utf8ToUtf32(const char* s, bool allowIncomplete);
utf32 utf8ToUtf32(const unsigned char* s, bool allowIncomplete);
utf32 utf8ToUtf32(const utf8& s, bool allowIncomplete);
utf32 utf8ToUtf32(const std::string& s, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const char* p, size_t n, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const unsigned char* p, size_t n, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const char* s, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const unsigned char* s, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const utf8& s, bool allowIncomplete);
void utf8ToUtf32(utf32& out, const std::string& s, bool allowIncomplete);
// A count without allowIncomplete would silently pick the NUL-terminated form.
utf32 utf8ToUtf32(const char* p, size_t n) = delete;
utf32 utf8ToUtf32(const unsigned char* p, size_t n) = delete;
void utf8ToUtf32(utf32& out, const char* p, size_t n) = delete;
void utf8ToUtf32(utf32& out, const unsigned char* p, size_t n) = delete;

// A mark FEFF/FFFE anywhere switches the byte order for the rest of the text.
void decodeUtf16(utf32& out, const unsigned short* first, const unsigned short* last, bool hostOrder,
                 bool allowIncomplete);
utf32 utf16ToUtf32(const unsigned short* p, size_t n, bool hostOrder, bool allowIncomplete);
utf32 utf16ToUtf32(const unsigned short* s, bool hostOrder, bool allowIncomplete);
utf32 utf16ToUtf32(const utf16& s, bool hostOrder, bool allowIncomplete);
void utf16ToUtf32(utf32& out, const unsigned short* p, size_t n, bool hostOrder, bool allowIncomplete);
void utf16ToUtf32(utf32& out, const unsigned short* s, bool hostOrder, bool allowIncomplete);
void utf16ToUtf32(utf32& out, const utf16& s, bool hostOrder, bool allowIncomplete);
utf32 utf16ToUtf32(const unsigned short* p, size_t n, bool hostOrder) = delete;
void utf16ToUtf32(utf32& out, const unsigned short* p, size_t n, bool hostOrder) = delete;

template <typename T> bool is_a_number(T c) { return c >= 48 && c <= 57; }
template <typename It> bool is_a_number(It first, It last)
{
    for (; first != last; ++first)
        if (!is_a_number(*first)) return false;
    return true;
}

} // namespace uniString

namespace stlx {
template <typename T> void delete_fntr(T* p) { delete p; }
}
