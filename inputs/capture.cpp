/*
 * Holds at most one capture back-end and replaces it when the settings change or its reader has
 * failed. start() compares the wanted settings with the remembered ones, leaves a healthy back-end
 * alone, and otherwise has the factory make and start a new one. Whatever that throws is logged
 * and comes back as false. stop() clears the running flag and then takes the back-end down.
 */
#include "inputs/capture.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"

namespace {

std::unique_ptr<captureBackend> makeAlsaCapture(const captureSettings& settings, inputBuffer_t& ring,
                                                djSourceProvider* djs, std::atomic<bool>& running)
{
    return std::make_unique<alsaCapture>(settings, ring, djs, running);
}

} // namespace

soundCardCapture::soundCardCapture(inputBuffer_t& ring, std::atomic<bool>& running, djSourceProvider* djs,
                                   backendFactory makeBackend)
    : m_ring(ring), m_running(running), m_djs(djs),
      m_makeBackend(makeBackend ? std::move(makeBackend) : backendFactory(makeAlsaCapture))
{
}

soundCardCapture::~soundCardCapture() { stop(); }

bool soundCardCapture::start(const uniString::utf8& device, const uniString::utf8& input, int sampleRate,
                             int channels)
{
    if (device != m_device || input != m_input || sampleRate != m_sampleRate || channels != m_channels) stop();
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    if (m_backend && !m_backend->failed()) return true;
    // A back-end whose device failed captures nothing: it goes, and a new one tries.
    stop();
    try {
        const captureSettings settings{device, input, sampleRate, channels, gConfig.captureDebug()};
        std::unique_ptr<captureBackend> backend = m_makeBackend(settings, m_ring, m_djs, m_running);
        backend->start();
        // Kept only once its start() has returned: if that throws, the local pointer destroys the
        // back-end and m_backend stays null.
        m_backend = std::move(backend);
        return true;
    } catch (const std::exception& e) {
        // The device name is the operator's, the cause ALSA's: both kept to one short line.
        logError("[captureMac] " + OVN_logger::logSafeText(e.what(), 512));
    } catch (...) {
        logError("[captureMac] Unknown exception");
    }
    m_running = false;
    return false;
}

void soundCardCapture::stop()
{
    if (!m_backend) return;
    // Cleared here because alsaCapture::stop() joins its reader without touching the flag.
    m_running = false;
    m_backend->stop();
    m_backend.reset();
}
