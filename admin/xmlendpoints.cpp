#include "admin/xmlendpoints.h"

#include "core/log.h"

#include <stdexcept>
#include <vector>

namespace {

config& options(const xmlServices& services)
{
    if (!services.options) throw std::runtime_error("No configuration");
    return *services.options;
}

void addEncoder(ovnxml::node& endpoint, const config::encoderInfo_t& e)
{
    ovnxml::node* encoder = xmlAddElement(endpoint, "encoder");
    const std::string type = e.encoder.hideAsString();
    xmlAddAttribute(*encoder, "type", type);
    xmlAddNumber(*encoder, "bitrate", e.bitrate);
    xmlAddNumber(*encoder, "samplerate", e.samplerate);
    xmlAddNumber(*encoder, "channels", e.channels);
    // The type names an element of its own; a type that cannot be a name
    // gets none, so an odd type cannot turn into markup.
    if (!xmlElementName(type)) return;
    ovnxml::node* settings = xmlAddElement(*encoder, type);
    if (type != "mp3") return;
    xmlAddNumber(*settings, "quality", e.mp3quality);
    xmlAddNumber(*settings, "mode", e.mp3mode);
}

void addNetwork(ovnxml::node& endpoint, const config::networkInfo_t& w)
{
    ovnxml::node* network = xmlAddElement(endpoint, "network");
    xmlAddAttribute(*network, "protocol", std::to_string(static_cast<int>(w.protocol)));
    xmlAddText(*network, "ip", w.server.hideAsString());
    xmlAddNumber(*network, "port", w.port);
    if (w.protocol == config::PROTO_CORVANE1) {
        xmlAddElement(*network, "corvane");
    } else if (w.protocol == config::PROTO_PLRN2 || w.protocol == config::PROTO_PLRN21) {
        ovnxml::node* plrn = xmlAddElement(*network, "plrn");
        xmlAddNumber(*plrn, "streamid", w.plrnStreamID);
        xmlAddText(*plrn, "userid", w.plrnUserID.hideAsString());
        xmlAddFlag(*plrn, "radiometadata", w.plrnRadioMetadata);
        xmlAddFlag(*plrn, "newmetadata", w.plrnNewMetadata);
    }
}

// A switch of an endpoint field: on when its number is not 0.
bool numberSwitch(const uniString::utf8& text) { return xmlNumber(text) != 0; }

config::endpointInfo_t endpointFromForm(const xmlParams& p)
{
    config::endpointInfo_t e;
    e.endpointName = xmlParam(p, "name");
    e.encoderInfo.encoder = xmlParam(p, "encoder");
    e.encoderInfo.bitrate = xmlNumber(xmlParam(p, "bitrate"));
    e.encoderInfo.samplerate = xmlNumber(xmlParam(p, "samplerate"));
    e.encoderInfo.channels = xmlNumber(xmlParam(p, "channels"));
    e.encoderInfo.mp3quality = xmlNumber(xmlParam(p, "quality"));
    e.encoderInfo.mp3mode = xmlNumber(xmlParam(p, "mode"));
    config::networkInfo_t& w = e.networkInfo;
    w.protocol = static_cast<config::broadcastProtocol_t>(xmlNumber(xmlParam(p, "protocol")));
    w.server = xmlParam(p, "ip");
    w.port = xmlNumber(xmlParam(p, "port"));
    w.password = xmlParam(p, "password");
    w.plrnStreamID = xmlNumber(xmlParam(p, "streamid"));
    w.plrnUserID = xmlParam(p, "userid");
    w.plrnAuth = xmlParam(p, "auth");
    w.plrnRadioMetadata = numberSwitch(xmlParam(p, "radiometadata"));
    w.plrnNewMetadata = numberSwitch(xmlParam(p, "newmetadata"));
    return e;
}

// No reply shows the secrets, so a client that edits an endpoint cannot send
// them back; leaving the field out keeps what is stored.
void keepStoredSecrets(const config& cfg, const xmlParams& p, config::endpointInfo_t& e)
{
    std::vector<config::endpointInfo_t> endpoints;
    cfg.getEndpointList(endpoints);
    for (const auto& stored : endpoints) {
        if (stored.endpointName != e.endpointName) continue;
        if (!xmlHasParam(p, "password")) e.networkInfo.password = stored.networkInfo.password;
        if (!xmlHasParam(p, "auth")) e.networkInfo.plrnAuth = stored.networkInfo.plrnAuth;
        return;
    }
}

} // namespace

std::unique_ptr<ovnxml::node> xmlEndpointElement(const config::endpointInfo_t& endpoint)
{
    auto element = std::make_unique<ovnxml::node>("endpoint", "");
    xmlAddText(*element, "name", endpoint.endpointName.hideAsString());
    addEncoder(*element, endpoint.encoderInfo);
    addNetwork(*element, endpoint.networkInfo);
    return element;
}

void xmlGetEndpoints(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    const uniString::utf8 name = xmlParam(params, "name");
    std::vector<config::endpointInfo_t> endpoints;
    options(services).getEndpointList(endpoints);
    ovnxml::node* list = xmlAddElement(*xmlAddElement(response, "data"), "endpointlist");
    for (const auto& e : endpoints)
        if (name.empty() || e.endpointName == name) list->addChild(xmlEndpointElement(e));
}

void xmlSetEndpoint(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    logInfo("[API] API_setendpoint called");
    try {
        config& cfg = options(services);
        config::endpointInfo_t endpoint = endpointFromForm(params);
        keepStoredSecrets(cfg, params, endpoint);
        cfg.setEndpoint(endpoint);
        xmlMarkRestart(response);
        response.addChild(xmlEndpointElement(endpoint));
    } catch (const std::exception& e) {
        xmlAddError(response, e.what());
    }
}

void xmlDeleteEndpoint(const xmlServices& services, const xmlParams& params, ovnxml::node& response)
{
    logInfo("[API] API_deleteendpoint called");
    const uniString::utf8 name = xmlParam(params, "name");
    config::endpointInfo_t deleted;
    if (options(services).deleteEndpoint(name, deleted))
        response.addChild(xmlEndpointElement(deleted));
    else
        xmlAddError(response, "Endpoint " + name.hideAsString() + " not found");
    xmlMarkRestart(response);
}
