#pragma once
// Helpers of the status and option operations of the XML API.

#include "core/unistring.h"

#include <string>

// Options that name a file, a folder or a further configuration file: they
// belong to the configuration file and setoptions refuses them.
bool apiOptionNamesFile(const uniString::utf8& name);
// The URL without a "user:password@" part.
std::string apiUrlWithoutCredentials(const std::string& url);
