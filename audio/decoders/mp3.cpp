/*
 * Decodes MP3 from a playlist file or from a live input ring through one decoder kit. For a file,
 * openFile finds where the audio lies around the tags and loads its first part into a cache; each
 * diskDecode then moves cached bytes into the kit, makes one decode call and passes the PCM on.
 * The live path fills the kit from the ring instead, and feedFinalize drains it after the last
 * input. Both paths share the kit and the feed and PCM buffers, so one decoder can serve only one
 * source at a time.
 */
#include "audio/decoders/mp3.h"

#include "config/config.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "audio/decoders/plugins.h"
#include "audio/decoders/probes.h"
#include "metadata/id3tags.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using stringUtil::tos;

namespace {

[[noreturn]] void fail(const std::string& text)
{
    throw std::runtime_error(text);
}

// Where the audio of a file lies around its ID3 tags: an ID3v2 tag at the
// start gives (its size with the header, 0); an ID3v1 trailer gives (128, its
// offset); neither gives (0, 0).
struct id3Extent {
    int64_t headBytes = 0;
    int64_t tailPosition = 0;
};

// The tag size is stored as four bytes of 7 bits, so a high bit in one of them rules out a tag.
// The byte h[5] is not examined.
bool isId3v2Header(const unsigned char* h)
{
    return std::memcmp(h, "ID3", 3) == 0 && h[3] != 0xFF && h[4] != 0xFF && h[6] < 0x80 && h[7] < 0x80 &&
           h[8] < 0x80 && h[9] < 0x80;
}

// A tag the reader rejects (an unknown version, broken frames) still is no
// audio: skip a well-formed header's extent all the same.
id3Extent locateId3v2Header(FILE* file, int64_t length)
{
    unsigned char h[10];
    // Fewer than 10 bytes, a failed seek or a short read count as no tag, not as an error.
    if (length >= 10 && std::fseek(file, 0, SEEK_SET) == 0 && std::fread(h, 1, 10, file) == 10 && isId3v2Header(h)) {
        // Joins 7 bits from each byte: size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, and with the
        // 10-byte header the audio starts at offset 267.
        const int64_t size = (int64_t(h[6]) << 21) | (int64_t(h[7]) << 14) | (int64_t(h[8]) << 7) | h[9];
        return {size + 10, 0};
    }
    return {};
}

// The tags are read here, once per file.
id3Extent readTags(const uniString::utf8& fileName, FILE* file, int64_t length, metadata& tags)
{
    uint32_t tagSize = 0;
    uint32_t tagOffset = 0;
    if (readID3Tags(fileName, file, tagSize, tagOffset, tags)) return {int64_t(tagSize), int64_t(tagOffset)};
    tags.clear();
    return locateId3v2Header(file, length);
}

std::unique_ptr<mp3dec::kit> openLibraryKit()
{
    mp3dec::status_t status = mp3dec::ok;
    return mp3dec::open(status);
}

} // namespace

std::unique_ptr<abstractDecoder> makeMp3Decoder()
{
    return std::make_unique<decmp3>();
}

decmp3::decmp3() : decmp3(openLibraryKit()) {}

// Takes ownership of the kit. The buffers are allocated before the null check in the body; when
// that throws, the members release them.
decmp3::decmp3(std::unique_ptr<mp3dec::kit> kit)
    : abstractDecoder("mp3", {sourceKind::dj, sourceKind::relay}), m_logPrefix("[MP3 DECODE] " + tos(std::rand())), m_kit(std::move(kit)),
      m_feedBuffer(std::make_unique<unsigned char[]>(feedBytes)), m_pcmBuffer(std::make_unique<unsigned char[]>(pcmBytes))
{
    if (!m_kit) fail("Error opening mp3 decoder instance");
}

decmp3::~decmp3() = default;

// ---- disk source

void decmp3::openFile(const uniString::utf8& fileName, FILE* file, metadata& md, uint64_t& length, double& seconds)
{
    // Kept because diskDecode needs the name for its own errors.
    m_fileName = fileName;
    namingFile(fileName, [&] { measure(file, md, length, seconds); });
}

