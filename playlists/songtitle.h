#pragma once
// Display titles of playlist songs and the title XML of a song set (the
// "<extension>" text sent with each playlist song's title). No locks: they
// work on the caller's own copies.

#include "core/unistring.h"
#include "playlists/songinfo.h"

// The display title of one song (its metadata loaded beforehand): from its
// tags when it has a title tag and usemetadata is on, else from its file name.
uniString::utf8 songInfoTitle(const songInfo& song);

// Loads the metadata of the set's songs (a failure ends the loading with a
// warning) and builds the title XML. Never throws for a song that cannot be read.
uniString::utf8 nextSongSetXML(nextSongSet& set);

// How a display title is made of its parts, for the playlist's titles and the
// servers' title lines alike (the displaymetadatapattern option and its
// expansion belong to the title code of the broadcast outputs). Until one is
// installed, the artist and the title are joined by " - ". Install it before
// threads use the titles.
using displayPatternExpander_t = uniString::utf8 (*)(const uniString::utf8& artist, const uniString::utf8& album,
                                                     const uniString::utf8& title, const uniString::utf8& year,
                                                     const uniString::utf8& genre);
void setDisplayPatternExpander(displayPatternExpander_t expander);
// The display title of the parts by the installed expander. Thread-safe.
uniString::utf8 expandDisplayTitle(const uniString::utf8& artist, const uniString::utf8& album,
                                   const uniString::utf8& title, const uniString::utf8& year,
                                   const uniString::utf8& genre);
