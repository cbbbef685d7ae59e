/*
 * Turns ADTS-framed AAC from a live input ring into 16-bit PCM, at most one frame a step.
 * frameStep has takeFrame peek at the ring, which then waits, drops bytes or moves one whole frame
 * into m_frame. A ready frame goes through prepareDecoder, the kit's decoder and passBlock to the
 * output. Peeks, discards and frames share m_frame, so its bytes last only until the next ring
 * access. Skipping clears m_locked, and confirmSync sets it again.
 */
#include "audio/decoders/aac.h"

#include "core/clib/faad/faadkit.h"
#include "core/log.h"
#include "core/runflag.h"
#include "audio/decoders/plugins.h"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>

static_assert(std::endian::native == std::endian::little, "the kit's 16-bit samples are passed on as they are");

namespace {

constexpr std::array<unsigned, 13> adtsRates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};

// Room for the largest frame and the header after it.
constexpr unsigned frameAreaBytes = decaac::maxFrameBytes + adtsHeaderBytes;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Sample rate and channel count are left out because prepareDecoder derives both from the index
// and configuration compared here.
bool sameConfig(const aacKit::config& a, const aacKit::config& b)
{
    return a.audioObjectType == b.audioObjectType && a.samplingFrequencyIndex == b.samplingFrequencyIndex &&
           a.channelConfiguration == b.channelConfiguration;
}

} // namespace

// ---- ADTS headers

int parseAdtsHeader(const unsigned char* b, adtsHeader& h)
{
    h.syncword = (uint32_t(b[0]) << 4) | (b[1] >> 4);
    // This return and the layer one leave the later fields of h as they were; the rate index codes
    // come after all fields are filled.
    if (h.syncword != 0xFFF) return adtsBadSyncword;
    h.id = (b[1] >> 3) & 1;
    h.layer = (b[1] >> 1) & 3;
    if (h.layer != 0) return adtsBadLayer;
    h.protection_absent = b[1] & 1;
    h.profile = b[2] >> 6;
    h.sampling_frequency_index = (b[2] >> 2) & 15;
    h.private_bit = (b[2] >> 1) & 1;
    h.channel_configuration = ((b[2] & 1) << 2) | (b[3] >> 6);
    h.original_copy = (b[3] >> 5) & 1;
    h.home = (b[3] >> 4) & 1;
    // Thirteen bits, so at most 8191, which is maxFrameBytes and keeps a frame within m_frame. Low
    // bits 1 in b[3], b[4] of 0 and b[5] of 0x20 give 2048 + 0 + 1 = 2049.
    h.frame_length = ((uint32_t(b[3]) & 3) << 11) | (uint32_t(b[4]) << 3) | (b[5] >> 5);
    h.adts_buffer_fullness = ((uint32_t(b[5]) & 31) << 6) | (b[6] >> 2);
    h.number_of_raw_data_blocks_in_frame = b[6] & 3;
    if (h.sampling_frequency_index == 15) return adtsRateIndex15;
    if (h.sampling_frequency_index == 14) return adtsRateIndex14;
    if (h.sampling_frequency_index == 13) return adtsRateIndex13;
    return 0;
}

unsigned adtsSampleRate(const adtsHeader& h)
{
    return h.sampling_frequency_index < adtsRates.size() ? adtsRates[h.sampling_frequency_index] : 0;
}

unsigned adtsChannelCount(const adtsHeader& h)
{
    return h.channel_configuration == 7 ? 8 : h.channel_configuration;
}

unsigned adtsHeaderSize(const adtsHeader& h) { return h.protection_absent ? 7 : 9; }

bool adtsFrameUsable(const unsigned char* bytes, adtsHeader& h)
{
    return parseAdtsHeader(bytes, h) == 0 && h.frame_length > adtsHeaderSize(h);
}

size_t findAdtsSync(const unsigned char* data, size_t size, size_t from)
{
    size_t i = from;
    adtsHeader h;
    // The mask ignores the id and CRC bits, leaving those to the full parse. In 100 bytes without
    // a header the loop ends at 94, keeping the last 6.
    for (; i + adtsHeaderBytes <= size; ++i)
        if (data[i] == 0xFF && (data[i + 1] & 0xF6) == 0xF0 && adtsFrameUsable(data + i, h)) return i;
    return std::min(i, size);
}

// ---- decaac

std::unique_ptr<abstractDecoder> makeAacDecoder() { return std::make_unique<decaac>(); }

decaac::decaac() : decaac(aacKit::makeFaadKit()) {}

decaac::decaac(std::unique_ptr<aacKit::kit> kit)
    : abstractDecoder("AAC", {sourceKind::dj, sourceKind::relay}), m_kit(std::move(kit)), m_frame(std::make_unique<unsigned char[]>(frameAreaBytes))
{
    if (!m_kit) throw std::logic_error("decaac: no AAC decoder kit");
    m_input = m_kit->createInputBuffer();
}

decaac::~decaac() = default;

// A playlist entry must fail here: a song that opens is announced as playing.
std::pair<uint64_t, double> decaac::diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName, metadata&,
                                             pcmOutput_t)
{
    // The local owner closes the file as the throw below leaves the function.
    const fileUtil::filePtr taken = std::move(file);
    return namingFile(fileName, []() -> std::pair<uint64_t, double> {
        fail("AAC decoder cannot be used for a disk source");
    });
}

bool decaac::diskDecode() { fail("AAC decoder cannot be used for a disk source"); }

void decaac::openFile(const uniString::utf8&, FILE*, metadata&, uint64_t&, double&) {}

