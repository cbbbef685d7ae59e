#include "core/sync.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <memory>

namespace OVN_namespace {

mutex::mutex()
{
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) throwEx<std::runtime_error>("Could not create mutex");
}

mutex::~mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void mutex::lock()
{
    if (pthread_mutex_lock(&m_mutex) != 0) throwEx<std::runtime_error>("Could not lock mutex");
}

void mutex::unlock()
{
    if (pthread_mutex_unlock(&m_mutex) != 0) throwEx<std::runtime_error>("Could not unlock mutex");
}

// Non-blocking tries 100 ms apart rather than a timed lock; a time-out
// below 100 ms (other than -1) makes one try.
bool mutex::timedLock(int ms)
{
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms < 100) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r != 0 && r != EBUSY) throwEx<std::runtime_error>("Could not trylock mutex");
        return r == 0;
    }
    for (int attempt = 0; attempt < ms / 100; ++attempt) {
        const int r = pthread_mutex_trylock(&m_mutex);
        if (r == 0) return true;
        usleep(100000);
        if (r != EBUSY) throwEx<std::runtime_error>("Could not trylock mutex");
    }
    return false;
}

} // namespace OVN_namespace

namespace {

timespec monotonicDeadline(int ms)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

conditionVariable::conditionVariable()
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) throwEx<std::runtime_error>("Could not create conditionVariable");
    const bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&m_cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) throwEx<std::runtime_error>("Could not create conditionVariable");
}

conditionVariable::~conditionVariable()
{
    pthread_cond_destroy(&m_cond);
}

void conditionVariable::wait(OVN_namespace::mutex& m)
{
    if (pthread_cond_wait(&m_cond, &m.m_mutex) != 0) throwEx<std::runtime_error>("Could not wait on condition variable");
}

bool conditionVariable::timedWait(OVN_namespace::mutex& m, int ms)
{
    return timedWaitUntil(m, monotonicDeadline(ms < 0 ? 0 : ms));
}

bool conditionVariable::timedWaitUntil(OVN_namespace::mutex& m, const timespec& deadline)
{
    const int r = pthread_cond_timedwait(&m_cond, &m.m_mutex, &deadline);
    if (r == 0) return true;
    if (r == ETIMEDOUT) return false;
    throwEx<std::runtime_error>("timedWait error");
}

void conditionVariable::signal()
{
    if (pthread_cond_signal(&m_cond) != 0) throwEx<std::runtime_error>("Could not signal condition variable");
}

void conditionVariable::broadcast()
{
    if (pthread_cond_broadcast(&m_cond) != 0) throwEx<std::runtime_error>("Could not broadcast on condition variable");
}

event::event(bool manualReset) : m_manualReset(manualReset) {}

bool event::consumeLocked()
{
    if (!m_signaled) return false;
    if (!m_manualReset) m_signaled = false;
    return true;
}

void event::set()
{
    stackLock l(m_lock);
    m_signaled = true;
    m_condition.broadcast();
}

void event::reset()
{
    stackLock l(m_lock);
    m_signaled = false;
}

void event::wait()
{
    stackLock l(m_lock);
    while (!m_signaled) m_condition.wait(m_lock);
    if (!m_manualReset) m_signaled = false;
}

// One deadline for the whole wait, so wake-ups that find the signal taken
// by another waiter do not stretch it.
bool event::timedWait(int ms)
{
    if (ms == -1) {
        wait();
        return true;
    }
    stackLock l(m_lock);
    if (ms <= 0) return consumeLocked();
    const timespec deadline = monotonicDeadline(ms);
    while (!m_signaled) {
        if (!m_condition.timedWaitUntil(m_lock, deadline)) return consumeLocked();
    }
    return consumeLocked();
}

bool SetEvent(event& e)
{
    try {
        e.set();
        return true;
    } catch (...) {
        return false;
    }
}

bool ResetEvent(event& e)
{
    try {
        e.reset();
        return true;
    } catch (...) {
        return false;
    }
}

int WaitForSingleObject(Win32SyncObject* object, int ms)
{
    try {
        return object->syncObjectTimedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// One pass over the objects not seen yet. Returns the wait result when the
// wait is over, else 0.
int pollPass(int count, Win32SyncObject** objects, bool waitAll, bool* seen, int& seenCount)
{
    for (int i = 0; i < count; ++i) {
        if (seen[i] || !objects[i]->syncObjectTimedWait(0)) continue;
        if (!waitAll) return i + 1;
        seen[i] = true;
        if (++seenCount == count) return 1;
    }
    return 0;
}

} // namespace

// A time-out of 0 or below -1 makes one pass.
int WaitForMultipleObjects(int count, Win32SyncObject** objects, bool waitAll, int ms)
{
    try {
        constexpr int inlineCount = 64; // the main loop waits on 7: no allocation
        bool inlineSeen[inlineCount] = {};
        std::unique_ptr<bool[]> heapSeen(count > inlineCount ? new bool[count]() : nullptr);
        bool* seen = heapSeen ? heapSeen.get() : inlineSeen;
        int seenCount = 0;
        for (int passes = 0;;) {
            if (const int r = pollPass(count, objects, waitAll, seen, seenCount)) return r;
            usleep(1000);
            ++passes;
            if (ms != -1 && passes >= ms) return 0;
        }
    } catch (...) {
        return -1;
    }
}
