#pragma once
// The endpoint operations of the XML API: list, set and delete the endpoints
// of the configuration. They change only the configuration, so every change
// waits for the next start (restartPending). No reply carries an endpoint's
// source password or stream password.

#include "admin/xmlcommon.h"
#include "config/config.h"

#include <string>

// Appends the <endpoint> element of one endpoint, without its secrets.
void appendEndpointElement(std::string& out, const config::endpointInfo_t& endpoint);

// Field "name" filters by the listed name. Throws what the configuration throws.
void xmlGetEndpoints(const apiServices& services, const apiParams& params, std::string& body);
// Replaces the endpoint of that name or appends one with the whole endpoint
// of the form: a key left out reads as empty or 0. An endpoint that could not
// run (a protocol without a sender, an encoder type, channel count, sample
// rate or bit rate its encoder refuses) is refused, naming the key. A secret
// field that the form leaves out keeps the stored secret of the endpoint it
// replaces while its server, port and protocol stay; otherwise the change is
// refused. Nothing changes on a refusal.
void xmlSetEndpoint(const apiServices& services, const apiParams& params, std::string& body);
void xmlDeleteEndpoint(const apiServices& services, const apiParams& params, std::string& body);
