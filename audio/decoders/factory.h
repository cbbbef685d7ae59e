#pragma once
// Makes decoders by type name: a file suffix, or the stream type a DJ
// connection or relay reports. Stateless; thread-safe.

#include "audio/decoders/decoder.h"

#include <memory>

class decoderFactory {
public:
    // "mp3", "mpeg", "wav", "flac", "ogg", "aac", "aacp" after lower-casing the
    // ASCII letters; no trimming. Null for any other type (nothing logged).
    // Throws what the plugin's factory throws.
    std::unique_ptr<abstractDecoder> make(const uniString::utf8& type) const;
};

// true when make() knows the type: the one list of suffixes the decoders take.
bool isPlayableSuffix(const uniString::utf8& type);

// true when make() gives a decoder for the type that reads that live source:
// asked before a live stream of the type goes on the air.
bool decodesLive(const uniString::utf8& type, sourceKind kind);
