#pragma once
// ICY in-band metadata: a stream asked for with "Icy-MetaData:1" carries,
// after every `interval` audio bytes, one length byte N and N * 16 bytes of
// text such as "StreamTitle='Artist - Song';StreamUrl='';". Stateless parts
// and a splitter with fixed storage; no locks, no I/O.

#include "core/unistring.h"

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

// The largest interval accepted from a server; 0 means no metadata blocks.
constexpr int icyMaxMetaInterval = 65536;
constexpr size_t icyMaxBlock = 255 * 16;

// The StreamTitle of one block as plain text: the text between
// "StreamTitle='" and the next "';" (or the end of the block, which stops at
// its first zero byte). Valid UTF-8 stays as it is; other bytes are read as
// Latin-1. nullopt when the block names no title.
std::optional<uniString::utf8> icyStreamTitle(const unsigned char* block, size_t n);

// Splits a received body into its audio and its metadata blocks, in pieces
// of any size. Not thread-safe.
class icyDemuxer {
public:
    using audioFn = std::function<void(const unsigned char* p, size_t n)>;
    using titleFn = std::function<void(const uniString::utf8& title)>;

    // interval 0: audio only. Throws std::invalid_argument outside 0..icyMaxMetaInterval.
    explicit icyDemuxer(int interval);

    // Audio spans go to audio in stream order; the title of every complete
    // block that names one goes to title. What a callback throws passes through.
    void feed(const unsigned char* p, size_t n, const audioFn& audio, const titleFn& title);

private:
    enum class step { audio, length, block };
    const size_t m_interval;
    step m_step = step::audio;
    size_t m_audioLeft;      // audio bytes before the next length byte
    size_t m_blockLength = 0;
    size_t m_blockFill = 0;
    std::array<unsigned char, icyMaxBlock> m_block{};
};
