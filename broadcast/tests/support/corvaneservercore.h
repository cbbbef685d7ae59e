#pragma once
// The server side of the Corvane 1 source protocol and of its title update,
// on loopback, for the tests and the demo receiver. The title port is port(),
// the source port port() + 1: two adjacent free ports, or the fixed pair
// asked for. It records each source session (the password line, the header
// block and the audio) and each title request, and can refuse or ignore a
// login, stop reading, close a stream after some bytes, answer titles badly,
// hang up a source connection as soon as it is taken or reset it at its
// password line, hold a login reply back, take titles only while a source
// streams, and go down and come back on the same ports. Hooks, set at
// construction, see the passwords, titles and audio as they arrive.

#include "core/tests/support/serverloop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Called on the server thread under its lock: keep them short, take only leaf locks.
struct corvaneServerHooks {
    // The password line without its CR LF; false refuses the login.
    std::function<bool(const std::string& password)> acceptsPassword;
    // The whole request; false answers 403 Forbidden.
    std::function<bool(const std::string& request)> acceptsTitle;
    std::function<void(size_t session, const std::string& header)> streamStarts;
    std::function<void(size_t session, const char* bytes, size_t count)> audio;
    // Off: sessions() hold no audio, so a long stream takes no memory.
    bool keepAudio = true;
    // The source connections' receive buffer in bytes (0: the system's). A
    // small one lets a server that stops reading hold little of the stream.
    int sourceReceiveBuffer = 0;
};

class corvaneServerCore {
public:
    // held: no reply until the login is set to accept, which answers it then.
    // hangUp: the connection closes once taken; reset: it is reset once the
    // password line came.
    enum class login { accept, refuse, silent, held, hangUp, reset };
    // sourceOnly: 200 while a source streams (its header came), else 400.
    enum class titleReply { ok, empty, forbidden, sourceOnly };

    struct session {
        std::string passwordLine; // with its CR LF
        std::string header;       // up to and with the empty line
        std::string audio;
        std::chrono::steady_clock::time_point streamStart{}; // when the header came
        std::chrono::steady_clock::time_point firstAudio{};
    };
    struct titleRequest {
        std::string text;
        std::chrono::steady_clock::time_point when;
        int status = 0; // the reply's status code; 0 for none
    };
    using hooks = corvaneServerHooks;

    // fixedPort 0: any two adjacent free ports. Throws when the ports cannot be had.
    explicit corvaneServerCore(int fixedPort = 0, hooks h = {})
        : m_hooks(std::move(h))
    {
        if (fixedPort > 0) {
            bindPair(fixedPort);
            if (m_port == 0)
                throw std::runtime_error("corvaneServerCore: cannot listen on ports " + std::to_string(fixedPort) +
                                         " and " + std::to_string(fixedPort + 1));
        }
        for (int attempt = 0; attempt < 100 && m_port == 0; ++attempt) bindPair(0);
        if (m_port == 0) throw std::runtime_error("corvaneServerCore: no two adjacent free ports");
        m_up = true;
        m_loop.start([this](std::vector<pollfd>& fds) { watch(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); });
    }
    ~corvaneServerCore()
    {
        m_loop.stop();
        for (auto& [fd, c] : m_connections) ::close(fd);
        closeListeners();
    }
    corvaneServerCore(const corvaneServerCore&) = delete;
    corvaneServerCore& operator=(const corvaneServerCore&) = delete;

    int port() const { return m_port; }

