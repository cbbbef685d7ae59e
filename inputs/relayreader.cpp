/*
 * Runs a stream reader one slice at a time, turning whatever it throws into an action, and puts
 * the audio it yields into the relay ring.
 */
#include "inputs/relayreader.h"

#include "core/log.h"
#include "core/socketops.h"

#include <exception>

microRelay::~microRelay()
{
    m_out.ring.reset();
    m_out.ring.wakeReaders();
    try {
        m_out.titles.forget();
    } catch (...) {
        // A title that stays is harmless; the connection ends regardless.
    }
}

microRelay::action_t microRelay::timeSlice(int fd) noexcept
{
    action_t a;
    try {
        // Set before the step, so a step that returns normally asks for a wait on the socket; a
        // throw replaces it with the error.
        a.nextIsSocketRead();
        step(fd);
    } catch (const std::exception& e) {
        a.setError(e.what());
    } catch (...) {
        a.setError("Unknown exception in timeSlice");
    }
    return a;
}

size_t microRelay::loadBuffer(int fd, unsigned char* to, size_t n)
{
    return socketOps::detail::recvSomeTHROW(fd, reinterpret_cast<char*>(to), n);
}

void microRelay::writeAudio(const unsigned char* p, size_t n)
{
    if (n == 0) return;
    const unsigned int took = m_out.ring.write(reinterpret_cast<const char*>(p), static_cast<unsigned int>(n));
    // A short write drops the accepted part too: of 4096 bytes offered and 1000 taken, none stay.
    if (took < n) {
        if (m_out.titles.relayOnAir()) logError("[SOURCERELAY] Data arriving too fast. Some has been lost", OVN_logger::fromRelay());
        m_out.ring.reset();
    }
}
