#include "admin/xmlendpoints.h"

#include "audio/encoders/encoder.h"
#include "broadcast/sender.h"
#include "core/log.h"

#include <stdexcept>
#include <vector>

namespace {

config& options(const apiServices& services)
{
    if (!services.options) throw std::runtime_error("No configuration");
    return *services.options;
}

void appendEncoder(std::string& out, const config::encoderInfo_t& e)
{
    const std::string type = e.encoder.hideAsString();
    out += "<encoder type=\"" + xmlEscaped(type) + "\">\n" + simpleTag("bitrate", e.bitrate) +
           simpleTag("samplerate", e.samplerate) + simpleTag("channels", e.channels);
    // The type names an element of its own; a type that cannot be a name
    // gets none, so an odd type cannot turn into markup.
    if (xmlElementName(type)) {
        out += "<" + type + ">\n";
        if (type == "mp3") out += simpleTag("quality", e.mp3quality) + simpleTag("mode", e.mp3mode);
        out += "</" + type + ">\n";
    }
    out += "</encoder>\n";
}

void appendNetwork(std::string& out, const config::networkInfo_t& w)
{
    out += "<network protocol=\"" + std::to_string(static_cast<int>(w.protocol)) + "\">\n" +
           simpleTag("ip", w.server) + simpleTag("port", w.port);
    if (w.protocol == config::PROTO_CORVANE1) {
        out += "<corvane>\n</corvane>\n";
    } else if (w.protocol == config::PROTO_PLRN2 || w.protocol == config::PROTO_PLRN21) {
        out += "<plrn>\n" + simpleTag("streamid", w.plrnStreamID) + simpleTag("userid", w.plrnUserID) +
               simpleTag("radiometadata", w.plrnRadioMetadata) + simpleTag("newmetadata", w.plrnNewMetadata) +
               "</plrn>\n";
    }
    out += "</network>\n";
}

// A switch of an endpoint field: on when its number is not 0.
bool numberSwitch(const uniString::utf8& text) { return xmlNumber(text) != 0; }

config::endpointInfo_t endpointFromForm(const apiParams& p)
{
    config::endpointInfo_t e;
    e.endpointName = apiParam(p, "name");
    e.encoderInfo.encoder = apiParam(p, "encoder");
    e.encoderInfo.bitrate = xmlNumber(apiParam(p, "bitrate"));
    e.encoderInfo.samplerate = xmlNumber(apiParam(p, "samplerate"));
    e.encoderInfo.channels = xmlNumber(apiParam(p, "channels"));
    e.encoderInfo.mp3quality = xmlNumber(apiParam(p, "quality"));
    e.encoderInfo.mp3mode = xmlNumber(apiParam(p, "mode"));
    config::networkInfo_t& w = e.networkInfo;
    w.protocol = static_cast<config::broadcastProtocol_t>(xmlNumber(apiParam(p, "protocol")));
    w.server = apiParam(p, "ip");
    w.port = xmlNumber(apiParam(p, "port"));
    w.password = apiParam(p, "password");
    w.plrnStreamID = xmlNumber(apiParam(p, "streamid"));
    w.plrnUserID = apiParam(p, "userid");
    w.plrnAuth = apiParam(p, "auth");
    w.plrnRadioMetadata = numberSwitch(apiParam(p, "radiometadata"));
    w.plrnNewMetadata = numberSwitch(apiParam(p, "newmetadata"));
    return e;
}

// No reply shows the secrets, so a client that edits an endpoint cannot send
// them back; leaving the field out keeps what is stored. A stored secret
// goes only where it went before: with another server, port or protocol the
// form must carry it again, or the endpoint would hand it to that server.
void keepStoredSecrets(const config& cfg, const apiParams& p, config::endpointInfo_t& e)
{
    std::vector<config::endpointInfo_t> endpoints;
    cfg.getEndpointList(endpoints);
    for (const auto& stored : endpoints) {
        if (stored.endpointName != e.endpointName) continue;
        const config::networkInfo_t& was = stored.networkInfo;
        config::networkInfo_t& now = e.networkInfo;
        const bool samePeer = was.server == now.server && was.port == now.port && was.protocol == now.protocol;
        const std::pair<const char*, uniString::utf8 config::networkInfo_t::*> secrets[] = {
            {"password", &config::networkInfo_t::password}, {"auth", &config::networkInfo_t::plrnAuth}};
        for (const auto& [field, member] : secrets) {
            if (xmlHasParam(p, field) || (was.*member).empty()) continue;
            if (!samePeer)
                throw std::runtime_error("Endpoint " + e.endpointName.hideAsString() + ": the stored " + field +
                                         " is kept only for the same server, port and protocol; send " + field +
                                         " again to change them");
            now.*member = was.*member;
        }
        return;
    }
}

// An endpoint that could not start would keep the whole station off the air
// after the next restart, so it is not taken. The form key is named.
void requireRunnable(const config::endpointInfo_t& e)
{
    const encoderRefusal refusal = refusedEndpointSettings(e);
    if (refusal.refused())
        throw std::runtime_error("Endpoint " + e.endpointName.hideAsString() + ": " + refusal.key +
                                 " refused: " + refusal.cause);
}

} // namespace

void appendEndpointElement(std::string& out, const config::endpointInfo_t& endpoint)
{
    out += "<endpoint>\n" + simpleTag("name", endpoint.endpointName) + "\n";
    appendEncoder(out, endpoint.encoderInfo);
    appendNetwork(out, endpoint.networkInfo);
    out += "</endpoint>\n";
}

void xmlGetEndpoints(const apiServices& services, const apiParams& params, std::string& body)
{
    const uniString::utf8 name = apiParam(params, "name");
    std::vector<config::endpointInfo_t> endpoints;
    options(services).getEndpointList(endpoints);
    body += "<data>\n<endpointlist>\n";
    for (const auto& e : endpoints)
        if (name.empty() || e.endpointName == name) appendEndpointElement(body, e);
    body += "</endpointlist>\n</data>\n";
}

void xmlSetEndpoint(const apiServices& services, const apiParams& params, std::string& body)
{
    logInfo("[API] API_setendpoint called");
    try {
        config& cfg = options(services);
        config::endpointInfo_t endpoint = endpointFromForm(params);
        requireRunnable(endpoint);
        keepStoredSecrets(cfg, params, endpoint);
        cfg.setEndpoint(endpoint);
        body += apiRestartElement();
        appendEndpointElement(body, endpoint);
    } catch (const std::exception& e) {
        body += apiRestartElement() + apiErrorElement(std::string(e.what()));
    }
}

void xmlDeleteEndpoint(const apiServices& services, const apiParams& params, std::string& body)
{
    logInfo("[API] API_deleteendpoint called");
    const uniString::utf8 name = apiParam(params, "name");
    config::endpointInfo_t deleted;
    if (options(services).deleteEndpoint(name, deleted))
        appendEndpointElement(body, deleted);
    else
        body += apiErrorElement("Endpoint " + name.hideAsString() + " not found");
    body += apiRestartElement();
}
