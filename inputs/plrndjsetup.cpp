/*
 * Answers the messages a DJ sends between login and audio: handle() picks the case by message type
 * and returns a plrnStepAnswer with the reply, the log text and whether the connection ends. The
 * object remembers the stream type, the recording suffix and the payload limits from one message
 * to the next. A MIME type has to be accepted before standby, which is refused while the stream
 * type is empty; the other messages do not depend on an order.
 */
#include "inputs/plrndjsetup.h"

#include "broadcast/plrnframe.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using log_t = plrnStepAnswer::log_t;

// Payloads and logins come from the DJ, so they pass through one of these two overloads before
// they are put into a log text.
uniString::utf8 safe(const std::string& text) { return OVN_logger::logSafeText(text); }
uniString::utf8 safe(const uniString::utf8& text) { return OVN_logger::logSafeText(text); }

plrnStepAnswer answer(std::string reply, log_t level = log_t::none, uniString::utf8 text = {}, bool end = false)
{
    plrnStepAnswer a;
    a.reply = std::move(reply);
    a.level = level;
    a.logText = std::move(text);
    a.end = end;
    return a;
}

// Info the first time on a connection; an echo after that.
log_t once(bool& logged)
{
    if (logged) return log_t::echo;
    logged = true;
    return log_t::info;
}

// Sets end along with the warning, so the DJ still gets its NAK before the connection closes.
plrnStepAnswer refusal(std::string reply, uniString::utf8 text) { return answer(std::move(reply), log_t::warning, std::move(text), true); }

// As atoi reads it (leading blanks, a sign, digits), without its overflow.
uint32_t numberOf(const std::string& field)
{
    // Text that does not begin with a number gives 0, and the cast keeps the low 32 bits of a
    // larger value.
    return static_cast<uint32_t>(std::strtoll(field.c_str(), nullptr, 10));
}

struct mimeKind {
    const char* subtype;
    const char* streamType;
    const char* suffix; // null: unchanged
};
constexpr mimeKind mimeKinds[] = {
    {"mpeg", "mp3", nullptr},
    {"aacp", "aacp", "aac"},
    {"aac", "aacp", "aac"},
    {"ogg", "ogg", "ogg"},
};

// The log text of the messages that only echo a field: "[DJPROTOCOLPLRN] " + what + " for " + login + " is " + payload.
uniString::utf8 echo(const char* what, const uniString::utf8& login, const std::string& payload, const char* verb = " is ")
{
    return "[DJPROTOCOLPLRN] " + uniString::utf8(what) + " for " + safe(login) + verb + safe(payload);
}

} // namespace

bool plrnDJStreamSetup::handles(uint16_t type)
{
    using namespace plrnMsg;
    // This list must match the cases of handle(): a type added only here would run into the
    // logic_error there.
    switch (type) {
    case MSGMIMETYPE: case BROADCASTSETUP: case NEGOTIATEBUFFERSIZE: case MAX_PAYLOAD_SIZE:
    case ICYNAME: case ICYGENRE: case ICYURL: case ICYPUB: case FLUSHCACHEDMETADATA:
    case LISTENERAUTHENTICATION: case FILETRANSFERBEGIN: case STANDBY: case TERMINATE:
        return true;
    default:
        return false;
    }
}

