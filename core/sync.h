#pragma once
// Windows-style synchronisation objects on POSIX threads. All operations are
// safe to call from any thread. Every failure throws std::runtime_error whose
// text is exactly the quoted cause (e.g. "Could not lock mutex").

#include <pthread.h>

#include <string>

// Something that can be waited on by WaitForSingleObject / WaitForMultipleObjects.
class Win32SyncObject {
public:
    Win32SyncObject() = default;
    Win32SyncObject(const Win32SyncObject&) = delete;
    Win32SyncObject& operator=(const Win32SyncObject&) = delete;
    // Blocks until the object is acquired or signalled.
    virtual void syncObjectWait() = 0;
    // true when acquired or signalled within ms (-1: no limit, 0: one test).
    virtual bool syncObjectTimedWait(int ms) = 0;
    virtual ~Win32SyncObject() = default;
};

class conditionVariable;

namespace OVN_namespace {

// Non-recursive: a thread must never lock a mutex it already holds.
// Waiting on it through the wait functions acquires it; the waiter unlocks it.
class mutex : public Win32SyncObject {
public:
    mutex();
    ~mutex() override;
    void lock();
    void unlock();
    // -1: lock(); 0..99: one try; otherwise ms/100 tries 100 ms apart.
    bool timedLock(int ms);
    void syncObjectWait() override { lock(); }
    bool syncObjectTimedWait(int ms) override { return timedLock(ms); }

private:
    friend class ::conditionVariable;
    pthread_mutex_t m_mutex;
};

} // namespace OVN_namespace

// Scoped lock: lock() in the constructor, unlock() in the destructor.
class stackLock {
public:
    explicit stackLock(OVN_namespace::mutex& m) : m_mutex(m) { m_mutex.lock(); }
    // A failing unlock cannot be reported from a destructor: it terminates.
    ~stackLock() { m_mutex.unlock(); }
    stackLock(const stackLock&) = delete;
    stackLock& operator=(const stackLock&) = delete;

private:
    OVN_namespace::mutex& m_mutex;
};

// Do-nothing lock policy for buffers owned by one thread.
class nullLock {
public:
    void lock() noexcept {}
    void unlock() noexcept {}
};

// Scoped guard over any lock policy (nullLock or OVN_namespace::mutex).
template <typename Lock> class policyLock {
public:
    explicit policyLock(Lock& l) : m_l(l) { m_l.lock(); }
    ~policyLock() { m_l.unlock(); }
    policyLock(const policyLock&) = delete;
    policyLock& operator=(const policyLock&) = delete;

private:
    Lock& m_l;
};

// Always used with an OVN_namespace::mutex that the caller holds.
// Timed waits measure on the monotonic clock.
class conditionVariable {
public:
    conditionVariable();
    ~conditionVariable();
    conditionVariable(const conditionVariable&) = delete;
    conditionVariable& operator=(const conditionVariable&) = delete;
    void wait(OVN_namespace::mutex& m);
    // true when woken, false when ms passed. "timedWait error" otherwise.
    bool timedWait(OVN_namespace::mutex& m, int ms);
    // The same with an absolute CLOCK_MONOTONIC deadline.
    bool timedWaitUntil(OVN_namespace::mutex& m, const timespec& deadline);
    void signal();
    void broadcast();

private:
    pthread_cond_t m_cond;
};

// Manual reset: stays signalled until reset(). Automatic reset: a successful
// wait or poll clears the signal, so one set() releases one waiter.
class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);
    void set();
    void reset();
    void wait();
    // -1: wait(); 0: poll without blocking; otherwise at most about ms.
    bool timedWait(int ms);
    void syncObjectWait() override { wait(); }
    bool syncObjectTimedWait(int ms) override { return timedWait(ms); }
    operator Win32SyncObject*() { return this; }

private:
    bool consumeLocked(); // caller holds m_lock

    const bool m_manualReset;
    bool m_signaled = false; // guarded by m_lock (a leaf lock)
    OVN_namespace::mutex m_lock;
    conditionVariable m_condition;
};

// Never throw: false when set()/reset() threw.
bool SetEvent(event& e);
bool ResetEvent(event& e);

// 1 acquired or signalled, 0 timed out, -1 when the wait threw. ms -1 = no limit.
int WaitForSingleObject(Win32SyncObject* object, int ms);

// Polls the objects (one zero-time test each per pass, passes 1 ms apart, ms
// passes at most; -1 = forever). Wait-any: index + 1 of the lowest-indexed
// signalled object (only its signal is consumed). Wait-all: 1 once each object
// was seen signalled. 0 on time-out, -1 when a test threw.
int WaitForMultipleObjects(int count, Win32SyncObject** objects, bool waitAll, int ms);

template <typename E> [[noreturn]] void throwEx(const std::string& text)
{
    throw E(text);
}
template <typename E> [[noreturn]] void throwEx(const char* text)
{
    throw E(text);
}
