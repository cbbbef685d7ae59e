/*
 * Puts a ReplayGain value into the ID3v2 tag at the head of a music file. addReplayGain reads the
 * old tag through readTag, which fills a parsedTag with the raw bytes and, by way of
 * collectFrames, the frames to keep; the new gain frame is then appended to these. rebuild lays
 * out header, frames and padding again, and the result either overwrites the old tag or goes
 * through rewriteWithHead into a replacement file. A file without a tag takes a shorter path over
 * makeID3V2TagFromMetadata.
 */
#include "metadata/id3v2writer.h"

#include "core/fileutil.h"
#include "metadata/framelayout.h"
#include "metadata/id3tags.h"
#include "metadata/tagsource.h"
#include "metadata/writertemp.h"

#include <strings.h>

#include <cstring>
#include <stdexcept>

// isGainFrame finds an earlier frame by this text, while metadata::getReplayGain compares with its
// own copy and the fixed length 21, so the two must change together.
const char* const id3ReplayGainDescription = "replaygain_track_gain";

namespace {

const char who[] = "addReplayGain";
// A tag is held in memory while it is rebuilt; none of a music file comes near this.
constexpr uint32_t maxTagBytes = 64u << 20;

std::runtime_error failure(const std::string& cause) { return std::runtime_error(std::string(who) + " " + cause); }

void putFrameSize(uint32_t n, int majorVersion, unsigned char* at)
{
    // A syncsafe number holds seven bits per byte: 200 is written as 00 00 01 48 here and as 00 00
    // 00 C8 below.
    if (majorVersion == 4) writeSyncsafe32(n, at);
    else writeBigEndian32(n, at);
}

ID3V2_blindData frameOf(const char* id, const std::string& body, int majorVersion)
{
    ID3V2_blindData f;
    // Ten header bytes: id (4), size (4), flags (2). The size field counts the body alone, so a
    // body of 32 bytes makes a frame of 42.
    f.allocate(10 + body.size());
    std::memcpy(f.bytes(), id, 4);
    putFrameSize(static_cast<uint32_t>(body.size()), majorVersion, f.bytes() + 4);
    f.bytes()[8] = f.bytes()[9] = 0;
    std::memcpy(f.bytes() + 10, body.data(), body.size());
    return f;
}

std::string zeroEnded(const std::string& s) { return s + std::string(1, '\0'); }

// The parts of a tag that the writer keeps or rebuilds.
struct parsedTag {
    std::vector<unsigned char> bytes; // header, extended header, frames, padding
    int majorVersion = 0;
    uint32_t framesStart = 0;         // offset past the extended header
    uint32_t framesLength = 0;        // frames and padding
    std::vector<unsigned char> frames; // kept frames, an earlier gain frame left out
};

bool isGainFrame(const ID3V2FrameHeader& header, const std::vector<unsigned char>& data)
{
    if (header.ID() != "TXXX" || header.compression() || header.encryption()) return false;
    try {
        const std::vector<uniString::utf8> fields = parseFrameLayout(data, frameLayout("TXXX"));
        return !fields.empty() && strcasecmp(fields[0].hideAsString().c_str(), id3ReplayGainDescription) == 0;
    } catch (const std::exception&) {
        return false; // not a gain frame we can read: kept as it is
    }
}

// Walks the frames, keeping all but an earlier gain frame.
void collectFrames(tagSource& source, parsedTag& tag)
{
    // The tag begins at file offset 0, so pos serves both as an offset into the source and as an
    // index into tag.bytes.
    uint64_t pos = tag.framesStart;
    uint32_t remaining = tag.framesLength;
    while (remaining >= 10) {
        tagCursor in(source, pos);
        ID3V2FrameHeader header(tag.majorVersion);
        header.load(in);
        if (header.ID().empty()) break; // padding
        // 64 bits keep a size near the 32-bit limit from wrapping when the header is added; the
        // check below then makes the narrowing at the end of the loop exact.
        const uint64_t length = uint64_t(header.size()) + 10;
        if (length > remaining) throw failure("Corrupt ID3V2 tag, frame size exceeds total length of tag");
        ID3V2FrameData data;
        data.load(in, header.dataSize());
        if (!isGainFrame(header, data.data()))
            tag.frames.insert(tag.frames.end(), tag.bytes.begin() + static_cast<long>(pos),
                              tag.bytes.begin() + static_cast<long>(pos + length));
        pos += length;
        remaining -= static_cast<uint32_t>(length);
    }
}

// Reads the existing tag; false when the file has no tag header at all.
bool readTag(const uniString::utf8& file, tagSource& source, parsedTag& tag)
{
    unsigned char head[10] = {};
    if (source.readAt(0, head, 10) < 10 || std::memcmp(head, "ID3", 3) != 0) return false;
    tagCursor in(source);
    ID3V2TagHeader header;
    header.load(in);
    if (!header.valid())
        throw failure("ID3V2 tag header of " + file.hideAsString() + " is not valid; the file is left as it is");
    if (header.unsync()) throw failure("Unsync not yet supported. File " + file.hideAsString());
    tag.majorVersion = header.majorVersion();
    if (tag.majorVersion != 3 && tag.majorVersion != 4)
        throw failure("version " + std::to_string(tag.majorVersion) + " not supported");
    // The size field leaves out the ten header bytes. Both limits are tested before tag.bytes is
    // resized, so a corrupt size causes no huge allocation.
    const uint64_t total = uint64_t(header.size()) + 10;
    if (total > source.size() || total > maxTagBytes)
        throw failure("Corrupt ID3V2 tag, tag size exceeds the file " + file.hideAsString());
    tag.framesLength = header.totalLengthOfTagFrameData();
    // What is not frame data is header and extended header: a total of 1034 with 1010 bytes of
    // frame data puts the first frame at 24.
    tag.framesStart = static_cast<uint32_t>(total - tag.framesLength);
    tag.bytes.resize(total);
    if (source.readAt(0, tag.bytes.data(), tag.bytes.size()) != tag.bytes.size())
        throw failure("error reading ID3V2 tag from " + file.hideAsString());
    collectFrames(source, tag);
    return true;
}

// Brings the v2.3 extended header's padding size and CRC up to date; a v2.4
// CRC is refused rather than left stale.
void updateExtendedHeader(std::vector<unsigned char>& out, const parsedTag& tag, uint32_t padding)
{
    // Bit 0x40 of the tag's flag byte announces an extended header; without it the bytes from 10
    // on are frames and must not be patched.
    if (!(out[5] & 0x40)) return;
    if (tag.majorVersion == 4) {
        // size (4), flag byte count (1), flags: bit 0x20 says a CRC follows.
        if (tag.framesStart >= 16 && (out[15] & 0x20))
            throw failure("extended header with a CRC in a version 4 tag not supported");
        return;
    }
    // After the ten header bytes a v2.3 extended header has size (4), flags (2), padding size (4)
    // and an optional CRC (4), hence the offsets 14, 16 and 20. The CRC leaves the padding out.
    writeBigEndian32(padding, out.data() + 16);
    if (out[14] & 0x80) writeBigEndian32(id3Crc32(out.data() + tag.framesStart, tag.frames.size()), out.data() + 20);
}

// header and extended header, the frames, then zero padding to frames length.
std::vector<unsigned char> rebuild(const parsedTag& tag, uint32_t framesLength)
{
    std::vector<unsigned char> out(tag.bytes.begin(), tag.bytes.begin() + tag.framesStart);
    out.insert(out.end(), tag.frames.begin(), tag.frames.end());
    out.resize(tag.framesStart + framesLength, 0);
    writeSyncsafe32(static_cast<uint32_t>(out.size() - 10), out.data() + 6);
    updateExtendedHeader(out, tag, framesLength - static_cast<uint32_t>(tag.frames.size()));
    return out;
}

void writeAll(FILE* f, const std::vector<unsigned char>& bytes, const std::string& name)
{
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw failure("I/O error writing to file " + name);
}

// The new head, then the file from offset on, into a temporary file renamed over it.
void rewriteWithHead(const uniString::utf8& file, FILE* f, const std::vector<unsigned char>& head, uint64_t offset,
                     const char* tmpTag)
{
    // The old file is replaced in the last step, after the head and the rest are written, so an
    // earlier exception leaves it alone.
    writerTemporary out(who, file, tmpTag);
    writeAll(out.file(), head, out.path());
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) throw failure("could not set seek mark");
    copyRest(who, f, file.hideAsString(), out.file(), out.path());
    out.replaceTarget();
}

} // namespace

