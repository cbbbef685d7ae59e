#pragma once
// decmp3: MPEG audio Layer III to 16-bit PCM for playlist files, the DJ stream
// and the relay stream (not capture). The frame decoding is the MP3 decoder
// kit's; this class moves bytes from the file or an input ring into it and
// hands every block, with its own format, on as whole frames.
//
// Used by one thread at a time. Every failure is a std::runtime_error (for a
// playlist file a decoderFileError naming it); after one the decoder is only
// fit to be deleted.

#include "core/clib/mpg123/mp3deckit.h"
#include "audio/decoders/decoder.h"

#include <cstdint>
#include <memory>

class decmp3 final : public abstractDecoder {
public:
    // Over the library kit. Throws "Error opening mp3 decoder instance".
    decmp3();
    // Over the given kit; null (a kit that could not be opened) throws as above.
    explicit decmp3(std::unique_ptr<mp3dec::kit> kit);
    ~decmp3() override;

    bool diskDecode() override;
    // Fills the tags from the ID3v2 tag or, failing that, the ID3v1 trailer
    // (cleared when there is neither); audio length in bytes (without the tags).
    void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                  double& seconds) override;

    // The DJ and relay paths: one fill from the ring (a wait on its writer
    // when nothing can be moved and no frame came out) and one decode call.
    void feedDecode(inputBuffer_t& input, const pcmOutput_t& output);
    // Delivers what the kit still holds; true while a block came out.
    bool feedFinalize(const pcmOutput_t& output);

    // The fuzz build sets a cache of a few frames, so that short files refill it.
#ifndef CVMIXD_MP3_FILE_CACHE_BYTES
#define CVMIXD_MP3_FILE_CACHE_BYTES 2048000
#endif
    static constexpr unsigned int fileCacheBytes = CVMIXD_MP3_FILE_CACHE_BYTES;
    static constexpr unsigned int feedBytes = 0x20000;
    static constexpr unsigned int pcmBytes = 0x20000;

private:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override { feedDecode(ring, stage); }
    bool finishFeed(const pcmOutput_t& stage) override { return feedFinalize(stage); }
    void measure(FILE* file, metadata& md, uint64_t& length, double& seconds);
    bool decodePiece();
    unsigned int readFileData(unsigned char* dst, unsigned int want);
    bool refillCache();
    unsigned int decodeOnce();
    const mp3dec::streamInfo& streamInfoOrThrow(const char* who, const char* what) const;
    double estimateSeconds(int64_t audioBytes) const;

    std::string m_logPrefix;
    std::unique_ptr<mp3dec::kit> m_kit;
    std::unique_ptr<unsigned char[]> m_fileCache;
    uint32_t m_cachePos = 0;
    uint32_t m_cacheFill = 0;
    int64_t m_audioBytesRemaining = 0;
    uniString::utf8 m_fileName;
    bool m_inputEnded = true;
    std::unique_ptr<unsigned char[]> m_feedBuffer;
    std::unique_ptr<unsigned char[]> m_pcmBuffer;
    pcmFrameGuard m_guard{"decmp3"};
};
