// Relay URLs as messages and labels may show them: scheme, host and port only, so no
// credential, slot path, query or fragment of a route leaks into a log line.
#pragma once

#include <string>

#include "platform/net/url.h"

namespace korvik::mux_relay {

// The URL without user name, password, path, query and fragment. Special schemes (http,
// https, ws, wss, ftp, file) keep "/" as their empty path and drop their default port,
// as URL-standard serialisation does.
std::string redacted_url(const net::Url& url);

}  // namespace korvik::mux_relay
