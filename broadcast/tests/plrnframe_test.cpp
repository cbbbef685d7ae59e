/*
 * Covers both directions of the message framing: building a frame from a type and a payload, and
 * taking one apart again. Most inputs come from the frame writer and are then damaged at one byte,
 * so the tests of the incremental reader and of the response parser rest on the layout that the
 * first test pins down. The reader is driven by a loop that asks how many bytes it needs, writes
 * no more than that and reports them.
 */
#include "broadcast/plrnframe.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The size is passed on explicitly because a header holds zero bytes, which would end a C string
// early.
std::string hdr(uint16_t type, unsigned length)
{
    const auto h = plrnFrameHeader(type, length);
    return std::string(h.data(), h.size());
}

// Feeds bytes to the reader in pieces of at most `step`; returns the need()
// after each piece, or throws what need() throws.
size_t feed(plrnFrameReader& r, const std::string& bytes, size_t step)
{
    size_t at = 0;
    size_t need = r.need();
    while (need > 0 && at < bytes.size()) {
        // The reader's own need caps each piece, so even a huge step stops at the end of the
        // header; the reader can then judge the length before payload is written.
        const size_t n = std::min({need, step, bytes.size() - at});
        // The write position is asked for anew each time, since it moves on with the bytes
        // reported as received.
        std::copy(bytes.begin() + long(at), bytes.begin() + long(at + n), r.writePos());
        r.received(n);
        at += n;
        need = r.need();
    }
    // Zero means a complete frame; more than zero means the bytes ran out first.
    return need;
}

std::vector<std::string> parse(const std::string& frame, uint16_t& type)
{
    return plrnParseResponse(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), type);
}

} // namespace

TEST(PlrnFrame, WriterLaysOutHeaderPayloadAndTerminator)
{
    // Six header bytes and the terminator make 7, even though the length field says 0: it counts
    // the payload alone.
    EXPECT_EQ(plrnFrame(plrnMsg::STANDBY, ""), std::string("\x5A\x00\x10\x04\x00\x00\x00", 7));
    // A text payload with its own zero byte ends in two zero bytes.
    EXPECT_EQ(plrnFrame(plrnMsg::MAX_PAYLOAD_SIZE, std::string("16377:0\0", 8)), std::string("\x5A\x00\x10\x08\x00\x08"
                                                                                             "16377:0\x00\x00",
                                                                                             15));
    // The largest payload of 16377 bytes, with 6 for the header and 1 for the terminator, makes a
    // frame of 16384.
    const std::string big(plrnMaxPayload, 'x');
    const std::string frame = plrnFrame(plrnMsg::AUDIO_MPEG, big);
    EXPECT_EQ(frame.size(), 16384u);
    EXPECT_EQ(frame.substr(0, 6), hdr(0x7000, 16377));
    EXPECT_EQ(frame.back(), '\0');
}

TEST(PlrnFrame, ReaderAssemblesAFrameByteByByte)
{
    plrnFrameReader r;
    const std::string frame = plrnFrame(plrnMsg::CIPHER, "ACK:key");
    // The first six single bytes only complete the header.
    for (int i = 0; i < 6; ++i) {
        // The need counts down from 6 to 1 while the header arrives.
        EXPECT_EQ(r.need(), size_t(6 - i));
        *r.writePos() = static_cast<unsigned char>(frame[size_t(i)]);
        r.received(1);
    }
    // Once the header is known the need covers payload and terminator together: 7 + 1 = 8 bytes
    // for this text.
    EXPECT_EQ(feed(r, frame.substr(6), 1), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), r.size()), frame);
    r.reset();
    EXPECT_EQ(r.need(), 6u);
}

TEST(PlrnFrame, ReaderChecks)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* error; // null: the frame completes
    };
    std::string largest = plrnFrame(plrnMsg::AUDIO_AAC, std::string(plrnMaxPayload, 'a'));
    std::string reserved = plrnFrame(plrnMsg::STANDBY, "ACK");
    // Only the byte after the sync byte changes, so the frame must still complete.
    reserved[1] = '\x7F';
    std::string unterminated = plrnFrame(plrnMsg::STANDBY, "ACK");
    // The last byte is the terminator; header and payload stay valid, so no other check can fire.
    unterminated.back() = 'x';
    const Case cases[] = {
        {"largest frame fills the area", largest, nullptr},
        {"reserved byte is ignored", reserved, nullptr},
        {"empty payload", plrnFrame(plrnMsg::STANDBY, ""), nullptr},
        {"no sync byte", "Y" + plrnFrame(plrnMsg::STANDBY, "ACK").substr(1), "Bad packet. no sync byte"},
        // Rejected on the header alone: no payload byte follows it here.
        {"payload too large", hdr(plrnMsg::STANDBY, plrnMaxPayload + 1), "Payload is larger than allowed maximum"},
        {"not null terminated", unterminated, "Packet is not null terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Step 1 gives single bytes, step 5 splits the header into 5 and 1, and 20000 exceeds the
        // largest frame, so there the reader's need alone sets the size of a piece.
        for (size_t step : {size_t(1), size_t(5), size_t(20000)}) {
            plrnFrameReader r;
            if (c.error) {
                try {
                    feed(r, c.bytes, step);
                    ADD_FAILURE() << "no error";
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), c.error);
                }
            } else {
                EXPECT_EQ(feed(r, c.bytes, step), 0u);
                EXPECT_EQ(r.size(), c.bytes.size());
            }
        }
    }
}

TEST(PlrnFrame, ResponseSplitting)
{
    struct Case {
        std::string payload;
        std::vector<std::string> fields;
    };
    // Every expected list closes with an empty field, so "ACK" and "ACK:" give the same two
    // fields. A zero byte inside the payload ends the text: what follows it in "ACK\0:ignored" is
    // dropped. The explicit lengths keep those zero bytes in the strings.
    const Case cases[] = {
        {"ACK:2.1", {"ACK", "2.1", ""}},
        {"ACK", {"ACK", ""}},
        {"ACK:", {"ACK", ""}},
        {"", {""}},
        {"NAK:reason", {"NAK", "reason", ""}},
        {"NAK:2.1:Deny", {"NAK", "2.1", "Deny", ""}},
        {std::string("ACK:16000\0", 10), {"ACK", "16000", ""}},
        {std::string("ACK\0:ignored", 12), {"ACK", ""}},
        {"::", {"", "", ""}},
    };
    for (const Case& c : cases) {
        // Starting from 0 shows that the parser itself stored the type.
        uint16_t type = 0;
        EXPECT_EQ(parse(plrnFrame(0x1234, c.payload), type), c.fields) << c.payload;
        EXPECT_EQ(type, 0x1234);
    }
}

TEST(PlrnFrame, ResponseErrors)
{
    struct Case {
        std::string frame;
        const char* error;
    };
    std::string unterminated = plrnFrame(plrnMsg::STANDBY, "ACK");
    unterminated.back() = '!';
    // The second frame announces 3 payload bytes, so it should be 6 + 3 + 1 = 10 bytes long but
    // holds 8.
    const Case cases[] = {
        {"\x5A\x00\x10", "Pelorin response message is too short"},
        {hdr(plrnMsg::STANDBY, 3) + "AC", "Pelorin response message is shorter than header indicates"},
        {unterminated, "Pelorin response message is not null terminated"},
    };
    for (const Case& c : cases) {
        uint16_t type = 0;
        try {
            parse(c.frame, type);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}
