/*
 * Encodes 16-bit PCM to MP3 along two paths that share one codec instance and one float buffer,
 * both made ready by mp3Setup. On the thread path, step is repeated: load waits for PCM and
 * converts it to floats, encode makes one codec call, and the bytes go to the circular buffer. On
 * the file path, demand_process encodes its whole input into the caller's memory, and a call with
 * zero bytes flushes the codec. Only the thread path feeds the totals behind the measured bit rate
 * and the closing log line.
 */
#include "audio/encoders/mp3.h"

#include "config/config.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace {

// Maps -32768..32767 to -1.0 up to just below 1.0; 16384 becomes 0.5.
constexpr double kSampleScale = 1.0 / 32768.0;

// The debug line counts the time spent waiting in 2 ms units, as it always has.
unsigned long pollCycles(std::chrono::steady_clock::time_point since)
{
    const auto spent = std::chrono::steady_clock::now() - since;
    // The division drops the rest: a wait of 5 ms counts 2, one under 2 ms counts 0.
    return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count() / 2000);
}

std::runtime_error exceededError()
{
    return std::runtime_error("demand_process output buffer exceeded");
}

std::runtime_error encodingError(const char* where)
{
    return std::runtime_error(std::string(where) + " Encoding failed");
}

} // namespace

struct mp3enc::mp3enc_impl {
    explicit mp3enc_impl(mp3Kit& k) : kit(k) {}
    mp3Kit& kit;
    std::unique_ptr<mp3KitInstance> handle; // null until mp3Setup opens it
};

// Lives for one run of the thread body. left and pos carry over from step to step, the other
// figures describe a single step.
struct mp3enc::streamState {
    std::unique_ptr<unsigned char[]> scratch{new unsigned char[scratchBytes]};
    unsigned int left = 0; // samples still in the float buffer
    unsigned int pos = 0;  // read position in the float buffer
    unsigned int entry = 0;
    unsigned long loaded = 0;
    unsigned long inWaits = 0;
    unsigned long outWaits = 0;
    int outBytes = 0;
};

mp3enc::mp3enc(bool linked, int sampleRate, int channels, int bitRate, int quality, int mode, mp3Kit& kit)
    : encoderBase(linked, sampleRate, channels), m_impl(std::make_unique<mp3enc_impl>(kit)),
      m_circBuff(outputBufferBytes), m_sampleRate(sampleRate), m_channels(channels), m_bitRate(bitRate),
      m_quality(quality), m_mode(mode)
{
    m_prefix = "[MP3ENC] " + stringUtil::tos(std::rand()) + "/" + stringUtil::tos(sampleRate) + "/" +
               stringUtil::tos(channels) + "/" + stringUtil::tos(bitRate);
}

mp3enc::~mp3enc()
{
    logTotals();
}

void mp3enc::logTotals() const
{
    // Without this the division below would be by zero. An encoder used only through
    // demand_process ends here too, as that path leaves the totals at 0.
    if (m_totalPcmBytes == 0) return;
    // MP3 bits divided by seconds of PCM, in integers. At 44100 Hz with 2 channels, 176400 PCM
    // bytes are one second, so 16000 MP3 bytes give 128000.
    const uint64_t bps = m_totalMp3Bytes * 16 * static_cast<uint64_t>(m_sampleRate) *
                         static_cast<uint64_t>(m_channels) / m_totalPcmBytes;
    logInfo(m_prefix + " bIn=" + stringUtil::tos(m_totalPcmBytes) + " bOut=" + stringUtil::tos(m_totalMp3Bytes) +
            " bps=" + stringUtil::tos(bps) + " Bps=" + stringUtil::tos(bps / 8));
}

void mp3enc::mp3Setup()
{
    // Makes repeated calls harmless: demand_process comes through here every time.
    if (m_impl->handle) return;
    if (!m_floats) m_floats.reset(new float[floatBufferSamples]);
    const mp3KitLibraryInfo info = m_impl->kit.libraryInfo();
    logInfo(m_prefix + " " + info.name + " MP3 Encoder V" + info.version + " (build " + info.build + ")");
    std::unique_ptr<mp3KitInstance> handle;
    const int rc = m_impl->kit.open(handle, m_sampleRate, m_bitRate, m_channels, m_quality, m_mode);
    if (rc != 0 || !handle)
        throw std::runtime_error("mp3Setup Error opening mp3 encoder instance. code=" + stringUtil::tos(rc));
    if (handle->prepare(m_samplesRequired) != 0)
        throw std::runtime_error("mp3Setup Error initializing mp3 encoder instance.");
    // Stored only after prepare succeeded. A failure above destroys the local instance and leaves
    // the member null, so a later call starts over.
    m_impl->handle = std::move(handle);
}

