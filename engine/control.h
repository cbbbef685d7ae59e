#pragma once
// What the main loop does when one of its wait objects is set: the signal
// actions, the admin control requests and the main-loop messages. Main thread
// only, one action at a time; an action reaches a worker thread through a
// shared flag or through the component operations of engine/run.h.

#include "core/unistring.h"
#include "engine/run.h"
#include "core/msgqueue.h"

#include <span>
#include <string_view>

// "<html><body>OK</body></html>", sent as "text/html".
extern const char* const okPage;

// ---- signal actions ----

void nextSongAction();
void rotateLogAction();
void reloadPlaylistAction();
// Logs a refused option change as an error and returns normally.
void toggleShuffleAction();

// ---- admin control actions ----

// The ban is "duration" (H:M:S, default 00:15:00); missing parts count 0.
// Throws std::invalid_argument, banning nobody, when the value holds a NUL.
void kickDJAction(const runParts& run, controlRequest& request);
// Stores "t" (its leading integer, 0 when none) as the time shift; a shift of
// more than one hour either way is refused with a reply and changes nothing.
// true when stored (the caller answers), false when refused (answered here).
// Throws std::invalid_argument, storing nothing, when the value holds a NUL.
bool timeShiftAction(controlRequest& request);

// The configuration file, then the calendar file: an empty text when both were
// written, else the reasons, each also logged as an error. alwaysCalendar
// false (shut-down) skips the calendar when it holds no event and its file
// does not exist: there is nothing to keep.
uniString::utf8 writeConfiguration(const runParts& run, bool alwaysCalendar);
uniString::utf8 writeCalendar(const runParts& run, bool always);

// Why a restart asked for now is refused (runParts::restartRefusal), logged
// here as an error; empty when it may go ahead. The caller answers with it.
uniString::utf8 refusedRestart(const runParts& run);

// ---- the control URLs ----

// One control URL. The admin server queues its requests under the row's tag
// (controlUrlTag); the main loop checks the credentials the row asks for,
// then the handler answers. Adding a URL is adding a row.
struct controlUrl {
    const char* path;
    bool credentials; // the admin's credentials (adminServer::authorized)
    // true when the request asks for a restart; throws what the action throws.
    // The run's admin server is run.admin, never null here.
    bool (*serve)(const runParts& run, controlRequest& request);
};

// Every control URL, "/api" among them.
std::span<const controlUrl> controlUrls();
// The tag of the row for path (its index in controlUrls() + 1); -1 when no row has it.
int controlUrlTag(std::string_view path);

// Serves one request by its tag's row (credentials first; a query that holds
// a NUL is then answered with an error and does nothing). true when it asked
// for a restart. Throws what the action throws; the request may then be
// unanswered.
bool serveControlRequest(const runParts& run, controlRequest& request);
// Serves every queued request; true when one asked for a restart. A request
// whose handling throws is logged ("handleWebEvent" + the text) and answered
// with an error; the requests behind it are still served. Never throws.
// Without an admin server (run.admin) there is nothing to serve.
bool handleWebEvent(const runParts& run) noexcept;

// ---- main-loop messages ----

// Carries out one message; logs its own errors and never throws.
void handleMsg(serviceRun& run, const msg_t& message) noexcept;
