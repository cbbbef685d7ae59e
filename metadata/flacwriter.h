#pragma once
// The ReplayGain track gain of a FLAC file, as its Vorbis comment
// REPLAYGAIN_TRACK_GAIN. Meant for a disposable copy: a failure can leave the
// file half written when libFLAC writes in place. A second call replaces the
// value. No lock; one thread per file.

#include "core/unistring.h"

#include <string>

extern const char* const replayGainTrackGainName; // "REPLAYGAIN_TRACK_GAIN"

// Throws std::runtime_error "FLAC_addReplayGain <cause>".
void FLAC_addReplayGain(const uniString::utf8& path, const std::string& gain);
