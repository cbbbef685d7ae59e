#pragma once
// decaac: AAC in ADTS framing from the DJ or relay input ring to PCM. It finds
// each frame itself, takes it out of the ring whole and hands its access unit
// to the AAC decoder kit; bytes that do not begin a usable header are skipped
// up to the next one. Blocks go on with the decoder's own rate and channel
// count (HE-AAC doubles the rate, parametric stereo gives two channels).
// Used by the decode thread alone; the rings lock themselves.

#include "core/clib/faad/aackit.h"
#include "audio/decoders/decoder.h"

#include <cstdint>
#include <memory>

struct adtsHeader {
    uint32_t syncword = 0;
    uint32_t layer = 0;
    uint32_t id = 0;
    uint32_t protection_absent = 0;
    uint32_t profile = 0;
    uint32_t sampling_frequency_index = 0;
    uint32_t private_bit = 0;
    uint32_t channel_configuration = 0;
    uint32_t original_copy = 0;
    uint32_t home = 0;
    uint32_t frame_length = 0; // bytes, header included
    uint32_t adts_buffer_fullness = 0;
    uint32_t number_of_raw_data_blocks_in_frame = 0;
};

constexpr int adtsHeaderBytes = 7;
constexpr int adtsBadSyncword = 17;
constexpr int adtsBadLayer = 24;
constexpr int adtsRateIndex15 = 13;
constexpr int adtsRateIndex14 = 25;
constexpr int adtsRateIndex13 = 26;

// Fills h from the 7 header bytes; 0 for a usable header, else one of the codes above.
int parseAdtsHeader(const unsigned char* bytes, adtsHeader& h);
// The rate of indexes 0-12 (0 for others) and the channel count (configuration 7: 8).
unsigned adtsSampleRate(const adtsHeader& h);
unsigned adtsChannelCount(const adtsHeader& h);
// Header bytes before the access unit: 7, or 9 with a CRC.
unsigned adtsHeaderSize(const adtsHeader& h);
// A header that parses and whose frame holds a non-empty access unit.
bool adtsFrameUsable(const unsigned char* bytes, adtsHeader& h);
// The first offset in data[from, size) where a usable header begins; when none
// does, the first offset whose remaining bytes are too few to tell (at most
// size - 6), so that nothing that may still become a header is skipped.
size_t findAdtsSync(const unsigned char* data, size_t size, size_t from);

class decaac final : public abstractDecoder {
public:
    static constexpr unsigned maxFrameBytes = 8191;

    // Over FAAD2.
    decaac();
    // Over the given kit (never null).
    explicit decaac(std::unique_ptr<aacKit::kit> kit);
    ~decaac() override;

    // Refuses every file (closing it): "AAC decoder cannot be used for a disk source".
    std::pair<uint64_t, double> diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName, metadata& tags,
                                         pcmOutput_t output) override;
    bool diskDecode() override;
    void openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length,
                  double& seconds) override;

    // The frame step, the body of djDecode and relayDecode (whose finalizers
    // have nothing left). Takes at most one frame (or skips bytes that are no
    // header); when it must wait for more input it waits on the ring's writer,
    // at most the wait pause.
    // Passes only whole frames of 1 or 2 channels at 8000-96000 Hz; a block of
    // any other format is dropped with one error record per decoder.
    void frameStep(inputBuffer_t& input, const pcmOutput_t& output);

    // Bytes skipped so far while looking for a header.
    uint64_t skippedBytes() const { return m_skipped; }
    // The longest wait of a step that must wait for input (liveInputWait;
    // tests may shorten it, 0: no wait).
    void setWaitPause(unsigned microseconds) { m_waitPause = microseconds; }

private:
    void feed(inputBuffer_t& ring, const pcmOutput_t& stage) override { frameStep(ring, stage); }
    // Moves one frame into m_frame (m_frameReady) or skips bytes; false when
    // it has to wait for more input.
    bool takeFrame(inputBuffer_t& input);
    void skipToSync(inputBuffer_t& input, unsigned long available);
    bool confirmSync(inputBuffer_t& input, const adtsHeader& h);
    bool prepareDecoder(const adtsHeader& h);
    void decodeFrame(const adtsHeader& h, const pcmOutput_t& output);
    void passBlock(int sampleRate, int channels, const char* pcm, unsigned long bytes, const pcmOutput_t& output);

    std::unique_ptr<aacKit::kit> m_kit;
    std::unique_ptr<aacKit::decoder> m_decoder;
    std::unique_ptr<aacKit::outputBuffer> m_output;
    std::unique_ptr<aacKit::inputBuffer> m_input;
    aacKit::config m_config;               // what m_decoder was made for
    std::unique_ptr<unsigned char[]> m_frame; // one frame plus the next header
    adtsHeader m_header;                      // of the frame in m_frame
    bool m_frameReady = false;
    bool m_locked = true;                  // false after skipped bytes: the next frame must be confirmed
    uint64_t m_skipped = 0;
    bool m_formatReported = false;
    unsigned m_waitPause = std::chrono::microseconds(liveInputWait).count();
    unsigned long m_available = 0; // bytes the last frame step found in the ring
    pcmFrameGuard m_guard{"decaac"};
};
