/*
 * Replaces the global allocation functions for the whole program, apart from the over-aligned
 * forms, and keeps the largest size requested in one shared atomic. A test clears that maximum,
 * runs the code it measures and then reads it back. Requests of other threads in between count as
 * well.
 */
#include "metadata/tests/support/largestalloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> gLargest{0};
}

void resetLargestAllocation() { gLargest = 0; }
size_t largestAllocation() { return gLargest.load(); }

void* operator new(size_t n)
{
    // A failed exchange reloads seen, so the loop ends once another thread has stored a size at
    // least as large.
    size_t seen = gLargest.load();
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
    // malloc(0) may return null, which would look like exhausted memory.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
// The nothrow forms too, or their memory would come from the runtime's own
// allocator and reach the free() above.
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
