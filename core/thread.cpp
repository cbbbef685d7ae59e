/*
 * Wraps starting, preparing and joining a POSIX thread. A running flag links the steps:
 * startThread sets it, join clears it, and the destructor joins while it is set.
 */
#include "core/thread.h"

#include <signal.h>

#include <cstdio>

thread_CORE::~thread_CORE()
{
    if (m_running) join();
}

int thread_CORE::join()
{
    const int r = pthread_join(m_handle, nullptr);
    // Cleared whatever pthread_join returned, so the destructor does not join the same handle
    // again.
    m_running = false;
    return r;
}

int thread_CORE::standard_signal_block()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        sigaddset(&set, sig);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void thread_CORE::startThread(void* (*entry)(void*), void* arg)
{
    if (m_running) throw std::runtime_error("thread::start() - Already exists");
    // The members change only after creation succeeds. The new thread may run before m_handle is
    // stored, which is why prepareNewThread uses pthread_self().
    pthread_t handle;
    if (pthread_create(&handle, nullptr, entry, arg) != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    m_handle = handle;
    m_running = true;
}

void thread_CORE::prepareNewThread() const noexcept
{
    standard_signal_block();
    // The kernel keeps 15 bytes and refuses longer names.
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
}

void thread_CORE::reportEscaped(const std::string& name, const char* what) noexcept
{
    std::fprintf(stderr, "[THREAD] %s: %s\n", name.c_str(), what);
}

void killable_sleep(int seconds)
{
    killable_sleep(seconds, null_idleObject());
}
