#include "broadcast/titletext.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "core/xmltree.h"
#include "metadata/filenamepattern.h"

#include <string>

namespace {

// prefix: "/metadata/song/" for a song document, "/metadata/" for a frame-keyed one.
uniString::utf8 documentTitle(const uniString::utf8& document, const std::string& prefix, const char* artistKey,
                              const char* albumKey, const char* nameKey)
{
    const std::unique_ptr<ovnxml::node> root = ovnxml::parseXML(document.hideAsString());
    const auto text = [&](const char* key) {
        return ovnxml::subNodeText<uniString::utf8>(root.get(), prefix + key, uniString::utf8());
    };
    return expandDisplayTitle(text(artistKey), text(albumKey), text(nameKey), uniString::utf8(), uniString::utf8());
}

uniString::utf8 tagsTitle(const metadata& tags)
{
    const auto value = [&](const std::string& key) { return stringUtil::stripWhitespace(tags.getValueString(key)); };
    return expandDisplayTitle(value("TPE1"), value("TALB"), value("TIT2"), value("TYER"), value("TCON"));
}

// The fields that the file-name pattern finds in the path; on a bad pattern
// or a path that does not fit it, the bare name as the name.
uniString::utf8 pathTitle(const uniString::utf8& path)
{
    try {
        const filenameMetadata::tokenMap tokens = parseFilename(gConfig.metadataPattern(), path);
        const auto value = [&](const char* key) {
            const auto it = tokens.find(uniString::utf8(key));
            return it == tokens.end() ? uniString::utf8() : it->second;
        };
        return expandDisplayTitle(value("TPE1"), value("TALB"), value("TIT2"), value("TYER"), value("TCON"));
    } catch (const std::exception& e) {
        logError("Failure converting filename to metadata " + OVN_logger::logSafeText(e.what()));
        return bareFileName(path);
    }
}

// The text after the last c; the text itself when there is none.
uniString::utf8 afterLast(const uniString::utf8& text, unsigned char c)
{
    const size_t at = text.rfind(c);
    return at == uniString::utf8::npos ? text : uniString::utf8(text.substr(at + 1));
}

} // namespace

uniString::utf8 bareFileName(const uniString::utf8& path)
{
    const size_t dot = path.rfind('.');
    uniString::utf8 name = dot == uniString::utf8::npos ? path : uniString::utf8(path.substr(0, dot));
    for (unsigned char c : {'/', '\\', ':'}) name = afterLast(name, c);
    return name;
}

uniString::utf8 corvaneTitleText(const metadataSink::metaEntry& entry)
{
    if (entry.fromPlrnDJ1()) return documentTitle(entry.rawMetadata, "/metadata/song/", "artist", "album", "name");
    if (entry.fromPlrnDJ2()) return documentTitle(entry.rawMetadata, "/metadata/", "TPE1", "TALB", "TIT2");
    if (entry.fromCorvaneDJ()) return entry.title;
    if (gConfig.useMetadata() && entry.songMetadata.nameHasText())
        return tagsTitle(entry.songMetadata);
    // A live source that has named nothing yet: no file name to parse.
    if (entry.title.empty()) return entry.title;
    return pathTitle(entry.title);
}
