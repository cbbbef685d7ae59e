/*
 * Builds a title line in one walk over the pattern's bytes, with three flags carrying the state: a
 * percent sign is pending, a group is being skipped, and the last field written was empty.
 */
#include "broadcast/displaypattern.h"

#include "config/config.h"

namespace {

// The value a letter after "%" stands for; null for any other byte.
const uniString::utf8* fieldOf(unsigned char c, const displayFields& song, const stationTexts& station)
{
    switch (c) {
    case 'R': return &song.artist;
    case 'A': return &song.album;
    case 'N': return &song.name;
    case 'Y': return &song.year;
    case 'G': return &song.genre;
    case 't': return &station.name;
    case 'g': return &station.genre;
    case 'u': return &station.url;
    default: return nullptr;
    }
}

} // namespace

uniString::utf8 expandDisplayPattern(const uniString::utf8& pattern, const displayFields& song,
                                     const stationTexts& station)
{
    uniString::utf8 out;
    bool pending = false;
    bool skipping = false;
    // A group at the very start has no field before it, so it is never shown.
    bool lastEmpty = true;
    for (const unsigned char c : pattern) {
        // Fields inside a skipped group are never looked up, so lastEmpty still describes the
        // field before the group.
        if (skipping && c != ']') continue;
        if (c == '[') {
            if (lastEmpty) skipping = true;
        } else if (c == ']') {
            skipping = false;
        } else if (!pending) {
            if (c == '%')
                pending = true;
            else
                out += c;
        } else if (const uniString::utf8* value = fieldOf(c, song, station)) {
            out += *value;
            // With an empty artist, "%R[ - ]%N" gives just the name; with artist X and name Y it
            // gives "X - Y".
            lastEmpty = value->empty();
            pending = false;
        } else {
            // A letter that names no field stands for itself and its percent sign is dropped: "%%"
            // gives "%", "%x" gives "x".
            out += c;
            pending = false;
        }
    }
    return out;
}

uniString::utf8 expandDisplayMetadataPattern(const uniString::utf8& artist, const uniString::utf8& album,
                                             const uniString::utf8& name, const uniString::utf8& year,
                                             const uniString::utf8& genre)
{
    // The five song texts share one type, so the compiler would not notice a swapped order here.
    return expandDisplayPattern(gConfig.displayMetadataPattern(), {artist, album, name, year, genre},
                                {gConfig.icyName(), gConfig.icyGenre(), gConfig.icyUrl()});
}
