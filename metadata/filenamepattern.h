#pragma once
// File-name patterns: "%N" title, "%R" artist, "%A" album, "%G" genre, "%Y" a
// four-digit year, "%#" digits not kept, "*" any text, "%%" a "%", "[...]" an
// optional part (not nested), every other character itself. A name is matched
// from its end; the values found are kept under their frame ids ("TIT2",
// "TPE1", "TALB", "TCON", "TYER"). One object serves one thread.

#include "core/unistring.h"

#include <cstddef>
#include <map>
#include <memory>

class filenameMetadata {
public:
    using tokenMap = std::map<uniString::utf8, uniString::utf8>;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(filenameMetadata&&) noexcept;
    filenameMetadata& operator=(filenameMetadata&&) noexcept;

    // Throws std::runtime_error on a bad pattern ("Unmatched ']' in pattern",
    // "Unknown symbol %x", ...) and uniString::badUnicodeData on bad UTF-8.
    void setPattern(const uniString::utf8& pattern);
    // Throws std::runtime_error when the text does not fit the pattern; the
    // tokens change only on success.
    void parse(const uniString::utf8& text);
    const tokenMap& getTokens() const;
    size_t countTokens();
    // The value under the key; an absent key is added with an empty value.
    uniString::utf8& operator[](const uniString::utf8& key);
    void deleteToken(const uniString::utf8& key);

    class impl;

private:
    impl& checked(const char* operation) const;
    std::unique_ptr<impl> m_impl;
};

// The tokens that the pattern finds in the text. Each pattern text is compiled
// once and kept (the few most recently used), so a changed option compiles
// anew on its first use. Throws what setPattern and parse throw. Thread-safe.
filenameMetadata::tokenMap parseFilename(const uniString::utf8& pattern, const uniString::utf8& text);
