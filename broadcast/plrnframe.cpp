/*
 * Builds outgoing frames, tracks how much of an incoming one has arrived, and splits reply text
 * into fields. The reader works out its state afresh from the held bytes on each call, so m_area
 * and m_fill are all it keeps. A receive loop alternates need(), a write at writePos() and
 * received() until need() gives 0, and calls reset() before the next frame.
 */
#include "broadcast/plrnframe.h"

#include <stdexcept>

namespace {

unsigned be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

} // namespace

std::array<char, plrnHeaderSize> plrnFrameHeader(uint16_t type, unsigned length)
{
    return {char(0x5A),         char(0x00), char(type >> 8), char(type & 0xFF), char((length >> 8) & 0xFF),
            char(length & 0xFF)};
}

std::string plrnFrame(uint16_t type, std::string_view payload)
{
    const auto header = plrnFrameHeader(type, static_cast<unsigned>(payload.size()));
    std::string frame(header.data(), header.size());
    frame.append(payload);
    // The closing zero is not counted in the header's length, so a frame is 7 bytes longer than
    // its payload.
    frame.push_back('\0');
    return frame;
}

plrnFrameReader::state_t plrnFrameReader::state() const
{
    if (m_fill < plrnHeaderSize) return state_t::incomplete;
    if (m_area[0] != 0x5A) return state_t::noSync;
    const size_t length = payloadLength();
    // Must come before the terminator is looked up: with the length capped, whole is at most 16384
    // and whole - 1 stays inside m_area.
    if (length > plrnMaxPayload) return state_t::tooLong;
    const size_t whole = length + plrnHeaderSize + 1;
    if (m_fill < whole) return state_t::incomplete;
    return m_area[whole - 1] == 0 ? state_t::complete : state_t::badTerminator;
}

size_t plrnFrameReader::need() const
{
    switch (state()) {
    case state_t::noSync: throw std::runtime_error("Bad packet. no sync byte");
    case state_t::tooLong: throw std::runtime_error("Payload is larger than allowed maximum");
    case state_t::badTerminator: throw std::runtime_error("Packet is not null terminated");
    case state_t::complete: return 0;
    case state_t::incomplete: break;
    }
    if (m_fill < plrnHeaderSize) return plrnHeaderSize - m_fill;
    // With a length of 10 and only the header held, this asks for 10 + 6 + 1 - 6 = 11 bytes. The
    // state is incomplete here, so m_fill is below the whole size and the subtraction can't wrap.
    return payloadLength() + plrnHeaderSize + 1 - m_fill;
}

uint16_t plrnFrameReader::type() const { return static_cast<uint16_t>(be16(m_area.data() + 2)); }

unsigned plrnFrameReader::payloadLength() const { return be16(m_area.data() + 4); }

std::vector<std::string> plrnParseResponse(const unsigned char* frame, size_t n, uint16_t& type)
{
    if (n < plrnHeaderSize) throw std::runtime_error("Pelorin response message is too short");
    type = static_cast<uint16_t>(be16(frame + 2));
    const size_t length = be16(frame + 4);
    if (n < length + plrnHeaderSize + 1)
        throw std::runtime_error("Pelorin response message is shorter than header indicates");
    if (frame[plrnHeaderSize + length] != 0)
        throw std::runtime_error("Pelorin response message is not null terminated");

    const char* text = reinterpret_cast<const char*>(frame + plrnHeaderSize);
    size_t textLength = 0;
    while (text[textLength] != '\0') ++textLength; // the closing zero byte stops it at the latest

    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= textLength; ++i) {
        // The end of the text counts as a separator, so the last field is stored too and an empty
        // text still yields one field, which fields.back() below relies on.
        if (i == textLength || text[i] == ':') {
            fields.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (!fields.back().empty()) fields.emplace_back();
    return fields;
}
