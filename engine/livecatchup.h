#pragma once
// What a live source owes the air after a stall. The silence that bridged the
// stall stood for audio the source had not delivered; a source that then sends
// its backlog in a burst (a client that buffered through a network hiccup)
// would play on that much later, and each further stall would add to it. So,
// once the source delivers again, as much of its audio as the silence stood
// for is skipped, but only audio that waits in its input beyond a margin: a
// source that comes back at its live edge (it dropped what it could not send)
// loses nothing. Whatever is still owed when the source has delivered for a
// while without a backlog is forgiven.
//
// One per live spell, used by the decode thread alone; time is handed in.

#include <chrono>

class liveCatchUp {
public:
    using clock_t = std::chrono::steady_clock;

    // Input waiting beyond this is a backlog.
    static constexpr double marginSeconds = 0.5;
    // A stall's debt lasts this long after the source delivers again.
    static constexpr std::chrono::milliseconds window{5000};
    // The input's bytes per second of audio are known after this much audio.
    static constexpr double rateAfterSeconds = 1.0;

    // The decoder took this many bytes of the source's input.
    void tookInput(unsigned long bytes) { m_inputBytes += static_cast<double>(bytes); }
    // The air got this much silence in place of the source's audio.
    void bridged(double seconds) { m_bridged += seconds; }
    // The source delivers again after bridged silence: what the silence stood
    // for is owed from now on.
    void delivering(clock_t::time_point now);
    // A piece of the source's audio, with waitingBytes of input behind it:
    // true when it is to be skipped.
    bool skipPiece(double seconds, unsigned long waitingBytes, clock_t::time_point now);
    // Seconds skipped by catch-ups that ended since the last call; 0 when none.
    double takeSkipped();

    bool owing() const { return m_owing; }

private:
    void end();

    double m_inputBytes = 0; // of the spell
    double m_audioSeconds = 0;
    double m_bridged = 0; // silence of the stall going on
    bool m_owing = false;
    double m_debt = 0;
    double m_skipped = 0; // by the catch-up going on
    double m_report = 0;  // by those that ended
    clock_t::time_point m_until{};
};
