#include "core/sync.h"

#include "core/runflag.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

void addMilliseconds(timespec& t, int ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
}

timespec monotonicDeadline(int ms)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    addMilliseconds(t, ms);
    return t;
}

} // namespace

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

// Nothing of the object may be touched after the unlock: the thread that takes
// the mutex next may delete it. So a mutex reports no changes, and a
// multi-object wait that holds one re-tests it on a short period instead.
void mutex::unlock()
{
    if (pthread_mutex_unlock(&m_mutex) != 0) throwEx<std::runtime_error>("Could not unlock mutex");
}

bool mutex::timedLock(int ms)
{
    if (ms == -1) {
        lock();
        return true;
    }
    int r = 0;
    if (ms <= 0) {
        r = pthread_mutex_trylock(&m_mutex);
        if (r != 0 && r != EBUSY) throwEx<std::runtime_error>("Could not trylock mutex");
        return r == 0;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer knows only the calendar-clock form of the timed lock.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    addMilliseconds(deadline, ms);
    r = pthread_mutex_timedlock(&m_mutex, &deadline);
#else
    timespec deadline = monotonicDeadline(ms);
    r = pthread_mutex_clocklock(&m_mutex, CLOCK_MONOTONIC, &deadline);
#endif
    if (r != 0 && r != ETIMEDOUT) throwEx<std::runtime_error>("Could not trylock mutex");
    return r == 0;
}

} // namespace OVN_namespace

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
    // Watchers are woken under the lock: a waiter released by the broadcast may
    // delete the event as soon as the lock is free.
    stackLock l(m_lock);
    m_signaled = true;
    m_condition.broadcast();
    wakeWatchers();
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

// ---- killableCondition

void killableCondition::wait(OVN_namespace::mutex& m)
{
    const killWakeup onKill(&killableCondition::wakeFromKill, this);
    std::unique_lock<std::mutex> l(m_lock);
    if (iskilled()) return;
    m.unlock();
    m_cond.wait(l);
    l.unlock();
    m.lock();
}

bool killableCondition::waitUntil(OVN_namespace::mutex& m, std::chrono::steady_clock::time_point deadline)
{
    const killWakeup onKill(&killableCondition::wakeFromKill, this);
    std::unique_lock<std::mutex> l(m_lock);
    if (iskilled()) return true;
    m.unlock();
    const bool woken = m_cond.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.unlock();
    m.lock();
    return woken;
}

void killableCondition::notifyAll()
{
    {
        // A waiter between its last test and its sleep holds m_lock.
        std::lock_guard<std::mutex> g(m_lock);
    }
    m_cond.notify_all();
}

void killableCondition::wakeFromKill(void* self) noexcept
{
    static_cast<killableCondition*>(self)->notifyAll();
}

// ---- WaitForMultipleObjects

namespace {

// The sleeping side of one WaitForMultipleObjects call: counts the changes
// that its objects and the stop flag report.
class multiWaiter {
public:
    unsigned long changes()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_changes;
    }
    // Callers hold a lock that the waiter takes before it goes, so it is alive.
    void wake() noexcept
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_changes;
        }
        m_cond.notify_one();
    }
    static void wakeFromKill(void* self) noexcept { static_cast<multiWaiter*>(self)->wake(); }
    // false when the deadline (null: none) passed without a change after seen.
    bool waitForChange(unsigned long seen, const std::chrono::steady_clock::time_point* deadline)
    {
        std::unique_lock<std::mutex> l(m_lock);
        const auto changed = [&] { return m_changes != seen; };
        if (!deadline) {
            m_cond.wait(l, changed);
            return true;
        }
        return m_cond.wait_until(l, *deadline, changed);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    unsigned long m_changes = 0; // m_lock
};

} // namespace

// One object's registration with one multiWaiter; unregisters when it goes.
class syncWatch {
public:
    syncWatch() = default;
    syncWatch(const syncWatch&) = delete;
    syncWatch& operator=(const syncWatch&) = delete;
    ~syncWatch()
    {
        if (!m_object) return;
        std::lock_guard<std::mutex> g(m_object->m_watchLock);
        if (m_prev) m_prev->m_next = m_next;
        else m_object->m_watchers = m_next;
        if (m_next) m_next->m_prev = m_prev;
        m_object->m_watchCount.fetch_sub(1);
    }
    void attach(Win32SyncObject& object, multiWaiter& waiter)
    {
        std::lock_guard<std::mutex> g(object.m_watchLock);
        m_object = &object;
        m_waiter = &waiter;
        m_next = object.m_watchers;
        if (m_next) m_next->m_prev = this;
        object.m_watchers = this;
        object.m_watchCount.fetch_add(1);
    }
    static void wakeAll(syncWatch* first) noexcept
    {
        for (syncWatch* w = first; w; w = w->m_next) w->m_waiter->wake();
    }

private:
    Win32SyncObject* m_object = nullptr;
    multiWaiter* m_waiter = nullptr;
    syncWatch* m_prev = nullptr;
    syncWatch* m_next = nullptr;
};

void Win32SyncObject::wakeWatchers() noexcept
{
    std::lock_guard<std::mutex> g(m_watchLock);
    syncWatch::wakeAll(m_watchers);
}

namespace {

constexpr std::chrono::milliseconds silentObjectRetest{20};

// One pass over the objects not seen yet. Returns the wait result when the
// wait is over, else 0.
int testPass(int count, Win32SyncObject** objects, bool waitAll, bool* seen, int& seenCount)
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

// Every object but a mutex reports its changes to this call's waiter, so a pass
// is made only when one may have become signalled; a mutex (which nothing in the
// daemon waits on this way) is re-tested every silentObjectRetest.
int WaitForMultipleObjects(int count, Win32SyncObject** objects, bool waitAll, int ms)
{
    try {
        using clock = std::chrono::steady_clock;
        const bool onePass = ms == 0 || ms < -1;
        const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
        // Declared before the registrations, so it outlives them.
        multiWaiter waiter;
        const killWakeup onKill(&multiWaiter::wakeFromKill, &waiter);
        constexpr int inlineCount = 64; // the main loop waits on 7: no allocation
        bool inlineSeen[inlineCount] = {};
        syncWatch inlineWatches[inlineCount];
        std::unique_ptr<bool[]> heapSeen;
        std::unique_ptr<syncWatch[]> heapWatches;
        if (count > inlineCount) {
            heapSeen = std::make_unique<bool[]>(static_cast<size_t>(count));
            heapWatches = std::make_unique<syncWatch[]>(static_cast<size_t>(count));
        }
        bool* seen = heapSeen ? heapSeen.get() : inlineSeen;
        syncWatch* watches = heapWatches ? heapWatches.get() : inlineWatches;
        bool silentObject = false;
        for (int i = 0; i < count; ++i) {
            watches[i].attach(*objects[i], waiter);
            silentObject = silentObject || !objects[i]->reportsChanges();
        }
        int seenCount = 0;
        for (;;) {
            const unsigned long before = waiter.changes();
            if (const int r = testPass(count, objects, waitAll, seen, seenCount)) return r;
            if (onePass || iskilled() || (ms != -1 && clock::now() >= deadline)) return 0;
            clock::time_point until = deadline;
            bool limited = ms != -1;
            if (silentObject) {
                const clock::time_point retest = clock::now() + silentObjectRetest;
                if (!limited || retest < until) until = retest;
                limited = true;
            }
            if (!waiter.waitForChange(before, limited ? &until : nullptr) && !silentObject) return 0;
        }
    } catch (...) {
        return -1;
    }
}