ID3V2_blindData makeTXXXFrame(const std::string& description, const std::string& value, int majorVersion)
{
    // The encoding byte is built with a count, since a std::string made from a literal holding
    // just a zero byte would be empty. With the 21-character gain description and the value "-6.50
    // dB" the body has 1 + 22 + 9 = 32 bytes.
    return frameOf("TXXX", std::string(1, '\0') + zeroEnded(description) + zeroEnded(value), majorVersion);
}

ID3V2_blindData makeCOMMFrame(const std::string& description, const std::string& text, int majorVersion)
{
    return frameOf("COMM", std::string(1, '\0') + "XXX" + zeroEnded(description) + zeroEnded(text), majorVersion);
}

ID3V2_blindData makeTextFrame(const std::string& key, const std::string& text, int majorVersion)
{
    return frameOf(key.substr(0, 4).c_str(), std::string(1, '\0') + zeroEnded(text), majorVersion);
}

ID3V2_blindData makeID3V2Tag(const std::vector<ID3V2_blindData>& frames, int majorVersion)
{
    unsigned long n = 0;
    for (const auto& f : frames) n += f.size();
    ID3V2_blindData tag;
    tag.allocate(10 + n);
    unsigned char* p = tag.bytes();
    std::memcpy(p, "ID3", 3);
    p[3] = static_cast<unsigned char>(majorVersion);
    p[4] = p[5] = 0;
    writeSyncsafe32(static_cast<uint32_t>(n), p + 6);
    p += 10;
    for (const auto& f : frames) {
        std::memcpy(p, f.bytes(), f.size());
        p += f.size();
    }
    return tag;
}

