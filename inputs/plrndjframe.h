#pragma once
// The frames of a Pelorin DJ's stream, received in place in one 16,384-byte
// area: bytes ahead of a sync byte are skipped, a frame whose closing byte is
// not zero is dropped whole, and a frame that announces more payload than the
// area holds is refused before any payload byte is read. One owner thread.

#include "broadcast/plrnframe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class plrnDJFrameReader {
public:
    // Reads at most n bytes into dst and returns the count, or 0 when none is
    // ready yet; throws when the connection is closed or fails.
    using receive_t = std::function<size_t(unsigned char* dst, size_t n)>;

    enum class result_t {
        frame,         // a whole frame is held
        wouldBlock,    // nothing more is ready; what came is kept
        badTerminator, // a frame was dropped; the next read goes on after it
        tooLong,       // the header announces more than plrnMaxPayload: end the connection
    };

    // Reads only what the current frame still lacks, never past it; returns
    // wouldBlock also after skipping a frame's worth of noise, so that one
    // call's work stays bounded.
    result_t read(const receive_t& receive);

    // The held frame's type and payload (valid after result_t::frame until consume()).
    uint16_t type() const { return m_frame.type(); }
    std::string_view payload() const;
    // The payload without the NUL bytes at its end.
    std::string payloadText() const;
    // The payload without the one NUL that ends it: NULs before that one stay,
    // for a caller that must not read a shorter text than was sent.
    std::string payloadFields() const;
    // Payload length the last refused header announced.
    unsigned announcedLength() const { return m_frame.payloadLength(); }
    // The next read starts a new frame.
    void consume() { m_frame.reset(); }
    // Bytes skipped while searching for a sync byte since the last call.
    size_t takeSkipped();

private:
    plrnFrameReader m_frame;
    size_t m_skipped = 0;
};
