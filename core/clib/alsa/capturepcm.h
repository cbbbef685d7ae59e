#pragma once
// The one owner of an ALSA capture handle, opened non-blocking so that its
// reader waits in poll() beside a wake-up of its own. Not thread-safe: one
// thread uses a handle at a time.

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace alsa {

class capturePcm {
public:
    // An empty name opens "default". Throws std::runtime_error
    // "snd_pcm_open(<device>): <cause>".
    explicit capturePcm(const std::string& device);
    ~capturePcm();
    capturePcm(capturePcm&& o) noexcept;
    capturePcm& operator=(capturePcm&& o) noexcept;
    capturePcm(const capturePcm&) = delete;
    capturePcm& operator=(const capturePcm&) = delete;

    // Interleaved signed 16-bit samples in native byte order at exactly this
    // rate and channel count (ALSA may convert from what the card has), with
    // about bufferUs of buffer. Throws std::runtime_error when the device
    // cannot deliver exactly that.
    void configure(unsigned rate, unsigned channels, unsigned bufferUs);
    void start();
    // Frames of one period: what a read should ask for at most. 0 before configure().
    unsigned long periodFrames() const { return m_periodFrames; }

    // The descriptors to poll; readyToRead tells from their revents whether
    // frames wait (or an error that a read will report).
    std::vector<pollfd> pollDescriptors() const;
    bool readyToRead(std::vector<pollfd>& fds) const;

    // Frames read into buffer (0 when none are ready), or a negative errno:
    // -EPIPE after an overrun, -ESTRPIPE while suspended.
    long read(int16_t* buffer, unsigned long frames) noexcept;
    // Restarts after an overrun or a suspend; throws when it cannot.
    void recover(int error);

    const std::string& device() const { return m_device; }

private:
    void close() noexcept;

    snd_pcm_t* m_pcm = nullptr;
    std::string m_device;
    unsigned long m_periodFrames = 0;
};

} // namespace alsa
