#include "broadcast/sender.h"

#include <iterator>

namespace {

struct senderRow {
    int protocol;
    senderFactory make;
};

// A new protocol is one file with its factory and one row here.
constexpr senderRow senderTable[] = {
    {config::PROTO_CORVANE1, &makeCorvane1Sender},
    {config::PROTO_PLRN2, &makePlrnSender},
    {config::PROTO_PLRN21, &makePlrnSender},
};

} // namespace

senderFactory findSenderFactory(int protocol)
{
    for (const senderRow& row : senderTable)
        if (row.protocol == protocol) return row.make;
    return nullptr;
}

encoderRefusal refusedEndpointSettings(const config::endpointInfo_t& e)
{
    encoderRefusal refusal = refusedStreamEncoderSettings(e.encoderInfo);
    if (refusal.refused()) return refusal;
    // Titles are timed by bitrate / 8 bytes a second.
    if (e.encoderInfo.bitrate < 8) return {"bitrate", std::to_string(e.encoderInfo.bitrate) + " bit/s is too low"};
    const int protocol = static_cast<int>(e.networkInfo.protocol);
    if (!findSenderFactory(protocol))
        return {"protocol", "there is no sender for protocol " + std::to_string(protocol) +
                                " (1 Corvane 1, 2 Pelorin 2.0, 3 Pelorin 2.1)"};
    return {};
}
