#include "audio/link.h"
#include "audio/encoders/aac.h"
#include "audio/encoders/encoder.h"
#include "audio/encoders/mp3.h"

#include <string>
#include <utility>

namespace {

enum class encoderKind { none, mp3, aac };

// Exact and case-sensitive: "MP3" is no type.
encoderKind kindOf(const config::endpointInfo_t& endpoint)
{
    const std::string type = endpoint.encoderInfo.encoder.hideAsString();
    if (type == "mp3" || type == "mpeg") return encoderKind::mp3;
    if (type == "aac" || type == "aacp") return encoderKind::aac;
    return encoderKind::none;
}

// The owner registers the encoder it makes; the encoder does not reach for the link itself.
template <typename E, typename... A>
std::unique_ptr<abstractEncoder> linkedEncoder(decoderEncoderLink& link, A&&... args)
{
    auto encoder = std::make_unique<specific_encoder<E>>(true, std::forward<A>(args)...);
    encoder->linkTo(link);
    return encoder;
}

} // namespace

std::unique_ptr<abstractEncoder> createStreamEncoder(const config::endpointInfo_t& endpoint, decoderEncoderLink& link)
{
    const config::encoderInfo_t& e = endpoint.encoderInfo;
    switch (kindOf(endpoint)) {
    case encoderKind::mp3:
        return linkedEncoder<mp3enc>(link, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode);
    case encoderKind::aac: return linkedEncoder<aacenc>(link, e.samplerate, e.channels, e.bitrate);
    default: return nullptr;
    }
}

std::unique_ptr<encoderBase> createFileEncoder(const config::endpointInfo_t& endpoint)
{
    const config::encoderInfo_t& e = endpoint.encoderInfo;
    switch (kindOf(endpoint)) {
    case encoderKind::mp3:
        return std::make_unique<mp3enc>(false, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode);
    case encoderKind::aac: return std::make_unique<aacenc>(false, e.samplerate, e.channels, e.bitrate);
    default: return nullptr;
    }
}