    void setLogin(login l)
    {
        change([&] { m_login = l; });
    }
    // The line a refused login gets (without its CR LF).
    void setRefusal(const std::string& line)
    {
        change([&] { m_refusal = line; });
    }
    void setTitleReply(titleReply r)
    {
        change([&] { m_titleReply = r; });
    }
    // The current and later source connections stop (or start again) taking bytes.
    void setReading(bool on)
    {
        change([&] { m_reading = on; });
    }
    // Closes every source connection now; reset: with an RST.
    void dropSources(bool reset = false)
    {
        change([&] {
            for (auto it = m_connections.begin(); it != m_connections.end();)
                if (it->second.k == kind::source) {
                    closeConnection(it->first, reset);
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
        });
    }
    // The next source session is closed once it has received that much audio.
    void closeStreamAfter(size_t bytes)
    {
        change([&] { m_closeAfter = bytes; });
    }
    // Refuses connections and closes every one it has; up() listens again on the same ports.
    void down() { setUp(false); }
    void up() { setUp(true); }

    std::vector<session> sessions() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sessions;
    }
    std::vector<titleRequest> titles() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_titles;
    }
    size_t sourceConnections() const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sourceAccepts;
    }

    // Waits until pred() (called under the server's lock) holds; false after the timeout.
    bool waitFor(std::function<bool()> pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, timeout, pred);
    }
    // Runs f() under the server's lock: what it collected is read only there.
    template <typename F> auto underLock(F f) const
    {
        std::lock_guard<std::mutex> l(m_lock);
        return f();
    }
    // Of the titles from index `from` on, once session n has streamed and one
    // of them was taken (200): how long after the stream came up the first
    // taken one came, and how many came before the stream was up. Nothing
    // when it does not happen within the timeout.
    struct titleTiming {
        std::chrono::milliseconds lag;
        size_t early;
    };
    std::optional<titleTiming> titleAfterStream(size_t n, size_t from,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        const auto taken = [&] {
            return std::find_if(m_titles.begin() + static_cast<long>(std::min(from, m_titles.size())),
                                m_titles.end(), [](const titleRequest& r) { return r.status == 200; });
        };
        const auto ready = [&] {
            return m_sessions.size() > n && !m_sessions[n].header.empty() && taken() != m_titles.end();
        };
        if (!waitFor(ready, timeout)) return std::nullopt;
        std::lock_guard<std::mutex> l(m_lock);
        const auto up = m_sessions[n].streamStart;
        titleTiming t{std::chrono::duration_cast<std::chrono::milliseconds>(taken()->when - up), 0};
        for (size_t i = from; i < m_titles.size(); ++i) t.early += m_titles[i].when < up ? 1 : 0;
        return t;
    }

    // For waitFor predicates and underLock: the recordings without taking the lock again.
    const std::vector<session>& sessionsLocked() const { return m_sessions; }
    const std::vector<titleRequest>& titlesLocked() const { return m_titles; }
    size_t sourceConnectionsLocked() const { return m_sourceAccepts; }
    // The last source session has sent its header.
    bool streamingLocked() const { return !m_sessions.empty() && !m_sessions.back().header.empty(); }

