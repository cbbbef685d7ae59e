#pragma once
// The endpoint operations of the XML API: list, set and delete the endpoints
// of the configuration. They change only the configuration, so every change
// waits for the next start (restartPending). No reply carries an endpoint's
// source password or stream password.

#include "admin/xmlcommon.h"
#include "config/config.h"

#include <memory>

// The <endpoint> element of one endpoint, without its secrets.
std::unique_ptr<ovnxml::node> xmlEndpointElement(const config::endpointInfo_t& endpoint);

// Field "name" filters by the listed name. Throws what the configuration throws.
void xmlGetEndpoints(const xmlServices& services, const xmlParams& params, ovnxml::node& response);
// Replaces the endpoint of that name or appends one. A secret field that the
// form leaves out keeps the stored secret of the endpoint it replaces.
void xmlSetEndpoint(const xmlServices& services, const xmlParams& params, ovnxml::node& response);
void xmlDeleteEndpoint(const xmlServices& services, const xmlParams& params, ovnxml::node& response);
