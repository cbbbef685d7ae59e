#pragma once
// Test support: headless Chromium on one URL, in a process group of its own
// with a profile and a home in the test's folder, and what it printed.

#include "core/fdowner.h"
#include "core/tests/support/tempfolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace chromiumtest {

inline const std::string chromiumPath = "/usr/bin/chromium";

inline bool chromiumInstalled() { return ::access(chromiumPath.c_str(), X_OK) == 0; }

// Runs chromium --headless --dump-dom on the URL with the extra switches; its
// standard output (the page once loaded), or a failure when it does not end
// within 90 s. Its standard error goes to home/chromium.log.
inline std::string dumpDom(const std::string& url, const tempFolder& home,
                           const std::vector<std::string>& extraSwitches = {})
{
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string log = home.path("chromium.log");
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {chromiumPath, "--headless", "--disable-gpu", "--no-first-run",
                                     "--disable-extensions", "--user-data-dir=" + home.path("profile"),
                                     "--timeout=60000"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extraSwitches.begin(), extraSwitches.end());
    args.push_back("--dump-dom");
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    fdOwner reader(out[0]);
    if (spawned != 0) throw std::runtime_error("chromium could not start");
    std::string dom;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool late = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        pollfd p{reader.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            late = ready == 0;
            break;
        }
        char chunk[65536];
        const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        dom.append(chunk, static_cast<size_t>(n));
    }
    if (late) ::kill(-pid, SIGKILL); // the browser's own process group
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (late) throw std::runtime_error("chromium did not finish");
    return dom;
}

} // namespace chromiumtest
