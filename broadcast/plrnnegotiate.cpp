/*
 * Runs the client side of the Pelorin negotiation as a chain of states, one request and one reply
 * at a time. Each sending state hands its payload and its response state to request(), which
 * queues the send, the read and the response. The response state judges the frame held in m_reader
 * and pushes the next sending state only if the reply is accepted; otherwise an exception ends the
 * step. The cipher key and the payload limit learned on the way are kept in members for later use.
 */
#include "broadcast/plrnbroadcaster.h"

#include "broadcast/plrnnegotiation.h"
#include "core/log.h"

#include <string>

namespace {

// Appending a char puts a real zero byte into the string, counted in its size; appending the
// literal "\0" would add nothing.
std::string withZero(const std::string& text) { return text + '\0'; }

} // namespace

// Queues one exchange. The states are pushed in reverse of the order they must run in: send the
// buffer, read the packet, then the response. The reader is emptied first so that the new reply
// doesn't land behind the previous one, and the reply deadline starts anew with each request, so
// it covers the sending as well.
void plrn2Broadcaster::request(uint16_t type, const std::string& payload, step_t response)
{
    m_reader.reset();
    pushState(response);
    pushState(&plrn2Broadcaster::state_ReadPacket);
    pushState(&plrn2Broadcaster::state_SendBuffer);
    clearSendBuffer();
    writeStringPacket(payload, type);
    m_replyDeadline = scaledSteadyMs() + m_timeouts.reply;
}

// Judges the frame still held in m_reader, so it must run before the next request() resets the
// reader. The returned fields are copies and outlive that reset.
std::vector<std::string> plrn2Broadcaster::reply(const plrnReplyRule& rule)
{
    return plrnCheckReply(rule, m_reader.data(), m_reader.size(), m_logPrefix);
}

void plrn2Broadcaster::acceptReply(const plrnReplyRule& rule, step_t next)
{
    // Throws on a reply the rule rejects, so next is not pushed then. The ICY rules only warn on a
    // NAK, and the negotiation goes on.
    reply(rule);
    pushState(next);
}

void plrn2Broadcaster::requestIcy(uint16_t type, const uniString::utf8& value, const char* label, step_t response)
{
    const std::string text = plrnIcyText(value);
    // Logs the text after plrnIcyText has cut it, so the record shows exactly what is sent.
    logInfo(m_logPrefix + "Configuring " + label + " [" + text + "]");
    request(type, text, response);
}

void plrn2Broadcaster::state_SendCipher() { request(plrnMsg::CIPHER, "2.1", &plrn2Broadcaster::state_CipherResponse); }

void plrn2Broadcaster::state_CipherResponse()
{
    const auto fields = reply(plrnReply::cipher);
    // The cipher rule demands two fields, so fields[1] exists. The key must be stored before the
    // authentication state runs, as its payload is enciphered with it; xteaKeyWords uses no more
    // than the first 16 bytes.
    if (fields[1].size() > 256) throw std::runtime_error("Cipher key is too long");
    m_cipherKey.assign(fields[1].begin(), fields[1].end());
    pushState(&plrn2Broadcaster::state_SendAuthentication);
}

void plrn2Broadcaster::state_SendAuthentication()
{
    logInfo(m_logPrefix + (m_version21 ? "Sending Pelorin 2.1 authentication" : "Sending Pelorin2 authentication"));
    request(plrnMsg::AUTHENTICATIONREQUEST,
            plrnAuthenticationPayload(m_version21, m_endpoint.streamId, m_endpoint.userId, m_endpoint.password,
                                      m_cipherKey),
            &plrn2Broadcaster::state_AuthenticationResponse);
}

void plrn2Broadcaster::state_AuthenticationResponse()
{
    // The mime type exchange belongs to 2.1 only; otherwise the chain goes straight to the
    // broadcast setup.
    acceptReply(plrnReply::authentication,
                m_version21 ? &plrn2Broadcaster::state_SendMimeType : &plrn2Broadcaster::state_SendBroadcastSetup);
}

void plrn2Broadcaster::state_SendMimeType()
{
    logInfo(m_logPrefix + "Mime type");
    const std::string mime = plrnMimeType(m_endpoint.encoderType);
    // An encoder type without a mime type is logged but doesn't stop the step: the payload is then
    // a lone zero byte and the server's reply decides.
    if (mime.empty()) logError(m_logPrefix + "No mime type for encoder " + m_endpoint.encoderType);
    request(plrnMsg::MSGMIMETYPE, withZero(mime), &plrn2Broadcaster::state_MimeTypeResponse);
}

void plrn2Broadcaster::state_MimeTypeResponse()
{
    acceptReply(plrnReply::mimeType, &plrn2Broadcaster::state_SendBroadcastSetup);
}

