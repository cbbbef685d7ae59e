#pragma once
// The tag set of one song: text values keyed by tag frame id ("TIT2", "TPE1",
// "TALB", ...). So far it holds what the playlists need; the typed values and
// the tag readers come with the rest of the metadata subsystem.
// Not thread-safe; copies are independent.

#include "core/unistring.h"

#include <map>

class metadata {
public:
    static const uniString::utf8& ARTIST(); // "TPE1"
    static const uniString::utf8& ALBUM();  // "TALB"
    static const uniString::utf8& NAME();   // "TIT2"

    // Adds one value under the key; earlier values of the key stay first.
    void addValue(const uniString::utf8& key, const uniString::utf8& text);
    bool empty() const { return m_values.empty(); }
    void clear() { m_values.clear(); }

    // The first value under the key, "" when there is none.
    static uniString::utf8 getValueString(const metadata& m, const uniString::utf8& key);
    // true when the set holds no title (TIT2) value.
    static bool nameMissing(const metadata& m);
    // A title from a file name: the name without its folder ('/', '\\' or ':')
    // and without its suffix. The pattern is not interpreted yet.
    static uniString::utf8 filenameToName(const uniString::utf8& fileName, const uniString::utf8& pattern);

private:
    std::multimap<uniString::utf8, uniString::utf8> m_values;
};
