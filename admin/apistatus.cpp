// XML API: test, getstatus, getoptions, setoptions.
#include "admin/apidispatch.h"
#include "admin/apistatus.h"

#include "broadcast/endpointmanager.h"
#include "config/config.h"
#include "core/log.h"
#include "core/stringutil.h"
#include "engine/sources.h"
#include "playlists/playlistmgr.h"

#include <list>
#include <set>
#include <stdexcept>

namespace {

std::string line(const char* tag, const uniString::utf8& value) { return simpleTag(tag, value) + "\n"; }

// Whoever makes the server hands it the run's options.
const config& apiOptions(const apiServices& run)
{
    if (!run.options) throw std::logic_error("API status: no options handed over");
    return *run.options;
}

// Reports the configured capture values; the device itself is not asked.
std::string captureSource(const config& options, std::string& inner)
{
    inner = line("device", options.captureDevice()) + line("input", options.captureInput()) +
            line("samplerate", stringUtil::tos(options.captureSampleRate())) +
            line("channels", stringUtil::tos(options.captureChannels()));
    return "capture";
}

// On false, inner is left as it was, so activeSource can hand the same string to the next
// candidate. relaySource keeps the same rule.
bool djSource(const sourceRegistrations& sources, std::string& inner)
{
    djMapInfo dj;
    std::string streamType, peerAddress;
    int peerPort = 0;
    if (!activeDJInfo(sources, dj, streamType, peerAddress, peerPort)) return false;
    inner = line("name", dj.login) + line("ip", peerAddress) + line("port", stringUtil::tos(peerPort)) +
            line("sourcetype", streamType);
    return true;
}

bool relaySource(const sourceRegistrations& sources, std::string& inner)
{
    std::string streamType, source;
    int bitRate = 0;
    if (!activeRelayInfo(sources, streamType, bitRate, source)) return false;
    inner = line("url", apiUrlWithoutCredentials(source)) + line("sourcetype", streamType) +
            line("bitrate", stringUtil::tos(bitRate));
    return true;
}

// The last resort, so it has an answer in every case: without a playlist manager the four elements
// are still there, but empty.
std::string playlistSource(playlistMgr* playlists, std::string& inner)
{
    uniString::utf8 name, path, current, next;
    if (playlists) playlists->getStatus(name, path, current, next);
    inner = line("nexttrack", next) + line("currenttrack", current) + line("name", name) + line("file", path);
    return "playlist";
}

std::string activeSource(const apiServices& run)
{
    std::string inner;
    std::string word;
    // The first match wins: capture, then DJ, then relay, and the playlist when none of them is
    // on. While capture runs, a DJ or relay is not even looked up.
    if (captureRunningFlag.load())
        word = captureSource(apiOptions(run), inner);
    else if (djSource(apiSources(run), inner))
        word = "dj";
    else if (relaySource(apiSources(run), inner))
        word = "relay";
    else
        word = playlistSource(run.playlists, inner);
    return "<activesource source=\"" + word + "\">\n" + inner + "</activesource>\n";
}

// Configured endpoints and running senders, paired by position.
std::string endpointList(const config& options, const endpointManager* manager)
{
    std::list<config::endpointInfo_t> endpoints;
    options.getEndpointList(endpoints);
    // Without a manager the count is 0, so the loop ends before manager is used. With three
    // endpoints configured and two senders running, the reply has two endpoint elements and the
    // third endpoint is left out.
    const unsigned long running = manager ? manager->broadcasterCount() : 0;
    std::string out = "<endpointlist>\n";
    unsigned long i = 0;
    for (auto e = endpoints.begin(); e != endpoints.end() && i < running; ++e, ++i) {
        const baseBroadcaster* b = manager->broadcaster(i);
        out += "<endpoint>\n" + line("name", e->endpointName) + simpleTag("bytessent", b->getBytesSent()) + "\n" +
               line("status", b->getStatus()) + "</endpoint>\n";
    }
    return out + "</endpointlist>\n";
}

// simpleTag is a template; this gives convertOptions one plain function to call for each option.
// The value is escaped, the key is not.
uniString::utf8 optionTag(const uniString::utf8& key, const uniString::utf8& value) { return simpleTag(key, value); }

void API_test(const apiServices&, const apiParams& params, std::string& body)
{
    body += "<data>\n";
    // Echoes the fields in the map's name order. A name comes from the caller here, so it goes
    // into a key element as an escaped value instead of serving as a tag.
    for (const auto& [name, value] : params)
        body += "<param>\n" + simpleTag("key", name) + simpleTag("value", value) + "</param>\n";
    body += "</data>\n";
}

void API_getstatus(const apiServices& run, const apiParams&, std::string& body)
{
    body += "<data>\n<status>\n";
    body += activeSource(run);
    body += endpointList(apiOptions(run), run.endpoints);
    body += "</status>\n</data>\n";
}

void API_getoptions(const apiServices&, const apiParams&, std::string& body)
{
    body += "<data>\n<options>\n";
    const std::span<const char* const> names = config::standardOptionList();
    try {
        // convertOptions returns the whole text before anything is appended, so when it throws,
        // the options element holds the error alone.
        body += gConfig.convertOptions(names.data(), names.data() + names.size(), optionTag).hideAsString();
    } catch (const std::exception& e) {
        logError(uniString::utf8("Internal error in API_getoptions() call ") + e.what());
        body += simpleTag("error", e.what());
    }
    body += "</options>\n</data>\n";
}

void API_setoptions(const apiServices&, const apiParams& fields, std::string& body)
{
    // The fields are const to an operation, hence the copy. op and seq belong to the call itself
    // and would otherwise reach setOptions as if they were options.
    apiParams params = fields;
    params.erase("op");
    params.erase("seq");
    try {
        // Every name is checked before setOptions is called, so one refused name refuses the whole
        // call and none of its other options is set.
        for (const auto& entry : params)
            if (apiOptionNamesFile(entry.first))
                throw std::runtime_error("The option " + entry.first.hideAsString() +
                                         " names a file or folder and is set in the configuration file only");
        gConfig.setOptions(params.begin(), params.end());
    } catch (const std::exception& e) {
        body += simpleTag("error", e.what());
    }
    // Reached after an error too, so a restart still waiting from an earlier change is reported
    // either way.
    body += apiRestartElement();
}

// Rows without a third value get apiPlainFrame from the entry's default.
constexpr apiOperationEntry operations[] = {
    {"test", API_test},
    {"getoptions", API_getoptions},
    {"getstatus", API_getstatus},
    // A change of options is always logged; its restart element follows the change.
    {"setoptions", API_setoptions, apiCallLogged | apiPlacesRestart},
};

} // namespace

// setoptions passes any name not listed here on to setOptions, so a new option that names a file
// or folder must be added to this set as well.
bool apiOptionNamesFile(const uniString::utf8& name)
{
    static const std::set<uniString::utf8> files{
        "inheritconfig", "include",      "logfile",     "calendarfile",     "flashpolicyfile", "vuimagedirectory",
        "playlists",     "archive",      "djbroadcasts", "replaygaintmpdir", "serverintrofile", "serverbackupfile"};
    return files.count(name) != 0;
}

std::string apiUrlWithoutCredentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

void addStatusOperations(apiOperationTable& table)
{
    // add throws when a name is taken, so these rows can go into a given table only once.
    for (const apiOperationEntry& entry : operations) table.add(entry);
}
