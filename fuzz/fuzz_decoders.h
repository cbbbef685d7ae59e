#pragma once
// The harness of the file decoder targets: any bytes as a playlist file,
// handed to a decoder the way the decode thread hands one over (diskOpen
// takes the file, then diskDecode to the end). The decoder either throws
// std::runtime_error or passes on checked formats in whole frames, and ends.

#include "core/fdowner.h"
#include "core/fileutil.h"
#include "audio/decoders/decoder.h"
#include "fuzz/support/quietlog.h"
#include "metadata/metadata.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fuzzDecoders {

// The bytes as a file with a descriptor of its own, as an opened song has
// (a decoder may duplicate or stat it). Null when the system refuses.
inline fileUtil::filePtr memoryFile(const uint8_t* data, size_t size)
{
    fdOwner fd(::memfd_create("fuzz", MFD_CLOEXEC));
    if (!fd) return nullptr;
    fileUtil::filePtr f(::fdopen(fd.get(), "w+b"));
    if (!f) return nullptr;
    fd.release();
    if ((size && std::fwrite(data, 1, size, f.get()) != size) || std::fflush(f.get()) != 0 ||
        std::fseek(f.get(), 0, SEEK_SET) != 0)
        return nullptr;
    return f;
}

// Returns the PCM bytes passed on. Traps on a block of a format the link
// refuses, a part frame, or a decode that does not end.
inline uint64_t decodeAll(abstractDecoder& d, fileUtil::filePtr file, const char* name)
{
    uint64_t passed = 0;
    const pcmOutput_t sink = [&passed](int rate, int channels, const char*, unsigned long n) {
        if (!pcmFormatOk(rate, channels) || n == 0 || n % (2u * unsigned(channels)) != 0) __builtin_trap();
        passed += n;
    };
    metadata tags;
    try {
        const auto opened = d.diskOpen(std::move(file), name, tags, sink);
        if (opened.second < 0.0) __builtin_trap();
        for (unsigned long steps = 0; d.diskDecode();)
            if (++steps > 1000000) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return passed;
}

template <typename Decoder> uint64_t fuzzOne(const uint8_t* data, size_t size, const char* name)
{
    quietLogger();
    fileUtil::filePtr f = memoryFile(data, size);
    if (!f) return 0;
    uint64_t passed = 0;
    {
        Decoder d;
        passed = decodeAll(d, std::move(f), name);
    }
    drainQuietLog();
    return passed;
}

} // namespace fuzzDecoders
