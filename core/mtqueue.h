#pragma once
// Unbounded first-in first-out queue between threads. Every operation holds the
// queue's own mutex (a leaf lock); all operations are thread-safe.

#include "core/sync.h"

#include <deque>
#include <queue>
#include <utility>

template <typename T> class MT_queue {
public:
    using value_type = T;

    MT_queue() = default;
    MT_queue(const MT_queue&) = delete;
    MT_queue& operator=(const MT_queue&) = delete;

    // Appends a copy and wakes one waiter in get().
    void push(const T& item)
    {
        stackLock sl(m_lock);
        m_queue.push(item);
        m_signal.signal();
    }

    // Waits without a time-out while the queue is empty, then removes and
    // returns the oldest element.
    T get()
    {
        stackLock sl(m_lock);
        while (m_queue.empty()) m_signal.wait(m_lock);
        T item(std::move(m_queue.front()));
        m_queue.pop();
        return item;
    }

    // Removes the oldest element into out; false at once when the queue is empty.
    bool tryGet(T& out)
    {
        stackLock sl(m_lock);
        if (m_queue.empty()) return false;
        out = std::move(m_queue.front());
        m_queue.pop();
        return true;
    }

    bool empty() const
    {
        stackLock sl(m_lock);
        return m_queue.empty();
    }

    size_t size() const
    {
        stackLock sl(m_lock);
        return m_queue.size();
    }

    // A copy of the oldest element; the queue must not be empty.
    T front() const
    {
        stackLock sl(m_lock);
        return m_queue.front();
    }

    // found tells whether there is an oldest element; if so it is copied into
    // out and stays in the queue.
    void has_front(T& out, bool& found) const
    {
        stackLock sl(m_lock);
        found = !m_queue.empty();
        if (found) out = m_queue.front();
    }

    // Drops the oldest element; nothing on an empty queue.
    void pop()
    {
        stackLock sl(m_lock);
        if (!m_queue.empty()) m_queue.pop();
    }

private:
    std::queue<T, std::deque<T>> m_queue;
    mutable OVN_namespace::mutex m_lock;
    conditionVariable m_signal;
};
