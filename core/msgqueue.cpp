#include "core/msgqueue.h"

msgQueue* gMsgQueue = nullptr;

msgQueue::msgQueue() : readyEvent(true) {}

void msgQueue::post(const msg_t& message)
{
    stackLock l(mutex);
    // Appending first keeps the invariant if the append runs out of memory.
    messages.push_back(message);
    readyEvent.set();
}

msg_t msgQueue::get()
{
    stackLock l(mutex);
    msg_t m;
    if (!messages.empty()) {
        m = messages.front();
        messages.pop_front();
    }
    if (messages.empty()) readyEvent.reset();
    return m;
}
