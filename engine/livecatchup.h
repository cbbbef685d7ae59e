#pragma once
// What a live source owes the air after a stall. While the source delivered
// nothing, the air got what was buffered and then bridging silence in place of
// its audio; a source that then sends its backlog in a burst (a client that
// buffered through a network hiccup) would play on that much later, and each
// further stall would add to it. So, once the source delivers again, as much
// of its audio as the stall lasted is skipped, but only audio that the decoder
// has at hand without waiting for its input: a source that comes back at its
// live edge (it dropped what it could not send) loses nothing. Whatever is
// still owed when the source has delivered for a while is forgiven.
//
// One per live spell, used by the decode thread alone; time is handed in.

#include <chrono>

class liveCatchUp {
public:
    using clock_t = std::chrono::steady_clock;

    // A stall's debt lasts this long after the source delivers again.
    static constexpr std::chrono::milliseconds window{5000};

    // The air got silence in place of the source's audio: a stall.
    void bridged() { m_stalled = true; }
    // The source delivers again: a stall owes the time since its last piece.
    void delivering(clock_t::time_point now);
    // A piece of the source's audio. inputWaits: the source's input holds
    // more right now. true when the piece is to be skipped; otherwise it is
    // handed on, at now.
    bool skipPiece(double seconds, bool inputWaits, clock_t::time_point now);
    // One pass of the decoder ended; produced: it made audio.
    void stepEnded(bool produced) { m_afterWait = !produced; }
    // Seconds skipped by catch-ups that ended since the last call; 0 when none.
    double takeSkipped();

    bool owing() const { return m_owing; }

private:
    void end();

    clock_t::time_point m_lastPiece{};
    bool m_seenPiece = false;
    bool m_stalled = false;
    bool m_afterWait = true; // the last pass made nothing: the decoder waited for input
    bool m_owing = false;
    double m_debt = 0;
    double m_skipped = 0; // by the catch-up going on
    double m_report = 0;  // by those that ended
    clock_t::time_point m_until{};
};
