/*
 * Emits the byte buffer for both lock policies; loadFromCircular needs its own lines because
 * instantiating a class skips member templates.
 */
#include "core/buffer.h"

template class buffer<char, nullLock>;
template class buffer<char, OVN_namespace::mutex>;
template unsigned long buffer<char, nullLock>::loadFromCircular<encoderBuffer>(encoderBuffer&, unsigned long, bool);
template unsigned long buffer<char, OVN_namespace::mutex>::loadFromCircular<encoderBuffer>(encoderBuffer&, unsigned long,
                                                                                           bool);
