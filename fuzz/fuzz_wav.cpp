// Any bytes as a WAV file: the parser either throws std::runtime_error or
// passes on checked formats in whole frames, never more data than the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "core/logger.h"
#include "engine/decoders/wav.h"
#include "metadata/metadata.h"

namespace {

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Warnings go to a queue that is emptied after every input, not to the console.
OVN_logger::loggerThread_t& quietLogger()
{
    static OVN_logger::loggerThread_t logger;
    globalLogger = &logger;
    return logger;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OVN_logger::loggerThread_t& logger = quietLogger();
    unsigned char empty = 0;
    std::unique_ptr<FILE, fileCloser> f(
        size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fmemopen(&empty, 1, "rb"));
    if (!f) return 0;
    size_t passed = 0;
    decwav d;
    metadata tags;
    try {
        d.diskOpen(f.get(), "fuzz.wav", tags, [&](int rate, int channels, const char*, unsigned long n) {
            if (!pcmFormatOk(rate, channels) || n % (2u * unsigned(channels)) != 0) __builtin_trap();
            passed += n;
        });
        while (d.diskDecode()) {
        }
    } catch (const std::runtime_error&) {
    }
    if (passed > size) __builtin_trap();
    OVN_logger::message m;
    while (logger.queue().tryGet(m)) {
    }
    return 0;
}
