#pragma once
// Sole owner of one libFLAC stream decoder and, once handed over, of the FILE*
// it reads. Callbacks reach a client through static noexcept trampolines on the
// thread that calls processUntilEndOfStream. Move-only; one thread at a time.

#include "core/fileutil.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flacLib {

struct streamInfo {
    unsigned channels = 0;
    unsigned sampleRate = 0;
    unsigned bitsPerSample = 0;
    unsigned maxBlockSize = 0; // samples per channel; 0 when the stream leaves it open
    uint64_t totalSamples = 0; // per channel; 0 when unknown
};

struct picture {
    uint32_t type = 0;
    std::string mimeType;
    std::string description;
    std::string data;
};

struct frame {
    unsigned sampleRate = 0;
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    unsigned blockSize = 0;                    // samples per channel
    const int32_t* const* channelData = nullptr; // one array per channel
};

class decoderClient {
public:
    // false aborts the decode.
    virtual bool frameDecoded(const frame& f) = 0;
    virtual void streamInfoBlock(const streamInfo& info) = 0;
    virtual void commentBlock(const std::vector<std::string>& comments) = 0;
    virtual void pictureBlock(const picture& p) = 0;
    // After the block flagged last (skipped when that block's handler threw).
    virtual void metadataEnd() = 0;
    // A stream error; statusName is libFLAC's name for it.
    virtual void decodeError(const char* statusName) = 0;
    // One of the handlers above threw, or libFLAC passed null pointers:
    // where is "writeCallback" or "metadataCallback".
    virtual void callbackFailed(const char* where, const std::string& cause) noexcept = 0;

protected:
    virtual ~decoderClient() = default;
};

class streamDecoder {
public:
    // Throws std::runtime_error "Error creating FLAC decoder" or the respond-all text.
    streamDecoder();
    // Finishes the decoder, which closes a file it took.
    ~streamDecoder();
    streamDecoder(const streamDecoder&) = delete;
    streamDecoder& operator=(const streamDecoder&) = delete;
    streamDecoder(streamDecoder&& o) noexcept;
    streamDecoder& operator=(streamDecoder&& o) noexcept;

    // Starts decoding the file for client (which must outlive the decoder's
    // use). libFLAC keeps the file when it took it; otherwise it is closed
    // here. Throws std::runtime_error with libFLAC's init status name.
    void initFile(fileUtil::filePtr file, decoderClient& client);
    bool initialised() const { return m_initialised; }

    // Decodes to the end; false on failure (stateText says why).
    bool processUntilEndOfStream();
    std::string stateText() const;

private:
    void release() noexcept;

    void* m_decoder = nullptr; // the FLAC__StreamDecoder (an unnamed struct in libFLAC's header)
    bool m_initialised = false;
};

} // namespace flacLib
