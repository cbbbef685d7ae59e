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
