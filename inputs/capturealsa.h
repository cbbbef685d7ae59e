#pragma once
// The ALSA back-end of sound-card capture: one capture stream and the thread
// that reads it into the capture input ring as interleaved signed 16-bit PCM
// in native byte order, at exactly the rate and channel count it was made
// with. Made, started and stopped on the main thread.

#include "audio/decoders/decoder.h"
#include "core/clib/alsa/capturepcm.h"
#include "core/fdowner.h"
#include "core/thread.h"
#include "core/unistring.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class djSourceProvider;

// Lost capture audio, told once a spell: a warning as the spell begins and one
// line with the total as it ends. A spell ends only once wholeToEnd bytes in a
// row went into the ring whole, so a device that delivers faster than real
// time is one spell, not one per read. No spell begins while djOnAir() says a
// DJ holds the air (nobody hears the capture then). One owner thread.
class captureLossSpell {
public:
    captureLossSpell(unsigned long long wholeToEnd, std::function<bool()> djOnAir);
    // One write of offered bytes of which the ring took written.
    void delivered(unsigned long long offered, unsigned long long written);

private:
    const unsigned long long m_wholeToEnd;
    const std::function<bool()> m_djOnAir;
    bool m_losing = false;
    unsigned long long m_lost = 0;
    unsigned long long m_wholeSince = 0; // whole bytes since the last loss of the spell
};

struct captureSettings {
    uniString::utf8 device; // ALSA device name; empty: "default"
    uniString::utf8 input;  // kept; ALSA chooses the input through the device name
    int sampleRate = 44100;
    int channels = 2;
    bool debug = false;
};

// What the holder needs of a back-end.
class captureBackend {
public:
    virtual ~captureBackend() = default;
    // Starts capturing into the ring and sets the running flag. Throws std::runtime_error.
    virtual void start() = 0;
    // Once it returns nothing more is written to the ring.
    virtual void stop() noexcept = 0;
    // The device failed for good while running (logged, running flag cleared).
    virtual bool failed() const noexcept = 0;
};

class alsaCapture : public captureBackend {
public:
    // Opens and configures the device. Throws std::runtime_error with the cause.
    // djs (may be null) tells whether a DJ is on the air, which silences the
    // loss warning; running is set while the stream runs.
    alsaCapture(const captureSettings& settings, inputBuffer_t& ring, djSourceProvider* djs,
                std::atomic<bool>& running);
    // stop().
    ~alsaCapture() override;
    alsaCapture(const alsaCapture&) = delete;
    alsaCapture& operator=(const alsaCapture&) = delete;

    // Starts the stream and its reader.
    void start() override;
    // Joins the reader.
    void stop() noexcept override;
    // The reader met an error it could not recover from and has ended.
    bool failed() const noexcept override { return m_failed.load(); }

private:
    struct readerBody {
        alsaCapture* owner = nullptr;
        void operator()() { owner->readLoop(); }
    };

    void readLoop() noexcept;
    void readUntilWoken();
    // true when woken.
    bool waitForFrames(std::vector<pollfd>& fds);
    void deliver(size_t bytes);
    bool djOnAir() const;
    unsigned long long bytesPerSecond() const;

    const captureSettings m_settings;
    inputBuffer_t& m_ring;
    djSourceProvider* const m_djs;
    std::atomic<bool>& m_running;
    alsa::capturePcm m_pcm;
    fdOwner m_wake;                     // eventfd: stop() ends the reader's poll()
    std::vector<int16_t> m_frames;      // one second, made before the reader starts
    std::atomic<bool> m_failed{false};
    captureLossSpell m_loss;            // reader only
    std::unique_ptr<Tthread<readerBody>> m_reader;
};
