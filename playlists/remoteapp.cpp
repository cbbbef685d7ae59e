#include "playlists/remoteapp.h"

#include "config/config.h"
#include "core/log.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "core/fdowner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace {

using clock_t_ = std::chrono::steady_clock;

// The shell running one command, in a process group of its own so that a
// time-out kills what it started too. The owner kills and reaps it unless
// wait() has reaped it already.
class commandProcess {
public:
    explicit commandProcess(const std::string& command);
    ~commandProcess() { kill(); }
    commandProcess(const commandProcess&) = delete;
    commandProcess& operator=(const commandProcess&) = delete;

    int output() const { return m_output.get(); }
    void kill();
    // The exit status; -1 when waitpid fails, -2 when the deadline passed first.
    int wait(clock_t_::time_point deadline);

private:
    pid_t m_pid = -1;
    fdOwner m_output;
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

commandProcess::commandProcess(const std::string& command)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed [" + command + "]");
    m_output.reset(fds[0]);
    fdOwner writeEnd(fds[1]);
    spawnSetup setup(writeEnd.get());
    std::string shell = "sh", dashC = "-c", text = command;
    char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
    if (::posix_spawn(&m_pid, "/bin/sh", &setup.actions, &setup.attributes, argv, environ) != 0) {
        m_pid = -1;
        throw std::runtime_error("popen() failed [" + command + "]");
    }
}

void commandProcess::kill()
{
    m_output.reset();
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

int commandProcess::wait(clock_t_::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            m_pid = -1;
            return -1;
        }
        if (clock_t_::now() >= deadline || iskilled()) return -2;
        sleepSelect(0, 2000);
    }
}

[[noreturn]] void fail(const std::string& what, const std::string& command)
{
    throw std::runtime_error("runRemoteApp " + what + " [" + command + "]");
}

std::string timeoutText(const remoteAppLimits& limits)
{
    return "timed out after " + stringUtil::tos(static_cast<long long>(limits.timeout.count())) + " ms";
}

// Everything the command writes until it closes its output, within the limits.
std::string readOutput(commandProcess& child, const std::string& command, const remoteAppLimits& limits,
                       clock_t_::time_point deadline)
{
    std::string out;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
        if (left <= 0) fail(timeoutText(limits), command);
        if (iskilled()) fail("stopped by shut-down", command);
        pollfd p{child.output(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready < 0 && errno != EINTR) fail("ferror() indicated a failure", command);
        if (ready <= 0) continue;
        const ssize_t n = ::read(child.output(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) fail("ferror() indicated a failure", command);
        if (n == 0) return out;
        if (out.size() + static_cast<size_t>(n) > limits.maxOutputBytes)
            fail("output exceeds " + stringUtil::tos(limits.maxOutputBytes) + " bytes", command);
        out.append(buf, static_cast<size_t>(n));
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
    checkStatus(child.wait(deadline), cmd, limits);
    if (debug) logDebug("[PLAYLISTMGR] Return string is " + out);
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