void decmp3::measure(FILE* file, metadata& md, uint64_t& length, double& seconds)
{
    const uniString::utf8& fileName = m_fileName;
    // Releases the old cache first, so that opening another file does not hold two caches at once.
    m_fileCache.reset();
    m_fileCache = std::make_unique<unsigned char[]>(fileCacheBytes);
    if (!file || std::fseek(file, 0, SEEK_END) != 0) fail("decmp3::openFile: cannot seek in the file");
    const int64_t fileLength = std::ftell(file);
    if (fileLength < 0) fail("decmp3::openFile: cannot measure the file");
    const id3Extent tags = readTags(fileName, file, fileLength, md);
    // A tag that claims more than the file holds leaves no audio.
    const int64_t audioBytes = std::max<int64_t>(0, fileLength - tags.headBytes);
    // With an ID3v1 trailer the audio starts at 0 and the smaller audioBytes keeps the trailer
    // out: a 5000-byte file is read from 0 for 4872 bytes. After an ID3v2 tag the start moves past
    // the tag, but not beyond the end of the file.
    const long start = tags.tailPosition == 0 ? long(std::min(tags.headBytes, fileLength)) : 0;
    if (std::fseek(file, start, SEEK_SET) != 0) fail("decmp3::openFile: cannot seek in the file");
    m_audioBytesRemaining = audioBytes;
    // Must come before estimateSeconds, which probes the cached bytes. m_audioBytesRemaining still
    // includes them: it drops when bytes leave the cache, not when they are read from the file.
    m_cacheFill = uint32_t(std::fread(m_fileCache.get(), 1, size_t(std::min<int64_t>(fileCacheBytes, audioBytes)), file));
    m_cachePos = 0;
    seconds = estimateSeconds(audioBytes);
    m_inputEnded = false;
    length = uint64_t(audioBytes);
}

double decmp3::estimateSeconds(int64_t audioBytes) const
{
    const audioHeaderInfo h = probeMpegAudioHeader(m_fileCache.get(), m_cacheFill);
    // The rate of the first header stands for the whole file: 3200000 bytes at 128000 bit/s give
    // 200 seconds. With a variable bit rate this is only an estimate. A valid header has a nonzero
    // rate, so the division is defined.
    if (h.valid) return (double(audioBytes) * 8.0) / double(h.bitRate);
    logWarning(m_logPrefix + " Could not calculate file length");
    return 0.0;
}

bool decmp3::refillCache()
{
    if (!diskFile()) return false;
    // The cache is used up at this point, so the remaining count covers only audio not yet loaded.
    // Limiting the read to it keeps an ID3v1 trailer from reaching the kit.
    const size_t want = size_t(std::min<int64_t>(fileCacheBytes, m_audioBytesRemaining));
    m_cacheFill = uint32_t(std::fread(m_fileCache.get(), 1, want, diskFile()));
    m_cachePos = 0;
    return m_cacheFill > 0;
}

// Copies across as many refills as it takes. Less than want means that the audio ended or the file
// gave no more, and decodePiece takes that as the end of input.
unsigned int decmp3::readFileData(unsigned char* dst, unsigned int want)
{
    unsigned int copied = 0;
    if (!m_fileCache) return 0;
    while (copied < want) {
        const unsigned int chunk = std::min(want - copied, m_cacheFill - m_cachePos);
        std::memcpy(dst + copied, m_fileCache.get() + m_cachePos, chunk);
        m_cachePos += chunk;
        m_audioBytesRemaining -= chunk;
        copied += chunk;
        if (m_cachePos == m_cacheFill && (m_audioBytesRemaining <= 0 || !refillCache())) break;
    }
    return copied;
}

unsigned int decmp3::decodeOnce()
{
    unsigned int produced = 0;
    if (mp3dec::failed(m_kit->decode(m_pcmBuffer.get(), pcmBytes, produced))) fail("Error calling mp3decDecode()");
    // Zero is not an error here; the callers decide whether it means more input is needed or the
    // kit is drained.
    return std::min(produced, pcmBytes);
}

const mp3dec::streamInfo& decmp3::streamInfoOrThrow(const char* who, const char* what) const
{
    const mp3dec::streamInfo* info = m_kit->info();
    if (!info) fail(std::string(who) + what);
    return *info;
}

bool decmp3::diskDecode()
{
    return namingFile(m_fileName, [this] { return decodePiece(); });
}

