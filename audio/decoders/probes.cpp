/*
 * Finds the sampling rate, channel count and bit rate of MPEG audio or AAC data in a buffer,
 * without decoding any audio. The MPEG probe judges one 4-byte header. The AAC probe takes ADTS or
 * ADIF, whichever appears first, and for ADTS averages the bit rate over the frames that
 * countAdtsFrames walks through. A result is usable only when its valid flag is set. Header fields
 * must be read in stream order, because each get moves the bit reader on.
 */
#include "audio/decoders/probes.h"

#include <cstring>
#include <limits>

namespace {

using reader_t = bitstream<unsigned char const*>;

// Hz by [version row][samplingIndex]. There is no column for index 3, so it has to be rejected
// before the lookup.
constexpr uint32_t mpegRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// kbit/s by [table][layer - 1][bitrate_index]; table 0 MPEG-1, 1 the lower sampling frequencies.
constexpr uint16_t mpegBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// Hz by samplingIndex, shared by ADTS and ADIF; both probes reject an index above 12 first.
constexpr uint32_t aacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

struct mpegHeader {
    unsigned short sync = 0;
    unsigned char versionA = 0, versionB = 0, layerBits = 0, protection = 0, bitrateIndex = 0;
    unsigned char samplingIndex = 0, padding = 0, privateBit = 0, mode = 0, modeExtension = 0;
    unsigned char copyright = 0, original = 0, emphasis = 0;
};

mpegHeader readMpegHeader(const unsigned char* p)
{
    // The widths below add up to exactly these 32 bits.
    reader_t bs(p, 4);
    mpegHeader h;
    bs.get(11, h.sync);
    bs.get(1, h.versionA);
    bs.get(1, h.versionB);
    bs.get(2, h.layerBits);
    bs.get(1, h.protection);
    bs.get(4, h.bitrateIndex);
    bs.get(2, h.samplingIndex);
    bs.get(1, h.padding);
    bs.get(1, h.privateBit);
    bs.get(2, h.mode);
    bs.get(2, h.modeExtension);
    bs.get(1, h.copyright);
    bs.get(1, h.original);
    bs.get(2, h.emphasis);
    return h;
}

// Sampling row (0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5), or -1 for a version not accepted.
int mpegVersionRow(const mpegHeader& h, int layer)
{
    // Bits 1,1 give row 0 and 1,0 give row 1. Bits 0,0 give row 2, but only for layer 3 with a
    // bitrate index up to 8, which is 64 kbit/s in the lower table.
    if (h.versionA) return h.versionB ? 0 : 1;
    if (h.versionB || layer != 3 || h.bitrateIndex > 8) return -1;
    return 2;
}

struct adtsFixed {
    unsigned short syncword = 0;
    unsigned char id = 0, layer = 0, protectionAbsent = 0, profile = 0, samplingIndex = 0, privateBit = 0;
    unsigned char channelConfiguration = 0, originalCopy = 0, home = 0, copyrightBit = 0, copyrightStart = 0;
    unsigned short frameLength = 0;
};

// The fixed header and the variable header up to frame_length (43 bits).
adtsFixed readAdtsToFrameLength(reader_t& bs)
{
    adtsFixed h;
    bs.get(12, h.syncword);
    bs.get(1, h.id);
    bs.get(2, h.layer);
    bs.get(1, h.protectionAbsent);
    bs.get(2, h.profile);
    bs.get(4, h.samplingIndex);
    bs.get(1, h.privateBit);
    bs.get(3, h.channelConfiguration);
    bs.get(1, h.originalCopy);
    bs.get(1, h.home);
    bs.get(1, h.copyrightBit);
    bs.get(1, h.copyrightStart);
    bs.get(13, h.frameLength);
    return h;
}

bool isAdtsSync(const unsigned char* p)
{
    return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

audioHeaderInfo probeAdts(const unsigned char* p, unsigned long remaining, std::pair<int, int> frames)
{
    reader_t bs(p, remaining);
    const adtsFixed h = readAdtsToFrameLength(bs);
    audioHeaderInfo info;
    // Configurations 1 to 6 equal their channel count, so the value is used directly below; 0 and
    // 7 are refused.
    if (h.syncword != 0xFFF || h.channelConfiguration < 1 || h.channelConfiguration > 6 || h.samplingIndex > 12 ||
        h.frameLength < 9)
        return info;
    info.sampleRate = aacRates[h.samplingIndex];
    info.channels = h.channelConfiguration;
    const uint64_t divisor = frames.first > 0 ? uint64_t(frames.first) * 1024 : 1;
    // Bytes per second times 8, at 1024 samples per block: 10 blocks with 3715 bytes at 44100 Hz
    // give 15999 whole bytes per second, so 127992 bit/s. The product is formed in 64 bits and
    // capped on the next line.
    const uint64_t rate = (uint64_t(info.sampleRate) * uint64_t(frames.second > 0 ? frames.second : 0)) / divisor * 8;
    info.bitRate = rate > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(rate);
    info.valid = true;
    return info;
}

audioHeaderInfo probeAdif(const unsigned char* p, unsigned long remaining)
{
    audioHeaderInfo info;
    if (remaining < 17) return info;
    reader_t bs(p, remaining);
    uint32_t adifId = 0, bitrate = 0, fullness = 0;
    unsigned char copyrightPresent = 0, originalCopy = 0, home = 0, bitstreamType = 0, pceCount = 0;
    unsigned char copyrightId[9];
    unsigned char instanceTag = 0, objectType = 0, samplingIndex = 0, frontElements = 0;
    bs.get(32, adifId);
    bs.get(1, copyrightPresent);
    // The 72-bit id is there only when the flag is set; reading it regardless would shift all the
    // fields after it.
    if (copyrightPresent) bs.get(72, static_cast<void*>(copyrightId));
    bs.get(1, originalCopy);
    bs.get(1, home);
    bs.get(1, bitstreamType);
    bs.get(23, bitrate);
    bs.get(4, pceCount);
    if (bitstreamType == 0) bs.get(20, fullness);
    bs.get(4, instanceTag);
    bs.get(2, objectType);
    bs.get(4, samplingIndex);
    bs.get(4, frontElements);
    // The number is "ADIF" in ASCII, read as one big-endian value.
    if (adifId != 0x41444946u || samplingIndex > 12) return info;
    info.sampleRate = aacRates[samplingIndex];
    info.channels = frontElements;
    info.bitRate = bitrate;
    info.valid = true;
    return info;
}

} // namespace

audioHeaderInfo probeMpegAudioHeader(const unsigned char* data, unsigned long length)
{
    audioHeaderInfo info;
    // Written as p + 2 <= length because length - 2 would wrap around for a buffer shorter than
    // two bytes. Only the first match is judged; if its header is refused, the search does not go
    // on.
    unsigned long p = 0;
    while (p + 2 <= length && !(data[p] == 0xFF && (data[p + 1] & 0xE0) == 0xE0)) ++p;
    if (p + 4 > length) return info; // no sync, or too little after it
    const mpegHeader h = readMpegHeader(data + p);
    // The layer bits count backwards: 3 is layer 1 and 1 is layer 3. Bits of 0 give 4, which is
    // refused below; an ADTS header has 0 there too, so it is not taken for MPEG audio.
    const int layer = 4 - h.layerBits;
    // Bitrate index 0 has no rate in the table, and callers divide by the rate; index 15 lies
    // outside the table.
    if (h.sync != 0x7FF || layer == 4 || h.bitrateIndex == 15 || h.bitrateIndex == 0 || h.samplingIndex == 3)
        return info;
    const int row = mpegVersionRow(h, layer);
    if (row < 0) return info;
    info.sampleRate = mpegRates[row][h.samplingIndex];
    // The bytes FF FB 90 give row 0, layer 3 and index 9, so 128000 bit/s at 44100 Hz.
    info.bitRate = uint32_t(mpegBitRates[row == 0 ? 0 : 1][layer - 1][h.bitrateIndex]) * 1000;
    info.channels = h.mode == 3 ? 1 : 2;
    info.valid = true;
    return info;
}

std::pair<int, int> countAdtsFrames(const unsigned char* data, unsigned long length)
{
    unsigned long p = 0;
    while (p + 2 <= length && !isAdtsSync(data + p)) ++p;
    // Nine bytes are the 72 bits read for each frame below.
    if (p + 9 > length) return {0, 0};
    int blocks = 0, bytes = 0;
    // r is the number of bytes from p to the end. Each step moves both by the frame length, and
    // the minimum of 9 guarantees progress.
    for (unsigned long r = length - p;;) {
        reader_t bs(data + p, r);
        const adtsFixed h = readAdtsToFrameLength(bs);
        unsigned short fullness = 0, unused = 0;
        unsigned char rawBlocks = 0;
        bs.get(11, fullness);
        bs.get(2, rawBlocks);
        bs.get(16, unused);
        if (h.syncword != 0xFFF || h.frameLength < 9) return {0, bytes};
        // The field holds the number of raw blocks minus one.
        blocks += 1 + rawBlocks;
        bytes += h.frameLength;
        // A frame cut off by the end of the buffer still counts in full, in blocks and bytes
        // alike, which keeps the average right: 1000 bytes of 400-byte frames give {3, 1200}.
        if (h.frameLength > r) break;
        r -= h.frameLength;
        if (r < 9) break;
        p += h.frameLength;
    }
    return {blocks, bytes};
}

audioHeaderInfo probeAacHeader(const unsigned char* data, unsigned long length)
{
    // Counting starts at the first ADTS sync, the same one the search below stops at unless an
    // ADIF header comes earlier; in that case the count is not used.
    const std::pair<int, int> frames = countAdtsFrames(data, length);
    if (length < 4) return {};
    unsigned long p = 0;
    while (p + 4 <= length && !isAdtsSync(data + p) && std::memcmp(data + p, "ADIF", 4) != 0) ++p;
    if (p + 4 > length || p + 7 > length) return {};
    if (isAdtsSync(data + p)) return probeAdts(data + p, length - p, frames);
    return probeAdif(data + p, length - p);
}
