// XML API: nexttrack, capture, quit, restart. They only set flags and post
// main-loop messages; the decode thread and the main loop act later.
#include "admin/apidispatch.h"

#include "config/config.h"
#include "core/msgqueue.h"
#include "core/runflag.h"
#include "engine/control.h"
#include "engine/decodethread.h"
#include "engine/sources.h"

#include <stdexcept>

namespace {

void postMessage(const apiServices& run, const msg_t& message)
{
    if (!run.messages) throw std::runtime_error("The service is not running");
    run.messages->post(message);
}

void API_nexttrack(const apiServices& run, const apiParams&, std::string& body)
{
    // A request left standing while another source plays would cut whatever
    // song the playlist plays when it comes back.
    if (currentSource(apiSources(run)).which() == source_t::DISK)
        nextTrackFlag = 1;
    else
        body += simpleTag("warning", "no playlist song is playing");
}

std::string captureWarnings(const apiParams& params)
{
    static const char* const warnings[][2] = {{"mode", "mode parameter not supported"},
                                              {"duration", "duration parameter not yet supported"},
                                              {"volume", "volume parameter not yet supported"},
                                              {"undervolume", "undervolume parameter not yet supported"}};
    std::string out;
    for (const auto& w : warnings)
        if (params.count(w[0])) out += simpleTag("warning", w[1]);
    return out;
}

void API_capture(const apiServices& run, const apiParams& params, std::string& body)
{
    try {
        const uniString::utf8 state = apiParam(params, "state");
        if (state == uniString::utf8("on")) {
            postMessage(run, msg_t::MSG_CAPTURE_ON());
            gConfig.captureOptionOn();
        } else if (state == uniString::utf8("off")) {
            postMessage(run, msg_t::MSG_CAPTURE_OFF());
            gConfig.captureOptionOff();
        } else {
            throw std::runtime_error("Invalid state parameter " + state.hideAsString());
        }
        body += captureWarnings(params);
    } catch (const std::exception& e) {
        body += apiErrorElement(e.what());
    }
}

// Without the run's record the stop still happens; only the record is missing.
void API_quit(const apiServices& services, const apiParams&, std::string&)
{
    if (services.failure)
        services.failure->requestStop();
    else
        setkill(true);
}

// The dispatcher reports the restart to the main loop unless this throws.
void API_restart(const apiServices& services, const apiParams&, std::string&)
{
    const uniString::utf8 refusal = services.refusedRestart ? services.refusedRestart() : uniString::utf8();
    if (!refusal.empty()) throw std::runtime_error(refusal.hideAsString());
}

constexpr apiOperationEntry operations[] = {
    {"nexttrack", API_nexttrack},
    {"capture", API_capture},
    {"quit", API_quit},
    {"restart", API_restart},
};

} // namespace

void addControlOperations(apiOperationTable& table)
{
    for (const apiOperationEntry& entry : operations) table.add(entry);
}
