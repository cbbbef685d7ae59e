// XML API: nexttrack, capture, quit, restart. They only set flags and post
// main-loop messages; the decode thread and the main loop act later.
#include "admin/apidispatch.h"

#include "config/config.h"
#include "core/msgqueue.h"
#include "engine/control.h"
#include "engine/decodethread.h"
#include "engine/sources.h"

#include <stdexcept>

namespace {

void postMessage(const msg_t& message)
{
    if (!gMsgQueue) throw std::runtime_error("The service is not running");
    gMsgQueue->post(message);
}

void API_nexttrack(apiRequestPtr request, apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin("nexttrack", request, params, seq)) return;
    std::string reply = apiReplyHead(seq) + apiRestartElement();
    // A request left standing while another source plays would cut whatever
    // song the playlist plays when it comes back.
    if (currentSource().which() == source_t::DISK)
        nextTrackFlag = 1;
    else
        reply += simpleTag("warning", "no playlist song is playing").hideAsString();
    apiFinish(request, reply);
}

std::string captureWarnings(const apiParams& params)
{
    static const char* const warnings[][2] = {{"mode", "mode parameter not supported"},
                                              {"duration", "duration parameter not yet supported"},
                                              {"volume", "volume parameter not yet supported"},
                                              {"undervolume", "undervolume parameter not yet supported"}};
    std::string out;
    for (const auto& w : warnings)
        if (params.count(w[0])) out += simpleTag("warning", w[1]).hideAsString();
    return out;
}

void API_capture(apiRequestPtr request, apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin("capture", request, params, seq)) return;
    std::string reply = apiReplyHead(seq) + apiRestartElement();
    try {
        const uniString::utf8 state = apiParam(params, "state");
        if (state == uniString::utf8("on")) {
            postMessage(msg_t::MSG_CAPTURE_ON());
            gConfig.captureOptionOn();
        } else if (state == uniString::utf8("off")) {
            postMessage(msg_t::MSG_CAPTURE_OFF());
            gConfig.captureOptionOff();
        } else {
            throw std::runtime_error("Invalid state parameter " + state.hideAsString());
        }
        reply += captureWarnings(params);
    } catch (const std::exception& e) {
        reply += apiErrorElement(e.what());
    }
    apiFinish(request, reply);
}

void API_quit(apiRequestPtr request, apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin("quit", request, params, seq)) return;
    const std::string reply = apiReplyHead(seq) + apiRestartElement();
    requestServiceStop();
    apiFinish(request, reply);
}

// The dispatcher reports the restart to the main loop.
void API_restart(apiRequestPtr request, apiParams& params)
{
    uniString::utf8 seq;
    if (!apiBegin("restart", request, params, seq)) return;
    apiFinish(request, apiReplyHead(seq) + apiRestartElement());
}

} // namespace

void addControlOperations(apiOperationTable& table)
{
    table.add("nexttrack", API_nexttrack);
    table.add("capture", API_capture);
    table.add("quit", API_quit);
    table.add("restart", API_restart);
}
