#pragma once
// Linear byte buffer: fill, drain to a socket with send(), clear(). Space freed
// by sending is reused only after clear(). Lock is nullLock (one owner thread)
// or OVN_namespace::mutex (held for the whole of every operation, send included).

#include "core/circularbuffer.h"
#include "core/sync.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

template <typename T, typename Lock> class buffer {
    static_assert(sizeof(T) == 1, "buffer holds bytes");

public:
    explicit buffer(unsigned long capacity) : m_data(new T[capacity]), m_capacity(capacity) {}
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // Copies as many bytes as fit; returns the count. rewind: the next send starts at byte 0.
    unsigned long write(const char* bytes, unsigned long n, bool rewind)
    {
        slock l(m_lock);
        return append(bytes, std::min(n, freeSpace()), rewind);
    }
    unsigned long write(const std::string& s, bool rewind) { return write(s.data(), s.size(), rewind); }

    // All or nothing; throws std::runtime_error "writeTHROW overflow error.".
    void writeTHROW(const char* bytes, unsigned long n, bool rewind)
    {
        slock l(m_lock);
        if (freeSpace() < n) throw std::runtime_error(std::string("writeTHROW") + " overflow error.");
        append(bytes, n, rewind);
    }
    void writeTHROW(const char* text, bool rewind) { writeTHROW(text, std::strlen(text), rewind); }
    void writeTHROW(const std::string& s, bool rewind) { writeTHROW(s.data(), s.size(), rewind); }

    // out := the unread bytes.
    void peek(std::string& out) const
    {
        slock l(m_lock);
        out.assign(reinterpret_cast<const char*>(m_data.get()) + m_readPos, unread());
    }

    // Bytes written since the last clear, sent or not.
    unsigned long amtInBuffer() const
    {
        slock l(m_lock);
        return m_writePos;
    }
    unsigned long readAvail() const
    {
        slock l(m_lock);
        return unread();
    }
    void clear()
    {
        slock l(m_lock);
        m_writePos = m_readPos = 0;
    }

    // One send() of the unread bytes. Returns the count sent, or -1 when nothing
    // was unread or nothing moved (errno left for the caller); -1 leaves the buffer as it was.
    int send(int socket);

    // Moves up to n bytes out of ring (never waits). Lock order: this buffer, then ring.
    template <typename Ring> unsigned long loadFromCircular(Ring& ring, unsigned long n, bool rewind);

private:
    using slock = policyLock<Lock>;

    // The helpers below expect the caller to hold m_lock.
    unsigned long freeSpace() const { return m_capacity - m_writePos; }
    unsigned long unread() const { return m_writePos - m_readPos; }
    unsigned long append(const char* bytes, unsigned long n, bool rewind)
    {
        if (n) std::memcpy(m_data.get() + m_writePos, bytes, n);
        m_writePos += n;
        if (rewind) m_readPos = 0;
        return n;
    }

    mutable Lock m_lock;
    std::unique_ptr<T[]> m_data;
    const unsigned long m_capacity;
    unsigned long m_writePos = 0;
    unsigned long m_readPos = 0;
};

template <typename T, typename Lock> int buffer<T, Lock>::send(int socket)
{
    slock l(m_lock);
    if (m_readPos >= m_writePos) return -1;
    // The daemon's threads block SIGPIPE; MSG_NOSIGNAL keeps a dropped peer harmless elsewhere too.
    const unsigned long n = std::min<unsigned long>(unread(), INT_MAX);
    const ssize_t sent = ::send(socket, m_data.get() + m_readPos, n, MSG_NOSIGNAL);
    if (sent <= 0) return -1;
    m_readPos += static_cast<unsigned long>(sent);
    return static_cast<int>(sent);
}

template <typename T, typename Lock>
template <typename Ring>
unsigned long buffer<T, Lock>::loadFromCircular(Ring& ring, unsigned long n, bool rewind)
{
    slock l(m_lock);
    const unsigned long m = std::min(n, freeSpace());
    const unsigned int want = static_cast<unsigned int>(std::min<unsigned long>(m, 0xFFFFFFFFul));
    const unsigned long got = ring.read(reinterpret_cast<char*>(m_data.get()) + m_writePos, want);
    m_writePos += got;
    if (rewind) m_readPos = 0;
    return got;
}

extern template class buffer<char, nullLock>;
extern template class buffer<char, OVN_namespace::mutex>;
extern template unsigned long buffer<char, nullLock>::loadFromCircular<encoderBuffer>(encoderBuffer&, unsigned long, bool);
extern template unsigned long buffer<char, OVN_namespace::mutex>::loadFromCircular<encoderBuffer>(encoderBuffer&, unsigned long, bool);