ID3V2_blindData makeID3V2TagFromMetadata(int majorVersion, const std::string& gain, const metadata& values)
{
    std::vector<ID3V2_blindData> frames;
    auto text = [&](const std::string& key) { return values.getValueString(key).toANSI(false); };
    for (const std::string* key :
         {&metadata::NAME(), &metadata::ARTIST(), &metadata::ALBUM(), &metadata::YEAR(), &metadata::GENRE()})
        if (values.exists(*key)) frames.push_back(makeTextFrame(*key, text(*key), majorVersion));
    if (values.exists(metadata::COMMENT()))
        frames.push_back(makeCOMMFrame("comment", text(metadata::COMMENT()), majorVersion));
    frames.push_back(makeTXXXFrame(id3ReplayGainDescription, gain, majorVersion));
    return makeID3V2Tag(frames, majorVersion);
}

// Works bit by bit with the reflected polynomial. 0 - (crc & 1) is all ones when the low bit is
// set and zero otherwise, which applies the polynomial without a branch. The text "123456789"
// gives CBF43926; no bytes give 0.
uint32_t id3Crc32(const unsigned char* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void addReplayGain(const uniString::utf8& file, const std::string& gain)
{
    const std::string name = file.hideAsString();
    fileUtil::filePtr f = fileUtil::openFile(file, "r+b");
    if (!f) throw failure("Could not open file " + name);
    fileTagSource source(f.get());
    parsedTag tag;
    if (!readTag(file, source, tag)) {
        metadata v1;
        uint32_t size = 0, offset = 0;
        // With v1 emptied on failure, the new tag holds the gain frame alone.
        if (!readID3V1Tag(source, size, offset, v1)) v1.clear();
        const ID3V2_blindData head = makeID3V2TagFromMetadata(3, gain, v1);
        // Offset 0 keeps the entire old file behind the new head, an ID3v1 trailer included.
        rewriteWithHead(file, f.get(), std::vector<unsigned char>(head.bytes(), head.bytes() + head.size()), 0,
                        "_cvm_xxx");
        return;
    }
    const ID3V2_blindData frame = makeTXXXFrame(id3ReplayGainDescription, gain, tag.majorVersion);
    tag.frames.insert(tag.frames.end(), frame.bytes(), frame.bytes() + frame.size());
    const uint32_t oldTagEnd = static_cast<uint32_t>(tag.bytes.size());
    // An equal size fits too and leaves no padding. out is then exactly as long as the old tag, so
    // the audio behind it stays where it is.
    if (tag.frames.size() <= tag.framesLength) {
        const std::vector<unsigned char> out = rebuild(tag, tag.framesLength);
        if (fseeko(f.get(), 0, SEEK_SET) != 0) throw failure("could not set seek mark");
        writeAll(f.get(), out, name);
        // fwrite may have done no more than fill the stream's buffer; flushing brings a write
        // error to light here, where it can still be thrown.
        if (std::fflush(f.get()) != 0) throw failure("I/O error writing to file " + name);
        return;
    }
    // The old padding stays after the frames, so later writes fit in place.
    const uint32_t padding = tag.framesLength - std::min<uint32_t>(tag.framesLength, static_cast<uint32_t>(
                                                                     tag.frames.size() - frame.size()));
    // With 100 bytes of frames and padding, 80 of them kept frames, a 42-byte gain frame makes 122
    // bytes; the 20 bytes of padding are added again and the frames length becomes 142. The room
    // of a dropped gain frame counts as padding.
    const std::vector<unsigned char> out = rebuild(tag, static_cast<uint32_t>(tag.frames.size()) + padding);
    rewriteWithHead(file, f.get(), out, oldTagEnd, "_cvm_eta");
}
