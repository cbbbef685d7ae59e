// Any bytes as an MP3 file, through the ID3 extent, the file cache and mpg123.
#include "audio/decoders/mp3.h"
#include "fuzz/fuzz_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzDecoders::fuzzOne<decmp3>(data, size, "fuzz.mp3");
    return 0;
}
