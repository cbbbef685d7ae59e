#include "inputs/plrndjframe.h"

plrnDJFrameReader::result_t plrnDJFrameReader::read(const receive_t& receive)
{
    // A peer that sends nothing but noise must not hold the listener's thread.
    size_t skippedHere = 0;
    for (;;) {
        switch (m_frame.state()) {
        case plrnFrameReader::state_t::complete: return result_t::frame;
        case plrnFrameReader::state_t::tooLong: return result_t::tooLong;
        case plrnFrameReader::state_t::badTerminator: m_frame.reset(); return result_t::badTerminator;
        case plrnFrameReader::state_t::noSync: // cannot happen: the first byte is checked below
        case plrnFrameReader::state_t::incomplete: break;
        }
        // Before the sync byte one byte at a time, so nothing after it is skipped.
        const size_t want = m_frame.size() == 0 ? 1 : m_frame.need();
        const size_t got = receive(m_frame.writePos(), want);
        if (got == 0) return result_t::wouldBlock;
        m_frame.received(got < want ? got : want);
        if (m_frame.size() == 1 && m_frame.data()[0] != 0x5A) {
            ++m_skipped;
            m_frame.reset();
            if (++skippedHere == plrnMaxFrame) return result_t::wouldBlock;
        }
    }
}

std::string_view plrnDJFrameReader::payload() const
{
    return {reinterpret_cast<const char*>(m_frame.data()) + plrnHeaderSize, m_frame.payloadLength()};
}

std::string plrnDJFrameReader::payloadText() const
{
    std::string_view text = payload();
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return std::string(text);
}

std::string plrnDJFrameReader::payloadFields() const
{
    std::string_view text = payload();
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return std::string(text);
}

size_t plrnDJFrameReader::takeSkipped()
{
    const size_t n = m_skipped;
    m_skipped = 0;
    return n;
}