bool mp3enc::opens(int sampleRate, int channels, int bitRate, int quality, int mode, mp3Kit& kit)
{
    // Owns the trial instance and closes it on return. Only open is tried; prepare is left to
    // mp3Setup.
    std::unique_ptr<mp3KitInstance> handle;
    return kit.open(handle, sampleRate, bitRate, channels, quality, mode) == 0 && handle;
}

// Writes from the start of the float buffer, over whatever is there, so earlier samples must be
// used up. Callers pass at most maxLoadBytes / 2 = 32768 samples, which fits its 65536.
void mp3enc::convert(const char* pcm, unsigned int samples)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm);
    for (unsigned int i = 0; i < samples; ++i) {
        // Joined byte by byte, so pcm needs no alignment and the host's byte order does not
        // matter: 0x00 0x80 gives -32768.
        const auto v = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); // little-endian
        m_floats[i] = static_cast<float>(v * kSampleScale);
    }
}

// ---- thread body

void mp3enc::operator()()
{
    // An exception leaving a thread's function would end the whole process, so everything is
    // caught here and turned into the stop flag.
    try {
        if (!iskilled()) {
            mp3Setup();
            logInfo(m_prefix + " MP3 setup complete");
            streamState s;
            while (!iskilled() && step(s)) {
            }
        }
    } catch (const std::exception& e) {
        logError(m_prefix + " " + e.what());
        setkill(true);
    } catch (...) {
        logError(m_prefix + " Unknown exception");
        setkill(true);
    }
    logInfo(m_prefix + " Exiting encoder thread");
}

// false once the stop flag ended a wait.
bool mp3enc::step(streamState& s)
{
    s.entry = s.left;
    s.loaded = 0;
    s.inWaits = 0;
    s.outWaits = 0;
    // Load only when nothing is left: it restarts at position 0 and would overwrite unread
    // samples.
    if (s.left == 0) {
        if (!load(s)) return false;
        if (s.left == 0) { // a lone odd byte: the link adds nothing before it is taken, so it is no sample
            pcmConsumed(s.loaded);
            return true;
        }
    }
    encode(s);
    if (s.outBytes > 0) {
        const auto since = std::chrono::steady_clock::now();
        const bool written = writeOutput(m_circBuff, reinterpret_cast<const char*>(s.scratch.get()),
                                         static_cast<unsigned long>(s.outBytes));
        s.outWaits = pollCycles(since);
        if (!written) return false;
    }
    measureBitrate();
    debugStep(s);
    return true;
}

bool mp3enc::load(streamState& s)
{
    const auto since = std::chrono::steady_clock::now();
    const char* data = nullptr;
    const unsigned long available = waitForPcm(data);
    s.inWaits = pollCycles(since);
    if (available == 0) return false;
    // An odd last byte is left out: 4097 available bytes make 2048 samples, and 4096 bytes are
    // reported as consumed.
    const auto n = static_cast<unsigned int>(std::min(available, maxLoadBytes) / 2);
    convert(data, n);
    // What the link offered, which can be more than is taken here.
    s.loaded = available;
    s.pos = 0;
    s.left = n;
    if (n) pcmConsumed(2ul * n); // copied: the link may refill at once
    return true;
}

// Makes one codec call, which lowers s.left by the samples it took. Taking samples without output,
// or giving output without taking samples, both count as progress.
void mp3enc::encode(streamState& s)
{
    m_samplesRequired = 0;
    const unsigned int before = s.left;
    s.outBytes = 0;
    const int rc = m_impl->handle->encodeFrame(m_floats.get() + s.pos, s.left, m_samplesRequired, scratchBytes,
                                               s.scratch.get(), s.outBytes);
    // A call that takes nothing and gives nothing would repeat for ever.
    if (rc != 0 || s.left > before || (s.left == before && s.outBytes <= 0) || s.outBytes > scratchBytes ||
        s.outBytes < 0)
        throw encodingError("operator()");
    // Cannot wrap, as a grown s.left was refused above. Going from 32768 to 31616 means 1152
    // samples, or 2304 PCM bytes.
    const unsigned int consumed = before - s.left;
    m_totalPcmBytes += 2ull * consumed;
    m_totalMp3Bytes += static_cast<uint64_t>(s.outBytes);
    s.pos += consumed;
}

