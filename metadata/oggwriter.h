#pragma once
// The ReplayGain track gain of an Ogg Vorbis file, as the comment
// REPLAYGAIN_TRACK_GAIN of its comment header. The stream is rewritten into a
// temporary file beside the file and renamed over it, so a failure leaves the
// file as it was. A second call replaces the value. No lock.

#include "core/unistring.h"

#include <string>

// Throws std::runtime_error "OGG_addReplayGain <cause>".
void OGG_addReplayGain(const uniString::utf8& path, const std::string& gain);
