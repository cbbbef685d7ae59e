/*
 * Turns playlist songs into display titles and into the XML that announces the next song and those
 * after it. nextSongSetXML() first loads the tags into the caller's set, then makes one escaped
 * line per song from songInfoTitle(). That takes the tags through the installed expander, or else
 * derives a title from the file name. The expander is one process-wide atomic pointer, never null.
 */
#include "playlists/songtitle.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "core/xmlescape.h"

#include <atomic>
#include <exception>

namespace {

uniString::utf8 artistDashTitle(const uniString::utf8& artist, const uniString::utf8&, const uniString::utf8& title,
                                const uniString::utf8&, const uniString::utf8&)
{
    // A missing part also drops the separator: an empty artist gives "Title", not " - Title".
    if (artist.empty()) return title;
    if (title.empty()) return artist;
    return artist + " - " + title;
}

std::atomic<displayPatternExpander_t> gExpander{&artistDashTitle};

void loadAll(nextSongSet& set)
{
    try {
        // One try block covers all the songs, so the first failure leaves the later ones unloaded;
        // unless loaded earlier, they have no tags and get their titles from their file names.
        set.nextSong().load();
        for (auto& s : set.lookAheadList()) s.load();
        if (!set.comingSoon().empty()) set.comingSoon().load();
    } catch (const std::exception& e) {
        // The cause can quote a path or a tag.
        logWarning("Could not load metadata because " + OVN_logger::logSafeText(e.what()));
    }
}

uniString::utf8 titleLine(const char* open, const songInfo& s, const char* close)
{
    // Only the title is escaped; the open and close texts are markup and go in as they are.
    return uniString::utf8("\t") + open + uniString::xmlEscape(songInfoTitle(s)) + close + "\n";
}

} // namespace

void setDisplayPatternExpander(displayPatternExpander_t expander)
{
    gExpander.store(expander ? expander : &artistDashTitle);
}

uniString::utf8 expandDisplayTitle(const uniString::utf8& artist, const uniString::utf8& album,
                                   const uniString::utf8& title, const uniString::utf8& year,
                                   const uniString::utf8& genre)
{
    return gExpander.load()(artist, album, title, year, genre);
}

uniString::utf8 songInfoTitle(const songInfo& song)
{
    const metadata& m = song.meta_data();
    // Year and genre are passed empty, so an expander gets neither for playlist songs.
    if (m.nameHasText() && gConfig.useMetadata())
        return expandDisplayTitle(m.getValueString(metadata::ARTIST()), m.getValueString(metadata::ALBUM()),
                                  m.getValueString(metadata::NAME()), uniString::utf8(), uniString::utf8());
    return metadata::filenameToName(song.filename(), gConfig.metadataPattern());
}

uniString::utf8 nextSongSetXML(nextSongSet& set)
{
    loadAll(set);
    const int limit = gConfig.nextLookAhead();
    uniString::utf8 text("<extension>\n");
    text += titleLine("<title seq=\"1\">", set.nextSong(), "</title>");
    if (limit > 0) {
        int seq = 2;
        for (const auto& s : set.lookAheadList()) {
            // Skipped before seq advances, so the numbers have no gap: entries A, empty, B become
            // 2 and 3.
            if (s.empty()) continue;
            const std::string open = "<title seq=\"" + stringUtil::tos(seq++) + "\">";
            text += titleLine(open.c_str(), s, "</title>");
        }
        // Inside the limit check, so with a limit of 0 or less the XML holds the first title
        // alone.
        if (!set.comingSoon().empty()) text += titleLine("<soon>", set.comingSoon(), "</soon>");
    }
    text += "</extension>\n";
    return text;
}
