#pragma once
// Threads: Tthread<T> runs T::operator() in a new, named POSIX thread that
// blocks the signals the signal thread handles. Threads are never cancelled:
// bodies poll iskilled() and sleep with killable_sleep; owners join them.

#include "core/runflag.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

class thread_CORE {
public:
    thread_CORE() = default;
    // Joins a thread still marked running (a last resort, not a stop).
    ~thread_CORE();
    thread_CORE(const thread_CORE&) = delete;
    thread_CORE& operator=(const thread_CORE&) = delete;

    // Waits for the thread; returns pthread_join's result and marks it not running.
    int join();
    bool isRunning() const { return m_running; }
    operator pthread_t() const { return m_handle; }

    // Name shown by top -H and gdb ("cvmixd" unless set). Call before start();
    // the system keeps at most 15 bytes of it.
    void setName(const std::string& name) { m_name = name; }
    const std::string& name() const { return m_name; }

    // Blocks SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH,
    // SIGUSR1 and SIGUSR2 in the calling thread; returns pthread_sigmask's result.
    static int standard_signal_block();

protected:
    // Throws "thread::start() - Already exists" or "thread::start() - Could not start thread".
    void startThread(void* (*entry)(void*), void* arg);
    // Run by the new thread before its body.
    void prepareNewThread() const noexcept;
    static void reportEscaped(const std::string& name, const char* what) noexcept;

private:
    bool m_running = false; // written by the starting and the joining thread only
    pthread_t m_handle{};
    std::string m_name = "cvmixd";
};

template <typename T> class Tthread : public thread_CORE, public T {
public:
    template <typename... Args> explicit Tthread(Args&&... args) : T(std::forward<Args>(args)...) {}
    // The thread must end before T's part is destroyed.
    ~Tthread()
    {
        if (isRunning()) join();
    }

    void start() { startThread(&Tthread::_start_func, this); }

    static void* _start_func(void* object) noexcept
    {
        auto* self = static_cast<Tthread*>(object);
        self->prepareNewThread();
        try {
            (void)static_cast<T&>(*self)();
        } catch (const std::exception& e) {
            reportEscaped(self->name(), e.what());
        } catch (...) {
            reportEscaped(self->name(), "Unknown exception");
        }
        return nullptr;
    }
};

// Body chosen at run time: derive from Tthread<vthread_stub> and override operator().
class vthread_stub {
public:
    virtual void operator()() = 0;
    virtual ~vthread_stub() = default;
};

// Body that calls a plain function.
class pointer_to_thread_function {
public:
    explicit pointer_to_thread_function(unsigned int (&function)()) : m_function(&function) {}
    unsigned int operator()() { return m_function(); }

private:
    unsigned int (*m_function)();
};

class null_idleObject {
public:
    bool operator()() const { return false; }
};

// Sleeps up to seconds in one-second steps. Returns at once when the kill flag
// is set (also in the middle of a step), and after a step whose idle() was true.
template <typename Idle> void killable_sleep(int seconds, Idle&& idle)
{
    for (int step = 0; step < seconds; ++step) {
        if (iskilled()) return;
        if (killableWait(std::chrono::seconds(1))) return;
        if (idle()) return;
    }
}

void killable_sleep(int seconds);
