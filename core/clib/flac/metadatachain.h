#pragma once
// Editing the Vorbis comments of a FLAC file through libFLAC's metadata chain.
// Every call owns its chain, iterator and blocks; one thread at a time per file.

#include <cstdio>
#include <functional>
#include <string>

namespace flacLib {

// Opens a new, empty temporary file for a whole-file rewrite; throws on failure.
using temporaryOpener = std::function<FILE*()>;

// Sets the comment name=value in the first VORBIS_COMMENT block of the FLAC
// file open for reading and writing in file: every comment of that name
// (compared without case) goes, the new one follows the rest. A file without
// such a block gets one after its last metadata block, with vendor "cvmixd".
// When the metadata fits where it was (padding taken as needed), file is
// rewritten in place and false returned; otherwise the whole new file is
// written to the file openTemporary gives and true returned (file unchanged).
// Throws std::runtime_error "<who> <cause> <path>[ <status>]" on failure.
bool setVorbisComment(const char* who, const std::string& path, FILE* file, const std::string& name,
                      const std::string& value, const temporaryOpener& openTemporary);

} // namespace flacLib
