#pragma once
// Ring buffers. circularBuffer: power-of-two size, free-running counters, the
// whole storage usable, partial reads and writes, every operation under its
// lock; a locked one also lets its reader wait for data and its writer for
// room. slowerCircularBuffer: any size, all-or-nothing reads and writes.

#include "core/runflag.h"
#include "core/sync.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstring>
#include <memory>
#include <stdexcept>

template <typename T, typename Lock> class circularBuffer {
public:
    // Throws std::invalid_argument when size is not a positive power of two.
    explicit circularBuffer(int size);
    circularBuffer(const circularBuffer&) = delete;
    circularBuffer& operator=(const circularBuffer&) = delete;

    // Copies min(n, writeSpace()) elements in; returns that count.
    unsigned int write(const T* src, unsigned int n);
    // Moves min(n, readAvail()) elements out; returns that count.
    unsigned int read(T* dst, unsigned int n);
    // As read, but leaves the elements readable.
    unsigned int peek(T* dst, unsigned int n) const;
    unsigned int readAvail() const;
    unsigned int writeSpace() const;
    unsigned int bufSize() const { return m_size; }
    // Discards everything held (and the end mark).
    void reset();
    // Elements read since construction or the last reset, modulo 2^32: a
    // reader tells from two of them how much it took in between.
    unsigned int readCount() const;
    // The writer's stream ended on its own: what the buffer holds is the whole
    // of its end. The writer wakes its readers once it is done. The next write
    // or reset clears it.
    void markInputEnd();
    bool inputEnded() const;

    // ---- waits of a buffer between two threads (locked buffers only) ----
    // Blocks until more than moreThan elements are readable, wakeReaders() is
    // called, timeout passes or the stop flag is set; returns readAvail().
    unsigned int waitForData(unsigned int moreThan, std::chrono::microseconds timeout)
        requires std::same_as<Lock, OVN_namespace::mutex>
    {
        return waitForData(moreThan, timeout, [] { return false; });
    }
    // As above, and ends once done() holds. done() runs under the buffer's lock;
    // whoever makes it true calls wakeReaders() afterwards.
    template <typename Done>
    unsigned int waitForData(unsigned int moreThan, std::chrono::microseconds timeout, Done done)
        requires std::same_as<Lock, OVN_namespace::mutex>;
    // Blocks until n elements fit or the stop flag is set; true when they fit.
    bool waitForSpace(unsigned int n)
        requires std::same_as<Lock, OVN_namespace::mutex>;
    // Ends the waitForData calls in progress without data: a writer that stops
    // writing calls it, so that its reader notices at once.
    void wakeReaders();

protected:
    using slock = policyLock<Lock>;

    static unsigned int checkedSize(int size);
    // Caller holds m_lock.
    unsigned int readable() const { return m_writeCount - m_readCount; }
    void copyOut(T* dst, unsigned int m) const;

    mutable Lock m_lock;
    std::unique_ptr<T[]> m_data;
    const unsigned int m_size;
    const unsigned int m_mask;
    unsigned int m_writeCount = 0; // free-running, wraps modulo 2^32
    unsigned int m_readCount = 0;  // free-running
    bool m_inputEnded = false;

private:
    // Waiters of each kind and the wakeReaders() calls, under m_lock: a write
    // or read notifies only when somebody waits.
    unsigned int m_dataWaiters = 0;
    unsigned int m_spaceWaiters = 0;
    unsigned long m_readerWakes = 0;
    killableCondition m_dataReady;
    killableCondition m_spaceFree;

    class waiterCount {
    public:
        explicit waiterCount(unsigned int& n) : m_n(n) { ++m_n; }
        ~waiterCount() { --m_n; }
        waiterCount(const waiterCount&) = delete;
        waiterCount& operator=(const waiterCount&) = delete;

    private:
        unsigned int& m_n;
    };
};

