/*
 * Streams level pictures to one viewer per channel, with one thread per channel doing the sending.
 * Callers pass a socket through VUPush to a channel's impl, which parks it in m_pending and wakes
 * the thread; run() then adopts it, sends the head and alternates between pacing, building a part
 * from the board's current level and sending it in pieces. The channel's m_lock covers that
 * hand-over and is released in the waits. A reload swaps in two new channels and lets the old ones
 * stop and join.
 */
#include "admin/vupush.h"

#include "core/fdowner.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace {

// Ends after the header line: the empty line that closes the header comes from the line break at
// the start of the first partBoundary.
const std::string streamHead = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=qorvblendix\r\n";
const std::string partBoundary = "\r\n--qorvblendix\r\n";
constexpr std::chrono::milliseconds partInterval{100};
// A client that takes no byte of a part for this long is dropped.
constexpr std::chrono::milliseconds stallLimit{5000};

struct fileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using fileHandle = std::unique_ptr<std::FILE, fileCloser>;

// false when the file is not a regular file or cannot be read whole.
bool readWhole(std::FILE* f, std::string& bytes)
{
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    bytes.resize(static_cast<size_t>(st.st_size));
    return std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fgetc(f) == EOF;
}

} // namespace

std::vector<std::string> loadVuPictures(const uniString::utf8& directory, const uniString::utf8& suffix)
{
    std::vector<std::string> pictures;
    for (unsigned long n = 0;; ++n) {
        const std::string path =
            directory.hideAsString() + "vuimage_" + stringUtil::tos(n) + "." + suffix.hideAsString();
        fileHandle f(std::fopen(path.c_str(), "rb"));
        // A file that cannot be opened ends the list: with 0, 1 and 3 present, two pictures are
        // loaded and 3 is not looked at.
        if (!f) break;
        std::string bytes;
        if (readWhole(f.get(), bytes))
            pictures.push_back(std::move(bytes));
        else
            logError("[VUPUSH] Bad file " + OVN_logger::logSafeText(path));
    }
    return pictures;
}

class VUPush::impl : public Tthread<vthread_stub> {
public:
    impl(const vuLevelBoard& levels, bool rightChannel, std::vector<std::string> pictures,
         const std::string& contentType)
        : m_levels(levels), m_right(rightChannel), m_pictures(std::move(pictures)),
          m_partHead("Content-Type: " + contentType + "\r\n\r\n"), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (!m_wakeFd) throw std::runtime_error("VUPush::impl::impl - " + socketOps::errMsg());
        setName(rightChannel ? "vu right" : "vu left");
        logInfo("[VUPUSH] " + stringUtil::tos(m_pictures.size()) + " VU images loaded for " +
                (rightChannel ? "right" : "left") + " channel");
    }
    ~impl() override
    {
        stop();
        if (isRunning()) join();
    }

    // The channel's thread takes the socket over at its next step; only that
    // thread closes the socket it sends on.
    void setSocket(socketOps::tSOCKET socket)
    {
        // Without pictures nothing would ever be sent: the viewer is told at once.
        if (m_pictures.empty() && socket != socketOps::cINVALID_SOCKET) {
            fdOwner nothingToShow(socket);
            return;
        }
        // A blocking send would hold the channel's thread behind a client that does not read.
        if (socket != socketOps::cINVALID_SOCKET) socketOps::setNonblock(socket, true);
        {
            stackLock l(m_lock);
            // A client still waiting here is closed in favour of the new one. An invalid socket
            // also sets m_replace, which makes the thread drop its client and go idle.
            m_pending.reset(socket);
            m_replace = true;
        }
        wake();
    }

    void stop()
    {
        {
            stackLock l(m_lock);
            m_running = false;
        }
        wake();
    }

    void operator()() override
    {
        try {
            std::unique_lock<OVN_namespace::mutex> l(m_lock);
            run();
        } catch (const std::exception& e) {
            logError(uniString::utf8("[VUPUSH] ") + e.what());
        } catch (...) {
            logError("[VUPUSH] Unknown exception");
        }
        stackLock l(m_lock);
        m_socket.reset();
    }

