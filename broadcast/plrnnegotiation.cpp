/*
 * Holds the payload texts and lookup tables for the negotiation, and judges the server's replies.
 * A plrnReplyRule describes one expected reply as data, and plrnCheckReply applies it to the
 * fields that plrnParseResponse splits out, so a new exchange needs a new rule rather than new
 * checking code. Failures leave as std::runtime_error with the rule's wording. Server text passes
 * through plrnOutsideText before it enters a message.
 */
#include "broadcast/plrnnegotiation.h"

#include "broadcast/plrncipher.h"
#include "broadcast/plrnframe.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace plrnReply {
// clang-format off
const plrnReplyRule cipher{plrnMsg::CIPHER, 'A', 2, ") in cipher response.", "Badly formed cipher response",
                           "Cipher response failed because ", 1, "Unknown cipher response ["};
// The refusal reason is in the third field here, as in "NAK:2.1:reason". A bare "ACK" parses to
// two fields and fails the minimum of three, while "ACK:2.1" gets a third, empty one from the
// parser and passes.
const plrnReplyRule authentication{plrnMsg::AUTHENTICATIONREQUEST, 'A', 3, ") in authentication response.",
                                   "Badly formed authentication response", "Authentication failed because ", 2,
                                   "Unknown authentication response ["};
// Order B skips the field count, so the minimum of 0 and the empty badly-formed text are never
// used.
const plrnReplyRule mimeType{plrnMsg::MSGMIMETYPE, 'B', 0, ") in mime type response.", "",
                             "Mime type failed because ", 1, "Unknown mime type response ["};
const plrnReplyRule broadcastSetup{plrnMsg::BROADCASTSETUP, 'B', 0, ") in broadcast setup response.", "",
                                   "Broadcast setup failed because ", 1, "Unknown broadcast setup response ["};
const plrnReplyRule bufferSize{plrnMsg::NEGOTIATEBUFFERSIZE, 'A', 2, ") in buffer negotiation response.",
                               "Badly formed negotiate buffer size response", "Buffer negotiation failed because ", 1,
                               "Unknown buffer negotiation response ["};
const plrnReplyRule payloadSize{plrnMsg::MAX_PAYLOAD_SIZE, 'A', 2, ") in payload negotiation response.",
                                "Badly formed payload negotiation response", "Payload negotiation failed because ", 1,
                                "Unknown payload negotiation response ["};
// Order C makes a refused ICY value a warning instead of the end of the negotiation; a first field
// other than ACK or NAK still throws.
const plrnReplyRule icyName{plrnMsg::ICYNAME, 'C', 0, ") in ICY-NAME response.", "", "ICY-NAME failed because ", 1,
                            "Unknown ICY-NAME response ["};
const plrnReplyRule icyGenre{plrnMsg::ICYGENRE, 'C', 0, ") in ICY-GENRE response.", "", "ICY-GENRE failed because ",
                             1, "Unknown ICY-GENRE response ["};
const plrnReplyRule icyUrl{plrnMsg::ICYURL, 'C', 0, ") in ICY-URL response.", "", "ICY-URL failed because ", 1,
                           "Unknown ICY-URL response ["};
const plrnReplyRule icyPub{plrnMsg::ICYPUB, 'C', 0, ") in ICY-PUB response.", "", "ICY-PUB failed because ", 1,
                           "Unknown ICY-PUB response ["};
// A bare "ACK" meets the minimum of two, because the parser adds an empty field after a last field
// with text. Only a reply with empty text falls short.
const plrnReplyRule flushMetadata{plrnMsg::FLUSHCACHEDMETADATA, 'A', 2, ") in metadata response.",
                                  "Badly formed metadata response", "Metadata failed because ", 1,
                                  "Unknown metadata response ["};
const plrnReplyRule standby{plrnMsg::STANDBY, 'A', 2, ") in standby response.", "Badly formed standby response",
                            "Standby failed because ", 1, "Unknown standby response ["};
// Every NAK has a second field under the splitting rule, so order B covers the
// file-transfer checks.
const plrnReplyRule fileTransfer{plrnMsg::FILETRANSFERBEGIN, 'B', 0, ") in file transfer response.", "",
                                 "File transfer failed because ", 1, "Unknown file transfer response ["};
// clang-format on
} // namespace plrnReply

uniString::utf8 plrnOutsideText(const std::string& text) { return OVN_logger::logSafeText(uniString::utf8(text), 256); }

std::string plrnAuthenticationPayload(bool version21, int streamId, const uniString::utf8& userId,
                                      const uniString::utf8& password, const std::vector<unsigned char>& cipherKey)
{
    const std::string id = stringUtil::tos(streamId);
    if (!version21) return "2:" + id + ":" + userId.hideAsString() + ":" + password.hideAsString();
    // Each credential is enciphered separately and becomes 16 digits per started block of 8 bytes,
    // so a 5-byte password gives 16 digits and a 9-byte one 32. Hexadecimal digits can't contain
    // the ":" that separates the fields.
    return "2.1:" + id + ":" + xteaEncryptToHex(userId.data(), userId.size(), cipherKey.data(), cipherKey.size()) +
           ":" + xteaEncryptToHex(password.data(), password.size(), cipherKey.data(), cipherKey.size());
}

