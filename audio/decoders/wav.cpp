/*
 * Reads 16-bit PCM out of RIFF/WAVE files and passes live capture PCM on, both through one block
 * buffer and one frame guard. Opening a file checks the header, walks the chunks, tests the format
 * and leaves the file positioned at the first data byte. Disk decoding then reads on from that
 * position, with m_dataRemaining as its limit, so a file must be opened before it is decoded. The
 * capture path uses neither the file nor that count.
 */
#include "audio/decoders/wav.h"

#include "config/config.h"
#include "core/log.h"
#include "core/runflag.h"
#include "audio/decoders/plugins.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

// Each byte is widened before its shift: p[3] << 24 done in int would overflow for a byte of 0x80
// or more.
uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const unsigned char* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

bool read4(FILE* f, unsigned char* out)
{
    return std::fread(out, 1, 4, f) == 4;
}

bool seekTo(FILE* f, int64_t pos)
{
    return pos >= 0 && fseeko(f, off_t(pos), SEEK_SET) == 0;
}

void readHeader(FILE* file)
{
    unsigned char b[4];
    if (!read4(file, b)) fail("Bad WAV file. No RIFF chunk");
    if (std::memcmp(b, "RIFF", 4) != 0) fail("BAD WAV file. No RIFF chunk");
    // The RIFF size is read only to step over it; the chunk walk is bounded by the real file
    // length instead.
    if (!read4(file, b)) fail("BAD WAV file. RIFF chunk has no size");
    if (!read4(file, b) || std::memcmp(b, "WAVE", 4) != 0)
        fail("BAD WAV File. RIFF CHUNK does not have WAVE designator");
}

} // namespace

std::unique_ptr<abstractDecoder> makeWavDecoder()
{
    return std::make_unique<decwav>();
}

decwav::decwav() : abstractDecoder("WAV", {sourceKind::capture}), m_pcmBuffer(std::make_unique<char[]>(blockBytes)) {}

decwav::~decwav() = default;

// A short format chunk leaves the fields it does not reach at zero.
void decwav::readFormatChunk(FILE* file, uint32_t size)
{
    unsigned char f[16] = {};
    // Takes at most 16 bytes. A longer format chunk needs no skipping here, since walkChunks
    // computes the next position from the chunk's start.
    const size_t got = std::fread(f, 1, std::min<size_t>(16, size), file);
    std::memset(f + got, 0, sizeof(f) - got);
    m_format = waveFormat{le16(f), le16(f + 2), le32(f + 4), le32(f + 8), le16(f + 12), le16(f + 14)};
}

// Chunk sizes only move the file position; nothing is allocated for them.
void decwav::walkChunks(FILE* file, int64_t fileLength)
{
    bool haveFormat = false, haveData = false;
    while (!(haveFormat && haveData)) {
        unsigned char id[4], size[4];
        if (!read4(file, id)) fail("BAD WAV File. Missing fmt or data chunk");
        if (!read4(file, size))
            fail("BAD WAV File. Chunk " + std::string(reinterpret_cast<const char*>(id), 4) + " is missing size");
        const int64_t contents = ftello(file);
        const uint32_t chunkSize = le32(size);
        if (std::memcmp(id, "fmt ", 4) == 0) {
            readFormatChunk(file, chunkSize);
            haveFormat = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            m_dataOffset = contents;
            m_dataSize = chunkSize;
            haveData = true;
        }
        // Chunks are padded to an even length, so a size of 5 moves on by 6. The sum is 64-bit
        // because a size near 4 GiB would wrap in 32 bits.
        const int64_t next = contents + int64_t(chunkSize) + (chunkSize & 1);
        // Once both chunks are found the bounds test and seek are skipped, so a data chunk after
        // the format may claim more than the file holds. A data chunk that comes first must end
        // before the file does, or the format chunk cannot be reached.
        if (contents < 0 || (!(haveFormat && haveData) && (next >= fileLength || !seekTo(file, next))))
            fail("BAD WAV File. Missing fmt or data chunk");
    }
}

void decwav::openFile(const uniString::utf8& fileName, FILE* file, metadata&, uint64_t& length, double& seconds)
{
    // Kept because diskDecode needs the name again for failures in later reads.
    m_fileName = fileName;
    namingFile(fileName, [&] { measure(file, length, seconds); });
}

void decwav::measure(FILE* file, uint64_t& length, double& seconds)
{
    if (!file || fseeko(file, 0, SEEK_END) != 0) fail("Bad WAV file. No RIFF chunk");
    const int64_t fileLength = ftello(file);
    if (fileLength < 0 || !seekTo(file, 0)) fail("Bad WAV file. No RIFF chunk");
    readHeader(file);
    walkChunks(file, fileLength);
    if (m_format.formatTag != 1) fail("BAD WAV File. Only raw PCM data is supported.");
    if (m_format.bitsPerSample != 16) fail("BAD WAV File. Only 16 bit samples are supported.");
    checkPcmFormat("BAD WAV File.", int(m_format.sampleRate), int16_t(m_format.channels));
    // The walk may end elsewhere: with the format chunk after the data, the position is past the
    // format fields.
    if (!seekTo(file, m_dataOffset)) fail("BAD WAV File. Missing fmt or data chunk");
    // A data size beyond the end of the file (a file cut short, or a writer that
    // never filled it in) counts only what is there.
    const int64_t dataBytes = std::min<int64_t>(m_dataSize, std::max<int64_t>(0, fileLength - m_dataOffset));
    m_dataRemaining = dataBytes;
    m_atEnd = false;
    seconds = 0;
    // Guards the division; seconds then stays 0 while length is still set. Otherwise 352,800 data
    // bytes at 176,400 a second give 2.0.
    if (m_format.avgBytesPerSec == 0)
        logWarning("[WAV DECODE] Could not calculate file length");
    else
        seconds = double(dataBytes) / double(m_format.avgBytesPerSec);
    length = uint64_t(dataBytes);
}

bool decwav::diskDecode()
{
    return namingFile(m_fileName, [this] { return decodePiece(); });
}

bool decwav::decodePiece()
{
    if (!diskFile()) return false;
    // Never reads past the data chunk into chunks behind it. With 10,000 bytes left the calls read
    // 4096, 4096 and 1808, then nothing.
    const size_t want = size_t(std::min<int64_t>(blockBytes, std::max<int64_t>(0, m_dataRemaining)));
    const size_t n = want ? std::fread(m_pcmBuffer.get(), 1, want, diskFile()) : 0;
    // The end is an empty read, not a short one, so the last partial block still returns true and
    // the following call returns false. A failed read that yields no bytes ends the file the same
    // way.
    m_atEnd = n == 0;
    m_dataRemaining -= int64_t(n);
    if (n > 0) m_guard.pass(int(m_format.sampleRate), int16_t(m_format.channels), m_pcmBuffer.get(), n, diskOutput());
    return !m_atEnd;
}

void decwav::captureFrom(inputBuffer_t& input, int sampleRate, int channels, const pcmOutput_t& output)
{
    const unsigned int n = input.read(m_pcmBuffer.get(), blockBytes);
    if (n == 0) {
        waitForLiveInput(input);
        return;
    }
    m_guard.pass(sampleRate, channels, m_pcmBuffer.get(), n, output);
}

void decwav::feed(inputBuffer_t& ring, const pcmOutput_t& stage)
{
    captureFrom(ring, gConfig.captureSampleRate(), gConfig.captureChannels(), stage);
}