private:
    bool going() const { return m_running && !iskilled(); }

    void wake() noexcept
    {
        // The thread may be in a condition wait or in poll(), so both are signalled. A count left
        // in the eventfd by a wake that found no poll() makes the next one return early, which
        // costs one extra send attempt.
        m_wake.notifyAll();
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd.get(), &one, sizeof one);
    }
    static void wakeFromKill(void* self) noexcept { static_cast<impl*>(self)->wake(); }

    // The caller holds m_lock; the waits release it.
    void run()
    {
        auto next = std::chrono::steady_clock::now();
        while (going()) {
            if (m_replace) adopt();
            if (!m_socket || m_pictures.empty()) {
                m_wake.wait(m_lock);
                next = std::chrono::steady_clock::now();
            } else if (m_sent < m_out.size()) {
                sendSome();
            } else {
                m_out.clear();
                m_sent = 0;
                // Keeps a steady beat without catching up: with next at 1000 ms, a part sent by
                // 1030 puts the following one at 1100, while one that took until 1250 is followed
                // at once and the beat restarts from 1250.
                next = std::max(next + partInterval, std::chrono::steady_clock::now());
                // Early wakes go back to waiting, so a replacement client is taken up when the
                // interval ends, at most 100 ms later.
                while (going() && m_wake.waitUntil(m_lock, next)) {
                }
                if (!m_replace && m_socket) putPart();
            }
        }
    }

    void adopt()
    {
        // Closes the previous client, if there is one, even in the middle of a part; its unsent
        // bytes are discarded with m_out below.
        m_socket = std::move(m_pending);
        m_replace = false;
        m_out = m_socket ? streamHead : std::string();
        m_sent = 0;
    }

    void sendSome()
    {
        const ssize_t n =
            ::send(m_socket.get(), m_out.data() + m_sent, m_out.size() - m_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_sent += static_cast<size_t>(n);
            return;
        }
        if (n < 0 && errno == EINTR) return;
        // True from waitWritable just means try again: the next pass of run() looks for a stop or
        // a new client before it sends.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) return;
        logInfo("[VUPUSH] Socket error");
        m_socket.reset();
        m_out.clear();
        m_sent = 0;
    }

    // Releases m_lock until the client takes bytes again, a new client or a
    // stop arrives (true), or the client took nothing for stallLimit (false).
    bool waitWritable()
    {
        // Stays valid without the lock, since other threads touch m_pending and leave m_socket to
        // this one.
        const int fd = m_socket.get();
        m_lock.unlock();
        int ready = 1;
        {
            killWakeup onKill(&impl::wakeFromKill, this);
            // Checked after onKill is in place: an earlier kill is seen here, a later one makes
            // the eventfd readable and ends the poll().
            if (!iskilled()) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wakeFd.get(), POLLIN, 0}};
                ready = ::poll(fds, 2, static_cast<int>(stallLimit.count()));
                // An interrupted wait counts as ready, so the retry starts a fresh 5 seconds; 0
                // from a timeout drops the client.
                if (ready < 0 && errno == EINTR) ready = 1;
                if (fds[1].revents) {
                    uint64_t drained;
                    [[maybe_unused]] ssize_t n = ::read(m_wakeFd.get(), &drained, sizeof drained);
                }
            }
        }
        m_lock.lock();
        return ready > 0;
    }

    void putPart()
    {
        const vuLevelBoard::reading r = m_levels.load();
        const int level = std::max(m_right ? r.right : r.left, 0);
        // With 8 pictures, level 3 gives index 3 and level 102 gives 7; -1 has become 0 above. The
        // list must not be empty, as size() - 1 would wrap; run() sees to that.
        const size_t index = std::min(static_cast<size_t>(level), m_pictures.size() - 1);
        m_out += partBoundary;
        m_out += m_partHead;
        m_out += m_pictures[index];
    }

    const vuLevelBoard& m_levels;
    const bool m_right;
    const std::vector<std::string> m_pictures;
    const std::string m_partHead;
    const fdOwner m_wakeFd;      // wakes a wait for a slow client (eventfd)
    OVN_namespace::mutex m_lock; // guards everything below
    killableCondition m_wake;    // a client, a stop
    bool m_running = true;
    bool m_replace = false; // m_pending waits to be taken over
    fdOwner m_pending;
    fdOwner m_socket;  // the channel thread's own
    std::string m_out; // the part (or head) being sent
    size_t m_sent = 0;
};

VUPush::VUPush(const vuLevelBoard& levels, const uniString::utf8& directory, const uniString::utf8& suffix,
               const std::string& contentType)
    : m_levels(levels)
{
    start(directory, suffix, contentType);
}

VUPush::~VUPush()
{
    std::unique_ptr<impl> left, right;
    {
        stackLock l(m_lock);
        left = std::move(m_left);
        right = std::move(m_right);
    }
}

void VUPush::reload(const uniString::utf8& directory, const uniString::utf8& suffix, const std::string& contentType)
{
    start(directory, suffix, contentType);
}

void VUPush::start(const uniString::utf8& directory, const uniString::utf8& suffix, const std::string& contentType)
{
    // Files are read and threads started before the swap, so the current channels keep serving
    // meanwhile and stay in place if something here throws.
    auto left = std::make_unique<impl>(m_levels, false, loadVuPictures(directory, suffix), contentType);
    auto right = std::make_unique<impl>(m_levels, true, loadVuPictures(directory, suffix), contentType);
    left->start();
    right->start();
    {
        stackLock l(m_lock);
        std::swap(left, m_left);
        std::swap(right, m_right);
    }
    // The old channels (if any) close their clients and end here, outside the lock.
}

void VUPush::setSocket(std::unique_ptr<impl> VUPush::*channel, socketOps::tSOCKET socket)
{
    // Closes the socket if there is no channel to give it to.
    fdOwner client(socket);
    stackLock l(m_lock);
    if (impl* c = (this->*channel).get()) c->setSocket(client.release());
}

void VUPush::setLeftSocket(socketOps::tSOCKET socket) { setSocket(&VUPush::m_left, socket); }
void VUPush::setRightSocket(socketOps::tSOCKET socket) { setSocket(&VUPush::m_right, socket); }

void VUPush::closeSockets()
{
    stackLock l(m_lock);
    for (impl* c : {m_left.get(), m_right.get()})
        if (c) c->setSocket(socketOps::cINVALID_SOCKET);
}
