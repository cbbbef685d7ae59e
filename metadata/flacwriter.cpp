/*
 * Sets the track gain comment of one FLAC file, either within the open file or by way of a
 * temporary file that then replaces it.
 */
#include "metadata/flacwriter.h"

#include "core/clib/flac/metadatachain.h"
#include "core/fileutil.h"
#include "metadata/writertemp.h"

#include <memory>
#include <optional>
#include <stdexcept>

const char* const replayGainTrackGainName = "REPLAYGAIN_TRACK_GAIN";

void FLAC_addReplayGain(const uniString::utf8& path, const std::string& gain)
{
    static const char who[] = "FLAC_addReplayGain";
    const std::string name = path.hideAsString();
    fileUtil::filePtr file = fileUtil::openFile(path, "r+b");
    if (!file) throw std::runtime_error(std::string(who) + " Could not open file " + name);
    // Made only when the metadata outgrows its room; then it takes the whole new file.
    std::optional<writerTemporary> temporary;
    const bool rewritten = flacLib::setVorbisComment(who, name, file.get(), replayGainTrackGainName, gain, [&] {
        temporary.emplace(who, path, "_flac_tmp_");
        return temporary->file();
    });
    // Buffered writes may fail only when flushed, so without this check a full disk could pass for
    // success.
    if (!rewritten) {
        if (std::fflush(file.get()) != 0) throw std::runtime_error(std::string(who) + " write failed for file " + name);
        return;
    }
    // Closed first, since some platforms do not let an open file be replaced.
    file.reset();
    temporary->replaceTarget();
}
