#include "core/shell.h"

#include "core/fdowner.h"
#include "core/fileutil.h"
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
#include <memory>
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

// Said on standard error with the usage; the exit status is 255.
int refuse(const std::string& text)
{
    std::fprintf(stderr, "%s\n%s", text.c_str(), usageText());
    return -1;
}

bool isOption(const std::string& word) { return word.size() > 1 && word.front() == '-'; }
bool isHelp(const std::string& word) { return word == "-h" || word == "--help"; }

// A file name has a dot or a slash, or names something that is there; a
// first word without either, ahead of the file, is a mistyped command word.
bool namesAFile(const std::string& word)
{
    struct stat st{};
    return word.find_first_of("./") != std::string::npos || ::stat(word.c_str(), &st) == 0;
}

// The folder resolved as the kernel resolves it (".." after a symbolic link
// included); the file's own name kept, so a restart reads what it names then.
bool absoluteFileName(const std::string& given, std::string& path)
{
    const size_t slash = given.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
    const std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return false;
    path = real.get();
    if (path.back() != '/') path += '/';
    path += name;
    return true;
}

// -h, --help or another option in the place of the configuration file.
bool optionInstead(const std::vector<uniString::utf8>& words, int& result)
{
    if (words.empty()) return false;
    const std::string word = words.front().hideAsString();
    if (!isOption(word)) return false;
    if (isHelp(word)) {
        std::fputs(usageText(), stdout);
        result = 0;
    } else {
        result = refuse("Unknown option `" + word + "'");
    }
    return true;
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

bool daemonWords(std::vector<uniString::utf8>& words, std::string& error)
{
    if (words.empty()) {
        error = "daemon needs a configuration file: cvmixd daemon file.conf";
        return false;
    }
    if (words.size() > 1) {
        error = "Bad cmd line parameters ";
        for (size_t i = 1; i < words.size(); ++i) error += words[i].hideAsString() + " ";
        return false;
    }
    const std::string given = words.front().hideAsString();
    if (!fileUtil::openRegularFile(uniString::utf8(given))) {
        error = "Cannot read the configuration file `" + given + "': " + fileUtil::openErrorText(errno);
        return false;
    }
    std::string path;
    if (!absoluteFileName(given, path)) {
        error = "Cannot resolve the folder of the configuration file `" + given + "': " + std::strerror(errno);
        return false;
    }
    words.front() = uniString::utf8(path);
    return true;
}

namespace {

// Relative names in the file mean for the check what they mean for the
// child; the parent ends either way, so its folder is no longer needed.
bool daemonCheck(const std::vector<uniString::utf8>& words, serviceCheck_t serviceCheck, std::string& error)
{
    if (!serviceCheck) return true;
    if (chdir("/") != 0) {
        error = std::string("chdir(\"/\") failed in run_daemon(): ") + std::strerror(errno);
        return false;
    }
    return serviceCheck(words, error);
}

} // namespace

int run_daemon(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry, serviceCheck_t serviceCheck)
{
    // The child can tell nobody: what would stop it is said here, before the fork.
    std::string error;
    if (!daemonWords(words, error) || !daemonCheck(words, serviceCheck, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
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

const char* usageText()
{
    return "Usage: cvmixd [run] file.conf      run in the foreground\n"
           "       cvmixd daemon file.conf     run in the background; prints the child's PID\n"
           "       cvmixd install|uninstall    not supported on this platform\n"
           "       cvmixd -h|--help            this text\n";
}

int dispatchCommand(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry, serviceCheck_t serviceCheck)
{
    int result = 0;
    if (optionInstead(words, result)) return result;
    if (words.empty()) return run_run(words, serviceEntry);
    const std::string first = stringUtil::toLower(words.front()).hideAsString();
    const bool known = first == "install" || first == "uninstall" || first == "daemon" || first == "run";
    if (!known) {
        if (words.size() > 1 && !namesAFile(words.front().hideAsString()))
            return refuse("Unknown command word `" + words.front().hideAsString() +
                          "' (run, daemon, install or uninstall)");
        return run_run(words, serviceEntry);
    }
    words.erase(words.begin());
    if ((first == "run" || first == "daemon") && optionInstead(words, result)) return result;
    if (first == "install") return installService();
    if (first == "uninstall") return uninstallService();
    if (first == "daemon") return run_daemon(words, serviceEntry, serviceCheck);
    return run_run(words, serviceEntry);
}