private:
    enum class kind { source, title };
    struct connection {
        kind k;
        std::string in;
        size_t session = 0; // index into m_sessions for a source
        int stage = 0;      // source: 0 password, 1 header, 2 audio
        bool held = false;  // source: its login reply is held back
        size_t audio = 0;   // source: audio bytes received
    };

    // A socket bound to the port; listening unless it only holds the port
    // (a connect to it is refused).
    // receiveBuffer (when not 0) is taken over by every accepted connection.
    static int listenOn(int port, bool listening = true, int receiveBuffer = 0)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (listening && ::listen(fd, 8) != 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static int boundPort(int fd)
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    void bindPair(int titlePort)
    {
        const int t = listenOn(titlePort);
        if (t < 0) return;
        const int p = boundPort(t);
        if (p >= 65535) {
            ::close(t);
            return;
        }
        const int s = listenOn(p + 1, true, m_hooks.sourceReceiveBuffer);
        if (s < 0) {
            ::close(t);
            return;
        }
        m_titleListener = t;
        m_sourceListener = s;
        m_port = p;
    }
    void closeListeners()
    {
        if (m_titleListener >= 0) ::close(m_titleListener);
        if (m_sourceListener >= 0) ::close(m_sourceListener);
        m_titleListener = m_sourceListener = -1;
    }

    template <typename F> void change(F f) { m_loop.change(f); }
    void setUp(bool on)
    {
        change([&] { m_wantUp = on; });
        std::unique_lock<std::mutex> l(m_lock);
        m_changed.wait(l, [&] { return m_up == on; });
    }

    // ---- server thread

    void watch(std::vector<pollfd>& fds)
    {
        applyUpDown();
        releaseHeld();
        if (m_up) {
            fds.push_back({m_titleListener, POLLIN, 0});
            fds.push_back({m_sourceListener, POLLIN, 0});
        }
        for (auto& [fd, c] : m_connections)
            if (c.k == kind::title || m_reading) fds.push_back({fd, POLLIN, 0});
    }
    void ready(const std::vector<pollfd>& fds)
    {
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == m_titleListener)
                accept(m_titleListener, kind::title);
            else if (fds[i].fd == m_sourceListener)
                accept(m_sourceListener, kind::source);
            else
                serve(fds[i].fd);
        }
    }
    void applyUpDown()
    {
        if (m_wantUp == m_up) return;
        if (!m_wantUp) {
            for (auto& [fd, c] : m_connections) ::close(fd);
            m_connections.clear();
            // Down, but the ports stay held, so no other test's server gets them.
            closeListeners();
            m_titleListener = listenOn(m_port, false);
            m_sourceListener = listenOn(m_port + 1, false, m_hooks.sourceReceiveBuffer);
        } else {
            ::listen(m_titleListener, 8);
            ::listen(m_sourceListener, 8);
        }
        m_up = m_wantUp;
        m_changed.notify_all();
    }
    void accept(int listener, kind k)
    {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        connection c{k, {}, 0, 0, 0, false};
        if (k == kind::source) {
            ++m_sourceAccepts;
            c.session = m_sessions.size();
            m_sessions.emplace_back();
            if (m_login == login::hangUp) return closeConnection(fd, false);
        }
        m_connections[fd] = c;
    }
    static void closeConnection(int fd, bool reset)
    {
        if (reset) {
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(fd);
    }
    void drop(int fd, bool reset = false)
    {
        closeConnection(fd, reset);
        m_connections.erase(fd);
    }
    static void sendText(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

    void serve(int fd)
    {
        char buf[65536];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop(fd);
            return;
        }
        connection& c = m_connections[fd];
        c.in.append(buf, static_cast<size_t>(got));
        if (c.k == kind::title)
            serveTitle(fd, c.in);
        else
            serveSource(fd, c);
    }
    void serveTitle(int fd, const std::string& in)
    {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        const std::string request = in.substr(0, end + 4);
        int status = 0;
        if (m_hooks.acceptsTitle && !m_hooks.acceptsTitle(request))
            status = 403;
        else if (m_titleReply == titleReply::ok || (m_titleReply == titleReply::sourceOnly && sourceStreams()))
            status = 200;
        else if (m_titleReply == titleReply::sourceOnly)
            status = 400;
        if (m_titleReply == titleReply::forbidden) status = 403;
        static const std::map<int, std::string> replies = {
            {200, "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"},
            {400, "HTTP/1.0 400 Bad Request\r\n\r\n"},
            {403, "HTTP/1.0 403 Forbidden\r\n\r\n"}};
        if (status != 0) sendText(fd, replies.at(status));
        m_titles.push_back({request, std::chrono::steady_clock::now(), status});
        drop(fd);
    }
    bool sourceStreams() const
    {
        for (const auto& [fd, c] : m_connections)
            if (c.k == kind::source && c.stage == 2) return true;
        return false;
    }
    // Answers the logins held back, once logins are accepted.
    void releaseHeld()
    {
        if (m_login != login::accept) return;
        for (auto& [fd, c] : m_connections)
            if (c.held) {
                c.held = false;
                sendText(fd, "OK2\r\nicy-caps:11\r\n\r\n");
            }
    }
    void serveSource(int fd, connection& c)
    {
        session& s = m_sessions[c.session];
        if (c.stage == 0) {
            const size_t end = c.in.find("\r\n");
            if (end == std::string::npos) return;
            s.passwordLine = c.in.substr(0, end + 2);
            c.in.erase(0, end + 2);
            c.stage = 1;
            if (m_login == login::reset) return drop(fd, true);
            const bool refused = m_hooks.acceptsPassword && !m_hooks.acceptsPassword(s.passwordLine.substr(0, end));
            if (m_login == login::refuse || refused) {
                sendText(fd, m_refusal + "\r\n");
                return drop(fd);
            }
            if (m_login == login::accept) sendText(fd, "OK2\r\nicy-caps:11\r\n\r\n");
            c.held = m_login == login::held;
        }
        if (c.stage == 1) {
            const size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            s.header = c.in.substr(0, end + 4);
            s.streamStart = std::chrono::steady_clock::now();
            c.in.erase(0, end + 4);
            c.stage = 2;
            if (m_hooks.streamStarts) m_hooks.streamStarts(c.session, s.header);
        }
        if (!c.in.empty() && c.audio == 0) s.firstAudio = std::chrono::steady_clock::now();
        c.audio += c.in.size();
        if (m_hooks.audio && !c.in.empty()) m_hooks.audio(c.session, c.in.data(), c.in.size());
        if (m_hooks.keepAudio) s.audio += c.in;
        c.in.clear();
        if (m_closeAfter && c.audio >= m_closeAfter) {
            m_closeAfter = 0;
            drop(fd);
        }
    }

    const hooks m_hooks;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    // Guarded by m_lock:
    login m_login = login::accept;
    std::string m_refusal = "invalid password";
    titleReply m_titleReply = titleReply::ok;
    bool m_reading = true;
    size_t m_closeAfter = 0;
    bool m_wantUp = true;
    bool m_up = false;
    std::vector<session> m_sessions;
    std::vector<titleRequest> m_titles;
    size_t m_sourceAccepts = 0;
    std::map<int, connection> m_connections;
    int m_titleListener = -1;
    int m_sourceListener = -1;
    // Fixed after construction:
    int m_port = 0;
    loopbackServerLoop m_loop{m_lock, m_changed};
};
