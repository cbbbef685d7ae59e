// Any bytes as an Ogg Vorbis file, through libvorbisfile over the file's callbacks.
// libogg drops every page whose checksum is wrong, and a mutation almost always
// breaks it: each whole page gets its checksum mended before the decode, so
// that mutated headers and packets reach the decoder.
#include "audio/decoders/ogg.h"
#include "fuzz/fuzz_decoders.h"
#include "fuzz/support/oggpages.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    oggPages::mendChecksums(file);
    fuzzDecoders::fuzzOne<decogg>(file.data(), file.size(), "fuzz.ogg");
    return 0;
}