// An encoder's output buffer plus the bit rate measured on its stream (the
// encoder's getBitrate() is the configured one).
class encoderBuffer : public circularBuffer<char, OVN_namespace::mutex> {
public:
    explicit encoderBuffer(int size = 262144) : circularBuffer(size) {}
    void setMeasuredBitrate(double bitsPerSecond);
    // -1 until the first measurement.
    double measuredBitrate() const;

private:
    mutable OVN_namespace::mutex m_bitrateLock; // never held together with m_lock
    double m_bitrate = -1;
};

template <typename T, typename Lock> class slowerCircularBuffer {
public:
    explicit slowerCircularBuffer(unsigned long size) : m_data(new T[size]), m_size(size) {}
    slowerCircularBuffer(const slowerCircularBuffer&) = delete;
    slowerCircularBuffer& operator=(const slowerCircularBuffer&) = delete;

    // All n or none: throws std::runtime_error "writeTHROW buffer overrun".
    void writeTHROW(const T* src, unsigned int n);
    // All n or none: throws std::runtime_error "readTHROW buffer underrun".
    void readTHROW(T* dst, unsigned long n);
    unsigned long readAvail() const;
    unsigned long writeSpace() const;
    bool full() const;
    // New storage of newSize, empty. On allocation failure the old content stays.
    void reset(unsigned long newSize);

private:
    using slock = policyLock<Lock>;

    mutable Lock m_lock;
    std::unique_ptr<T[]> m_data;
    unsigned long m_size;
    unsigned long m_writePos = 0;
    unsigned long m_readPos = 0;
    unsigned long m_count = 0;
};

// ---- circularBuffer

