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
    frame.push_back('\0');
    return frame;
}

size_t plrnFrameReader::need() const
{
    if (m_fill < plrnHeaderSize) return plrnHeaderSize - m_fill;
    if (m_area[0] != 0x5A) throw std::runtime_error("Bad packet. no sync byte");
    const size_t length = be16(m_area.data() + 4);
    if (length > plrnMaxPayload) throw std::runtime_error("Payload is larger than allowed maximum");
    const size_t whole = length + plrnHeaderSize + 1;
    if (m_fill < whole) return whole - m_fill;
    if (m_area[whole - 1] != 0) throw std::runtime_error("Packet is not null terminated");
    return 0;
}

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
        if (i == textLength || text[i] == ':') {
            fields.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    if (!fields.back().empty()) fields.emplace_back();
    return fields;
}