void mp3enc::measureBitrate()
{
    // At 44100 Hz with 2 channels the limit is passed after about 5.7 seconds of sound. The rate
    // is then the average since the encoder began, not that of a recent stretch.
    if (m_totalPcmBytes <= measureAfterBytes) return;
    const double seconds = static_cast<double>(m_totalPcmBytes) / (static_cast<double>(m_sampleRate) * m_channels * 2);
    m_circBuff.setMeasuredBitrate(static_cast<double>(m_totalMp3Bytes) * 8.0 / seconds);
}

void mp3enc::debugStep(const streamState& s) const
{
    if (!gConfig.mp3encDebug()) return;
    logDebug(m_prefix + " wait cycles=" + stringUtil::tos(s.inWaits) + " entry bytes=" +
             stringUtil::tos(2ul * s.entry) + " bytes_loaded_from_link=" + stringUtil::tos(s.loaded) +
             " bytes generated=" + stringUtil::tos(s.outBytes) + " left=" + stringUtil::tos(2ul * s.left) +
             " srfnf=" + stringUtil::tos(m_samplesRequired) + " out wait cycles=" + stringUtil::tos(s.outWaits));
}

// ---- file use

int mp3enc::flushInto(char* out, int capacity)
{
    int total = 0;
    for (;;) {
        // Passed by reference, so it is set to zero anew for every call.
        unsigned int none = 0;
        int produced = 0;
        if (m_impl->handle->encodeFrame(m_floats.get(), none, m_samplesRequired, capacity,
                                        reinterpret_cast<unsigned char*>(out), produced) != 0 ||
            produced < 0 || produced > capacity)
            throw encodingError("demand_process");
        // An empty answer is the only normal end. The buffer must therefore have room to spare:
        // 1000 flushed bytes in a capacity of 1000 throw before that answer is asked for.
        if (produced == 0) return total;
        total += produced;
        capacity -= produced;
        if (capacity == 0) throw exceededError();
        out += produced;
    }
}

// Encodes the chunk now in the float buffer; true when the input is done.
bool mp3enc::encodeChunk(unsigned int samples, char*& out, int& capacity, bool lastChunk, int& total)
{
    // out, capacity and total belong to the caller and carry on into the next chunk; pos counts
    // within this chunk only.
    unsigned int pos = 0;
    while (samples > 0) {
        const unsigned int before = samples;
        int produced = 0;
        if (m_impl->handle->encodeFrame(m_floats.get() + pos, samples, m_samplesRequired, capacity,
                                        reinterpret_cast<unsigned char*>(out), produced) != 0 ||
            samples > before || produced < 0 || produced > capacity || (samples == before && produced == 0))
            throw encodingError("demand_process");
        total += produced;
        // Tested before the capacity, so output may fill the buffer exactly at the end of the
        // input, but not earlier.
        if (lastChunk && samples == 0) return true;
        capacity -= produced;
        if (capacity == 0) throw exceededError();
        out += produced;
        pos += before - samples;
    }
    return false;
}

int mp3enc::demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity)
{
    mp3Setup();
    if (outCapacity <= 0) throw exceededError();
    if (pcmBytes < 0) throw encodingError("demand_process");
    if (pcmBytes == 0) return flushInto(out, outCapacity);
    // A single byte becomes 0 here and returns 0 without a flush, unlike a call with zero bytes.
    unsigned long remaining = static_cast<unsigned long>(pcmBytes) & ~1ul; // a stray odd byte is no sample
    int total = 0;
    while (remaining > 0) {
        // 100000 bytes go in two chunks: 65536 bytes as 32768 samples, then 34464 bytes as 17232.
        const auto n = static_cast<unsigned int>(std::min(remaining, maxLoadBytes) / 2);
        convert(pcm, n);
        pcm += 2ul * n;
        remaining -= 2ul * n;
        if (encodeChunk(n, out, outCapacity, remaining == 0, total)) break;
    }
    return total;
}
