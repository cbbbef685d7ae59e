// Any bytes as what a Pelorin DJ sends: the first byte sets the size of the
// pieces they arrive in. The frame reader never takes more than the frame it
// holds lacks, every frame it hands out fits the area, and each frame goes
// through the set-up replies or the metadata chunks as the connection would;
// what they log is free of control bytes (checked by drainQuietLog).
#include "broadcast/plrnframe.h"
#include "core/log.h"
#include "inputs/plrndjframe.h"
#include "inputs/plrndjmeta.h"
#include "inputs/plrndjsetup.h"
#include "support/quietlog.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

void judge(const plrnDJFrameReader& reader, plrnDJStreamSetup& setup, plrnMetadataAssembler& metadata)
{
    const uniString::utf8 login("dj");
    if (reader.payload().size() > plrnMaxPayload) __builtin_trap();
    const uint16_t type = reader.type();
    if (type == plrnMsg::METADATAXML || type == plrnMsg::METADATAXMLNEW) {
        uniString::utf8 error;
        const auto whole = metadata.add(type, reader.payload(), login, error);
        if (whole && whole->text.size() > plrnMetadataAssembler::maxSpan * plrnMaxPayload) __builtin_trap();
        if (!error.empty()) logError(error);
        return;
    }
    if (!plrnDJStreamSetup::handles(type)) return;
    const plrnStepAnswer answer = setup.handle(type, reader.payloadText(), login);
    if (answer.reply.empty()) __builtin_trap();
    if (answer.level != plrnStepAnswer::log_t::none) logInfo(answer.logText);
    try {
        (void)plrnFrame(type, answer.reply + '\0');
    } catch (const std::runtime_error&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    size_t at = 1;
    const auto receive = [&](unsigned char* dst, size_t n) {
        if (n == 0 || n > plrnMaxFrame) __builtin_trap();
        const size_t m = std::min({n, piece, size - at});
        std::memcpy(dst, data + at, m);
        at += m;
        return m;
    };
    plrnDJFrameReader reader;
    plrnDJStreamSetup setup;
    plrnMetadataAssembler metadata;
    for (;;) {
        const auto result = reader.read(receive);
        if (result == plrnDJFrameReader::result_t::frame) {
            judge(reader, setup, metadata);
            reader.consume();
        } else if (result == plrnDJFrameReader::result_t::tooLong) {
            if (reader.announcedLength() <= plrnMaxPayload) __builtin_trap();
            break; // the connection ends
        } else if (result == plrnDJFrameReader::result_t::wouldBlock && at == size) {
            break;
        }
    }
    drainQuietLog();
    return 0;
}
