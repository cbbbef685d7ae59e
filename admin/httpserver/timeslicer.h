#pragma once
// The time-sliced state machines under the HTTP server and the HTTP client:
// a thread-safe reference count and its pointer, the answer of one time slice
// (trigger), a state machine whose state is a member function (fsm), and the
// counted machine that a runner thread drives (refCountedTimeSlicer).
//
// Only the reference count is thread-safe. A machine's states run on the one
// thread of the runner that holds it.

#include "admin/httpserver/pollwait.h"
#include <atomic>
#include <utility>
#include <vector>

// Base of every object handed between threads through refPtr. The count is
// atomic rather than under a mutex of the object: the thread that takes the
// count to 0 deletes the object, and no other thread may still be inside one
// of its members (a mutex's unlock) at that moment. Deleting is the
// releaser's business.
class refCountBaseMT {
public:
    refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT&) = delete;
    refCountBaseMT& operator=(const refCountBaseMT&) = delete;
    virtual ~refCountBaseMT() = default;

    void refIncrement() const noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // The new count; never deletes.
    int refDecrement() const noexcept { return m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    mutable std::atomic<int> m_refCount{0};
};

// Intrusive counted pointer to a refCountBaseMT. Copies in any thread are safe;
// the pointee guards its own data.
template <typename T> class refPtr {
public:
    refPtr() noexcept = default;
    // A new object (count 0) is handed over at once, which makes its count 1.
    refPtr(T* p) : m_ptr(p) // NOLINT: implicit, as raw pointers are handed over
    {
        if (m_ptr) m_ptr->refIncrement();
    }
    refPtr(const refPtr& o) : refPtr(o.m_ptr) {}
    refPtr(refPtr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
    ~refPtr() { release(); }

    refPtr& operator=(const refPtr& o)
    {
        if (m_ptr == o.m_ptr) return *this;
        T* const old = m_ptr;
        m_ptr = o.m_ptr;
        if (m_ptr) m_ptr->refIncrement();
        releasePointer(old);
        return *this;
    }
    refPtr& operator=(refPtr&& o) noexcept
    {
        if (this != &o) {
            T* const old = std::exchange(m_ptr, std::exchange(o.m_ptr, nullptr));
            releasePointer(old);
        }
        return *this;
    }

    T* operator->() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    T* get() const noexcept { return m_ptr; }
    operator T*() const noexcept { return m_ptr; } // NOLINT: raw-pointer conversion
    bool operator==(const refPtr& o) const noexcept { return m_ptr == o.m_ptr; }

private:
    void release() noexcept
    {
        releasePointer(m_ptr);
        m_ptr = nullptr;
    }
    static void releasePointer(T* p) noexcept
    {
        // Outside the mutex: nobody else holds the object once the count is 0.
        if (p && p->refDecrement() == 0) delete p;
    }

    T* m_ptr = nullptr;
};

// The message a state gets: 0 it is being left, 1 it has just been entered,
// 2 a time slice, 3 its holder is shutting down (only listeners get that one).
struct sliceMessage {
    int m_msg;
    explicit sliceMessage(int m) : m_msg(m) {}
    static sliceMessage exitStateMessage() { return sliceMessage(0); }
    static sliceMessage enterStateMessage() { return sliceMessage(1); }
    static sliceMessage timeSliceMessage() { return sliceMessage(2); }
    static sliceMessage finishUpMessage() { return sliceMessage(3); }
    bool isEnter() const { return m_msg == 1; }
    bool isTimeSlice() const { return m_msg == 2; }
    bool isFinishUp() const { return m_msg == 3; }
};

// The answer of one time slice. runAgain is read only when done is false, the
// descriptors only when both are false.
struct trigger {
    bool done = false;
    bool runAgain = false;
    std::vector<int> readFds;
    std::vector<int> writeFds;
};

// T with its current state, a member function of T. T's states change state
// through trans(), which sends the exit and enter messages at once.
template <typename T, typename TRIGGER> class fsm : public T {
public:
    using message_t = typename T::message_t;
    using state_t = TRIGGER (T::*)(const message_t&);

    template <typename... Args> explicit fsm(Args&&... args) : T(std::forward<Args>(args)...), m_state(&T::initialState)
    {
    }

    TRIGGER operator()(const message_t& m) { return (this->*m_state)(m); }

    void trans(state_t next)
    {
        if (next == m_state) return;
        (void)(this->*m_state)(message_t::exitStateMessage());
        m_state = next;
        (void)(this->*m_state)(message_t::enterStateMessage());
    }

    state_t currentState() const noexcept { return m_state; }

private:
    state_t m_state;
};

// A machine that is reference counted and driven by a runner. The machine is
// built before its counter and the counter goes first.
template <typename T, typename TRIGGER> class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    template <typename... Args> explicit refCountedTimeSlicer(Args&&... args) : fsm<T, TRIGGER>(std::forward<Args>(args)...)
    {
    }

    TRIGGER timeSlice() { return (*this)(T::message_t::timeSliceMessage()); }
    // Only for machines whose states act on the finish-up message.
    TRIGGER finishUp() { return (*this)(T::message_t::finishUpMessage()); }
};

// What driving a machine for one pass came to.
enum class sliceResult {
    done,    // drop the machine
    waiting, // its descriptors are in the wait set
    busy     // it asked to run again more than maxSlices times: give it the next pass at once
};

// Slices a machine until it waits, is done or has had maxSlices slices in a
// row, so that one busy machine cannot starve the others of the same thread.
// Sink: waitSet, or anything with addReadAll, addWriteAll and wakeNow.
template <typename Machine, typename Sink> sliceResult driveMachine(Machine& machine, Sink& wait, int maxSlices)
{
    for (int i = 0; i < maxSlices; ++i) {
        const trigger t = machine.timeSlice();
        if (t.done) return sliceResult::done;
        if (t.runAgain) continue;
        wait.addReadAll(t.readFds);
        wait.addWriteAll(t.writeFds);
        return sliceResult::waiting;
    }
    wait.wakeNow();
    return sliceResult::busy;
}

// Erases the recorded positions (ascending) from the last to the first.
template <typename V> void eraseRecorded(V& list, const std::vector<size_t>& positions)
{
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) list.erase(list.begin() + static_cast<long>(*it));
}
