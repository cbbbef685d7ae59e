#pragma once
// ID3v2.3 and ID3v2.4 tags at the head of a file: the header and frame
// layouts (shared with the tag writer) and the reader. Every size in a tag is
// checked against the bytes that are really there; a frame's data is at most
// maxFrameData bytes. No lock: each call works on its own file and metadata.

#include "core/unistring.h"
#include "metadata/metadata.h"
#include "metadata/tagsource.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint32_t maxFrameData = 10240000;

uint32_t readBigEndian32(const unsigned char* b);
// The bytes are not masked: a byte of 0x80 or more spills into the next group.
uint32_t readSyncsafe32(const unsigned char* b);
void writeBigEndian32(uint32_t v, unsigned char* b);
void writeSyncsafe32(uint32_t v, unsigned char* b); // bits 28 and up dropped

// The ten-byte tag header and the extended header's fields, in file order.
class ID3V2TagHeader {
public:
    // Throws std::runtime_error "Suspicious extended header size of N" for a
    // version 4 extended header above 100 or below 4 bytes.
    void load(tagCursor& in);
    bool valid() const;
    void version(int& major, int& revision) const;
    int majorVersion() const { return m_bytes[3]; }
    bool unsync() const { return m_bytes[5] & 0x80; }
    bool extendedHeader() const { return m_bytes[5] & 0x40; }
    bool crcDataPresent() const { return m_bytes[14] & 0x80; }
    uint32_t size() const { return readSyncsafe32(m_bytes + 6); }
    uint32_t extendedHeaderSize() const;
    // Bytes of frames and padding. Throws "Suspicious extended header size of N"
    // when the extended header claims more than the whole tag.
    uint32_t totalLengthOfTagFrameData() const;

private:
    unsigned char m_bytes[24] = {};
};

class ID3V2FrameHeader {
public:
    explicit ID3V2FrameHeader(int version) : m_version(version) {}
    // Throws std::runtime_error "Bad frame ID" for an id byte outside '0' to 'z'.
    void load(tagCursor& in);
    std::string ID() const { return std::string(reinterpret_cast<const char*>(m_id)); }
    uint32_t size() const;
    bool compression() const;
    bool encryption() const;
    bool dataLengthIndicator() const;
    // size() without the optional fields that load() read; wraps when the
    // size is smaller than they are (the data check then refuses it).
    uint32_t dataSize() const;

    static bool validIDChar(unsigned char c) { return c >= '0' && c <= 'z'; }
    static bool validID(const unsigned char* id);

private:
    int m_version;
    unsigned char m_id[5] = {};
    unsigned char m_sizeBytes[4] = {};
    unsigned char m_flags[2] = {};
    unsigned char m_decompressedSize[4] = {};
    unsigned char m_encryptionMethod = 0;
    unsigned char m_dataLength[4] = {};
    uint32_t m_optionalBytes = 0;
};

class ID3V2FrameData {
public:
    // Throws std::runtime_error "Bad frame size of N" above maxFrameData, and
    // "Frame data runs past the end of the file" when fewer bytes are there.
    void load(tagCursor& in, uint32_t n);
    const std::vector<unsigned char>& data() const { return m_data; }

private:
    std::vector<unsigned char> m_data;
};

// A byte buffer for building tags; owns its bytes, moves but never copies.
class ID3V2_blindData {
public:
    // Throws std::runtime_error "Size too big. N" above maxFrameData.
    void allocate(unsigned long n);
    void clear()
    {
        m_bytes.clear();
        m_bytes.shrink_to_fit();
    }
    uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }
    unsigned char* bytes() { return m_bytes.data(); }
    const unsigned char* bytes() const { return m_bytes.data(); }

private:
    std::vector<unsigned char> m_bytes;
};

// The layout of a frame id ("e s" for text frames, ...), null when the id is
// not read.
const char* frameLayout(const std::string& id);

// Reads the tag at the start of the source into md (adding, never removing).
// True when a tag was read, also a partial one cut short by the end of the
// file. tagSize (header included, at most the source's size) and tagOffset
// (0) are written once a valid header is seen. fileName serves the log texts.
bool readID3V2Tag(const uniString::utf8& fileName, tagSource& source, uint32_t& tagSize, uint32_t& tagOffset,
                  metadata& md);
bool readID3V2Tag(const uniString::utf8& fileName, FILE* file, uint32_t& tagSize, uint32_t& tagOffset, metadata& md);
