/*
 * Turns signals, admin web requests and main-loop messages into actions on the components that
 * runParts holds. An admin request carries a tag: serveControlRequest looks up its row in the urls
 * table, checks credentials and the query, then calls the row's handler, which answers and returns
 * whether a restart was asked for. That result travels up through handleWebEvent to the main loop;
 * nothing here performs the restart itself. Failures reach the client and the log as text, and
 * handleWebEvent and handleMsg let no exception out.
 */
#include "engine/control.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "core/stringutil.h"
#include "audio/gain.h"
#include "audio/link.h"
#include "engine/decodethread.h"
#include "engine/service.h"
#include "playlists/calendarmgr.h"
#include "playlists/playlistmgr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this source file.
const char* const okPage = "<html><body>OK</body></html>";

namespace {

void answer(controlRequest& request, const uniString::utf8& body) { request.respond(body, "text/html"); }
void answerOK(controlRequest& request) { answer(request, okPage); }

// strtol's reading of a leading integer (blanks, a sign, digits) over the
// whole text, saturated beyond long; end is where the digits stop, 0 when
// there are none (the value is then 0).
long leadingInteger(std::string_view text, size_t& end)
{
    // For "  -12x" the two blanks and the sign are passed, first is 3, the digits stop at 5, and
    // the result is -12 with end 5. A sign with no digit after it counts as no number, so end is
    // 0.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first = i;
    long value = 0;
    bool saturated = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const long digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With a 64-bit long,
        // 922337203685477580 may still take a 7 (giving LONG_MAX) but not an 8. Once set the flag
        // stays set, yet the loop goes on consuming digits so that end lies behind the whole
        // number and banSeconds can find the colon there.
        saturated = saturated || value > (LONG_MAX - digit) / 10;
        if (!saturated) value = value * 10 + digit;
    }
    end = i == first ? 0 : i;
    if (end == 0) return 0;
    if (saturated) return negative ? LONG_MIN : LONG_MAX;
    return negative ? -value : value;
}

// A query value that a number is read from. A C parser would stop at a NUL
// and act on what came before it: such a value is no number at all.
std::string numberText(const controlRequest& request, const char* key, const char* defaultValue)
{
    // Converted to std::string, which keeps its length, so a NUL inside the value can still be
    // found below.
    std::string text = request.queryValue(key, defaultValue).hideAsString();
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string("Bad ") + key + ": it holds a NUL");
    // Returned by value: callers pass the temporary straight to a string_view parameter, which is
    // valid until that call's full expression ends.
    return text;
}

// "H:M:S" as sscanf("%d:%d:%d") reads it: parsing stops at the first part
// that is not a number; the missing parts count 0.
long banSeconds(std::string_view duration)
{
    // "1:30" gives 1 * 3600 + 30 * 60 = 5400 seconds, and the default "00:15:00" gives 900. After
    // "5:" the rest is empty, so the second pass finds no number and the total stays 18000.
    static const long factors[3] = {3600, 60, 1};
    long total = 0;
    for (int part = 0; part < 3; ++part) {
        size_t end = 0;
        const long value = leadingInteger(duration, end);
        if (end == 0) break;
        // Parts beyond int are refused by sscanf's range; saturate instead of wrapping.
        const long bounded = std::max<long>(INT_MIN, std::min<long>(INT_MAX, value));
        total += bounded * factors[part];
        if (end == duration.size() || duration[end] != ':') break;
        duration.remove_prefix(end + 1);
    }
    return total;
}

// Runs inside the catch blocks of handleWebEvent, so it must not throw itself. The answered() test
// matters because a handler may send its page first and throw afterwards; a second reply must not
// follow.
void answerFailure(controlRequest& request, const uniString::utf8& text) noexcept
{
    try {
        if (!request.answered()) request.respondError(text);
    } catch (...) {
        // The client went; the other requests still wait for their answers.
    }
}

} // namespace

// ---- signal actions ----

void nextSongAction()
{
    logInfo("[MAIN] SIGWINCH; Next Song");
    // decode::decodeSong takes this with exchange(0) before each piece it decodes, so several
    // requests arriving before that end just one song.
    nextTrackFlag = 1;
}

