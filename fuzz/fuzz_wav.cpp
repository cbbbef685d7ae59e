// Any bytes as a WAV file: the parser either throws std::runtime_error or
// passes on checked formats in whole frames, never more data than the file holds.
#include "audio/decoders/wav.h"
#include "fuzz/fuzz_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzzDecoders::fuzzOne<decwav>(data, size, "fuzz.wav") > size) __builtin_trap();
    return 0;
}
