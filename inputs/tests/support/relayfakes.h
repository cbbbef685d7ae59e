#pragma once
// Test support: the relay's titles as a test sees them, and a socket pair
// that a reader reads from as if a server wrote it.

#include "inputs/relayreader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class fakeRelayTitles : public relayTitles {
public:
    bool relayOnAir() override
    {
        std::lock_guard<std::mutex> l(m_lock);
        return onAir;
    }
    void post(const metadataSink::metaEntry& entry) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        posted.push_back(entry);
        m_changed.notify_all();
    }
    void forget() override
    {
        std::lock_guard<std::mutex> l(m_lock);
        ++forgets;
        m_changed.notify_all();
    }
    template <typename Pred> bool waitFor(Pred p, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, timeout, [&] { return p(); });
    }
    std::vector<std::string> titles()
    {
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<std::string> t;
        for (const auto& e : posted) t.push_back(e.title.hideAsString());
        return t;
    }

    // Guarded by the lock; a test reads them once the readers are gone or inside waitFor.
    bool onAir = false;
    std::vector<metadataSink::metaEntry> posted;
    int forgets = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// The reader's end is non-blocking; the test writes the server's end.
class streamPair {
public:
    streamPair()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_fds) != 0)
            throw std::runtime_error("socketpair");
        ::fcntl(m_fds[1], F_SETFL, ::fcntl(m_fds[1], F_GETFL) & ~O_NONBLOCK);
    }
    ~streamPair()
    {
        ::close(m_fds[0]);
        if (m_fds[1] >= 0) ::close(m_fds[1]);
    }
    int reader() const { return m_fds[0]; }
    // All of it; the pair holds far more than a test sends before it reads.
    void send(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            else throw std::runtime_error("streamPair: send");
        }
    }
    void closeServer()
    {
        ::close(m_fds[1]);
        m_fds[1] = -1;
    }

private:
    int m_fds[2] = {-1, -1};
};

// Runs slices until one fails (the server end closed and everything read);
// the error text of that slice.
inline std::string sliceUntilError(microRelay& r, int fd, size_t maxSlices = 1000000)
{
    for (size_t i = 0; i < maxSlices; ++i) {
        const microRelay::action_t a = r.timeSlice(fd);
        if (a.error()) return a.errorString();
        if (!a.read()) return "slice asked for nothing";
    }
    return "no error";
}