void rotateLogAction()
{
    logInfo("[MAIN] SIGHUP; Rotating Log File");
    logRecord(OVN_logger::message::makeRotate());
}

void reloadPlaylistAction()
{
    reloadPlaylistFlag = 1;
    logInfo("[MAIN] SIGUSR1; Reload Playlist");
}

void toggleShuffleAction()
{
    try {
        const config::optionChanges_t change{{"shuffle", gConfig.shuffle() != 0 ? "0" : "1"}};
        gConfig.setOptions(change.begin(), change.end());
        // Reads the option again rather than logging the requested value, so the line tells what
        // is in force after the change.
        logInfo(uniString::utf8("[MAIN] SIGUSR2; Toggle Shuffle ") + (gConfig.shuffle() != 0 ? "on" : "off"));
    } catch (const std::exception& e) {
        logError(uniString::utf8("[MAIN] ") + e.what());
    }
}

// ---- admin control actions ----

void kickDJAction(const runParts& run, controlRequest& request)
{
    // Parsed before the manager is looked at, so a malformed duration throws even when there is no
    // DJ manager.
    const long seconds = banSeconds(numberText(request, "duration", "00:15:00"));
    djManager* djs = run.djs;
    if (!djs) {
        logWarning("[MAIN] DJ Kick: there is no DJ manager");
        return;
    }
    djs->banActiveDJ(seconds);
    logInfo("[MAIN] DJ Kick");
}

bool timeShiftAction(controlRequest& request)
{
    size_t end = 0;
    const long seconds = leadingInteger(numberText(request, "t", "0"), end);
    // Compared as integers before the conversion to double, which also catches the saturated
    // values of leadingInteger. The limits themselves are accepted: with a limit of 3600, both
    // 3600 and -3600 pass and 3601 is refused.
    if (seconds > static_cast<long>(maxTimeShiftSeconds) || seconds < -static_cast<long>(maxTimeShiftSeconds)) {
        logWarning("[MAIN] Time shift of " + stringUtil::tos(seconds) + " seconds refused");
        answer(request, "<html><body>Time shift refused: t must lie between -" +
                            stringUtil::tos(static_cast<long>(maxTimeShiftSeconds)) + " and " +
                            stringUtil::tos(static_cast<long>(maxTimeShiftSeconds)) + " seconds</body></html>");
        // The refusal page is already sent, so the caller must not answer again.
        return false;
    }
    const double stored = setTimeShift(static_cast<double>(seconds));
    logInfo("[MAIN] Time shift " + stringUtil::tos(stored));
    return true;
}

uniString::utf8 writeCalendar(const runParts& run, bool always)
{
    calendarMgr* calendar = run.calendar;
    if (!calendar) return {};
    const uniString::utf8 path = gConfig.calendarFile();
    // An existing file is rewritten even when no event is left; otherwise deleted events would
    // stay in it.
    if (!always && calendar->eventCount() == 0 && !fileUtil::fileExists(path)) return {};
    if (calendar->writeCalendarFile(path)) return {};
    const uniString::utf8 text = "Could not write the calendar file " + path;
    logError("[MAIN] " + text);
    return text;
}

uniString::utf8 writeConfiguration(const runParts& run, bool alwaysCalendar)
{
    uniString::utf8 failure;
    uniString::utf8 error;
    if (!gConfig.rewriteConfigFile(error)) {
        failure = "Could not write the configuration back: " + error;
        logError("[MAIN] " + failure);
    }
    // Tried even when the configuration could not be written, so one failure does not cost the
    // other file. With both failing, the two reasons are joined by "; ".
    const uniString::utf8 calendarFailure = writeCalendar(run, alwaysCalendar);
    if (!calendarFailure.empty()) failure += (failure.empty() ? "" : "; ") + calendarFailure;
    return failure;
}

uniString::utf8 refusedRestart(const runParts& run)
{
    // A run without a restartRefusal callback refuses nothing.
    const uniString::utf8 why = run.restartRefusal ? untaggedRefusal(run.restartRefusal()) : uniString::utf8();
    if (why.empty()) return {};
    // Values of the file are in it: the reply gets the escaped text too.
    const uniString::utf8 text =
        OVN_logger::logSafeText("Restart refused, the station stays on the air as it is: " + why, 1024);
    logError("[MAIN] " + text);
    return text;
}

