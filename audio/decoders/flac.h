#pragma once
// decflac: 16-bit FLAC playlist files (1 or 2 channels, 8000-96000 Hz) to PCM.
// A FLAC thread of its own runs libFLAC and hands over one decoded block at a
// time: over the file that diskOpen took, or over a duplicate of the caller's
// file for openFile alone. Used by one thread at a time; every failure is a
// decoderFileError whose text starts with the file's name.

#include "core/fileutil.h"
#include "core/thread.h"
#include "audio/decoders/decoder.h"

#include <memory>
#include <string>
#include <vector>

class flacthread;

class decflac final : public abstractDecoder {
public:
    // Throws "Error creating FLAC decoder" when libFLAC cannot make a decoder.
    decflac();
    // Stops and joins the FLAC thread.
    ~decflac() override;

    std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName, metadata& tags,
                                         pcmOutput_t output) override;
    // Hands over the next block; false at the end (or once the daemon stops).
    // Throws the FLAC thread's error after the last good block.
    bool diskDecode() override;
    // Starts the FLAC thread and waits for the stream format; length is in
    // samples per channel. The tags come from the Vorbis comments and pictures
    // (cleared when the daemon stops meanwhile).
    void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                  double& seconds) override;

    // The file's Vorbis comments ("KEY=value"), once openFile has returned.
    const std::vector<std::string>& comments() const { return m_comments; }

private:
    void startThread(fileUtil::filePtr file, metadata& tags, uint64_t& length, double& seconds);
    bool decodePiece();

    std::unique_ptr<Tthread<flacthread>> m_impl;
    bool m_threadStarted = false;
    uniString::utf8 m_fileName;
    std::vector<std::string> m_comments;
    pcmOutput_t m_output;
    pcmFrameGuard m_guard{"decflac"};
};
