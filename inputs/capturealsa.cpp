/*
 * Reads PCM from an ALSA device on a thread of its own and copies it into the input ring. The
 * constructor sets up the device, the frame buffer and an eventfd; start() starts the stream and
 * then the reader, and stop() writes the eventfd and joins. The reader goes round waitForFrames(),
 * one read and deliver(), which also tells captureLossSpell how much the ring took. An error it
 * cannot recover from ends the thread and shows through failed().
 */
#include "inputs/capturealsa.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "engine/sources.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// Enough to ride out a busy moment of the reader.
constexpr unsigned deviceBufferUs = 500000;
// Audio that must go into the ring whole before a spell of losses is over.
constexpr unsigned long long wholeSecondsToEndALossSpell = 3;

std::string formatText(const captureSettings& s)
{
    return std::to_string(s.sampleRate) + "/" + std::to_string(s.channels) + "/16";
}

unsigned checkedPositive(int value, const char* what)
{
    if (value <= 0) throw std::runtime_error(std::string("Invalid capture ") + what + " " + std::to_string(value));
    return static_cast<unsigned>(value);
}

} // namespace

// m_settings is declared before m_loss, so bytesPerSecond() can already read it in the initialiser
// list. At 44100 Hz stereo it gives 44100 * 2 * 2 = 176400, so a spell of losses ends after 529200
// whole bytes.
alsaCapture::alsaCapture(const captureSettings& settings, inputBuffer_t& ring, djSourceProvider* djs,
                         std::atomic<bool>& running)
    : m_settings(settings), m_ring(ring), m_djs(djs), m_running(running), m_pcm(settings.device.hideAsString()),
      m_loss(wholeSecondsToEndALossSpell * bytesPerSecond(), [this] { return djOnAir(); })
{
    if (m_settings.debug) logDebug("[captureMac] creating impl " + formatText(m_settings));
    const unsigned rate = checkedPositive(m_settings.sampleRate, "sample rate");
    const unsigned channels = checkedPositive(m_settings.channels, "channel count");
    m_pcm.configure(rate, channels, deviceBufferUs);
    // One second of samples, 88200 at 44100 Hz stereo; readUntilWoken() caps each read at
    // sampleRate frames to stay inside it.
    m_frames.resize(static_cast<size_t>(rate) * channels);
    m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_wake) throw std::system_error(errno, std::generic_category(), "alsaCapture: eventfd");
}

alsaCapture::~alsaCapture()
{
    stop();
    if (m_settings.debug) logDebug("[captureMac] destroying impl");
}

void alsaCapture::start()
{
    if (m_reader) throw std::logic_error("alsaCapture::start: already started");
    m_pcm.start();
    auto reader = std::make_unique<Tthread<readerBody>>();
    reader->owner = this;
    reader->setName("capture");
    // Set before the thread runs: a reader that fails at once clears it, and setting it afterwards
    // would overwrite that.
    m_running = true;
    try {
        reader->start();
    } catch (...) {
        m_running = false;
        throw;
    }
    m_reader = std::move(reader);
}

void alsaCapture::stop() noexcept
{
    if (!m_reader) return;
    // The eventfd keeps its count, so a stop that falls between two polls still ends the next one.
    const uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
    m_reader->join();
    m_reader.reset();
    m_ring.wakeReaders();
}

void alsaCapture::readLoop() noexcept
{
    try {
        readUntilWoken();
        return;
    } catch (const std::exception& e) {
        logError("[captureMac] " + OVN_logger::logSafeText(e.what(), 512));
    } catch (...) {
        logError("[captureMac] Unknown exception");
    }
    // m_failed goes up before the flag comes down and the ring's readers wake, so whoever then
    // sees capture stopped finds failed() true.
    m_failed = true;
    m_running = false;
    m_ring.wakeReaders();
}

