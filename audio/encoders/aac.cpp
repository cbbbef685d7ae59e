/*
 * Turns 16-bit PCM into AAC through a kit instance that is opened once. The thread body waits for
 * PCM from the link, encodes it step by step and writes the result to the output buffer, while
 * demand_process encodes a caller's block straight into the caller's memory. Both share the float
 * buffer and the instance, so aacSetup has to succeed before either encodes. Each encode call also
 * updates m_samplesToFill, which limits the next step, and input counts as used only as far as the
 * kit reports it consumed.
 */
#include "audio/encoders/aac.h"

#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

namespace {

// Maps -32768 to -1.0 and 32767 to just under 1.0.
constexpr double kSampleScale = 1.0 / 32768.0;

std::runtime_error openError()
{
    return std::runtime_error("[AAC] Error opening AAC encoder instance");
}

// Each cause begins with a space, since it is appended directly to the method name.
std::runtime_error fileError(const char* cause)
{
    return std::runtime_error(std::string("demand_process") + cause);
}

const char* objectTypeName(int objectType)
{
    switch (objectType) {
    case 2: return "AAC-LC";
    case 5: return "HE-AAC";
    case 29: return "HE-AACv2";
    default: return "AAC";
    }
}

} // namespace

struct aacenc::aacenc_impl {
    explicit aacenc_impl(aacKit& k) : kit(k) {}
    aacKit& kit;
    std::unique_ptr<aacKitInstance> handle; // null until aacSetup opens it
};

aacenc::aacenc(bool linked, int sampleRate, int channels, int bitRate, aacKit& kit)
    : encoderBase(linked, sampleRate, channels), m_impl(std::make_unique<aacenc_impl>(kit)),
      m_sampleRate(sampleRate), m_channels(channels), m_bitRate(bitRate), m_circBuff(outputBufferBytes)
{
}

// Defined here, where aacenc_impl is complete: the unique_ptr needs the full type to delete it.
aacenc::~aacenc() = default;

// The division drops the remainder, so 40,999 bit/s still counts as 40 and gives 29, while 41,000
// gives 5. A negative rate turns into a huge unsigned value and ends up as 2.
int aacenc::objectTypeFor(int bitRate)
{
    const unsigned int k = static_cast<unsigned int>(bitRate) / 1000;
    if (k <= 40) return 29;
    if (k <= 80) return 5;
    return 2;
}

// The mode equals the channel count except for stereo with object type 29 and for eight channels,
// which map to 7. Seven channels, like other unlisted counts, give 0.
int aacenc::channelModeFor(int channels, int objectType)
{
    switch (channels) {
    case 1: return 1;
    case 2: return objectType == 29 ? 64 : 2;
    case 3:
    case 4:
    case 5:
    case 6: return channels;
    case 8: return 7;
    default: return 0;
    }
}

aacKitConfig aacenc::kitConfig(int sampleRate, int channels, int bitRate)
{
    const int objectType = objectTypeFor(bitRate);
    return {objectType, bitRate, 0, 2, channelModeFor(channels, objectType), sampleRate, 2, 0, 1024, 0};
}

bool aacenc::opens(int sampleRate, int channels, int bitRate, aacKit& kit)
{
    std::unique_ptr<aacKitInstance> handle;
    aacKitInfo info;
    // The order matters: the instance is asked for its info only after a successful open left a
    // handle. The local handle closes it on return.
    return kit.open(handle, kitConfig(sampleRate, channels, bitRate)) == 0 && handle && handle->info(info) == 0 &&
           info.samplesToFill > 0;
}

void aacenc::aacSetup()
{
    // Makes repeated calls cheap, which demand_process relies on as it calls this for every block.
    if (m_impl->handle) return;
    const int objectType = objectTypeFor(m_bitRate);
    std::unique_ptr<aacKitInstance> handle; // closes on every failure below
    if (m_impl->kit.open(handle, kitConfig(m_sampleRate, m_channels, m_bitRate)) != 0 || !handle) throw openError();
    aacKitInfo info;
    if (handle->info(info) != 0 || info.samplesToFill <= 0) throw openError();
    // The kit's first need fixes the buffer size for good; stepLimit later holds larger needs down
    // to it. The nothrow form lets a failed allocation end in the same error as a failed open.
    m_floats.reset(new (std::nothrow) float[static_cast<size_t>(info.samplesToFill)]);
    if (!m_floats) throw openError();
    m_floatCount = info.samplesToFill;
    m_samplesToFill = info.samplesToFill;
    if (info.objectType != 0 && info.objectType != objectType)
        logWarning(std::string("[AAC] ") + objectTypeName(objectType) + " is not available, encoding " +
                   objectTypeName(info.objectType) + " at " + stringUtil::tos(m_bitRate) + " bit/s");
    // Stored last, so a setup that threw leaves the handle null and a later call tries again.
    m_impl->handle = std::move(handle);
}

// The caller keeps samples within m_floatCount by way of stepLimit; nothing is checked here.
void aacenc::convert(const char* pcm, int samples)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm);
    for (int i = 0; i < samples; ++i) {
        // Bytes 0x00 0x80 combine to 0x8000, which the cast turns into -32768.
        const auto v = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); // little-endian
        m_floats[i] = static_cast<float>(v * kSampleScale);
    }
}

