/*
 * Decodes an ID3v2 tag from the start of a source into metadata entries. readTag() loads the tag
 * header, refuses what it cannot read, lets frameReader walk the frame area and then fills in
 * missing dates with mergeDates(). One cursor serves the header loads and the frame reads, so
 * their order is the file order and each step must use up exactly its own bytes. Trouble inside
 * one frame's body costs that frame; a bad frame header ends the whole read, with the frames
 * before it still in the metadata.
 */
#include "metadata/id3v2.h"

#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "metadata/framelayout.h"
#include "metadata/valuefactory.h"

#include <cstring>
#include <stdexcept>

uint32_t readBigEndian32(const unsigned char* b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint32_t readSyncsafe32(const unsigned char* b)
{
    // Seven bits count per byte: 00 00 02 01 is 2 * 128 + 1 = 257.
    return uint32_t(b[0]) << 21 | uint32_t(b[1]) << 14 | uint32_t(b[2]) << 7 | uint32_t(b[3]);
}

void writeBigEndian32(uint32_t v, unsigned char* b)
{
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

void writeSyncsafe32(uint32_t v, unsigned char* b)
{
    b[0] = static_cast<unsigned char>((v >> 21) & 0x7F);
    b[1] = static_cast<unsigned char>((v >> 14) & 0x7F);
    b[2] = static_cast<unsigned char>((v >> 7) & 0x7F);
    b[3] = static_cast<unsigned char>(v & 0x7F);
}

namespace {

[[noreturn]] void suspiciousExtendedHeader(uint32_t n)
{
    throw std::runtime_error("Suspicious extended header size of " + stringUtil::tos(n));
}

} // namespace

// ---- tag header

void ID3V2TagHeader::load(tagCursor& in)
{
    in.read(m_bytes, 10);
    if (!valid() || !extendedHeader()) return;
    in.read(m_bytes + 10, 4);
    if (majorVersion() > 3) {
        const uint32_t n = extendedHeaderSize();
        // The version 4 size includes its own four bytes, which are already read. A value below 4
        // would make n - 4 wrap to a huge skip.
        if (n > 100 || n < 4) suspiciousExtendedHeader(n);
        in.skip(n - 4);
        return;
    }
    // Byte 14 holds the CRC flag, so it is tested after this read. With the four CRC bytes the
    // array is full: 20 + 4 = 24.
    in.read(m_bytes + 14, 6);
    if (crcDataPresent()) in.read(m_bytes + 20, 4);
}

bool ID3V2TagHeader::valid() const
{
    // Size bytes below 0x80 are what lets size() do without masks. The test on the low five flag
    // bits also refuses a version 4 tag with the footer flag, 0x10.
    return std::memcmp(m_bytes, "ID3", 3) == 0 && m_bytes[3] != 0xFF && m_bytes[4] != 0xFF &&
           (m_bytes[5] & 0x1F) == 0 && m_bytes[6] < 0x80 && m_bytes[7] < 0x80 && m_bytes[8] < 0x80 && m_bytes[9] < 0x80;
}

void ID3V2TagHeader::version(int& major, int& revision) const
{
    major = m_bytes[3];
    revision = m_bytes[4];
}

uint32_t ID3V2TagHeader::extendedHeaderSize() const
{
    return majorVersion() > 3 ? readSyncsafe32(m_bytes + 10) : readBigEndian32(m_bytes + 10);
}

uint32_t ID3V2TagHeader::totalLengthOfTagFrameData() const
{
    if (!extendedHeader()) return size();
    // Version 3 counts the size field apart, version 4 within.
    const uint64_t header = uint64_t(extendedHeaderSize()) + (majorVersion() > 3 ? 0 : 4);
    // The sum has 64 bits because a version 3 size field can hold 0xFFFFFFFF, where adding 4 would
    // wrap. With a tag size of 1000 and an extended size of 6, version 3 leaves 990 bytes and
    // version 4 leaves 994.
    if (header > size()) suspiciousExtendedHeader(extendedHeaderSize());
    return size() - static_cast<uint32_t>(header);
}

// ---- frame header

bool ID3V2FrameHeader::validID(const unsigned char* id)
{
    // A zero first byte means padding; the other three are not looked at, ID() comes out empty and
    // readFrames() stops there.
    if (id[0] == 0) return true;
    return validIDChar(id[0]) && validIDChar(id[1]) && validIDChar(id[2]) && validIDChar(id[3]);
}

void ID3V2FrameHeader::load(tagCursor& in)
{
    in.read(m_id, 4);
    m_id[4] = 0;
    if (!validID(m_id)) throw std::runtime_error("Bad frame ID");
    in.read(m_sizeBytes, 4);
    in.read(m_flags, 2);
    m_optionalBytes = 0;
    const auto field = [&](unsigned char* dst, uint32_t n) {
        in.read(dst, n);
        m_optionalBytes += n;
    };
    // The flags decide which optional fields follow, and the versions order them differently. They
    // are part of size(), so they are counted for dataSize(): a size of 100 with a four-byte data
    // length leaves 96 bytes of data.
    if (m_version == 3) {
        if (compression()) field(m_decompressedSize, 4);
        if (encryption()) field(&m_encryptionMethod, 1);
    } else {
        if (encryption()) field(&m_encryptionMethod, 1);
        if (dataLengthIndicator() || compression()) field(m_dataLength, 4);
    }
}

uint32_t ID3V2FrameHeader::size() const
{
    // The same bytes differ by version: 00 00 01 00 is 256 in version 3 and 128 in version 4.
    return m_version == 3 ? readBigEndian32(m_sizeBytes) : readSyncsafe32(m_sizeBytes);
}

bool ID3V2FrameHeader::compression() const { return m_flags[1] & (m_version == 3 ? 0x80 : 0x08); }
bool ID3V2FrameHeader::encryption() const { return m_flags[1] & (m_version == 3 ? 0x40 : 0x04); }
bool ID3V2FrameHeader::dataLengthIndicator() const { return m_version != 3 && (m_flags[1] & 0x01); }
uint32_t ID3V2FrameHeader::dataSize() const { return size() - m_optionalBytes; }

// ---- frame data and blobs

void ID3V2FrameData::load(tagCursor& in, uint32_t n)
{
    if (n == 0) return;
    if (n > maxFrameData) throw std::runtime_error("Bad frame size of " + stringUtil::tos(n));
    if (n > in.available()) throw std::runtime_error("Frame data runs past the end of the file");
    m_data = in.take(n);
}

void ID3V2_blindData::allocate(unsigned long n)
{
    if (n > maxFrameData) throw std::runtime_error("Size too big. " + stringUtil::tos(n));
    m_bytes.assign(n, 0);
}

// ---- layouts

const char* frameLayout(const std::string& id)
{
    static const struct {
        const char* id;
        const char* layout;
    } table[] = {
        {"PRIV", "u b"},       {"PCNT", "y"},     {"GEOB", "e u s s b"}, {"UFID", "u b"},     {"POPM", "u c y"},
        {"IPLS", "e s+"},      {"WXXX", "e s u"}, {"WFED", "e s+"},      {"COMM", "e l s s"}, {"USLT", "e l s s"},
        {"APIC", "e u c s b"}, {"MCDI", "b"},     {"TXXX", "e s s"},
    };
    // Full ids come first, so TXXX and WXXX keep their own layouts and do not fall to the
    // first-letter rules below. An id that matches nothing gives null, and readFrame() skips it.
    for (const auto& row : table)
        if (id == row.id) return row.layout;
    if (!id.empty() && id[0] == 'T') return "e s";
    if (!id.empty() && id[0] == 'W') return "u+";
    return nullptr;
}

// ---- reader

namespace {

bool allDigits(const uniString::utf8& s) { return uniString::is_a_number(s.begin(), s.end()); }

void insertMade(metadata& md, const std::string& key, const uniString::utf8& text)
{
    md.insert(key, makeMetaValue(key, {text}));
}

// Version 3 keeps year, date and time apart, version 4 in one time stamp;
// both forms are made available whatever the tag's version.
void mergeDates(metadata& md)
{
    // A time stamp already present wins over the separate fields. This step needs TYER and the
    // next needs its absence, so at most one of them runs.
    if (!md.exists("TDRC") && md.exists("TYER")) {
        uniString::utf8 y = md.getValueString("TYER");
        if (y.size() == 4 && allDigits(y)) {
            const uniString::utf8 d = md.getValueString("TDAT");
            if (d.size() == 4 && allDigits(d)) {
                // TDAT is day then month, hence the swapped halves: TYER 2004, TDAT 2512 and TIME
                // 1830 give 2004-12-25T18:30:00. The time is added only behind a good date;
                // without one the year stands alone.
                y += "-" + uniString::utf8(d.substr(2, 2)) + "-" + uniString::utf8(d.substr(0, 2));
                const uniString::utf8 t = md.getValueString("TIME");
                if (t.size() == 4 && allDigits(t))
                    y += "T" + uniString::utf8(t.substr(0, 2)) + ":" + uniString::utf8(t.substr(2, 2)) + ":00";
            }
            insertMade(md, "TDRC", y);
        }
    }
    if (!md.exists("TYER") && md.exists("TDRC")) {
        const uniString::utf8 s = md.getValueString("TDRC");
        if (s.size() > 3 && allDigits(s.substr(0, 4))) insertMade(md, "TYER", s.substr(0, 4));
    }
    if (!md.exists("TDOR") && md.exists("TORY")) {
        const uniString::utf8 s = md.getValueString("TORY");
        if (s.size() == 4 && allDigits(s)) insertMade(md, "TDOR", s);
    }
}

// Walks the frames of one tag. The file name, cursor and metadata are held by reference and must
// outlive the reader.
class frameReader {
public:
    frameReader(const uniString::utf8& fileName, tagCursor& in, int version, metadata& md)
        : m_fileName(fileName), m_in(in), m_version(version), m_md(md)
    {
    }

    // False when a frame reaches past the frame area.
    bool readFrames(uint32_t remaining)
    {
        while (remaining != 0) {
            ID3V2FrameHeader header(m_version);
            header.load(m_in);
            const std::string id = header.ID();
            if (id.empty()) return true; // padding
            const uint32_t n = header.dataSize();
            // A dataSize() that wrapped is caught here too: size 2 with 4 optional bytes gives
            // 4294967294.
            if (n > maxFrameData) throw std::runtime_error("Bad frame size of " + stringUtil::tos(n));
            const uint64_t frameTotal = uint64_t(header.size()) + 10;
            if (frameTotal > remaining) {
                // Giving false makes readTag() fail and skip mergeDates(), while the frames
                // already inserted stay.
                logWarning("[ID3V2] Frame " + id + " runs past the end of the tag in file " + safeName());
                return false;
            }
            if (n > m_in.available()) {
                // A file cut short is no failure: the frames read so far count and their dates are
                // still merged.
                logWarning("[ID3V2] Frame " + id + " runs past the end of the file " + safeName());
                return true;
            }
            readFrame(header, id, n);
            // The cast cannot lose bits, since frameTotal is at most remaining.
            remaining -= static_cast<uint32_t>(frameTotal);
        }
        return true;
    }

private:
    uniString::utf8 safeName() const { return OVN_logger::logSafeText(m_fileName, 4096); }

    void readFrame(const ID3V2FrameHeader& header, const std::string& id, uint32_t n)
    {
        // An unreadable frame is logged and dropped. Its n bytes are skipped or taken before its
        // content can be refused, which leaves the cursor at the next frame header.
        try {
            // Frames refused on their header are skipped unread.
            const char* layout = frameLayout(id);
            if (header.compression() || header.encryption() || !layout) {
                m_in.skip(n);
                if (header.compression()) throw std::runtime_error("cannot handle compressed frame");
                if (header.encryption()) throw std::runtime_error("cannot handle encrypted frame");
                throw std::runtime_error("not supported");
            }
            ID3V2FrameData data;
            data.load(m_in, n);
            const auto list = parseFrameLayout(data.data(), layout);
            if (!list.empty()) m_md.insert(id, makeMetaValue(id, list));
        } catch (const std::exception& e) {
            logWarning(id + " tag " + OVN_logger::logSafeText(e.what()) + " in file " + safeName());
        }
    }

    const uniString::utf8& m_fileName;
    tagCursor& m_in;
    int m_version;
    metadata& m_md;
};

bool readTag(const uniString::utf8& fileName, tagSource& source, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    tagCursor in(source);
    ID3V2TagHeader header;
    header.load(in);
    if (!header.valid()) return false;
    // A tag cannot take more bytes than the file has; the decoder counts the
    // audio as what is left.
    const uint64_t claimed = uint64_t(header.size()) + 10;
    // Set before the refusals below, so a false result can still come with both outputs filled. A
    // header claiming 5010 bytes in a source of 3000 gives 3000.
    tagSize = static_cast<uint32_t>(claimed < source.size() ? claimed : source.size());
    tagOffset = 0;
    const uniString::utf8 name = OVN_logger::logSafeText(fileName, 4096);
    if (header.unsync()) {
        logError("[ID3V2] Unsync not yet supported. File " + name);
        return false;
    }
    // The frame header treats every version but 3 as 4, so others must be stopped before the
    // frames are read.
    if (header.majorVersion() < 3 || header.majorVersion() > 4) {
        logError("[ID3V2] Version " + stringUtil::tos(header.majorVersion()) + " not supported");
        return false;
    }
    frameReader frames(fileName, in, header.majorVersion(), md);
    if (!frames.readFrames(header.totalLengthOfTagFrameData())) return false;
    mergeDates(md);
    return true;
}

} // namespace

bool readID3V2Tag(const uniString::utf8& fileName, tagSource& source, uint32_t& tagSize, uint32_t& tagOffset,
                  metadata& md)
{
    try {
        return readTag(fileName, source, tagSize, tagOffset, md);
    } catch (const std::exception& e) {
        logError("[ID3V2] Very badly formed data in file " + OVN_logger::logSafeText(fileName, 4096) + " " + OVN_logger::logSafeText(e.what()));
    } catch (...) {
        logError("[ID3V2] Very badly formed data in file " + OVN_logger::logSafeText(fileName, 4096) + " Unknown exception");
    }
    return false;
}

bool readID3V2Tag(const uniString::utf8& fileName, FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md)
{
    fileTagSource source(file);
    return readID3V2Tag(fileName, source, tagSize, tagOffset, md);
}
