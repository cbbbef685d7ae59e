#pragma once
// Main-loop messages: other code asks the main thread for a change it alone may
// make by posting a msg_t. post() is safe from any thread; get() belongs to the
// main loop.

#include "core/sync.h"

#include <cstdint>
#include <deque>

class msg_t {
public:
    enum msgCode_t : int32_t {
        NONE = 0,
        CAPTURE_ON = 1,
        CAPTURE_OFF = 2,
        ADMIN_RESTART = 3,
        DJ_RESTART = 4,
        VU_RELOAD = 5,
        DJ_REPLAYGAIN = 6,
        CAPTURE_REPLAYGAIN = 7,
        FLASHPOLICYSERVER_RESTART = 8,
        SERVER_BACKUP_FILE = 9,
        SERVER_INTRO_FILE = 10
    };

    msg_t() = default;
    explicit msg_t(msgCode_t code) : m_code(code) {}
    msgCode_t code() const { return m_code; }

    static msg_t MSG_CAPTURE_ON() { return msg_t(CAPTURE_ON); }
    static msg_t MSG_CAPTURE_OFF() { return msg_t(CAPTURE_OFF); }
    static msg_t MSG_ADMIN_RESTART() { return msg_t(ADMIN_RESTART); }
    static msg_t MSG_DJ_RESTART() { return msg_t(DJ_RESTART); }
    static msg_t MSG_VU_RELOAD() { return msg_t(VU_RELOAD); }
    static msg_t MSG_DJ_REPLAYGAIN() { return msg_t(DJ_REPLAYGAIN); }
    static msg_t MSG_CAPTURE_REPLAYGAIN() { return msg_t(CAPTURE_REPLAYGAIN); }
    static msg_t MSG_FLASHPOLICYSERVER_RESTART() { return msg_t(FLASHPOLICYSERVER_RESTART); }
    static msg_t MSG_SERVER_BACKUP_FILE() { return msg_t(SERVER_BACKUP_FILE); }
    static msg_t MSG_SERVER_INTRO_FILE() { return msg_t(SERVER_INTRO_FILE); }

private:
    msgCode_t m_code = NONE;
};

// Invariant: the event is set whenever a message is queued. The main loop waits on
// the event; a wake-up that finds the queue empty yields code NONE.
class msgQueue {
public:
    msgQueue();
    msgQueue(const msgQueue&) = delete;
    msgQueue& operator=(const msgQueue&) = delete;

    // Appends at the back and sets the event. Unbounded.
    void post(const msg_t& message);
    // The front message, or code NONE when empty; resets the event once the queue
    // is left empty, so several queued messages wake the main loop once each.
    msg_t get();
    event& getEventObj() { return readyEvent; }

private:
    event readyEvent; // manual reset
    OVN_namespace::mutex mutex;
    std::deque<msg_t> messages; // guarded by mutex
};

// The one queue of the running service; null outside a run. Set and cleared by
// the service main routine on the main thread.
extern msgQueue* gMsgQueue;
