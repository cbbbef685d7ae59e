#pragma once
// What the relay thread and its stream readers share: the result of one
// reader slice, where a reader's audio and titles go, and the reader base.
// Only the relay thread calls a reader.

#include "audio/decoders/decoder.h"
#include "engine/sources.h"

#include <cstddef>
#include <string>

// The relay source's titles. Thread-safe; never waits on the network.
class relayTitles {
public:
    virtual ~relayTitles() = default;
    // The relay is the source on the air.
    virtual bool relayOnAir() = 0;
    // Keeps the entry as the relay's last title and sends it while the relay is on the air.
    virtual void post(const metadataSink::metaEntry& entry) = 0;
    // Forgets the relay's last title.
    virtual void forget() = 0;
};

// Where a connection's stream goes; both outlive the reader.
struct relayOutput {
    inputBuffer_t& ring;
    relayTitles& titles;
    bool debug = false;
};

class microRelay {
public:
    // The result of one slice. A default one is a failure, "Action not set",
    // so a slice that sets nothing ends the connection.
    class action_t {
    public:
        void nextIsSocketRead()
        {
            m_read = true;
            m_error = false;
        }
        void setError(const std::string& text)
        {
            m_error = true;
            m_errorText = text;
        }
        bool read() const { return m_read; }
        bool error() const { return m_error; }
        const std::string& errorString() const { return m_errorText; }

    private:
        bool m_read = false;
        bool m_error = true;
        std::string m_errorText = "Action not set";
    };

    // Ending a connection empties the relay ring (waking its reader) and
    // forgets the relay's last title.
    virtual ~microRelay();
    microRelay(const microRelay&) = delete;
    microRelay& operator=(const microRelay&) = delete;

    // One bounded, non-blocking read of the socket; never closes it. Every
    // failure comes back as an action with its error set.
    action_t timeSlice(int fd) noexcept;

protected:
    explicit microRelay(relayOutput out) : m_out(out) {}
    // The step of the current state; throws on failure.
    virtual void step(int fd) = 0;

    // One receive of at most n bytes: the count, 0 when it would block.
    // Throws "Connection closed by peer" or "Socket error " + number.
    static size_t loadBuffer(int fd, unsigned char* to, size_t n);
    // Into the ring; when it cannot take it all, the excess and everything
    // held are dropped (logged while the relay is on the air).
    void writeAudio(const unsigned char* p, size_t n);

    relayOutput m_out;
};
