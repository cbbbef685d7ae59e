/*
 * Ties an encoder to the link that feeds it. After linkTo has registered it, the PCM calls forward
 * to that link with the encoder itself as the key, and the destructor takes it out again. A set
 * m_linkTarget marks the registration, so the PCM calls throw without it.
 */
#include "audio/encoders/encoder.h"

#include "core/runflag.h"
#include "core/stringutil.h"
#include "audio/link.h"

#include <stdexcept>
#include <string>

encoderBase::encoderBase(bool linked, int sampleRate, int channels)
    : m_linked(linked), m_sampleRate(sampleRate), m_channels(channels)
{
}

void encoderBase::linkTo(decoderEncoderLink& link)
{
    if (!m_linked) throw std::logic_error("linkTo encoder takes no PCM from a link");
    if (m_linkTarget) throw std::logic_error("linkTo encoder is registered already");
    link.registerEncoder(this, m_sampleRate, m_channels);
    // Set only once registration has succeeded: if the link throws, the destructor has nothing to
    // unregister and linkTo can be called again.
    m_linkTarget = &link;
}

encoderBase::~encoderBase()
{
    if (!m_linkTarget) return;
    try {
        m_linkTarget->unregisterEncoder(this);
    } catch (...) {
        // Registered by linkTo, so only a failing mutex lands here; nothing to undo.
    }
}

unsigned long encoderBase::waitForPcm(const char*& data)
{
    if (!m_linkTarget) throw std::logic_error("waitForPcm encoder is not linked");
    return m_linkTarget->waitForEncoderData(this, data);
}

void encoderBase::pcmConsumed(unsigned long n)
{
    if (!m_linkTarget) throw std::logic_error("pcmConsumed encoder is not linked");
    m_linkTarget->encoderDataConsumed(this, n);
}

bool encoderBase::writeOutput(encoderBuffer& out, const char* data, unsigned long n)
{
    // A piece larger than the whole buffer would never find enough room, so it is refused before
    // the wait.
    if (n > out.bufSize())
        throw std::runtime_error("writeOutput encoded piece of " + stringUtil::tos(n) +
                                 " bytes exceeds the output buffer");
    const auto want = static_cast<unsigned int>(n);
    if (!out.waitForSpace(want)) return false;
    // The encoder thread is the only writer, so the room seen stays free.
    out.write(data, want);
    return true;
}

void encoderBase::linkEnded() noexcept
{
    // Does nothing for an encoder that was never registered.
    if (m_linkTarget) m_linkTarget->encoderEnded(this);
}
