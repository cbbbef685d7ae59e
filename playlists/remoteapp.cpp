#include "playlists/remoteapp.h"

#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/fdowner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace {

using clock_t_ = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, const std::string& command)
{
    throw std::runtime_error("runRemoteApp " + what + " [" + command + "]");
}

std::string timeoutText(const remoteAppLimits& limits)
{
    return "timed out after " + stringUtil::tos(static_cast<long long>(limits.timeout.count())) + " ms";
}

// The shell running one command, in a process group of its own so that a
// time-out kills what it started too. The owner kills and reaps it unless it
// has been reaped already.
class commandProcess {
public:
    explicit commandProcess(const std::string& command);
    ~commandProcess() { kill(); }
    commandProcess(const commandProcess&) = delete;
    commandProcess& operator=(const commandProcess&) = delete;

    enum class wake_t { OUTPUT, EXITED, TIMEOUT, STOPPED };
    // Blocks until output is ready (when asked for), the shell has ended, the
    // deadline has passed or the stop flag is set. EXITED: reaped.
    wake_t waitFor(bool output, clock_t_::time_point deadline);
    // Appends what the pipe holds now; false at its end. Throws the texts of fail().
    bool readAvailable(std::string& out, const std::string& command, const remoteAppLimits& limits);
    // The exit status once EXITED; -1 when waitpid failed.
    int status() const { return m_status.value_or(-1); }
    void kill();

private:
    bool reaped();

    pid_t m_pid = -1;
    fdOwner m_output;                // non-blocking read end of the shell's standard output
    fdOwner m_exited;                // readable once the shell has ended; none where the kernel has no pidfd
    std::optional<int> m_status;
};

struct spawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    spawnSetup(int writeEnd);
    ~spawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    spawnSetup(const spawnSetup&) = delete;
    spawnSetup& operator=(const spawnSetup&) = delete;
};

spawnSetup::spawnSetup(int writeEnd)
{
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    // Sockets, files and pipes of the daemon that are not close-on-exec stay
    // here: the command gets standard input, output and error only.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_init(&attributes);
    // The daemon's threads block the signals its signal thread takes; the
    // command gets an ordinary signal state.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

commandProcess::commandProcess(const std::string& command)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed [" + command + "]");
    m_output.reset(fds[0]);
    fdOwner writeEnd(fds[1]);
    // Only our end: the command writes to a blocking pipe.
    (void)::fcntl(m_output.get(), F_SETFL, ::fcntl(m_output.get(), F_GETFL) | O_NONBLOCK);
    spawnSetup setup(writeEnd.get());
    std::string shell = "sh", dashC = "-c", text = command;
    char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
    if (::posix_spawn(&m_pid, "/bin/sh", &setup.actions, &setup.attributes, argv, environ) != 0) {
        m_pid = -1;
        throw std::runtime_error("popen() failed [" + command + "]");
    }
    m_exited.reset(openPidFd(m_pid));
}

void commandProcess::kill()
{
    m_output.reset();
    m_exited.reset();
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

bool commandProcess::reaped()
{
    if (m_status) return true;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    m_status = r == m_pid ? status : -1;
    m_pid = -1;
    return true;
}

commandProcess::wake_t commandProcess::waitFor(bool output, clock_t_::time_point deadline)
{
    for (;;) {
        if (iskilled()) return wake_t::STOPPED;
        if (reaped()) return wake_t::EXITED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
        if (left <= 0) return wake_t::TIMEOUT;
        pollfd p[2];
        nfds_t n = 0;
        if (output) p[n++] = {m_output.get(), POLLIN, 0};
        if (m_exited) p[n++] = {m_exited.get(), POLLIN, 0};
        // The stop flag has no descriptor: it is looked at once a second (so is
        // the shell where the kernel offers no pidfd).
        const int ready = ::poll(p, n, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0 && output && p[0].revents != 0) return wake_t::OUTPUT;
    }
}

bool commandProcess::readAvailable(std::string& out, const std::string& command, const remoteAppLimits& limits)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_output.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n < 0) fail("ferror() indicated a failure", command);
        if (n == 0) return false;
        if (out.size() + static_cast<size_t>(n) > limits.maxOutputBytes)
            fail("output exceeds " + stringUtil::tos(limits.maxOutputBytes) + " bytes", command);
        out.append(buf, static_cast<size_t>(n));
    }
}

// What the command writes until it closes its output or the shell ends,
// within the limits. Once the shell has ended, all it wrote is in the pipe: a
// background child that keeps the pipe open is not waited for.
std::string readOutput(commandProcess& child, const std::string& command, const remoteAppLimits& limits,
                       clock_t_::time_point deadline)
{
    std::string out;
    for (;;) {
        switch (child.waitFor(true, deadline)) {
        case commandProcess::wake_t::OUTPUT:
            if (!child.readAvailable(out, command, limits)) return out;
            break;
        case commandProcess::wake_t::EXITED:
            child.readAvailable(out, command, limits);
            return out;
        case commandProcess::wake_t::TIMEOUT:
            fail(timeoutText(limits), command);
        case commandProcess::wake_t::STOPPED:
            fail("stopped by shut-down", command);
        }
    }
}

// The exit status; -2 when the deadline passed or the stop flag was set first.
int waitForExit(commandProcess& child, clock_t_::time_point deadline)
{
    for (;;) {
        switch (child.waitFor(false, deadline)) {
        case commandProcess::wake_t::EXITED:
            return child.status();
        case commandProcess::wake_t::TIMEOUT:
        case commandProcess::wake_t::STOPPED:
            return -2;
        case commandProcess::wake_t::OUTPUT:
            break;
        }
    }
}

void checkStatus(int status, const std::string& command, const remoteAppLimits& limits)
{
    if (status == -2) fail(iskilled() ? std::string("stopped by shut-down") : timeoutText(limits), command);
    if (status == -1) fail("pclose() indicated a failure (-1)", command);
    if (!WIFEXITED(status)) fail("WIFEXITED() indicated a failure", command);
    if (WEXITSTATUS(status) != 0) fail("WEXITSTATUS() == " + stringUtil::tos(WEXITSTATUS(status)), command);
}

} // namespace

uniString::utf8 runRemoteApp(const uniString::utf8& command, const remoteAppLimits& limits)
{
    const std::string cmd = command.hideAsString();
    const bool debug = gConfig.playlistDebug();
    if (debug) logDebug("[PLAYLISTMGR] Attempting to run [" + cmd + "]");
    const auto deadline = clock_t_::now() + limits.timeout;
    commandProcess child(cmd);
    const std::string out = readOutput(child, cmd, limits, deadline);
    checkStatus(waitForExit(child, deadline), cmd, limits);
    if (debug) logDebug("[PLAYLISTMGR] Return string is " + OVN_logger::logSafeText(out, 1024).hideAsString());
    return uniString::utf8(out);
}

std::vector<uniString::utf8> remoteAppLines(const uniString::utf8& output)
{
    std::vector<uniString::utf8> lines;
    size_t start = 0;
    for (;;) {
        const size_t lf = output.find('\n', start);
        const auto line = stringUtil::stripWhitespace(
            uniString::utf8(output.substr(start, lf == uniString::utf8::npos ? uniString::utf8::npos : lf - start)));
        if (!line.empty()) lines.push_back(line);
        if (lf == uniString::utf8::npos) return lines;
        start = lf + 1;
    }
}
