#pragma once
// The latest VU levels of the decoded audio, between the decode thread and the
// VU streams. The decode thread stores a pair with one atomic write and never
// waits; readers take a consistent pair with its serial number, so a stream
// can tell whether anything arrived since it began. Thread-safe.

#include <atomic>
#include <cstdint>

class vuLevelBoard {
public:
    struct reading {
        int left = -1;  // 0-102, -1: no value
        int right = -1; // -1 for audio that is not stereo
        uint32_t serial = 0; // counts the stores (wraps)
    };

    // Levels outside -1..255 are clamped (a frame carries each level as one byte).
    void store(int left, int right) noexcept;
    reading load() const noexcept;

private:
    static uint64_t pack(int left, int right, uint32_t serial) noexcept;

    std::atomic<uint64_t> m_word{pack(-1, -1, 0)};
};

// The board the running daemon's streams read.
vuLevelBoard& processVuLevels() noexcept;

// The link's VU listener: stores the levels of one decoded block on processVuLevels().
void vuLevelsListener(int left, int right) noexcept;
