/*
 * Turns an endpoint's encoder settings into an encoder object, or into the setting that stands in
 * its way. The type string is looked up in one table, and the kind found there picks the class
 * both for creating and for checking. Stream encoders are built as linked and attached to the link
 * before they are returned; file encoders are built bare. Creation runs no check of its own here,
 * so a caller that wants a reason asks refusedStreamEncoderSettings.
 */
#include "audio/encoders/aac.h"
#include "audio/encoders/encoder.h"
#include "audio/encoders/mp3.h"
#include "audio/resampler.h"

#include <iterator>
#include <string>
#include <utility>

namespace {

enum class encoderKind { none, mp3, aac };

struct encoderType {
    const char* name;
    encoderKind kind;
};

// Exact and case-sensitive: "MP3" is no type.
constexpr encoderType encoderTypes[] = {
    {"mp3", encoderKind::mp3}, {"mpeg", encoderKind::mp3}, {"aac", encoderKind::aac}, {"aacp", encoderKind::aac}};

encoderKind kindOf(const config::encoderInfo_t& e)
{
    // A type found in no row gives none, which both factories turn into a null pointer.
    for (const encoderType& t : encoderTypes)
        if (e.encoder == t.name) return t.kind;
    return encoderKind::none;
}

// The owner registers the encoder it makes; the encoder does not reach for the link itself.
template <typename E, typename... A>
std::unique_ptr<abstractEncoder> linkedEncoder(decoderEncoderLink& link, A&&... args)
{
    // Construction comes first, so a constructor that throws leaves no encoder registered with the
    // link.
    auto encoder = std::make_unique<specific_encoder<E>>(true, std::forward<A>(args)...);
    encoder->linkTo(link);
    return encoder;
}

// Rates and channels are passed apart from e so that refusedStreamEncoderSettings can swap in
// reference values one by one; quality and mode still come from e.
bool codecOpens(encoderKind kind, const config::encoderInfo_t& e, int sampleRate, int channels, int bitRate)
{
    switch (kind) {
    case encoderKind::mp3: return mp3enc::opens(sampleRate, channels, bitRate, e.mp3quality, e.mp3mode);
    case encoderKind::aac: return aacenc::opens(sampleRate, channels, bitRate);
    default: return false;
    }
}

std::string typeNames()
{
    std::string names;
    // The separator goes before each name but the first: "mp3, mpeg, aac, aacp".
    for (const encoderType& t : encoderTypes) names += (names.empty() ? "" : ", ") + std::string(t.name);
    return names;
}

} // namespace

std::unique_ptr<abstractEncoder> createStreamEncoder(const config::endpointInfo_t& endpoint, decoderEncoderLink& link)
{
    const config::encoderInfo_t& e = endpoint.encoderInfo;
    switch (kindOf(e)) {
    case encoderKind::mp3:
        return linkedEncoder<mp3enc>(link, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode);
    case encoderKind::aac: return linkedEncoder<aacenc>(link, e.samplerate, e.channels, e.bitrate);
    default: return nullptr;
    }
}

std::unique_ptr<encoderBase> createFileEncoder(const config::endpointInfo_t& endpoint)
{
    const config::encoderInfo_t& e = endpoint.encoderInfo;
    switch (kindOf(e)) {
    case encoderKind::mp3:
        return std::make_unique<mp3enc>(false, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode);
    case encoderKind::aac: return std::make_unique<aacenc>(false, e.samplerate, e.channels, e.bitrate);
    default: return nullptr;
    }
}

encoderRefusal refusedStreamEncoderSettings(const config::encoderInfo_t& e)
{
    const std::string type = e.encoder.hideAsString();
    const encoderKind kind = kindOf(e);
    if (kind == encoderKind::none) return {"encoder", "there is no encoder of type \"" + type + "\" (" + typeNames() + ")"};

    const std::string channels = "channels " + std::to_string(e.channels);
    const std::string rate = "samplerate " + std::to_string(e.samplerate);
    const std::string bitRate = "bitrate " + std::to_string(e.bitrate);
    const std::string encoder = "the " + type + " encoder";
    // The link feeds each stream encoder through a resampler.
    if (!resampler::formatSupported(referenceSampleRate, e.channels))
        return {"channels", "a stream takes no " + channels};
    // The channel count has just passed at the reference rate, so a refusal here is put down to
    // the sample rate.
    if (!resampler::formatSupported(e.samplerate, e.channels)) return {"samplerate", "a stream takes no " + rate};

    if (codecOpens(kind, e, e.samplerate, e.channels, e.bitrate)) return {};
    // One setting at a time against settings every encoder takes: the first
    // one refused is the one to name.
    if (!codecOpens(kind, e, referenceSampleRate, e.channels, referenceBitRate))
        return {"channels", encoder + " does not take " + channels};
    if (!codecOpens(kind, e, e.samplerate, e.channels, referenceBitRate))
        return {"samplerate", encoder + " does not take " + rate + " with " + channels};
    // Channels and sample rate passed with the reference bit rate, and the full set did not, so
    // the bit rate is what remains.
    return {"bitrate", encoder + " does not take " + bitRate + " at " + rate + " with " + channels};
}
