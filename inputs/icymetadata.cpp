/*
 * Separates a received ICY stream into audio and titles. icyDemuxer::feed() is a small state
 * machine that cycles through audio, length byte and block, with its counters in members so that a
 * piece may end anywhere. Audio goes on straight from the caller's buffer, while a block is
 * gathered in m_block until it is whole; icyStreamTitle() then cuts out the title and plainText()
 * makes it UTF-8.
 */
#include "inputs/icymetadata.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr std::string_view titleKey = "StreamTitle='";
constexpr std::string_view titleEnd = "';";

// Latin-1 has a character for each byte, so the fallback can read what UTF-8 rejects: a lone 0xE9
// becomes the two bytes C3 A9.
uniString::utf8 plainText(const unsigned char* p, size_t n)
{
    try {
        uniString::validateUtf8(p, p + n, false);
        return uniString::utf8(p, n);
    } catch (const uniString::badUnicodeData&) {
        uniString::utf32 codes;
        uniString::latin1ToUtf32(codes, p, n);
        return uniString::utf32ToUtf8(codes, false);
    }
}

} // namespace

std::optional<uniString::utf8> icyStreamTitle(const unsigned char* block, size_t n)
{
    const auto* text = reinterpret_cast<const char*>(block);
    const std::string_view all(text, static_cast<size_t>(std::find(text, text + n, '\0') - text));
    const size_t key = all.find(titleKey);
    if (key == std::string_view::npos) return std::nullopt;
    const size_t from = key + titleKey.size();
    // A missing end gives npos, the largest size_t, which std::min turns into the end of the text.
    const size_t end = std::min(all.find(titleEnd, from), all.size());
    return plainText(block + from, end - from);
}

icyDemuxer::icyDemuxer(int interval)
    : m_interval(static_cast<size_t>(std::max(interval, 0))), m_audioLeft(m_interval)
{
    // The initialisers have run by now, which is why they clamp a negative interval before the
    // cast.
    if (interval < 0 || interval > icyMaxMetaInterval)
        throw std::invalid_argument("icyDemuxer: interval out of range " + std::to_string(interval));
}

void icyDemuxer::feed(const unsigned char* p, size_t n, const audioFn& audio, const titleFn& title)
{
    while (n > 0) {
        // Without this branch, m_audioLeft would be 0 and audio bytes would be taken for length
        // bytes.
        if (m_interval == 0) {
            audio(p, n);
            return;
        }
        switch (m_step) {
        case step::audio: {
            const size_t take = std::min(n, m_audioLeft);
            audio(p, take);
            p += take;
            n -= take;
            m_audioLeft -= take;
            if (m_audioLeft == 0) m_step = step::length;
            break;
        }
        case step::length:
            // A length byte of 3 announces 48 bytes; the largest, 255, gives 4080 and just fills
            // m_block.
            m_blockLength = size_t(*p) * 16;
            m_blockFill = 0;
            ++p;
            --n;
            // Refilled before the block is read, so both ways back to step::audio find it set.
            m_audioLeft = m_interval;
            m_step = m_blockLength == 0 ? step::audio : step::block;
            break;
        case step::block: {
            const size_t take = std::min(n, m_blockLength - m_blockFill);
            std::memcpy(m_block.data() + m_blockFill, p, take);
            p += take;
            n -= take;
            m_blockFill += take;
            if (m_blockFill < m_blockLength) break;
            m_step = step::audio;
            if (auto t = icyStreamTitle(m_block.data(), m_blockLength)) title(*t);
            break;
        }
        }
    }
}