plrnStepAnswer plrnDJStreamSetup::handle(uint16_t type, const std::string& payload, const uniString::utf8& login)
{
    // Used by the messages that carry two values. The ICY texts are taken from the payload whole,
    // so the colon in a URL does not split them.
    const auto f = stringUtil::tokenizer(payload, ':');
    switch (type) {
    case plrnMsg::MSGMIMETYPE: return mimeType(payload, login);
    case plrnMsg::BROADCASTSETUP:
        // Just the number of fields is checked; the bit rates themselves are neither converted nor
        // kept.
        if (f.size() != 2) return refusal("NAK:Parse error", "[DJPROTOCOLPLRN] Bitrate parse error (" + safe(payload) + ")");
        return answer("ACK", log_t::echo, echo("Bitrate", login, payload));
    case plrnMsg::NEGOTIATEBUFFERSIZE:
        if (f.size() != 2)
            return refusal("NAK:Parse error", "[DJPROTOCOLPLRN] Negotiate buffer size parse error (" + safe(payload) + ")");
        // The first field goes back as it was sent, without conversion: "64:32" is answered with
        // "ACK:64".
        return answer("ACK:" + f[0], log_t::echo, echo("Buffer sizes", login, payload, " are "));
    case plrnMsg::MAX_PAYLOAD_SIZE: return payloadSizes(payload, login);
    case plrnMsg::ICYNAME: return answer("ACK", log_t::echo, echo("ICYNAME", login, payload));
    case plrnMsg::ICYGENRE: return answer("ACK", log_t::echo, echo("ICYGENRE", login, payload));
    case plrnMsg::ICYURL: return answer("ACK", log_t::echo, echo("ICYURL", login, payload));
    case plrnMsg::ICYPUB: return answer("ACK", log_t::echo, echo("ICYPUB", login, payload));
    case plrnMsg::FLUSHCACHEDMETADATA:
    case plrnMsg::LISTENERAUTHENTICATION: return answer("ACK:Ok");
    case plrnMsg::FILETRANSFERBEGIN:
        // Unlike the refusals this NAK leaves end unset, so a DJ that tries a file transfer stays
        // connected.
        return answer("NAK:DJs may not update intro/backup files", once(m_fileTransferLogged),
                      "[DJPROTOCOLPLRN] FILETRANSFERBEGIN for " + safe(login));
    case plrnMsg::STANDBY:
        // Only an accepted MIME type fills the stream type, so a standby that comes before one
        // ends the connection.
        if (m_streamType.empty())
            return refusal("NAK:Configuration Error", "[DJPROTOCOLPLRN] Standby received but no decoder set.");
        return answer("ACK:Data transfer mode", once(m_standbyLogged), "[DJPROTOCOLPLRN] Ready to receive stream");
    case plrnMsg::TERMINATE:
        // The acknowledgement and end travel in the same answer: the reply goes out first, then
        // the connection closes.
        return answer("ACK:Ok", log_t::info, "[DJPROTOCOLPLRN] Terminate received from DJ `" + safe(login) + "'", true);
    default: throw std::logic_error("plrnDJStreamSetup::handle not a set-up message " + std::to_string(type));
    }
}

plrnStepAnswer plrnDJStreamSetup::mimeType(const std::string& payload, const uniString::utf8& login)
{
    const auto pieces = stringUtil::tokenizer(payload, '/');
    if (pieces.size() != 2)
        return refusal("NAK:Parse error", "[DJPROTOCOLPLRN] Mime type parse error (" + safe(payload) + ")");
    // The subtype must match exactly, case included: "audio/mpeg" is found, "audio/MPEG" is not.
    const auto kind = std::find_if(std::begin(mimeKinds), std::end(mimeKinds),
                                   [&](const mimeKind& k) { return pieces[1] == k.subtype; });
    if (pieces[0] != "audio" || kind == std::end(mimeKinds))
        return refusal("NAK:Unsupported mime type", "[DJPROTOCOLPLRN] Unsupported mime type (" + safe(payload) + ")");
    // Reached only when both halves have passed, so a refused MIME type leaves the earlier stream
    // type and suffix untouched.
    m_streamType = kind->streamType;
    if (kind->suffix) m_recordFileSuffix = kind->suffix;
    plrnStepAnswer a = answer("ACK:Ok", log_t::echo, echo("Mime type", login, payload));
    // Set after the suffix is chosen and on each accepted MIME message, a repeated one included.
    a.mimeAccepted = true;
    return a;
}

plrnStepAnswer plrnDJStreamSetup::payloadSizes(const std::string& payload, const uniString::utf8& login)
{
    const auto f = stringUtil::tokenizer(payload, ':');
    if (f.size() != 2)
        return refusal("NAK:Parse error", "[DJPROTOCOLPLRN] Max payload size parse error (" + safe(payload) + ")");
    // The limits can only tighten. From 16377/1, "8000:100" gives 8000/100 and the reply
    // "ACK:8000"; a later "16000:50" changes nothing, since 8000 is the smaller maximum and 100
    // the larger minimum.
    m_maxPayloadSize = std::min(numberOf(f[0]), m_maxPayloadSize);
    m_minPayloadSize = std::max(numberOf(f[1]), m_minPayloadSize);
    const std::string sizes = std::to_string(m_maxPayloadSize) + "/" + std::to_string(m_minPayloadSize);
    return answer("ACK:" + std::to_string(m_maxPayloadSize), log_t::echo,
                  "[DJPROTOCOLPLRN] Payload sizes for " + safe(login) + " are " + sizes);
}
