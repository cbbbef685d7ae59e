#pragma once
// Test support for the file decoders: a file opened for a decoder to take, the
// count of this process's open descriptors, and a whole decode run the way
// the decode thread runs it.

#include "core/fileutil.h"
#include "audio/decoders/decoder.h"
#include "metadata/metadata.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

inline fileUtil::filePtr openForDecoder(const std::string& path)
{
    fileUtil::filePtr f = fileUtil::openFile(uniString::utf8(path), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    return f;
}

inline size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// diskOpen (the decoder takes the file; nothing else closes it), then
// diskDecode to the end. Throws what the decoder throws, and when it does not
// finish.
inline std::pair<uint64_t, double> decodeWhole(abstractDecoder& d, const std::string& path, pcmOutput_t out)
{
    metadata tags;
    const auto r = d.diskOpen(openForDecoder(path), uniString::utf8(path), tags, std::move(out));
    for (int steps = 0; d.diskDecode();)
        if (++steps > 1000000) throw std::runtime_error("diskDecode does not finish");
    return r;
}
