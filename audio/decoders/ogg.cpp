/*
 * Decodes Ogg Vorbis files with one block of read-ahead. diskOpen measures the stream, fills the
 * tags and decodes the first block, so a file whose audio cannot be read at its start fails there
 * and not at the first diskDecode. Each diskDecode hands over the block held in m_pcm, or first
 * reads one if none is held; m_bytes tells which, with 0 for no block.
 */
#include "audio/decoders/ogg.h"

#include "core/log.h"
#include "audio/decoders/plugins.h"
#include "metadata/vorbiscomments.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

struct oggError {
    int code;
    std::string_view text;
};

// Only read: a code it does not list gets a text of its own, nothing is added.
constexpr std::array<oggError, 5> gogg{{
    {-128, "A read from media returned an error."},
    {-129, "Internal logic fault; indicates a bug or heap/stack corruption."},
    {-132, "Bitstream does not contain any Vorbis data."},
    {-133, "Invalid Vorbis bitstream header."},
    {-134, "Vorbis version mismatch."},
}};

} // namespace

std::string oggOpenErrorText(int code)
{
    for (const auto& e : gogg)
        if (e.code == code) return std::string(e.text);
    return "Ogg Vorbis open error " + std::to_string(code);
}

std::unique_ptr<abstractDecoder> makeOggDecoder() { return std::make_unique<decogg>(); }

decogg::decogg() : abstractDecoder("OGG"), m_pcm(std::make_unique<char[]>(pcmBytes)) {}

decogg::~decogg() = default;

std::pair<uint64_t, double> decogg::diskOpen(fileUtil::filePtr&& file, const uniString::utf8& fileName,
                                             metadata& tags, pcmOutput_t output)
{
    // Must come before readBlock, which needs the stream that measure opens and the name that
    // openFile stores.
    const auto measured = abstractDecoder::diskOpen(std::move(file), fileName, tags, std::move(output));
    namingFile(m_fileName, [this] { readBlock(); });
    return measured;
}

void decogg::openFile(const uniString::utf8& fileName, FILE* file, metadata& tags, uint64_t& length, double& seconds)
{
    m_fileName = fileName;
    namingFile(fileName, [&] { measure(file, tags, length, seconds); });
}

void decogg::measure(FILE* file, metadata& tags, uint64_t& length, double& seconds)
{
    if (!file) fail("decogg::openFile null file");
    const int r = m_file.open(file);
    if (r != 0) fail(oggOpenErrorText(r));
    const auto format = m_file.info(-1);
    if (!format) fail("Could not get OGG Vorbis stream info");
    // Covers the stream that is current at opening; later logical streams reach m_guard with their
    // own format in decodePiece.
    checkPcmFormat("decogg", int(format->sampleRate), format->channels);
    m_comments = m_file.comments().value_or(std::vector<std::string>{});
    readOggComments(m_comments, tags);
    seconds = m_file.timeTotal();
    if (seconds == double(vorbisLib::kInvalid)) {
        seconds = 0;
        logWarning("[OGG DECODE] Could not calculate file length");
    }
    const int64_t samples = m_file.pcmTotal();
    // A negative total means an unknown length; the cast alone would turn it into a huge count.
    length = samples < 0 ? 0 : uint64_t(samples);
}

void decogg::readBlock()
{
    // Also sets m_bitstream to the logical stream of this block, which decodePiece needs to look
    // up the matching format.
    const long r = m_file.read(m_pcm.get(), pcmBytes, m_bitstream);
    if (r < 0) fail("OGG read error");
    m_bytes = int(r);
}

bool decogg::diskDecode()
{
    return namingFile(m_fileName, [this] { return decodePiece(); });
}

bool decogg::decodePiece()
{
    if (!diskFile()) fail("decogg::diskDecode before diskOpen");
    if (m_bytes == 0) {
        readBlock();
        // Still zero after a read is the end of the file.
        if (m_bytes == 0) return false;
    }
    const auto format = m_file.info(m_bitstream);
    if (!format) fail("Could not get OGG Vorbis stream info");
    m_channels = format->channels;
    m_sampleRate = format->sampleRate;
    const auto bytes = static_cast<unsigned long>(m_bytes);
    // Marks the block as used before it goes out, so a throw while passing it on does not leave it
    // to be delivered twice. The data in m_pcm stays intact until the next read.
    m_bytes = 0;
    if (diskOutput()) m_guard.pass(int(m_sampleRate), m_channels, m_pcm.get(), bytes, diskOutput());
    return true;
}