// Counts up to the first zero byte, the end or 255 bytes, then steps back if the cut falls inside
// a character. For a two-byte character at offsets 254 and 255, text[255] is a continuation byte,
// so n drops to 254 and the whole character is left out. A text of exactly 255 bytes isn't cut,
// and the n < text.size() test keeps the look at text[n] in range.
std::string plrnIcyText(const uniString::utf8& text)
{
    size_t n = 0;
    while (n < text.size() && n < 255 && text[n] != 0) ++n;
    // A cut at 255 bytes must not leave half a character behind.
    if (n == 255)
        while (n > 0 && n < text.size() && (text[n] & 0xC0) == 0x80) --n;
    return std::string(reinterpret_cast<const char*>(text.data()), n);
}

bool plrnAudioType(const uniString::utf8& encoderType, uint16_t& type)
{
    static const std::map<std::string, uint16_t> types{{"mp3", plrnMsg::AUDIO_MPEG}, {"mpeg", plrnMsg::AUDIO_MPEG},
                                                       {"aacp", plrnMsg::AUDIO_AAC}, {"aac", plrnMsg::AUDIO_AAC},
                                                       {"vlb", plrnMsg::AUDIO_VLB},  {"ogg", plrnMsg::AUDIO_OGG}};
    const auto it = types.find(stringUtil::toLower(encoderType.hideAsString()));
    // type is left untouched when nothing matches, so the caller must check the result before
    // using it.
    if (it == types.end()) return false;
    type = it->second;
    return true;
}

std::string plrnMimeType(const uniString::utf8& encoderType)
{
    static const std::map<std::string, std::string> mimes{{"mp3", "audio/mpeg"},  {"mpeg", "audio/mpeg"},
                                                          {"aacp", "audio/aacp"}, {"aac", "audio/aac"},
                                                          {"vlb", "audio/vlb"},   {"ogg", "audio/ogg"}};
    // No lower-casing here, unlike plrnAudioType: "MP3" has an audio type but finds no mime type.
    const auto it = mimes.find(encoderType.hideAsString());
    return it == mimes.end() ? std::string() : it->second;
}

// Checks run from the outside in: frame shape, message type, field count for order A, then the
// first field. A reply to another request is therefore reported as a wrong type, whatever its
// fields say. The parser returns at least one field, so fields[0] exists even for orders B and C,
// which don't count fields.
std::vector<std::string> plrnCheckReply(const plrnReplyRule& rule, const unsigned char* frame, size_t n,
                                        const uniString::utf8& logPrefix)
{
    uint16_t type = 0;
    std::vector<std::string> fields = plrnParseResponse(frame, n, type);
    if (type != rule.type)
        throw std::runtime_error("Unexpected message type (" + stringUtil::tos(type) + rule.typeEnding);
    if (rule.order == 'A' && fields.size() < rule.minFields)
        throw std::runtime_error(std::string(rule.badlyFormed) + ". Needs " + stringUtil::tos(rule.minFields) +
                                 " fields, only " + stringUtil::tos(fields.size()) + " received");
    if (fields[0] == "NAK") {
        // The parser gives even a bare "NAK" a second, empty field, and the authentication rule
        // counts three before this point, so the present rules find their reason field. The bounds
        // test covers a rule whose reasonField lies beyond what its order ensures.
        const std::string reason = rule.reasonField < fields.size() ? fields[rule.reasonField] : std::string();
        const uniString::utf8 text = rule.refusal + plrnOutsideText(reason);
        if (rule.order != 'C') throw std::runtime_error(text.hideAsString());
        logWarning(logPrefix + text);
        // The fields returned here still begin with "NAK", so a caller that must tell a refusal
        // from an acceptance has to look at fields[0].
        return fields;
    }
    if (fields[0] != "ACK") throw std::runtime_error((rule.unknown + plrnOutsideText(fields[0]) + "]").hideAsString());
    return fields;
}

unsigned plrnNegotiatedPayload(const std::string& value, unsigned minimum)
{
    // strtol stops at the first character that isn't a digit and gives 0 when there is no number:
    // "8192KB" reads as 8192, while an empty field reads as 0 and fails the default minimum of 7.
    // A number too big for long comes back as the largest long and fails the upper check.
    const long v = std::strtol(value.c_str(), nullptr, 10);
    if (v < 0 || v > static_cast<long>(plrnMaxPayload))
        throw std::runtime_error("Negotiated payload size larger than internal maximum");
    // Negative values are already ruled out above; cast to unsigned, -1 would become a huge number
    // and pass this test.
    if (static_cast<unsigned>(v) < minimum)
        throw std::runtime_error("Negotiated payload size smaller than usable minimum");
    return static_cast<unsigned>(v);
}
