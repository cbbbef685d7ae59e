// Any bytes as an Ogg Vorbis file, through libvorbisfile over the file's callbacks.
#include "engine/decoders/ogg.h"
#include "fuzz/fuzz_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzDecoders::fuzzOne<decogg>(data, size, "fuzz.ogg");
    return 0;
}
