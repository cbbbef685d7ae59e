/*
 * Captures interleaved 16-bit audio from an ALSA device through a non-blocking handle. The calls
 * go in order: construct, configure(), start(), then poll the descriptors, ask readyToRead() and
 * read(). Failures become exceptions in check(), except in read(), which returns the negative code
 * so that the caller can hand it to recover(). Moving leaves the source with a null handle, which
 * close() skips.
 */
#include "core/clib/alsa/capturepcm.h"

#include <alsa/asoundlib.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace alsa {

namespace {

// Only a negative status throws, so calls that return a count, like the descriptor ones below, can
// go through it as well.
void check(int status, const std::string& what)
{
    if (status < 0) throw std::runtime_error(what + ": " + snd_strerror(status));
}

struct hwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const noexcept { snd_pcm_hw_params_free(p); }
};
using hwParamsPtr = std::unique_ptr<snd_pcm_hw_params_t, hwParamsFree>;

hwParamsPtr allocateHwParams()
{
    snd_pcm_hw_params_t* p = nullptr;
    check(snd_pcm_hw_params_malloc(&p), "snd_pcm_hw_params_malloc");
    // Owned from here on, so a throw from a later check in configure() still frees the parameters.
    return hwParamsPtr(p);
}

// ALSA writes its own error lines to standard error; every failure reaches
// the caller as a status and is logged there, so they are kept quiet.
void quietErrors(const char*, int, const char*, int, const char*, ...) {}

void installQuietErrors()
{
    // The handler is process-wide: one installation serves every handle, and call_once settles
    // constructors running at the same time.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quietErrors); });
}

} // namespace

capturePcm::capturePcm(const std::string& device) : m_device(device.empty() ? "default" : device)
{
    installQuietErrors();
    check(snd_pcm_open(&m_pcm, m_device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK),
          "snd_pcm_open(" + m_device + ")");
}

capturePcm::~capturePcm() { close(); }

capturePcm::capturePcm(capturePcm&& o) noexcept
    : m_pcm(std::exchange(o.m_pcm, nullptr)), m_device(std::move(o.m_device)), m_periodFrames(o.m_periodFrames)
{
}

capturePcm& capturePcm::operator=(capturePcm&& o) noexcept
{
    if (this != &o) {
        // The old handle is closed before it is overwritten; without the self test this would
        // close the very handle being kept.
        close();
        m_pcm = std::exchange(o.m_pcm, nullptr);
        m_device = std::move(o.m_device);
        m_periodFrames = o.m_periodFrames;
    }
    return *this;
}

void capturePcm::close() noexcept
{
    if (m_pcm) snd_pcm_close(m_pcm);
    m_pcm = nullptr;
}

void capturePcm::configure(unsigned rate, unsigned channels, unsigned bufferUs)
{
    const hwParamsPtr hw = allocateHwParams();
    const std::string what = "capture " + m_device;
    // Starts from everything the device can do; each set call below narrows that space, and
    // nothing reaches the device until snd_pcm_hw_params().
    check(snd_pcm_hw_params_any(m_pcm, hw.get()), what + " hw_params_any");
    check(snd_pcm_hw_params_set_access(m_pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED), what + " access");
    check(snd_pcm_hw_params_set_format(m_pcm, hw.get(), SND_PCM_FORMAT_S16), what + " 16-bit format");
    check(snd_pcm_hw_params_set_channels(m_pcm, hw.get(), channels),
          what + " " + std::to_string(channels) + " channels");
    check(snd_pcm_hw_params_set_rate_resample(m_pcm, hw.get(), 1), what + " rate conversion");
    // Direction 0 asks for exactly this rate. With conversion allowed above, a 48000 Hz card may
    // still serve 44100 where the device's plugins convert.
    check(snd_pcm_hw_params_set_rate(m_pcm, hw.get(), rate, 0), what + " rate " + std::to_string(rate));
    unsigned buffer = bufferUs;
    // The nearest possible time is taken and written back into the local copy, so a different
    // buffer length is not an error.
    check(snd_pcm_hw_params_set_buffer_time_near(m_pcm, hw.get(), &buffer, nullptr), what + " buffer time");
    // Installing the parameters also prepares the stream, which start() needs.
    check(snd_pcm_hw_params(m_pcm, hw.get()), what + " hw_params");

    // What was set is what counts, not what was asked.
    unsigned gotRate = 0;
    unsigned gotChannels = 0;
    snd_pcm_format_t gotFormat = SND_PCM_FORMAT_UNKNOWN;
    check(snd_pcm_hw_params_get_rate(hw.get(), &gotRate, nullptr), what + " get rate");
    check(snd_pcm_hw_params_get_channels(hw.get(), &gotChannels), what + " get channels");
    check(snd_pcm_hw_params_get_format(hw.get(), &gotFormat), what + " get format");
    snd_pcm_uframes_t period = 0;
    check(snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr), what + " get period size");
    m_periodFrames = period;
    if (gotRate != rate || gotChannels != channels || gotFormat != SND_PCM_FORMAT_S16 || period == 0)
        throw std::runtime_error(what + ": the device set " + std::to_string(gotRate) + "/" +
                                 std::to_string(gotChannels) + " instead of " + std::to_string(rate) + "/" +
                                 std::to_string(channels));
}

void capturePcm::start() { check(snd_pcm_start(m_pcm), "snd_pcm_start(" + m_device + ")"); }

std::vector<pollfd> capturePcm::pollDescriptors() const
{
    const int count = snd_pcm_poll_descriptors_count(m_pcm);
    check(count, "snd_pcm_poll_descriptors_count(" + m_device + ")");
    std::vector<pollfd> fds(static_cast<size_t>(count));
    const int filled = snd_pcm_poll_descriptors(m_pcm, fds.data(), static_cast<unsigned>(count));
    check(filled, "snd_pcm_poll_descriptors(" + m_device + ")");
    fds.resize(static_cast<size_t>(filled));
    return fds;
}

// Expects the descriptors from pollDescriptors() with revents filled by poll(). ALSA translates
// them, since a plugin's raw events need not mean what they say. Error events count as ready, so
// that read() gets to report the cause.
bool capturePcm::readyToRead(std::vector<pollfd>& fds) const
{
    unsigned short events = 0;
    check(snd_pcm_poll_descriptors_revents(m_pcm, fds.data(), static_cast<unsigned>(fds.size()), &events),
          "snd_pcm_poll_descriptors_revents(" + m_device + ")");
    return (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

long capturePcm::read(int16_t* buffer, unsigned long frames) noexcept
{
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, buffer, frames);
    if (got == -EAGAIN) return 0;
    return got;
}

void capturePcm::recover(int error)
{
    // Handles an interrupted call, an overrun and a suspend; any other code comes back unchanged
    // and makes check() throw.
    check(snd_pcm_recover(m_pcm, error, 1), "snd_pcm_recover(" + m_device + ")");
    // A capture stream does not start again by itself after prepare.
    if (snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED) start();
}

} // namespace alsa
