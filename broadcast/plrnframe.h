#pragma once
// The Pelorin frame: 5A, 00, type (16-bit big-endian), payload length L
// (16-bit big-endian, at most 16377), L payload bytes, 00. Every message of
// the protocol, both directions, travels in one. Stateless helpers and a
// frame assembler; no locks, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plrnMsg {
constexpr uint16_t CIPHER = 0x1009;
constexpr uint16_t AUTHENTICATIONREQUEST = 0x1001;
constexpr uint16_t MSGMIMETYPE = 0x1040;
constexpr uint16_t BROADCASTSETUP = 0x1002;
constexpr uint16_t NEGOTIATEBUFFERSIZE = 0x1003;
constexpr uint16_t MAX_PAYLOAD_SIZE = 0x1008;
constexpr uint16_t ICYNAME = 0x1100;
constexpr uint16_t ICYGENRE = 0x1101;
constexpr uint16_t ICYURL = 0x1102;
constexpr uint16_t ICYPUB = 0x1103;
constexpr uint16_t FLUSHCACHEDMETADATA = 0x1006;
constexpr uint16_t STANDBY = 0x1004;
constexpr uint16_t TERMINATE = 0x1005;
constexpr uint16_t LISTENERAUTHENTICATION = 0x1007;
constexpr uint16_t FILETRANSFERBEGIN = 0x1050;
constexpr uint16_t FILETRANSFERDATA = 0x1051;
constexpr uint16_t METADATAXML = 0x3901;
constexpr uint16_t METADATAXMLNEW = 0x3902;
constexpr uint16_t AUDIO_MPEG = 0x7000;
constexpr uint16_t AUDIO_AAC = 0x8003;
constexpr uint16_t AUDIO_VLB = 0x8000;
constexpr uint16_t AUDIO_OGG = 0x8004;
} // namespace plrnMsg

constexpr unsigned plrnMaxPayload = 16377;
constexpr unsigned plrnHeaderSize = 6;
constexpr unsigned plrnMaxFrame = plrnMaxPayload + plrnHeaderSize + 1; // 16384

// The six header bytes of a frame of that type and payload length (low 16 bits).
std::array<char, plrnHeaderSize> plrnFrameHeader(uint16_t type, unsigned length);
// A whole frame: header, payload, closing zero byte.
std::string plrnFrame(uint16_t type, std::string_view payload);

// Assembles one received frame in a 16,384-byte area. The owner asks need()
// how many bytes the next receive may take, writes them at writePos() and
// reports them with received(); need() 0 means the frame is complete.
// need() throws std::runtime_error "Bad packet. no sync byte", "Payload is
// larger than allowed maximum" (both once the header is in, before any
// payload byte) or "Packet is not null terminated".
class plrnFrameReader {
public:
    // What the held bytes are: need() without its throws. tooLong is known as
    // soon as the header is in, before any payload byte is asked for.
    enum class state_t { incomplete, complete, noSync, tooLong, badTerminator };
    state_t state() const;
    size_t need() const;
    unsigned char* writePos() { return m_area.data() + m_fill; }
    void received(size_t n) { m_fill += n; }
    void reset() { m_fill = 0; }
    const unsigned char* data() const { return m_area.data(); }
    size_t size() const { return m_fill; }
    // The header's fields; meaningful once six bytes are held.
    uint16_t type() const;
    unsigned payloadLength() const;

private:
    std::array<unsigned char, plrnMaxFrame> m_area{};
    size_t m_fill = 0;
};

// Splits a reply frame's payload text (up to its first zero byte) at every
// ":"; a last field that is not empty is followed by one empty field, so
// "ACK:2.1" gives ACK, 2.1 and "", "ACK" gives ACK and "", "" gives one "".
// Throws std::runtime_error "Pelorin response message is too short",
// "... is shorter than header indicates" or "... is not null terminated".
std::vector<std::string> plrnParseResponse(const unsigned char* frame, size_t n, uint16_t& type);