void alsaCapture::readUntilWoken()
{
    // Some plugins hand over no more than a period per read.
    const unsigned long framesPerRead =
        std::min<unsigned long>(m_pcm.periodFrames(), static_cast<unsigned long>(m_settings.sampleRate));
    const size_t frameBytes = static_cast<size_t>(m_settings.channels) * sizeof(int16_t);
    std::vector<pollfd> fds = m_pcm.pollDescriptors();
    for (;;) {
        if (waitForFrames(fds)) return;
        const long got = m_pcm.read(m_frames.data(), framesPerRead);
        if (got == -EPIPE || got == -ESTRPIPE || got == -EINTR) {
            if (m_settings.debug)
                logDebug("[captureMac] recovering from " + std::string(got == -EPIPE ? "an overrun" : "a suspend"));
            m_pcm.recover(static_cast<int>(got));
            fds = m_pcm.pollDescriptors();
            continue;
        }
        if (got < 0)
            throw std::runtime_error("capture " + m_pcm.device() + ": " +
                                     std::system_category().message(static_cast<int>(-got)));
        if (got > 0) deliver(static_cast<size_t>(got) * frameBytes);
    }
}

bool alsaCapture::waitForFrames(std::vector<pollfd>& fds)
{
    for (;;) {
        // The eventfd is the last entry for the poll() only and is taken off again, so that
        // readyToRead() sees just the PCM's own descriptors.
        fds.resize(fds.size() + 1);
        fds.back() = pollfd{m_wake.get(), POLLIN, 0};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        const pollfd wake = fds.back();
        fds.pop_back();
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "capture poll");
        }
        // Looked at before the device, so a stop wins even when frames are ready.
        if (wake.revents != 0) return true;
        if (m_pcm.readyToRead(fds)) return false;
    }
}

// The ring takes what fits; the rest is lost.
void alsaCapture::deliver(size_t bytes)
{
    const unsigned written = m_ring.write(reinterpret_cast<const char*>(m_frames.data()), static_cast<unsigned>(bytes));
    m_loss.delivered(bytes, written);
}

unsigned long long alsaCapture::bytesPerSecond() const
{
    // Runs before checkedPositive() has seen the settings, so a negative value counts as 0 here
    // instead of turning into a huge unsigned number.
    const int rate = m_settings.sampleRate > 0 ? m_settings.sampleRate : 0;
    const int channels = m_settings.channels > 0 ? m_settings.channels : 0;
    return static_cast<unsigned long long>(rate) * static_cast<unsigned>(channels) * sizeof(int16_t);
}

bool alsaCapture::djOnAir() const
{
    if (!m_djs) return false;
    djMapInfo dj;
    std::string streamType;
    std::string peer;
    int port = 0;
    return m_djs->activeDJInfo(dj, streamType, peer, port);
}

// ---- lost audio ----

captureLossSpell::captureLossSpell(unsigned long long wholeToEnd, std::function<bool()> djOnAir)
    : m_wholeToEnd(wholeToEnd), m_djOnAir(std::move(djOnAir))
{
}

// With m_wholeToEnd at 529200: a write of 4096 of which 3096 fit begins a spell and warns of 1000
// bytes. Another that loses 500 only raises the total to 1500 and restarts the whole count. After
// 529200 whole bytes without a loss the spell ends and 1500 is logged.
void captureLossSpell::delivered(unsigned long long offered, unsigned long long written)
{
    if (written >= offered) {
        if (!m_losing) return;
        m_wholeSince += written;
        if (m_wholeSince < m_wholeToEnd) return;
        logInfo("[captureMac] Processing delay over. Audio lost " + stringUtil::tos(m_lost) + " bytes in all");
        m_losing = false;
        return;
    }
    const unsigned long long lost = offered - written;
    if (m_losing) {
        m_lost += lost;
        m_wholeSince = 0;
        return;
    }
    // Asked only for a loss outside a spell. What is lost under a DJ is not counted, but a spell
    // already begun keeps counting when a DJ comes on.
    if (m_djOnAir && m_djOnAir()) return;
    m_losing = true;
    m_lost = lost;
    m_wholeSince = 0;
    logWarning("[captureMac] Processing delay. Audio lost " + stringUtil::tos(lost) + " bytes");
}
