#pragma once
// Test support for the file decoders: a file opened for a decoder to take, the
// count of this process's open descriptors, a whole decode run the way the
// decode thread runs it, and the fixture tools that make the files.

#include "core/fileutil.h"
#include "audio/decoders/decoder.h"
#include "audio/tests/support/codectests.h"
#include "metadata/metadata.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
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

// A fixture command with its output dropped; tools names what it needs, for the failure text.
inline void runFixtureCommand(const std::string& cmd, const std::string& tools)
{
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("fixture command failed (are " + tools + " installed?): " + cmd);
}

// What a whole decode run gave: the output, the length and seconds diskOpen
// reported, and the text of what the decoder threw (empty when nothing).
struct wholeDecode {
    pcmCapture out;
    uint64_t length = 0;
    double seconds = -1;
    std::string error;
};

inline wholeDecode decodeFileWith(std::unique_ptr<abstractDecoder> d, const std::string& path)
{
    wholeDecode r;
    try {
        std::tie(r.length, r.seconds) = decodeWhole(*d, path, r.out.sink());
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}
