#pragma once
// The AAC decoder kit over FAAD2: AAC-LC, HE-AAC and HE-AACv2 access units.
// Blocks come out at the decoder's own rate and channel count (SBR doubles the
// rate, parametric stereo gives two channels); more than two channels are mixed
// down to two unless kParamStereoDownmix is set to 0.

#include "core/clib/faad/aackit.h"

#include <memory>

namespace aacKit {

std::unique_ptr<kit> makeFaadKit();

} // namespace aacKit
