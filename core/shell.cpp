#include "core/shell.h"

#include "core/fdowner.h"
#include "core/logelements.h"
#include "core/stringutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

event quitEvent(true);
event nextSongEvent(false);
event rotateLogEvent(false);
event reloadPlaylistEvent(false);
event toggleShuffleEvent(false);
Tthread<pointer_to_thread_function> signalThreadHandle(signalThread);
bool daemonMode = false;

namespace {

// Set by the main thread right before it sends the signal thread its last SIGTERM.
std::atomic<bool> processExiting{false};
// Set by the signal thread on the first stop signal; never cleared.
std::atomic<bool> stopSignalled{false};

sigset_t handledSignals()
{
    sigset_t set = signalThreadMask(SIGPIPE);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

void actOnSignal(int sig) noexcept
{
    switch (sig) {
    case SIGHUP: SetEvent(rotateLogEvent); break;
    case SIGWINCH: SetEvent(nextSongEvent); break;
    case SIGUSR1: SetEvent(reloadPlaylistEvent); break;
    case SIGUSR2: SetEvent(toggleShuffleEvent); break;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        stopSignalled.store(true);
        SetEvent(quitEvent);
        break;
    default: break; // SIGPIPE, SIGCHLD: taken only so that they interrupt nobody
    }
}

void fail(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(-1);
}

// Only while the signal thread does not run: exit() would join it at exit.
void startSignalThread()
{
    try {
        signalThreadHandle.setName("signals");
        signalThreadHandle.start();
    } catch (const std::exception& e) {
        fail(std::string("Could not start the signal thread: ") + e.what());
    }
}

void stopSignalThread()
{
    processExiting.store(true);
    pthread_kill(signalThreadHandle, SIGTERM);
    signalThreadHandle.join();
}

// A daemon whose terminal is gone would otherwise turn every console record
// into a write error.
bool detachStandardStreams()
{
    std::fflush(nullptr);
    fdOwner devNull(::open("/dev/null", O_RDWR));
    if (!devNull.isOpen()) return false;
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(devNull.get(), fd) == -1) return false;
    if (devNull.get() <= 2) devNull.release(); // it is one of the standard streams now
    return true;
}

int runWithSignalThread(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry, bool detach)
{
    startSignalThread();
    if (detach && !detachStandardStreams()) {
        std::fprintf(stderr, "run_daemon(): could not point the standard streams at /dev/null: %s\n",
                     std::strerror(errno));
        stopSignalThread();
        return -1;
    }
    const int result = serviceEntry(words);
    stopSignalThread();
    return result;
}

// The child of the fork: a new session, "/" as working directory.
void becomeDaemonChild()
{
    if (setsid() == -1) fail(std::string("setsid failed in run_daemon(): ") + std::strerror(errno));
    if (chdir("/") != 0) fail(std::string("chdir(\"/\") failed in run_daemon(): ") + std::strerror(errno));
    umask(027);
    if (blockSignals() != 0) fail("pthread_sigmask failed in run_daemon()");
}

} // namespace

sigset_t signalThreadMask(int signal)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

int blockSignals()
{
    return thread_CORE::standard_signal_block();
}

unsigned int signalThread()
{
    const sigset_t waited = handledSignals();
    while (!processExiting.load()) {
        int sig = 0;
        if (sigwait(&waited, &sig) != 0) sig = SIGTERM;
        actOnSignal(sig);
    }
    return 0;
}

void resetQuitEventForPass()
{
    quitEvent.reset();
    // The signal thread sets the flag before the event, so a stop that comes
    // between the reset and this test is still seen.
    if (stopSignalled.load()) quitEvent.set();
}

int installService()
{
    std::fputs("install not supported on this platform\n", stderr);
    return -1;
}

int uninstallService()
{
    std::fputs("uninstall not supported on this platform\n", stderr);
    return -1;
}

int run_run(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry)
{
    if (blockSignals() != 0) fail("pthread_sigmask failed in run_run()");
    return runWithSignalThread(words, serviceEntry, false);
}

int run_daemon(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry)
{
    daemonMode = true;
    quitEvent.reset();
    std::fflush(nullptr); // the child must not write the parent's buffered output again
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        std::printf("cvmixd going daemon with PID [%ld]\n", static_cast<long>(pid));
        std::exit(0);
    }
    becomeDaemonChild();
    return runWithSignalThread(words, serviceEntry, true);
}

int dispatchCommand(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry)
{
    if (words.empty()) return run_run(words, serviceEntry);
    const std::string first = stringUtil::toLower(words.front()).hideAsString();
    const bool known = first == "install" || first == "uninstall" || first == "daemon" || first == "run";
    if (!known) return run_run(words, serviceEntry);
    words.erase(words.begin());
    if (first == "install") return installService();
    if (first == "uninstall") return uninstallService();
    if (first == "daemon") return run_daemon(words, serviceEntry);
    return run_run(words, serviceEntry);
}
