#pragma once
// The encoder factories (createStreamEncoder, createFileEncoder) are declared
// with the framework in encoder.h and implemented in factory.cpp beside the
// concrete encoders; this header is their single include for callers.

#include "audio/encoders/encoder.h"
