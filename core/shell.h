#pragma once
// The process shell: the command words, daemon mode, and the signal thread that
// turns the handled signals into five process-wide events. No asynchronous
// signal handler exists: every thread blocks the handled signals and only the
// signal thread takes them, with sigwait.

#include "core/sync.h"
#include "core/thread.h"
#include "core/unistring.h"

#include <signal.h>

#include <string>
#include <vector>

// Manual reset. Set by SIGINT, SIGQUIT and SIGTERM, by the service's shut-down
// and by the service framework when the service ends; cleared at every pass.
extern event quitEvent;
// Automatic reset; set by SIGWINCH, SIGHUP, SIGUSR1 and SIGUSR2 in this order.
extern event nextSongEvent;
extern event rotateLogEvent;
extern event reloadPlaylistEvent;
extern event toggleShuffleEvent;

// Started before the service, joined when the process is about to exit.
extern Tthread<pointer_to_thread_function> signalThreadHandle;

// true in the child of the "daemon" command (no interactive questions then).
// Written before any thread exists, read-only afterwards.
extern bool daemonMode;

// Runs the service for the remaining words and returns its result; provided by
// the program (the shell knows nothing of the service it runs).
using serviceEntry_t = int (*)(std::vector<uniString::utf8>& words);
// What the service would refuse to start with these words (daemonWords'
// form), checked before daemon mode forks: false with the cause in error.
using serviceCheck_t = bool (*)(const std::vector<uniString::utf8>& words, std::string& error);

// Chooses the mode by the first word (any case): "install", "uninstall",
// "daemon", "run"; any other word stays and names the configuration file.
// "-h" and "--help" print the usage (0); another word that begins with "-",
// or a first word that is no command word and names no file while more words
// follow, is refused on standard error with the usage (-1).
// The result's low eight bits are the exit status.
int dispatchCommand(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry,
                    serviceCheck_t serviceCheck = nullptr);
// The command line's usage, a few lines each ending in a line break.
const char* usageText();
// In the foreground. Ends the process with status 255 when the signals cannot
// be blocked or the signal thread cannot be started.
int run_run(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry);
// Forks; the parent prints the child's PID and exits 0. The child leaves its
// session, works in "/" with umask 027 and standard streams on /dev/null.
// Before the fork the words must name one configuration file that can be
// read (daemonWords) and pass serviceCheck (when given), which runs in "/"
// as the child would; otherwise, or when fork fails, -1, with the cause on
// standard error.
int run_daemon(std::vector<uniString::utf8>& words, serviceEntry_t serviceEntry,
               serviceCheck_t serviceCheck = nullptr);
// The words of a daemon's child, which works in "/" and has no terminal to
// report on: exactly one word, a file this process can read, made absolute
// against the working directory. false with the cause in error, and the
// words unchanged, otherwise.
bool daemonWords(std::vector<uniString::utf8>& words, std::string& error);
// Both say on standard error that they are not supported here; -1.
int installService();
int uninstallService();

// Blocks the handled signals in the calling thread; pthread_sigmask's result.
int blockSignals();
// The signal thread's body. Runs until the process is about to exit, not merely
// until quitEvent is set: a service restarted after a pass that set it still
// needs its signals. Returns 0.
unsigned int signalThread();
// The set holding only this signal.
sigset_t signalThreadMask(int signal);

// Called by the service loop at the start of every pass: clears quitEvent,
// unless a stop signal has already arrived in this process, so a SIGTERM that
// comes while a pass shuts down for a restart still stops the next pass.
void resetQuitEventForPass();
