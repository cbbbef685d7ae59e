/*
 * Instantiates the two rings the header declares extern and keeps the measured bit rate under a
 * separate lock.
 */
#include "core/circularbuffer.h"

template class circularBuffer<char, OVN_namespace::mutex>;
template class slowerCircularBuffer<char, nullLock>;

void encoderBuffer::setMeasuredBitrate(double bitsPerSecond)
{
    stackLock l(m_bitrateLock);
    m_bitrate = bitsPerSecond;
}

double encoderBuffer::measuredBitrate() const
{
    stackLock l(m_bitrateLock);
    return m_bitrate;
}
