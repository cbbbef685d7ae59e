#include "engine/encoders/encoder.h"

#include "core/runflag.h"
#include "core/stringutil.h"
#include "engine/audio/link.h"

#include <stdexcept>
#include <string>

namespace {

constexpr unsigned int pollMicroseconds = 2000;

decoderEncoderLink* registeredLink(bool linked, encoderBase* self, int sampleRate, int channels)
{
    if (!linked) return nullptr;
    decoderEncoderLink* link = gDecoderEncoderLink;
    if (!link) throw std::logic_error("encoderBase no decoder-to-encoder link");
    link->registerEncoder(self, sampleRate, channels);
    return link;
}

} // namespace

encoderBase::encoderBase(bool linked, int sampleRate, int channels)
    : m_linked(linked), m_sampleRate(sampleRate), m_channels(channels)
{
    m_linkTarget = registeredLink(m_linked, this, sampleRate, channels);
}

encoderBase::~encoderBase()
{
    if (!m_linkTarget) return;
    try {
        m_linkTarget->unregisterEncoder(this);
    } catch (...) {
        // Registered at construction, so only a failing mutex lands here; nothing to undo.
    }
}

unsigned long encoderBase::waitForPcm(const char*& data)
{
    if (!m_linkTarget) throw std::logic_error("waitForPcm encoder is not linked");
    while (!iskilled()) {
        if (const unsigned long n = m_linkTarget->encoderDataAvailable(this)) {
            data = m_linkTarget->encoderDataPtr(this);
            return n;
        }
        sleepSelect(0, pollMicroseconds);
    }
    return 0;
}

void encoderBase::pcmConsumed(unsigned long n)
{
    if (!m_linkTarget) throw std::logic_error("pcmConsumed encoder is not linked");
    m_linkTarget->encoderDataConsumed(this, n);
}

bool encoderBase::writeOutput(encoderBuffer& out, const char* data, unsigned long n)
{
    if (n > out.bufSize())
        throw std::runtime_error("writeOutput encoded piece of " + stringUtil::tos(n) +
                                 " bytes exceeds the output buffer");
    const auto want = static_cast<unsigned int>(n);
    while (out.writeSpace() < want) {
        if (iskilled()) return false;
        sleepSelect(0, pollMicroseconds);
    }
    // The encoder thread is the only writer, so the room seen stays free.
    out.write(data, want);
    return true;
}

void encoderBase::linkEnded() noexcept
{
    if (m_linkTarget) m_linkTarget->encoderEnded(this);
}
