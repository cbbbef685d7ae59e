#pragma once
// decogg: Ogg Vorbis playlist files to PCM through libvorbisfile, in blocks of
// at most 4096 bytes, each with the format of the logical stream it came from.
// Used by one thread at a time; every failure is a std::runtime_error, a
// decoderFileError whose text starts with the file's name.

#include "core/clib/vorbis/vorbisfile.h"
#include "audio/decoders/decoder.h"

#include <memory>
#include <string>
#include <vector>

// The text for one of libvorbisfile's open error codes; codes it does not list
// get "Ogg Vorbis open error <code>". Constant data, safe from any thread.
std::string oggOpenErrorText(int code);

class decogg final : public abstractDecoder {
public:
    static constexpr int pcmBytes = 4096;

    decogg();
    ~decogg() override;

    // Opens the stream and reads the first block ahead. Throws the open error
    // text, "OGG read error", or the format check's text for a stream that is
    // not 1 or 2 channels at 8000-96000 Hz.
    std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName, metadata& tags,
                                         pcmOutput_t output) override;
    // One block out; false at the end. Throws "OGG read error" (holes too) and
    // "Could not get OGG Vorbis stream info".
    bool diskDecode() override;
    // Length in samples per channel (0 when it cannot be measured). The tags
    // come from the Vorbis comments (cleared when there are none).
    void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                  double& seconds) override;

    // The current logical stream's comments ("KEY=value"), once openFile has returned.
    const std::vector<std::string>& comments() const { return m_comments; }

private:
    void measure(FILE* file, metadata& tags, uint64_t& length, double& seconds);
    bool decodePiece();
    void readBlock();

    uniString::utf8 m_fileName;
    vorbisLib::vorbisFile m_file; // reads the file that diskOpen took, which outlives it
    int m_channels = 0;
    long m_sampleRate = 0;
    std::unique_ptr<char[]> m_pcm;
    int m_bytes = 0;
    int m_bitstream = -10;
    pcmFrameGuard m_guard{"decogg"};
    std::vector<std::string> m_comments;
};
