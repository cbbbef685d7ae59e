/*
 * Keeps the latest pair of levels and a store count in one 64-bit word, so a single atomic
 * operation publishes or reads the three together.
 */
#include "admin/vulevels.h"

#include <algorithm>

namespace {

uint64_t field(int level) noexcept
{
    // -1 travels as 0xFFFF; the unsigned step keeps its sign bits out of the neighbouring fields.
    return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(level, -1, 255)));
}

int unfield(uint64_t word, int shift) noexcept
{
    return static_cast<int16_t>(static_cast<uint16_t>(word >> shift));
}

} // namespace

uint64_t vuLevelBoard::pack(int left, int right, uint32_t serial) noexcept
{
    return static_cast<uint64_t>(serial) << 32 | field(left) << 16 | field(right);
}

void vuLevelBoard::store(int left, int right) noexcept
{
    uint64_t old = m_word.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the next try counts on from the newer serial.
    while (!m_word.compare_exchange_weak(old, pack(left, right, static_cast<uint32_t>(old >> 32) + 1),
                                         std::memory_order_release, std::memory_order_relaxed)) {
    }
}

vuLevelBoard::reading vuLevelBoard::load() const noexcept
{
    const uint64_t word = m_word.load(std::memory_order_acquire);
    return {unfield(word, 16), unfield(word, 0), static_cast<uint32_t>(word >> 32)};
}

vuLevelBoard& processVuLevels() noexcept
{
    static vuLevelBoard board;
    return board;
}

void vuLevelsListener(int left, int right) noexcept { processVuLevels().store(left, right); }
