// Any bytes as a stream of Pelorin frames from a server: the first byte sets
// the size of the pieces they arrive in. The frame reader either asks for
// bytes it has room for or throws std::runtime_error; every complete frame
// goes through the reply splitter and every reply rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "broadcast/plrnframe.h"
#include "broadcast/plrnnegotiation.h"
#include "core/logger.h"

namespace {

OVN_logger::loggerThread_t& quietLogger()
{
    static OVN_logger::loggerThread_t logger;
    globalLogger = &logger;
    return logger;
}

void judgeFrame(const plrnFrameReader& reader)
{
    uint16_t type = 0;
    const auto fields = plrnParseResponse(reader.data(), reader.size(), type);
    if (fields.empty()) std::abort();
    const plrnReplyRule* rules[] = {&plrnReply::cipher,      &plrnReply::authentication, &plrnReply::mimeType,
                                    &plrnReply::payloadSize, &plrnReply::icyName,        &plrnReply::standby,
                                    &plrnReply::fileTransfer};
    for (const plrnReplyRule* rule : rules) {
        try {
            const auto accepted = plrnCheckReply(*rule, reader.data(), reader.size(), "[PLRN2] 1 ");
            if (rule == &plrnReply::payloadSize && accepted.size() > 1) plrnNegotiatedPayload(accepted[1], 7);
        } catch (const std::runtime_error&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OVN_logger::loggerThread_t& logger = quietLogger();
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    plrnFrameReader reader;
    for (size_t at = 1; at < size;) {
        size_t need = 0;
        try {
            need = reader.need();
        } catch (const std::runtime_error&) {
            reader.reset();
            ++at; // a disconnect in the broadcaster; go on with the next byte
            continue;
        }
        if (need == 0) {
            try {
                judgeFrame(reader);
            } catch (const std::runtime_error&) {
            }
            reader.reset();
            continue;
        }
        if (reader.size() + need > plrnMaxFrame) std::abort();
        const size_t n = std::min({need, piece, size - at});
        for (size_t i = 0; i < n; ++i) reader.writePos()[i] = data[at + i];
        reader.received(n);
        at += n;
    }
    OVN_logger::message m;
    while (logger.queue().tryGet(m)) {
    }
    return 0;
}
