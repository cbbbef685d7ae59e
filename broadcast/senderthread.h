#pragma once
// Tthread over a stream sender. A sender's own name() (its protocol's) makes
// the thread's name ambiguous inside Tthread's entry, so this one spells it out.

#include "core/thread.h"

#include <exception>

template <typename T> class senderThread : public Tthread<T> {
public:
    using Tthread<T>::Tthread;
    void start() { this->startThread(&senderThread::entry, this); }
    const std::string& threadName() const { return thread_CORE::name(); }

private:
    static void* entry(void* object) noexcept
    {
        auto* self = static_cast<senderThread*>(object);
        self->prepareNewThread();
        try {
            (void)static_cast<T&> (*self)();
        } catch (const std::exception& e) {
            thread_CORE::reportEscaped(self->threadName(), e.what());
        } catch (...) {
            thread_CORE::reportEscaped(self->threadName(), "Unknown exception");
        }
        return nullptr;
    }
};
