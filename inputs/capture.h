#pragma once
// Sound-card capture: the holder that starts, restarts and stops the ALSA
// back-end with the capture options and keeps the capture-running flag. Main
// thread only.

#include "audio/decoders/decoder.h"
#include "engine/run.h"
#include "inputs/capturealsa.h"

#include <atomic>
#include <functional>
#include <memory>

class soundCardCapture : public soundCapture {
public:
    // Makes a back-end (which may throw std::runtime_error); the ALSA one unless given.
    using backendFactory = std::function<std::unique_ptr<captureBackend>(
        const captureSettings& settings, inputBuffer_t& ring, djSourceProvider* djs, std::atomic<bool>& running)>;

    // ring and running outlive the holder; djs may be null (no DJ manager).
    soundCardCapture(inputBuffer_t& ring, std::atomic<bool>& running, djSourceProvider* djs,
                     backendFactory makeBackend = {});
    ~soundCardCapture() override;

    // true when capture runs afterwards with these settings: at once when it
    // already does, else once a new back-end has started. false, with the
    // cause logged, when the device cannot be opened or started; a back-end
    // whose reader failed is replaced by the next start.
    bool start(const uniString::utf8& device, const uniString::utf8& input, int sampleRate, int channels) override;
    void stop() override;

private:
    inputBuffer_t& m_ring;
    std::atomic<bool>& m_running;
    djSourceProvider* const m_djs;
    const backendFactory m_makeBackend;
    std::unique_ptr<captureBackend> m_backend; // null while capture is off
    uniString::utf8 m_device;
    uniString::utf8 m_input;
    int m_sampleRate = 44100;
    int m_channels = 2;
};