template <typename T, typename Lock>
circularBuffer<T, Lock>::circularBuffer(int size)
    : m_size(checkedSize(size)), m_mask(m_size - 1)
{
    m_data.reset(new T[m_size]);
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::checkedSize(int size)
{
    if (size <= 0 || (size & (size - 1)) != 0)
        throw std::invalid_argument("circularBuffer: size is not a power of two");
    return static_cast<unsigned int>(size);
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::write(const T* src, unsigned int n)
{
    bool notify = false;
    unsigned int m = 0;
    {
        slock l(m_lock);
        m = std::min(n, m_size - readable());
        const unsigned int p = m_writeCount & m_mask;
        const unsigned int first = std::min(m, m_size - p);
        if (first) std::memcpy(m_data.get() + p, src, first * sizeof(T));
        if (m > first) std::memcpy(m_data.get(), src + first, (m - first) * sizeof(T));
        m_writeCount += m;
        if (m) m_inputEnded = false;
        notify = m && m_dataWaiters;
    }
    if (notify) m_dataReady.notifyAll();
    return m;
}

template <typename T, typename Lock> void circularBuffer<T, Lock>::copyOut(T* dst, unsigned int m) const
{
    const unsigned int p = m_readCount & m_mask;
    const unsigned int first = std::min(m, m_size - p);
    if (first) std::memcpy(dst, m_data.get() + p, first * sizeof(T));
    if (m > first) std::memcpy(dst + first, m_data.get(), (m - first) * sizeof(T));
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::read(T* dst, unsigned int n)
{
    bool notify = false;
    unsigned int m = 0;
    {
        slock l(m_lock);
        m = std::min(n, readable());
        copyOut(dst, m);
        m_readCount += m;
        notify = m && m_spaceWaiters;
    }
    if (notify) m_spaceFree.notifyAll();
    return m;
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::peek(T* dst, unsigned int n) const
{
    slock l(m_lock);
    const unsigned int m = std::min(n, readable());
    copyOut(dst, m);
    return m;
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::readAvail() const
{
    slock l(m_lock);
    return readable();
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::writeSpace() const
{
    slock l(m_lock);
    return m_size - readable();
}

template <typename T, typename Lock> void circularBuffer<T, Lock>::reset()
{
    bool notify = false;
    {
        slock l(m_lock);
        notify = readable() && m_spaceWaiters;
        m_writeCount = m_readCount = 0;
        m_inputEnded = false;
    }
    if (notify) m_spaceFree.notifyAll();
}

template <typename T, typename Lock> unsigned int circularBuffer<T, Lock>::readCount() const
{
    slock l(m_lock);
    return m_readCount;
}

template <typename T, typename Lock> void circularBuffer<T, Lock>::markInputEnd()
{
    slock l(m_lock);
    m_inputEnded = true;
}

template <typename T, typename Lock> bool circularBuffer<T, Lock>::inputEnded() const
{
    slock l(m_lock);
    return m_inputEnded;
}

template <typename T, typename Lock>
template <typename Done>
unsigned int circularBuffer<T, Lock>::waitForData(unsigned int moreThan, std::chrono::microseconds timeout, Done done)
    requires std::same_as<Lock, OVN_namespace::mutex>
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    slock l(m_lock);
    const waiterCount waiting(m_dataWaiters);
    const unsigned long wakes = m_readerWakes;
    while (readable() <= moreThan && m_readerWakes == wakes && !iskilled() && !done())
        if (!m_dataReady.waitUntil(m_lock, deadline)) break;
    return readable();
}

template <typename T, typename Lock>
bool circularBuffer<T, Lock>::waitForSpace(unsigned int n)
    requires std::same_as<Lock, OVN_namespace::mutex>
{
    slock l(m_lock);
    const waiterCount waiting(m_spaceWaiters);
    while (m_size - readable() < n && !iskilled()) m_spaceFree.wait(m_lock);
    return m_size - readable() >= n;
}

template <typename T, typename Lock> void circularBuffer<T, Lock>::wakeReaders()
{
    bool notify = false;
    {
        slock l(m_lock);
        ++m_readerWakes;
        notify = m_dataWaiters != 0;
    }
    if (notify) m_dataReady.notifyAll();
}

// ---- slowerCircularBuffer

template <typename T, typename Lock> void slowerCircularBuffer<T, Lock>::writeTHROW(const T* src, unsigned int n)
{
    slock l(m_lock);
    if (m_size - m_count < n) throw std::runtime_error("writeTHROW buffer overrun");
    const unsigned long first = std::min<unsigned long>(n, m_size - m_writePos);
    if (first) std::memcpy(m_data.get() + m_writePos, src, first * sizeof(T));
    if (n > first) std::memcpy(m_data.get(), src + first, (n - first) * sizeof(T));
    m_writePos += n;
    if (m_writePos >= m_size) m_writePos -= m_size;
    m_count += n;
}

template <typename T, typename Lock> void slowerCircularBuffer<T, Lock>::readTHROW(T* dst, unsigned long n)
{
    slock l(m_lock);
    if (m_count < n) throw std::runtime_error("readTHROW buffer underrun");
    const unsigned long first = std::min(n, m_size - m_readPos);
    if (first) std::memcpy(dst, m_data.get() + m_readPos, first * sizeof(T));
    if (n > first) std::memcpy(dst + first, m_data.get(), (n - first) * sizeof(T));
    m_readPos += n;
    if (m_readPos >= m_size) m_readPos -= m_size;
    m_count -= n;
}

template <typename T, typename Lock> unsigned long slowerCircularBuffer<T, Lock>::readAvail() const
{
    slock l(m_lock);
    return m_count;
}

template <typename T, typename Lock> unsigned long slowerCircularBuffer<T, Lock>::writeSpace() const
{
    slock l(m_lock);
    return m_size - m_count;
}

template <typename T, typename Lock> bool slowerCircularBuffer<T, Lock>::full() const
{
    slock l(m_lock);
    return m_count == m_size;
}

template <typename T, typename Lock> void slowerCircularBuffer<T, Lock>::reset(unsigned long newSize)
{
    std::unique_ptr<T[]> fresh(new T[newSize]);
    slock l(m_lock);
    m_data = std::move(fresh);
    m_size = newSize;
    m_writePos = m_readPos = m_count = 0;
}

extern template class circularBuffer<char, OVN_namespace::mutex>;
extern template class slowerCircularBuffer<char, nullLock>;
