#pragma once
// What the Pelorin broadcaster says during the negotiation and how it judges
// the server's replies: request payloads, the type tables, and one checking
// rule per reply. Stateless and thread-safe.

#include "core/unistring.h"

#include <cstdint>
#include <string>
#include <vector>

// 2.1: "2.1:" + stream id + ":" + enciphered user id + ":" + enciphered
// password; 2.0: "2:" + stream id + ":" + user id + ":" + password. The result
// carries credentials: never log it.
std::string plrnAuthenticationPayload(bool version21, int streamId, const uniString::utf8& userId,
                                      const uniString::utf8& password, const std::vector<unsigned char>& cipherKey);

// An ICY text as sent: up to its first zero byte and at most 255 bytes, never
// ending inside a UTF-8 sequence.
std::string plrnIcyText(const uniString::utf8& text);

// Audio message type of an encoder type (ASCII case ignored); false when none.
bool plrnAudioType(const uniString::utf8& encoderType, uint16_t& type);
// Mime type of an encoder type, compared byte for byte; empty when none.
std::string plrnMimeType(const uniString::utf8& encoderType);

// The smallest payload size the stream can live with: room for a title
// chunk's 6-byte prefix and one byte of data. Audio frames need no more: the
// server joins their payloads into one byte stream, so they need not hold
// whole MPEG frames.
constexpr unsigned plrnMinimumPayload = 7;

// How a reply is judged. Order A: too few fields, then NAK, then not ACK.
// Order B: NAK, then not ACK. Order C: NAK only warns, not ACK fails.
struct plrnReplyRule {
    uint16_t type;
    char order;
    unsigned minFields;
    const char* typeEnding;  // after "Unexpected message type (" + type
    const char* badlyFormed; // before ". Needs N fields, only K received"
    const char* refusal;     // before the refusal's reason
    unsigned reasonField;    // the field that holds that reason
    const char* unknown;     // before the first field and "]"
};

namespace plrnReply {
extern const plrnReplyRule cipher, authentication, mimeType, broadcastSetup, bufferSize, payloadSize, icyName, icyGenre,
    icyUrl, icyPub, flushMetadata, standby, fileTransfer;
}

// Parses the frame and applies the rule. Returns the fields of an accepted
// reply; an order-C refusal posts the warning logPrefix + refusal + reason
// and counts as accepted. Throws std::runtime_error with the rule's text
// (outside text in it escaped and capped) or the parser's.
std::vector<std::string> plrnCheckReply(const plrnReplyRule& rule, const unsigned char* frame, size_t n,
                                        const uniString::utf8& logPrefix);

// The payload size of an accepted reply's value, read as atoi reads it.
// Throws "Negotiated payload size larger than internal maximum" above 16377
// (a negative value included) and "Negotiated payload size smaller than usable
// minimum" below minimum.
unsigned plrnNegotiatedPayload(const std::string& value, unsigned minimum = plrnMinimumPayload);

// Outside text (a server's field, a title) made fit for a log record or a status.
uniString::utf8 plrnOutsideText(const std::string& text);