// ---- the control URLs ----

namespace {

// Uses run.admin unchecked because serveControlRequest has already thrown if it is null. The
// result of dispatchApi is passed on as the restart wish.
bool serveApi(const runParts& run, controlRequest& request) { return run.admin->dispatchApi(request); }

// The page goes first, the action follows it; only where the page tells what
// the action did does the action go first.
template <void (*action)()> bool answerThen(const runParts&, controlRequest& request)
{
    answerOK(request);
    action();
    return false;
}

bool serveKickDJ(const runParts& run, controlRequest& request)
{
    kickDJAction(run, request);
    answerOK(request);
    return false;
}

// The service's own stop: no failure.
bool serveQuit(const runParts& run, controlRequest& request)
{
    // Answered before the stop is requested, so the client gets its page while the service still
    // runs.
    answerOK(request);
    run.failure->requestStop();
    return false;
}

bool serveRestart(const runParts& run, controlRequest& request)
{
    const uniString::utf8 refusal = refusedRestart(run);
    if (!refusal.empty()) {
        request.respondError(refusal);
        return false;
    }
    answerOK(request);
    return true;
}

bool serveTimeShift(const runParts&, controlRequest& request)
{
    // Truncation makes a remainder below one second count as no shift: 0.4 lets a new one be
    // stored. With -90.5 pending the reply is -90, and the request's own "t" is not read.
    const double pending = std::trunc(timeShift.load());
    if (pending != 0.0)
        answer(request, "<html><body>" + stringUtil::tos(static_cast<long>(pending)) + "</body></html>");
    else if (timeShiftAction(request))
        answerOK(request);
    return false;
}

bool serveWriteConfig(const runParts& run, controlRequest& request)
{
    // An explicit request writes the calendar file even when it holds no event, unlike the
    // shut-down case.
    const uniString::utf8 failure = writeConfiguration(run, true);
    if (failure.empty())
        answerOK(request);
    else
        request.respondError(failure);
    return false;
}

// A row's position is its identity: controlUrlTag hands out index + 1 and rowOf reverses it, so
// "/api" is 1 and "/quit" is 2. Both derive from this one table, so adding or moving a row needs
// no other change.
constexpr controlUrl urls[] = {
    {"/api", true, serveApi},
    {"/quit", true, serveQuit},
    {"/rotatelogs", true, answerThen<rotateLogAction>},
    {"/nextsong", true, answerThen<nextSongAction>},
    {"/loadplaylist", true, answerThen<reloadPlaylistAction>},
    {"/toggleshuffle", true, answerThen<toggleShuffleAction>},
    {"/kickdj", true, serveKickDJ},
    {"/restart", true, serveRestart},
    {"/timeshift", true, serveTimeShift},
    {"/writeconfig", true, serveWriteConfig},
};

// Tag 0 names no row: it is what an entry without a tag carries.
const controlUrl* rowOf(int tag)
{
    // Also turns the -1 that controlUrlTag gives for an unknown path into a null row.
    if (tag < 1 || tag > static_cast<int>(std::size(urls))) return nullptr;
    return &urls[tag - 1];
}

} // namespace

std::span<const controlUrl> controlUrls() { return urls; }

int controlUrlTag(std::string_view path)
{
    // The whole path must match exactly, so "/quit/" finds no row.
    for (size_t i = 0; i < std::size(urls); ++i)
        if (path == urls[i].path) return static_cast<int>(i) + 1;
    return -1;
}

bool serveControlRequest(const runParts& run, controlRequest& request)
{
    if (!run.admin) throw std::logic_error("serveControlRequest no admin server");
    const controlUrl* row = rowOf(request.tag());
    // A request without a row needs credentials too; just a row that says so is exempt. This comes
    // before the query check and the handler, so an unauthorized request gets no further.
    if ((!row || row->credentials) && !run.admin->authorized(request)) return false;
    // A NUL would end the value early for whatever reads it as a C string:
    // such a request does nothing.
    if (request.queryHoldsNul()) {
        request.respondError("Bad request: the query holds a NUL");
        return false;
    }
    if (row) return row->serve(run, request);
    // No URL carries another tag; a client must not wait forever all the same.
    request.respondError("Unknown control request");
    return false;
}

