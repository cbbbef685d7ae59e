#include "inputs/capture.h"

#include "config/config.h"
#include "core/log.h"

soundCardCapture::soundCardCapture(inputBuffer_t& ring, std::atomic<bool>& running, djSourceProvider* djs)
    : m_ring(ring), m_running(running), m_djs(djs)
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
        auto backend = std::make_unique<alsaCapture>(settings, m_ring, m_djs, m_running);
        backend->start();
        m_backend = std::move(backend);
        return true;
    } catch (const std::exception& e) {
        logError(uniString::utf8("[captureMac] ") + e.what());
    } catch (...) {
        logError("[captureMac] Unknown exception");
    }
    m_running = false;
    return false;
}

void soundCardCapture::stop()
{
    if (!m_backend) return;
    m_running = false;
    m_backend->stop();
    m_backend.reset();
}
