// Any bytes as Vorbis comments, one per line, read as FLAC and as Ogg Vorbis
// comments; the tags render as both title documents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/quietlog.h"
#include "metadata/vorbiscomments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    std::vector<std::string> comments;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            comments.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(data[i]));
        }
    }
    comments.push_back(line);
    flacPicture picture;
    picture.mimeType = comments.front();
    picture.data.assign(data, data + size);
    metadata flac, ogg;
    readFlacComments(comments, {picture}, flac);
    if (!readOggComments(comments, ogg)) __builtin_trap();
    (void)flac.toRadioXML("");
    (void)ogg.toSongXML();
    double gain = 0;
    (void)ogg.getReplayGain(gain);
    drainQuietLog();
    return 0;
}
