#pragma once
// The ReplayGain track gain of an MP3 or AAC file, as the ID3v2 frame TXXX
// "replaygain_track_gain". An existing tag keeps its version, frames and
// extended header; an earlier gain frame is replaced. The frame goes into the
// tag's padding when it fits (the tag is rewritten in place: meant for a
// disposable copy), otherwise the file is rebuilt in a temporary file beside
// it that is renamed over it. A file without an ID3v2 tag gets a new v2.3 tag
// filled from its ID3v1 trailer. A file that starts with a tag header that
// fails the validity test is refused, so no second tag is put in front of it.
// No lock; one thread per file.

#include "core/unistring.h"
#include "metadata/id3v2.h"
#include "metadata/metadata.h"

#include <string>
#include <vector>

extern const char* const id3ReplayGainDescription; // "replaygain_track_gain"

// Throws std::runtime_error "addReplayGain <cause>"; the readers' errors pass through.
void addReplayGain(const uniString::utf8& file, const std::string& gain);

// Frames and tags as written: text encoding 0, every text zero-terminated,
// frame size syncsafe for version 4 and big-endian otherwise.
ID3V2_blindData makeTXXXFrame(const std::string& description, const std::string& value, int majorVersion);
ID3V2_blindData makeCOMMFrame(const std::string& description, const std::string& text, int majorVersion);
ID3V2_blindData makeTextFrame(const std::string& key, const std::string& text, int majorVersion);
// A header without flags or padding, then the frames.
ID3V2_blindData makeID3V2Tag(const std::vector<ID3V2_blindData>& frames, int majorVersion);
// TIT2, TPE1, TALB, TYER, TCON, COMM "comment" (each where values holds the
// key, as text below 128), then the gain frame.
ID3V2_blindData makeID3V2TagFromMetadata(int majorVersion, const std::string& gain, const metadata& values);

// CRC-32 (ISO 3309) of the bytes, as the v2.3 extended header records it.
uint32_t id3Crc32(const unsigned char* p, size_t n);
