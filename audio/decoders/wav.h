#pragma once
// decwav: RIFF/WAVE files of 16-bit PCM (parsed here, the data passed on
// unchanged in blocks of at most 4,096 bytes), and the sound-card capture
// source (raw PCM from the capture ring at the configured format). Not for
// the DJ or relay source.
//
// Used by one thread at a time; a file's failures are decoderFileError naming it.

#include "audio/decoders/decoder.h"

#include <cstdint>
#include <memory>

class decwav final : public abstractDecoder {
public:
    decwav();
    ~decwav() override;

    bool diskDecode() override;
    // Leaves the metadata as it is (WAV files carry no tags here). Length is the
    // data chunk's bytes, bounded by what the file holds.
    void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                  double& seconds) override;

    // The capture path with its format named: up to one block from the ring,
    // or a wait on its writer when it is empty. captureDecode passes
    // capturesamplerate and capturechannels; captureFinalize has nothing left.
    void captureFrom(inputBuffer_t& input, int sampleRate, int channels, const pcmOutput_t& output);

    static constexpr unsigned int blockBytes = 4096;

    struct waveFormat {
        uint16_t formatTag = 0;
        uint16_t channels = 0;
        uint32_t sampleRate = 0;
        uint32_t avgBytesPerSec = 0;
        uint16_t blockAlign = 0;
        uint16_t bitsPerSample = 0;
    };
    const waveFormat& format() const { return m_format; }

private:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override;
    void measure(FILE* file, uint64_t& length, double& seconds);
    bool decodePiece();
    void walkChunks(FILE* file, int64_t fileLength);
    void readFormatChunk(FILE* file, uint32_t size);

    std::unique_ptr<char[]> m_pcmBuffer;
    uniString::utf8 m_fileName;
    int64_t m_dataRemaining = 0;
    bool m_atEnd = true;
    int64_t m_dataOffset = 0;
    uint32_t m_dataSize = 0;
    waveFormat m_format;
    pcmFrameGuard m_guard{"decwav"};
};
