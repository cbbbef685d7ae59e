/*
 * Maps type names to decoder makers through one table, which findType searches for all three
 * public queries. The factory and the suffix and live checks therefore agree on the known names.
 * The live input ring pointers are defined here too, null until set.
 */
#include "audio/decoders/factory.h"

#include "core/stringutil.h"
#include "audio/decoders/plugins.h"

#include <array>
#include <string_view>

inputBuffer_t* gDjInputBuffer = nullptr;
inputBuffer_t* gCaptureInputBuffer = nullptr;
inputBuffer_t* gRelayInputBuffer = nullptr;

namespace {

struct decoderType {
    std::string_view name;
    std::unique_ptr<abstractDecoder> (*make)();
    sourceSet reads; // as the plugin's decoder declares them
};

// Must match the set the decoder passes to abstractDecoder: a source listed only here passes
// decodesLive, yet its first decode call throws.
constexpr sourceSet mp3Reads{sourceKind::dj, sourceKind::relay};
constexpr sourceSet aacReads{sourceKind::dj, sourceKind::relay};

// First match wins.
constexpr std::array<decoderType, 7> decoderTypes{{
    {"mp3", &makeMp3Decoder, mp3Reads},
    {"mpeg", &makeMp3Decoder, mp3Reads},
    {"wav", &makeWavDecoder, {sourceKind::capture}},
    {"flac", &makeFlacDecoder, {}},
    {"ogg", &makeOggDecoder, {}},
    {"aac", &makeAacDecoder, aacReads},
    {"aacp", &makeAacDecoder, aacReads},
}};

// Compares the whole lower-cased name, so "AACP" finds "aacp" but ".aac" finds nothing.
const decoderType* findType(const uniString::utf8& type)
{
    const std::string lower = stringUtil::toLower(type.hideAsString());
    for (const auto& t : decoderTypes)
        if (lower == t.name) return &t;
    return nullptr;
}

} // namespace

std::unique_ptr<abstractDecoder> decoderFactory::make(const uniString::utf8& type) const
{
    const decoderType* t = findType(type);
    return t ? t->make() : nullptr;
}

bool isPlayableSuffix(const uniString::utf8& type) { return findType(type) != nullptr; }

bool decodesLive(const uniString::utf8& type, sourceKind kind)
{
    const decoderType* t = findType(type);
    return t && t->reads.has(kind);
}
