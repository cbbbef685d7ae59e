#pragma once
// Test support: the largest single operator new request since the last reset,
// so a test can show that a lying size field allocates nothing big. The
// replacement operators live in alloc_helpers.cpp, linked into every test here.

#include <cstddef>

void resetLargestAllocation();
size_t largestAllocation();
