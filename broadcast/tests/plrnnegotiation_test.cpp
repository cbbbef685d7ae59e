/*
 * Tests what is decided around the framed messages when a connection is set up: whether a server's
 * reply is accepted, which payload size results, and how outgoing texts and type codes are formed.
 * Replies are built with the real frame writer, so each rule sees them through the same parsing as
 * live ones. Errors surface as exceptions whose full text is compared, which makes the wording
 * part of what is tested.
 */
#include "broadcast/plrnframe.h"
#include "broadcast/plrnnegotiation.h"
#include "core/tests/support/logcapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The rule applied to a reply of that type and payload: "accepted" or the error text.
std::string judge(const plrnReplyRule& rule, uint16_t type, const std::string& payload)
{
    // The payload may be empty or hold any text; the writer adds the header and terminator that
    // the check relies on.
    const std::string frame = plrnFrame(type, payload);
    try {
        // The last argument is the prefix for log lines; it does not appear in the error texts.
        plrnCheckReply(rule, reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), "[PLRN2] 7 ");
        return "accepted";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

TEST(PlrnNegotiation, ReplyChecks)
{
    using namespace plrnReply;
    struct Case {
        // A reference, not a copy: each row points at the rule it names.
        const plrnReplyRule& rule;
        uint16_t type;
        std::string payload;
        std::string result;
    };
    // Field counts include the empty field that closes every split. So "ACK" counts as 2 and
    // satisfies the cipher rule, while an empty payload counts as 1 and does not. For
    // authentication the reason is the third field: "NAK:Deny" splits into NAK, Deny and an empty
    // one, which leaves the reason blank. The keyword must match exactly, so "nak" and "ACK " are
    // unknown. Message types are printed in decimal: 0x1003 appears as 4099.
    const Case cases[] = {
        {cipher, 0x1009, "ACK:key", "accepted"},
        {cipher, 0x1009, "ACK", "accepted"},
        {cipher, 0x1009, "NAK:no", "Cipher response failed because no"},
        {cipher, 0x1009, "", "Badly formed cipher response. Needs 2 fields, only 1 received"},
        {authentication, 0x1001, "ACK:2.1:ok", "accepted"},
        {authentication, 0x1001, "NAK:2.1:Deny", "Authentication failed because Deny"},
        {authentication, 0x1001, "NAK:Deny", "Authentication failed because "},
        {authentication, 0x1001, "ACK", "Badly formed authentication response. Needs 3 fields, only 2 received"},
        {authentication, 0x1003, "ACK:2.1:ok", "Unexpected message type (4099) in authentication response."},
        {authentication, 0x1001, "nak:x:y", "Unknown authentication response [nak]"},
        {mimeType, 0x1040, "NAK:bad", "Mime type failed because bad"},
        {mimeType, 0x1040, "ACK ", "Unknown mime type response [ACK ]"},
        {broadcastSetup, 0x1002, "", "Unknown broadcast setup response []"},
        {broadcastSetup, 0x1002, "ACK", "accepted"},
        {bufferSize, 0x1003, "ACK:240", "accepted"},
        {bufferSize, 0x1003, "NAK:full", "Buffer negotiation failed because full"},
        {payloadSize, 0x1008, "", "Badly formed payload negotiation response. Needs 2 fields, only 1 received"},
        {payloadSize, 0x1008, "NAK:x", "Payload negotiation failed because x"},
        {icyName, 0x1100, "", "Unknown ICY-NAME response []"},
        {icyPub, 0x1103, "NAK:Not allowed", "accepted"},
        {flushMetadata, 0x1006, "NAK:busy", "Metadata failed because busy"},
        {flushMetadata, 0x1004, "ACK", "Unexpected message type (4100) in metadata response."},
        {standby, 0x1004, "NAK:full", "Standby failed because full"},
        {standby, 0x1004, "", "Badly formed standby response. Needs 2 fields, only 1 received"},
        {standby, 0x1004, "OK", "Unknown standby response [OK]"},
        {fileTransfer, 0x1050, "NAK:disk full", "File transfer failed because disk full"},
        {fileTransfer, 0x1051, "ACK", "Unexpected message type (4177) in file transfer response."},
        // Outside text reaches the error escaped.
        {standby, 0x1004, "NAK:a\nb", "Standby failed because a\\x0ab"},
    };
    for (const Case& c : cases) EXPECT_EQ(judge(c.rule, c.type, c.payload), c.result) << c.payload;
}

TEST(PlrnNegotiation, IcyRefusalOnlyWarns)
{
    // The capture has to exist before the reply is judged, or the warning would be missed.
    logCapture log;
    EXPECT_EQ(judge(plrnReply::icyPub, 0x1103, "NAK:Not allowed"), "accepted");
    // Comparing the whole list proves that there is exactly one record, at warning level, with the
    // caller's prefix in front.
    EXPECT_EQ(log.records(), std::vector<std::string>{"W [PLRN2] 7 ICY-PUB failed because Not allowed"});
}

TEST(PlrnNegotiation, PayloadSizes)
{
    struct Case {
        const char* value;
        const char* result; // the size, or the error
    };
    // Leading blanks and a plus sign are skipped and reading stops at the first non-digit, so "
    // +8000x" gives 8000. A text without digits counts as 0 and is too small. A negative or
    // overflowing number is reported as too large. The accepted range runs from 7 to 16377, with 6
    // and 16378 just outside it.
    const Case cases[] = {
        {"16377", "16377"},
        {" +8000x", "8000"},
        {"16378", "Negotiated payload size larger than internal maximum"},
        {"-1", "Negotiated payload size larger than internal maximum"},
        {"99999999999999999999", "Negotiated payload size larger than internal maximum"},
        {"abc", "Negotiated payload size smaller than usable minimum"},
        {"0", "Negotiated payload size smaller than usable minimum"},
        {"6", "Negotiated payload size smaller than usable minimum"},
        {"7", "7"},
        // Below one MPEG frame at any usual bit rate: audio frames need not hold whole ones.
        {"512", "512"},
        {"576", "576"},
    };
    for (const Case& c : cases) {
        try {
            // One column serves both outcomes: a returned size is compared as text, and a thrown
            // error by its message.
            EXPECT_EQ(std::to_string(plrnNegotiatedPayload(c.value)), c.result) << c.value;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.result) << c.value;
        }
    }
}