void plrn2Broadcaster::state_SendBroadcastSetup()
{
    logInfo(m_logPrefix + "Broadcast setup");
    // The same rate fills both fields: 128000 bits per second gives "128000:128000".
    const std::string rate = std::to_string(m_rate.bitsPerSecond());
    request(plrnMsg::BROADCASTSETUP, withZero(rate + ":" + rate), &plrn2Broadcaster::state_BroadcastSetupResponse);
}

void plrn2Broadcaster::state_BroadcastSetupResponse()
{
    acceptReply(plrnReply::broadcastSetup, &plrn2Broadcaster::state_SendBufferSize);
}

void plrn2Broadcaster::state_SendBufferSize()
{
    logInfo(m_logPrefix + "Negotiating buffer sizes");
    // Integer division: 128000 bits per second gives "320:0".
    request(plrnMsg::NEGOTIATEBUFFERSIZE, withZero(std::to_string(m_rate.bitsPerSecond() / 400) + ":0"),
            &plrn2Broadcaster::state_BufferSizeResponse);
}

void plrn2Broadcaster::state_BufferSizeResponse()
{
    const auto fields = reply(plrnReply::bufferSize);
    // The server's size is only reported here, not stored; it is outside text, so it is made fit
    // for the log first.
    logInfo(m_logPrefix + "Negotiated buffer size is " + plrnOutsideText(fields[1]) + "KB");
    pushState(&plrn2Broadcaster::state_SendPayloadSize);
}

void plrn2Broadcaster::state_SendPayloadSize()
{
    logInfo(m_logPrefix + "Negotiating payload sizes");
    // Back to the full size before asking, so a limit from an earlier negotiation doesn't linger
    // until the reply sets the new one.
    m_maxPayload = plrnMaxPayload;
    request(plrnMsg::MAX_PAYLOAD_SIZE, withZero(std::to_string(plrnMaxPayload) + ":0"),
            &plrn2Broadcaster::state_PayloadSizeResponse);
}

void plrn2Broadcaster::state_PayloadSizeResponse()
{
    const auto fields = reply(plrnReply::payloadSize);
    // A size without room for a title chunk's data would stream nothing.
    m_maxPayload = plrnNegotiatedPayload(fields[1]);
    logInfo(m_logPrefix + "Negotiated payload size is " + std::to_string(m_maxPayload));
    pushState(&plrn2Broadcaster::state_SendIcyName);
}

void plrn2Broadcaster::state_SendIcyName()
{
    requestIcy(plrnMsg::ICYNAME, gConfig.icyName(), "ICY-NAME", &plrn2Broadcaster::state_IcyNameResponse);
}

void plrn2Broadcaster::state_IcyNameResponse()
{
    acceptReply(plrnReply::icyName, &plrn2Broadcaster::state_SendIcyGenre);
}

void plrn2Broadcaster::state_SendIcyGenre()
{
    requestIcy(plrnMsg::ICYGENRE, gConfig.icyGenre(), "ICY-GENRE", &plrn2Broadcaster::state_IcyGenreResponse);
}

void plrn2Broadcaster::state_IcyGenreResponse()
{
    acceptReply(plrnReply::icyGenre, &plrn2Broadcaster::state_SendIcyUrl);
}

void plrn2Broadcaster::state_SendIcyUrl()
{
    requestIcy(plrnMsg::ICYURL, gConfig.icyUrl(), "ICY-URL", &plrn2Broadcaster::state_IcyUrlResponse);
}

void plrn2Broadcaster::state_IcyUrlResponse() { acceptReply(plrnReply::icyUrl, &plrn2Broadcaster::state_SendIcyPub); }

void plrn2Broadcaster::state_SendIcyPub()
{
    const std::string value = std::to_string(gConfig.icyPub());
    logInfo(m_logPrefix + "Configuring ICY-PUB [" + value + "]");
    // Unlike the three ICY texts before it, this value is sent with a closing zero byte inside the
    // payload.
    request(plrnMsg::ICYPUB, withZero(value), &plrn2Broadcaster::state_IcyPubResponse);
}

void plrn2Broadcaster::state_IcyPubResponse()
{
    acceptReply(plrnReply::icyPub, &plrn2Broadcaster::state_SendFlushMetadata);
}

void plrn2Broadcaster::state_SendFlushMetadata()
{
    logInfo(m_logPrefix + "Flush metadata");
    setStatus("Flush metadata");
    request(plrnMsg::FLUSHCACHEDMETADATA, "", &plrn2Broadcaster::state_FlushMetadataResponse);
}

void plrn2Broadcaster::state_FlushMetadataResponse()
{
    acceptReply(plrnReply::flushMetadata, &plrn2Broadcaster::state_SendStandby);
}

void plrn2Broadcaster::state_SendStandby()
{
    logInfo(m_logPrefix + "Standby");
    setStatus("Standby");
    request(plrnMsg::STANDBY, "", &plrn2Broadcaster::state_StandbyResponse);
}
