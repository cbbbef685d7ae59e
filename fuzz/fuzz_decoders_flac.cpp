// Any bytes as a FLAC file, through libFLAC on the decoder's own thread and the
// hand-over of one block at a time.
#include "audio/decoders/flac.h"
#include "fuzz/fuzz_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzDecoders::fuzzOne<decflac>(data, size, "fuzz.flac");
    return 0;
}