TEST(PlrnNegotiation, IcyTextsAreCutAtACharacterBoundary)
{
    // The limit is 255 bytes, not characters, and shorter texts pass unchanged.
    EXPECT_EQ(plrnIcyText(std::string(300, 'n')), std::string(255, 'n'));
    EXPECT_EQ(plrnIcyText(""), "");
    // The explicit length of 5 keeps the inner zero byte in the input; the result ends just before
    // it.
    EXPECT_EQ(plrnIcyText(uniString::utf8(std::string("ab\0cd", 5))), "ab");
    // 254 bytes, then a two-byte character across the cut: it goes whole.
    const std::string umlaut = "\xC3\xBC";
    // 254 + 2 = 256 bytes is one too many, and cutting at 255 would leave half a character, which
    // is not valid UTF-8.
    EXPECT_EQ(plrnIcyText(std::string(254, 'a') + umlaut + "z"), std::string(254, 'a'));
    // A character that ends exactly at byte 255 stays.
    EXPECT_EQ(plrnIcyText(std::string(253, 'a') + umlaut + "z"), std::string(253, 'a') + umlaut);
    // A three-byte character that starts at byte 254.
    EXPECT_EQ(plrnIcyText(std::string(253, 'a') + "\xE2\x82\xAC"), std::string(253, 'a'));
}

TEST(PlrnNegotiation, AuthenticationPayloads)
{
    // In the older form the password goes out as plain text and comes last, so its own colon is
    // left as it is.
    EXPECT_EQ(plrnAuthenticationPayload(false, 7, "dj", "pa:ss", {}), "2:7:dj:pa:ss");
    // An empty user leaves an empty field between two colons. The password becomes the known
    // cipher text of eight letters A under an empty key.
    const std::string v21 = plrnAuthenticationPayload(true, 1, "", "AAAAAAAA", {});
    EXPECT_EQ(v21, "2.1:1::ed23375a821a8c2d");
    // Nine bytes of user name fill two cipher blocks, so 32 hex digits follow "2.1:12:". The last
    // 1 is the colon before the password, which is empty and adds nothing.
    const std::string nine = plrnAuthenticationPayload(true, 12, "123456789", "", {'k'});
    EXPECT_EQ(nine.size(), std::string("2.1:12:").size() + 32 + 1);
    // The user name is enciphered too, so its plain form must not occur.
    EXPECT_EQ(nine.find("123456789"), std::string::npos);
}

TEST(PlrnNegotiation, TypeTables)
{
    struct Case {
        const char* encoder;
        int audio; // -1: none
        const char* mime;
    };
    const Case cases[] = {
        {"mp3", 0x7000, "audio/mpeg"},
        {"mpeg", 0x7000, "audio/mpeg"},
        {"aacp", 0x8003, "audio/aacp"},
        {"aac", 0x8003, "audio/aac"},
        {"vlb", 0x8000, "audio/vlb"},
        {"ogg", 0x8004, "audio/ogg"},
        // The audio lookup folds case, the mime lookup does not.
        {"MP3", 0x7000, ""},
        {"flac", -1, ""},
    };
    for (const Case& c : cases) {
        uint16_t type = 0;
        const bool found = plrnAudioType(c.encoder, type);
        // -1 lies outside the range of a 16-bit type, so a failed lookup cannot be mistaken for a
        // code.
        EXPECT_EQ(found ? int(type) : -1, c.audio) << c.encoder;
        // An unknown encoder gives an empty mime type and not an error.
        EXPECT_EQ(plrnMimeType(c.encoder), c.mime) << c.encoder;
    }
}
