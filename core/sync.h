#pragma once
// Windows-style synchronisation objects on POSIX threads. All operations are
// safe to call from any thread. Every failure throws std::runtime_error whose
// text is exactly the quoted cause (e.g. "Could not lock mutex").

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class syncWatch;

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
    // Must not be destroyed while a wait watches it.
    virtual ~Win32SyncObject() = default;
    // false for an object that cannot call wakeWatchers (a mutex): a
    // multi-object wait then re-tests it on a short period.
    virtual bool reportsChanges() const { return true; }

protected:
    // Wakes the WaitForMultipleObjects calls that watch this object. A subclass
    // calls it after every change that may make syncObjectTimedWait(0) true.
    void wakeWatchers() noexcept;
    // Some WaitForMultipleObjects call watches it (a cheap test for hot paths).
    bool watched() const noexcept { return m_watchCount.load(std::memory_order_relaxed) != 0; }

private:
    friend class syncWatch;
    std::mutex m_watchLock; // leaf; guards m_watchers
    syncWatch* m_watchers = nullptr;
    std::atomic<int> m_watchCount{0};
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
    // -1: lock(); 0 (or below -1): one try; otherwise a lock that gives up after ms.
    bool timedLock(int ms);
    void syncObjectWait() override { lock(); }
    bool syncObjectTimedWait(int ms) override { return timedLock(ms); }
    bool reportsChanges() const override { return false; }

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

// A condition that setkill(true) also wakes, so that a wait on it ends at once
// when the daemon stops. Used with an OVN_namespace::mutex that the caller
// holds while it tests and changes what the waiters wait for; notifyAll may be
// called with or without that mutex.
class killableCondition {
public:
    killableCondition() = default;
    killableCondition(const killableCondition&) = delete;
    killableCondition& operator=(const killableCondition&) = delete;
    // Returns at once when the stop flag is set; else releases m, sleeps until
    // notified or the stop flag is set, and owns m again. A wake-up may be
    // spurious: callers test their condition and iskilled() in a loop.
    void wait(OVN_namespace::mutex& m);
    // The same with a deadline; false once it has passed.
    bool waitUntil(OVN_namespace::mutex& m, std::chrono::steady_clock::time_point deadline);
    void notifyAll();

private:
    static void wakeFromKill(void* self) noexcept;

    // A leaf lock: held by a waiter from its last test until it sleeps, so a
    // notification cannot fall between the two.
    std::mutex m_lock;
    std::condition_variable m_cond;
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

// Tests the objects in index order with zero-time tests and sleeps until one of
// them changes, at most ms milliseconds (-1 = forever; 0 or below -1: one pass).
// Wait-any: index + 1 of the lowest-indexed signalled object (only its signal
// is consumed). Wait-all: 1 once each object was seen signalled (each consumed
// as it is seen). 0 on time-out, and once the stop flag is set (setkill wakes
// the wait); -1 when a test threw. Never holds two objects' own locks at once.
int WaitForMultipleObjects(int count, Win32SyncObject** objects, bool waitAll, int ms);

template <typename E> [[noreturn]] void throwEx(const std::string& text)
{
    throw E(text);
}
template <typename E> [[noreturn]] void throwEx(const char* text)
{
    throw E(text);
}