bool decmp3::decodePiece()
{
    unsigned int freeSpace = 0;
    if (mp3dec::failed(m_kit->inputFreeSpace(freeSpace))) fail("Error getting free input space in mp3 decoder");
    const unsigned int want = std::min(freeSpace, feedBytes);
    const unsigned int n = readFileData(m_feedBuffer.get(), want);
    // True only on the change to ended, so the kit is not told again on each draining call. If the
    // kit has room for a full feed each time, 300000 bytes go in as 131072, 131072 and 37856, and
    // the third call signals the end.
    const bool endedNow = !m_inputEnded && n < want;
    m_inputEnded = n < want;
    if (n > 0) {
        unsigned int used = 0;
        if (mp3dec::failed(m_kit->fill(m_feedBuffer.get(), n, used))) fail("Error calling mp3decFill()");
        // The next call overwrites the feed buffer, so bytes the kit left behind would be lost.
        if (used != n)
            fail("Unexpected result in mp3decFill. amt_used (" + tos(used) + " != amt_loaded(" + tos(n) +
                 ")  mp3FeedAmt=" + tos(freeSpace));
    }
    // Has to follow the last fill, and precedes the decode so that this call can already deliver
    // held-back frames.
    if (endedNow && mp3dec::failed(m_kit->setInputEof())) fail("Error calling mp3decSetInputEof()");
    const unsigned int produced = decodeOnce();
    // Without PCM the caller goes on while input remains; once the input has ended, no PCM means
    // the file is finished.
    if (produced == 0) return !m_inputEnded;
    if (gConfig.mp3decDebug()) logDebug(m_logPrefix + " decoded bytes=" + tos(produced));
    const mp3dec::streamInfo& info = streamInfoOrThrow("diskDecode", "Error getting decoded stream information");
    const char* pcm = reinterpret_cast<const char*>(m_pcmBuffer.get());
    m_guard.pass(info.sampleRate, info.channels, pcm, produced, diskOutput());
    return true;
}

// ---- live sources

void decmp3::feedDecode(inputBuffer_t& input, const pcmOutput_t& output)
{
    unsigned int freeSpace = 0;
    if (mp3dec::failed(m_kit->inputFreeSpace(freeSpace))) fail("Error getting free input space in feed mp3 decoder");
    // Bounded by the room in the kit, the bytes ready in the ring and the size of the feed buffer,
    // so the read below asks for no more than is there.
    const int64_t amount = std::min({int64_t(freeSpace), int64_t(input.readAvail()), int64_t(feedBytes)});
    if (amount > 0) {
        const unsigned int n = input.read(reinterpret_cast<char*>(m_feedBuffer.get()), unsigned(amount));
        unsigned int used = 0;
        if (mp3dec::failed(m_kit->fill(m_feedBuffer.get(), n, used))) fail("Error calling mp3decFill() in feed decoder");
        if (used != n)
            fail("Unexpected result in live mp3decFill. amt_used (" + tos(used) + " != amt(" + tos(n) +
                 ")  mp3FeedAmt=" + tos(freeSpace));
    }
    // Runs even when nothing was moved, since the kit may still hold whole frames from earlier
    // fills.
    const unsigned int produced = decodeOnce();
    if (produced == 0) {
        // What the kit holds is no whole frame yet: wait for the writer.
        if (amount <= 0) waitForLiveInput(input);
        return;
    }
    const mp3dec::streamInfo& info = streamInfoOrThrow("feedDecode", "Error getting live decoded stream information");
    m_guard.pass(info.sampleRate, info.channels, reinterpret_cast<const char*>(m_pcmBuffer.get()), produced, output);
}

// Makes a single decode call, so repeat it until it returns false; stopping earlier can lose the
// end of the stream.
bool decmp3::feedFinalize(const pcmOutput_t& output)
{
    if (mp3dec::failed(m_kit->setInputEof())) fail("Error calling mp3decSetInputEof()");
    const unsigned int produced = decodeOnce();
    if (produced == 0) return false;
    const mp3dec::streamInfo& info =
        streamInfoOrThrow("feedFinalize", "Error getting live decoded stream information");
    m_guard.pass(info.sampleRate, info.channels, reinterpret_cast<const char*>(m_pcmBuffer.get()), produced, output);
    return true;
}
