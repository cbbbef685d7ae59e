#pragma once
// The stream set-up messages of a logged-in Pelorin DJ (MIME type, bit rates,
// buffer and payload sizes, the ICY fields, flush, listener authentication,
// file transfer, standby, terminate) on their payload texts alone: what each
// answers, what it logs and what it keeps. One owner thread.

#include "core/unistring.h"

#include <cstdint>
#include <string>

struct plrnStepAnswer {
    // echo: a field the DJ set, repeated back; the DJ chooses how often, so
    // it is written only under djdebug.
    enum class log_t { none, echo, info, warning };
    std::string reply;        // reply text, without its NUL; sent with the request's type
    bool end = false;         // the connection ends once the reply is sent
    log_t level = log_t::none;
    uniString::utf8 logText;  // outside text in it is already made safe
    bool mimeAccepted = false; // a recording, when the account asks for one, starts now
};

class plrnDJStreamSetup {
public:
    // Whether handle() takes that message type.
    static bool handles(uint16_t type);
    // type: one handles() takes; payload: its text without trailing NULs;
    // login: the DJ's, for the log texts.
    plrnStepAnswer handle(uint16_t type, const std::string& payload, const uniString::utf8& login);

    // The decoder type of the DJ's audio; empty until a MIME type is accepted.
    const std::string& streamType() const { return m_streamType; }
    const std::string& recordFileSuffix() const { return m_recordFileSuffix; }

private:
    plrnStepAnswer mimeType(const std::string& payload, const uniString::utf8& login);
    plrnStepAnswer payloadSizes(const std::string& payload, const uniString::utf8& login);

    // Said once per connection at info level, then as echoes.
    bool m_standbyLogged = false;
    bool m_fileTransferLogged = false;
    std::string m_streamType;
    std::string m_recordFileSuffix = "mp3";
    uint32_t m_maxPayloadSize = 16377;
    uint32_t m_minPayloadSize = 1;
};
