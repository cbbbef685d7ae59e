// The song XML and the frame XML of the title senders. Their bytes are fixed:
// the peers that receive them parse them as they are.
#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/xmlescape.h"
#include "core/xmltree.h"
#include "metadata/filenamepattern.h"
#include "metadata/metadata.h"

namespace {

using uniString::utf8;
using uniString::xmlEscape;

const char* const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char* const EOL = "\n";
const char* const TAB = "\t";
const char* const TABS = "\t\t";

// The suffix goes first, then the part before each kind of separator in turn, so slash, backslash
// and colon paths all go through the same steps.
utf8 bareName(const utf8& path)
{
    utf8 name = fileUtil::stripSuffix(path);
    for (const char* separator : {"/", "\\", ":"}) name = fileUtil::stripPath(name, utf8(separator));
    return name;
}

// The exception text can quote the file name, which is outside text, so it passes through
// logSafeText before it reaches the log.
void logFailure(const std::exception& e)
{
    logError("Failure converting filename to metadata " + OVN_logger::logSafeText(e.what()));
}

// The tokens of the name, or the failure logged and false.
bool tokensOf(const utf8& path, const utf8& pattern, filenameMetadata::tokenMap& tokens)
{
    // The map is assigned only when the parse succeeds. After a failure it is still as the caller
    // passed it, and each caller falls back to the bare name instead.
    try {
        tokens = parseFilename(pattern, path);
        return true;
    } catch (const std::exception& e) {
        logFailure(e);
        return false;
    }
}

// A token that is absent and one that is present but empty look the same to the caller.
utf8 token(const filenameMetadata::tokenMap& tokens, const std::string& key)
{
    const auto it = tokens.find(utf8(key));
    return it == tokens.end() ? utf8() : it->second;
}

// Only the text is escaped. The tag goes in as it stands, so it must already be a valid element
// name.
utf8 line(const char* indent, const std::string& tag, const utf8& text)
{
    return utf8(indent) + "<" + tag + ">" + xmlEscape(text) + "</" + tag + ">" + EOL;
}

// Opens two elements that songTail closes, so the two are used as a pair. Unlike frameHead it
// writes no XML declaration.
utf8 songHead() { return utf8("<metadata>") + EOL + TAB + "<length>0</length>" + EOL + TAB + "<song>" + EOL; }
utf8 songTail() { return utf8(TAB) + "</song>" + EOL + "</metadata>" + EOL; }
utf8 frameHead() { return utf8(declaration) + EOL + "<metadata>" + EOL; }

} // namespace

utf8 metadata::toSongXML() const
{
    // The order of the rows is the order of the elements. The pairs hold references to the keys,
    // not copies.
    const std::pair<const char*, const std::string&> fields[] = {
        {"name", NAME()},       {"artist", ARTIST()}, {"album", ALBUM()},
        {"comment", COMMENT()}, {"genre", GENRE()},   {"year", YEAR()},
    };
    utf8 r = songHead();
    // Each row adds its line without a test for an empty value, unlike filenameToSongXML, which
    // leaves empty fields out.
    for (const auto& [tag, key] : fields) r += utf8(TABS) + valueToRadioXML(tag, getValue(key)) + EOL;
    return r + songTail();
}

// Frames come out in the order of m_values, without the picture. A value that gives no XML leaves
// no blank line. The extension is inserted unescaped, so it must be finished XML or empty.
utf8 metadata::toRadioXML(const utf8& extension) const
{
    utf8 r = frameHead();
    for (const auto& [key, value] : m_values) {
        if (key == PICTURE()) continue;
        const utf8 xml = valueToXML(key, value.get());
        if (!xml.empty()) r += xml + EOL;
    }
    return r + extension + "</metadata>" + EOL;
}

// If the pattern fits but yields no name, the document has no name element; the bare file name
// stands in only when the parse fails.
utf8 metadata::filenameToSongXML(const utf8& path, const utf8& pattern)
{
    const std::pair<const char*, const std::string&> fields[] = {
        {"name", NAME()}, {"artist", ARTIST()}, {"album", ALBUM()}, {"genre", GENRE()}, {"year", YEAR()},
    };
    utf8 r = songHead();
    filenameMetadata::tokenMap tokens;
    if (tokensOf(path, pattern, tokens)) {
        for (const auto& [tag, key] : fields) {
            const utf8 value = token(tokens, key);
            if (!value.empty()) r += line(TABS, tag, value);
        }
    } else {
        r += line(TABS, "name", bareName(path));
    }
    return r + songTail();
}

utf8 metadata::filenameToRadioXML(const utf8& path, const utf8& pattern, const utf8& extension)
{
    utf8 r = frameHead();
    filenameMetadata::tokenMap tokens;
    if (tokensOf(path, pattern, tokens)) {
        // Every token is written, empty ones included, in map order, with its key as the element
        // name.
        for (const auto& [key, value] : tokens) r += line("", key.hideAsString(), value);
    } else {
        r += line("", NAME(), bareName(path));
    }
    return r + extension + "</metadata>" + EOL;
}

utf8 metadata::filenameToName(const utf8& path, const utf8& pattern)
{
    filenameMetadata::tokenMap tokens;
    utf8 name;
    if (tokensOf(path, pattern, tokens)) name = token(tokens, NAME());
    // The bare name covers both a failed parse and a parse without a name token.
    return name.empty() ? bareName(path) : name;
}

// Keeps just album, artist and name, in that order, and leaves out those that are empty. The head
// is frameHead, so this song document carries the XML declaration and has no length element,
// unlike that of toSongXML.
utf8 metadata::radioXMLToSongXML(const utf8& frameKeyedDocument)
{
    const auto tree = ovnxml::parseXML(frameKeyedDocument);
    const auto text = [&](const std::string& key) {
        return ovnxml::subNodeText<utf8>(tree.get(), "/metadata/" + key, utf8());
    };
    const utf8 artist = text(ARTIST()), album = text(ALBUM()), name = text(NAME());
    utf8 r = frameHead() + "<song>" + EOL;
    if (!album.empty()) r += line(TABS, "album", album);
    if (!artist.empty()) r += line(TABS, "artist", artist);
    if (!name.empty()) r += line(TABS, "name", name);
    return r + "</song>" + EOL + "</metadata>" + EOL;
}

// The counterpart of radioXMLToSongXML: reads the fixed song paths and writes the same three
// fields under their frame keys. Other fields of the song, such as genre or year, are not carried
// over.
utf8 metadata::songXMLToRadioXML(const utf8& songDocument)
{
    const auto tree = ovnxml::parseXML(songDocument);
    const auto text = [&](const char* path) { return ovnxml::subNodeText<utf8>(tree.get(), path, utf8()); };
    const utf8 artist = text("/metadata/song/artist"), album = text("/metadata/song/album"),
               name = text("/metadata/song/name");
    utf8 r = frameHead();
    if (!album.empty()) r += line(TABS, ALBUM(), album);
    if (!artist.empty()) r += line(TABS, ARTIST(), artist);
    if (!name.empty()) r += line(TABS, NAME(), name);
    return r + "</metadata>" + EOL;
}
