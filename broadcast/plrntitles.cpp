#include "broadcast/plrntitles.h"

#include "config/config.h"
#include "core/log.h"
#include "metadata/valuefactory.h"

#include <exception>

namespace {

constexpr size_t chunkPrefix = 6;
constexpr size_t maxChunks = 32;

bool titleFromTags(const metadataSink::metaEntry& entry)
{
    return entry.songMetadata.nameHasText() && gConfig.useMetadata();
}

// A live source that has named nothing yet: no file name to parse and no
// document to pass on, but an empty title to send as it is.
bool emptyLiveTitle(const metadataSink::metaEntry& entry)
{
    return entry.title.empty() && entry.rawMetadata.empty() && !titleFromTags(entry);
}

// Tags of one empty title. (Built in place: a copy would stamp an encoder value.)
void emptyTitleTags(metadata& tags) { tags.insert(metadata::NAME(), makeMetaValue(metadata::NAME(), {""})); }

// A document of the other kind, converted; empty (with the error logged) when it is not well-formed.
template <typename Convert>
uniString::utf8 converted(const uniString::utf8& document, const char* kind, Convert convert)
{
    try {
        return convert(document);
    } catch (const std::exception& e) {
        logError(uniString::utf8("[PLRN2] ") + "Could not parse " + kind + " metadata " + e.what());
    } catch (...) {
        logError(uniString::utf8("[PLRN2] ") + "Could not parse " + kind + " metadata due to unknown exception");
    }
    return uniString::utf8();
}

void put16(std::string& out, size_t v)
{
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
}

} // namespace

uniString::utf8 make3901Metadata(const metadataSink::metaEntry& entry)
{
    if (emptyLiveTitle(entry)) {
        metadata tags;
        emptyTitleTags(tags);
        return tags.toSongXML();
    }
    if (entry.fromPlrnDJ1()) return entry.rawMetadata;
    if (entry.fromPlrnDJ2()) return converted(entry.rawMetadata, "3902", metadata::radioXMLToSongXML);
    // Plain text, decoded where it came in: decoding it again would turn "50%41" into "50A".
    if (entry.fromCorvaneDJ()) return metadata::filenameToSongXML(entry.title, "%N");
    if (titleFromTags(entry)) return entry.songMetadata.toSongXML();
    return metadata::filenameToSongXML(entry.title, gConfig.metadataPattern());
}

uniString::utf8 make3902Metadata(const metadataSink::metaEntry& entry)
{
    if (emptyLiveTitle(entry)) {
        metadata tags;
        emptyTitleTags(tags);
        return tags.toRadioXML(entry.extensionXML);
    }
    if (entry.fromPlrnDJ1()) return converted(entry.rawMetadata, "3901", metadata::songXMLToRadioXML);
    if (entry.fromPlrnDJ2()) return entry.rawMetadata;
    if (entry.fromCorvaneDJ()) return metadata::filenameToRadioXML(entry.title, "%N", "");
    if (titleFromTags(entry)) return entry.songMetadata.toRadioXML(entry.extensionXML);
    return metadata::filenameToRadioXML(entry.title, gConfig.metadataPattern(), entry.extensionXML);
}

size_t plrnTitleLimit(unsigned maxPayload)
{
    return maxPayload > chunkPrefix ? (maxPayload - chunkPrefix) * maxChunks : 0;
}

std::vector<std::string> plrnTitleChunks(const uniString::utf8& document, unsigned maxPayload)
{
    std::vector<std::string> chunks;
    const size_t n = document.size();
    if (n == 0 || n > plrnTitleLimit(maxPayload)) return chunks;
    const size_t chunk = maxPayload - chunkPrefix;
    const size_t span = (n + chunk - 1) / chunk;
    for (size_t index = 1, at = 0; at < n; ++index, at += chunk) {
        std::string payload;
        put16(payload, 1);
        put16(payload, span);
        put16(payload, index);
        payload.append(reinterpret_cast<const char*>(document.data()) + at, std::min(chunk, n - at));
        chunks.push_back(std::move(payload));
    }
    return chunks;
}