void decaac::frameStep(inputBuffer_t& input, const pcmOutput_t& output)
{
    // Waiting for the rest of a header or frame waits like an empty ring does.
    if (!takeFrame(input)) {
        if (m_waitPause) input.waitForData(unsigned(m_available), std::chrono::microseconds(m_waitPause));
        return;
    }
    if (m_frameReady) decodeFrame(m_header, output);
}

bool decaac::takeFrame(inputBuffer_t& input)
{
    m_frameReady = false;
    const unsigned long available = m_available = input.readAvail();
    char* area = reinterpret_cast<char*>(m_frame.get());
    // Peeking leaves the bytes in the ring, so returning false loses nothing and the next step
    // starts at the same byte.
    if (available < unsigned(adtsHeaderBytes) || input.peek(area, adtsHeaderBytes) < unsigned(adtsHeaderBytes))
        return false;
    adtsHeader& h = m_header;
    if (!adtsFrameUsable(m_frame.get(), h)) {
        skipToSync(input, available);
        return true;
    }
    // After skipped bytes a header may be a chance match: take the frame only
    // when another header follows it.
    if (available < h.frame_length + (m_locked ? 0 : adtsHeaderBytes)) return false;
    // A 400-byte frame needs 400 bytes in the ring when locked, otherwise 407. A failed
    // confirmation has dropped a byte, which is progress, so the step does not wait.
    if (!m_locked && !confirmSync(input, h)) return true;
    input.read(area, h.frame_length);
    m_frameReady = true;
    return true;
}

void decaac::skipToSync(inputBuffer_t& input, unsigned long available)
{
    char* area = reinterpret_cast<char*>(m_frame.get());
    const unsigned got = input.peek(area, unsigned(std::min<unsigned long>(available, frameAreaBytes)));
    // Offset 0 has just failed, so the search starts at 1. The lower bound keeps the skip from
    // being zero even if the peek returned nothing.
    const size_t skip = std::max<size_t>(1, findAdtsSync(m_frame.get(), got, 1));
    input.read(area, unsigned(skip));
    m_skipped += skip;
    m_locked = false;
}

bool decaac::confirmSync(inputBuffer_t& input, const adtsHeader& h)
{
    char* area = reinterpret_cast<char*>(m_frame.get());
    const unsigned want = h.frame_length + adtsHeaderBytes;
    adtsHeader next;
    if (input.peek(area, want) == want && adtsFrameUsable(m_frame.get() + h.frame_length, next)) {
        m_locked = true;
        return true;
    }
    // Only one byte goes, not the claimed frame length, because a real header may begin inside the
    // false frame.
    input.read(area, 1);
    ++m_skipped;
    return false;
}

bool decaac::prepareDecoder(const adtsHeader& h)
{
    // The object type is the profile plus one: profile 1, rate index 4 and configuration 2 give
    // type 2, 44100 Hz and 2 channels.
    const aacKit::config c{h.profile + 1, h.sampling_frequency_index, adtsSampleRate(h), h.channel_configuration,
                           adtsChannelCount(h), 1024};
    // A new stream format needs a decoder made for it.
    if (m_decoder && m_output && sameConfig(c, m_config)) return true;
    // Both go before the new pair is made, so a failure leaves them null and the next frame tries
    // again instead of using a decoder for the old format.
    m_decoder.reset();
    m_output.reset();
    auto d = m_kit->createDecoder(c);
    if (!d) return false;
    d->setParameter(aacKit::kParamStereoDownmix, 1.0);
    d->setParameter(aacKit::kParamCoreRateSbr, 0.0);
    // Room for two channels even in mono, as parametric stereo may turn one into two.
    auto out = m_kit->createOutputBuffer(std::max(c.channels, 2u), 2048, c.sampleRate);
    if (!out) return false;
    m_decoder = std::move(d);
    m_output = std::move(out);
    m_config = c;
    return true;
}

void decaac::decodeFrame(const adtsHeader& h, const pcmOutput_t& output)
{
    if (!prepareDecoder(h)) return;
    const unsigned headerSize = adtsHeaderSize(h);
    m_input->reset();
    m_input->add(m_frame.get() + headerSize, h.frame_length - headerSize);
    m_output->reset();
    if (m_decoder->decode(*m_input, *m_output) != 0) return;
    unsigned channels = 0, samples = 0, rate = 0;
    if (m_output->channels(channels) || m_output->samplesPerChannel(samples) || m_output->sampleRate(rate)) return;
    const unsigned long bytes = 2ul * samples * channels;
    // 1024 samples in 2 channels make 4096 bytes. A count above the buffer's capacity would have
    // the output read beyond the PCM.
    if (bytes == 0 || bytes > 2ul * m_output->capacity()) return;
    passBlock(int(rate), int(channels), reinterpret_cast<const char*>(m_output->pcm()), bytes, output);
}

void decaac::passBlock(int sampleRate, int channels, const char* pcm, unsigned long bytes, const pcmOutput_t& output)
{
    // Checked ahead of the guard, which would throw out of the decode step on a bad format; here
    // the block is dropped and later ones are still tried.
    if (!pcmFormatOk(sampleRate, channels)) {
        if (!m_formatReported) {
            m_formatReported = true;
            try {
                checkPcmFormat("decaac", sampleRate, channels);
            } catch (const std::exception& e) {
                logError(std::string("[AAC DECODE] ") + e.what() + ", frames dropped");
            }
        }
        return;
    }
    m_guard.pass(sampleRate, channels, pcm, bytes, output);
}