bool handleWebEvent(const runParts& run) noexcept
{
    adminServer* server = run.admin;
    if (!server) return false;
    bool restart = false;
    try {
        while (!server->requestQueueEmpty()) {
            const controlRequestPtr request = server->getRequestQueueEntry();
            // A null entry ends the drain, as there is no request to serve or answer.
            if (!request) break;
            try {
                // Set but not assigned from the result, so a later request that returns false
                // cannot erase an earlier restart wish. The inner try covers a single request and
                // lets the loop continue; the outer one covers the queue calls, whose failure ends
                // the loop.
                if (serveControlRequest(run, *request)) restart = true;
            } catch (const std::exception& e) {
                logError(uniString::utf8("handleWebEvent") + e.what());
                answerFailure(*request, uniString::utf8("Error: ") + e.what());
            } catch (...) {
                logError("handleWebEvent Unknown exception");
                answerFailure(*request, "Error: Unknown exception");
            }
        }
    } catch (const std::exception& e) {
        logError(uniString::utf8("handleWebEvent") + e.what());
    } catch (...) {
        logError("handleWebEvent Unknown exception");
    }
    // A restart asked for before the queue failed is still reported.
    return restart;
}

// ---- main-loop messages ----

namespace {

void startCapture(const runParts& run)
{
    // A run without a capture component ignores the message. The other helpers below treat their
    // missing components the same way.
    if (soundCapture* capture = run.capture)
        capture->start(gConfig.captureDevice(), gConfig.captureInput(), gConfig.captureSampleRate(),
                       gConfig.captureChannels());
}

void stopCapture(const runParts& run)
{
    if (soundCapture* capture = run.capture) capture->stop();
}

void reloadVU(const runParts& run)
{
    if (!run.vu) return;
    logInfo("[MAIN] VU image reload");
    run.vu->reload(gConfig.vuImageDirectory(), gConfig.vuImageSuffix(), gConfig.vuImageMimeType());
}

void convert(const runParts& run, const uniString::utf8& file, specialFileConverter::serverFile_t kind)
{
    if (run.converter) run.converter->convert(file, kind);
}

void carryOut(serviceRun& components, const msg_t& message)
{
    // A message supplies just its code here; the settings are read from gConfig when it is carried
    // out, so a message that waited applies the values current by then.
    const runParts& run = components.handed();
    switch (message.code()) {
    case msg_t::CAPTURE_ON: startCapture(run); break;
    case msg_t::CAPTURE_OFF: stopCapture(run); break;
    case msg_t::ADMIN_RESTART:
        // A restarted admin server drops the picture streams it handed over.
        if (components.restartOn(message.code()) && run.vu) run.vu->closeSockets();
        break;
    case msg_t::DJ_RESTART:
    case msg_t::FLASHPOLICYSERVER_RESTART: components.restartOn(message.code()); break;
    case msg_t::VU_RELOAD: reloadVU(run); break;
    case msg_t::DJ_REPLAYGAIN:
        logInfo("[MAIN] DJ replay gain adjust");
        if (run.gains) run.gains->djReplayGain(gConfig.djReplayGain());
        break;
    case msg_t::CAPTURE_REPLAYGAIN:
        logInfo("[MAIN] Capture replay gain adjust");
        if (run.gains) run.gains->captureReplayGain(gConfig.captureReplayGain());
        break;
    case msg_t::SERVER_BACKUP_FILE: convert(run, gConfig.serverBackupFile(), specialFileConverter::backup); break;
    case msg_t::SERVER_INTRO_FILE: convert(run, gConfig.serverIntroFile(), specialFileConverter::intro); break;
    // Codes without a case are ignored without a log line.
    default: break;
    }
}

} // namespace

// An exception leaving a noexcept function would terminate the process, so both kinds are caught
// and logged, and the main loop can go on to its next message.
void handleMsg(serviceRun& run, const msg_t& message) noexcept
{
    try {
        carryOut(run, message);
    } catch (const std::exception& e) {
        logError(e.what());
    } catch (...) {
        logError("handleMsg Unknown exception");
    }
}
