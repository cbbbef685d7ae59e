#pragma once
// One factory function per decoder plugin; each is implemented in its
// plugin's own file and listed in the type table of factory.cpp.
// Each returns a new decoder (never null) or throws std::runtime_error when
// the codec cannot be set up.

#include "audio/decoders/decoder.h"

#include <memory>

std::unique_ptr<abstractDecoder> makeMp3Decoder();  // decmp3: file, DJ, relay
std::unique_ptr<abstractDecoder> makeWavDecoder();  // decwav: file, capture
std::unique_ptr<abstractDecoder> makeFlacDecoder(); // decflac: file
std::unique_ptr<abstractDecoder> makeOggDecoder();  // decogg: file
std::unique_ptr<abstractDecoder> makeAacDecoder();  // decaac: DJ, relay