// The kit's next need, kept inside the float buffer whatever the kit reports.
int aacenc::stepLimit() const
{
    return m_samplesToFill > 0 ? std::min(m_samplesToFill, m_floatCount) : m_floatCount;
}

// ---- thread body

void aacenc::operator()()
{
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[scratchBytes]);
    try {
        // A stop flag set before the thread gets going means that no codec is opened at all.
        if (!iskilled()) {
            aacSetup();
            logInfo("[AAC] AAC setup complete");
            int failures = 0;
            while (!iskilled() && step(scratch.get(), failures)) {
            }
        }
    } catch (const std::exception& e) {
        logError(e.what());
    } catch (...) {
        logError("operator() Unknown exception");
    }
    scratch.reset();
    logInfo("[AAC] Exiting encoder thread");
}

// false once the stop flag ended a wait. A failed encode call yields nothing;
// a kit that keeps failing ends the thread with one error record.
bool aacenc::step(unsigned char* scratch, int& failures)
{
    const char* data = nullptr;
    const unsigned long available = waitForPcm(data);
    if (available == 0) return false;
    // The byte count is capped before the cast, so it fits an int, and then halved into samples.
    // With 5000 bytes waiting and a need of 1024 samples, n is min(2500, 1024) = 1024.
    const int n = std::min(static_cast<int>(std::min(available, maxStepBytes) / 2), stepLimit());
    if (n == 0) { // a lone odd byte: the link adds nothing before it is taken, so it is no sample
        pcmConsumed(available);
        return true;
    }
    convert(data, n);
    int consumed = 0;
    int outBytes = 0;
    const void* auInfo = nullptr;
    const int rc = m_impl->handle->encode(m_floats.get(), n, consumed, m_samplesToFill, scratch, scratchBytes,
                                          outBytes, &auInfo);
    // Keeps a misreported count from releasing more PCM than this step was given.
    consumed = std::clamp(consumed, 0, n);
    if (rc != 0 || outBytes < 0 || outBytes > scratchBytes) outBytes = 0;
    // A call that succeeds but neither takes nor gives anything counts as a failure too; otherwise
    // the loop could spin on the same PCM without end.
    const bool progress = rc == 0 && (consumed > 0 || outBytes > 0);
    failures = progress ? 0 : failures + 1;
    // Samples become bytes again, two each. The PCM can be released before the output is written
    // because the encoded bytes already sit in scratch, so a wait for room does not hold on to it.
    if (consumed) pcmConsumed(2ul * static_cast<unsigned long>(consumed));
    if (failures >= maxFailuresInARow)
        throw std::runtime_error("[AAC] Encoding failed " + stringUtil::tos(failures) + " times in a row");
    if (outBytes > 0 && !writeOutput(m_circBuff, reinterpret_cast<const char*>(scratch),
                                     static_cast<unsigned long>(outBytes)))
        return false;
    return true;
}

// ---- file use

int aacenc::flushInto(char* out, int capacity)
{
    // Calls the kit with zero samples until it produces nothing, collecting the pieces one after
    // another in out.
    int total = 0;
    for (;;) {
        int consumed = 0;
        int produced = 0;
        const void* auInfo = nullptr;
        const int rc = m_impl->handle->encode(m_floats.get(), 0, consumed, m_samplesToFill,
                                              reinterpret_cast<unsigned char*>(out), capacity, produced, &auInfo);
        if (produced > capacity) throw fileError(" buffer overflow");
        if (rc != 0 || produced < 0) throw fileError(" encoding failure");
        if (produced == 0) return total;
        capacity -= produced;
        // An exactly full buffer is an error here, since only another call could show that the kit
        // is empty and there is no room left for it.
        if (capacity == 0) throw fileError(" output buffer overflow");
        total += produced;
        out += produced;
    }
}

int aacenc::demand_process(const char* pcm, int pcmBytes, char* out, int outCapacity)
{
    aacSetup();
    if (outCapacity <= 0) throw fileError(" output buffer overflow");
    if (pcmBytes < 0) throw fileError(" encoding failure");
    if (pcmBytes == 0) return flushInto(out, outCapacity);
    int remaining = pcmBytes & ~1; // a stray odd byte is no sample
    int total = 0;
    while (remaining > 0) {
        const int n = std::min(remaining / 2, stepLimit());
        convert(pcm, n);
        int consumed = 0;
        int produced = 0;
        const void* auInfo = nullptr;
        const int rc = m_impl->handle->encode(m_floats.get(), n, consumed, m_samplesToFill,
                                              reinterpret_cast<unsigned char*>(out), outCapacity, produced, &auInfo);
        // A call that takes nothing and gives nothing would repeat for ever.
        if (rc != 0 || consumed < 0 || consumed > n || produced < 0 || (consumed == 0 && produced == 0))
            throw fileError(" encoding failure");
        if (produced > outCapacity) throw fileError(" buffer overflow");
        total += produced;
        remaining -= 2 * consumed;
        // Tested before the capacity, so output that exactly fills the buffer with the last sample
        // is accepted.
        if (remaining == 0) return total;
        outCapacity -= produced;
        if (outCapacity == 0) throw fileError(" output buffer overflow");
        out += produced;
        // Samples the kit left over are converted and offered again in the next round.
        pcm += 2 * consumed;
    }
    // Reached only for a single byte of input, which rounds down to no samples and returns 0
    // without flushing.
    return total;
}
