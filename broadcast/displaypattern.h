#pragma once
// The display pattern (displaymetadatapattern): one title line made of a
// song's artist, album, name, year and genre and the station's texts. "%R",
// "%A", "%N", "%Y", "%G" are the song's fields, "%t", "%g", "%u" the station's
// name, genre and URL, "%%" a "%"; "[...]" shows its text only when the field
// just before it was not empty (groups do not nest). Never fails on any
// pattern. Stateless; thread-safe.

#include "core/unistring.h"

struct displayFields {
    uniString::utf8 artist, album, name, year, genre;
};

struct stationTexts {
    uniString::utf8 name, genre, url;
};

uniString::utf8 expandDisplayPattern(const uniString::utf8& pattern, const displayFields& song,
                                     const stationTexts& station);

// The same with the pattern and the station's texts read from the
// configuration at each call, so a change applies to the next title.
uniString::utf8 expandDisplayMetadataPattern(const uniString::utf8& artist, const uniString::utf8& album,
                                             const uniString::utf8& name, const uniString::utf8& year,
                                             const uniString::utf8& genre);
