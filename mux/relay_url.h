// Relay URLs as messages and labels may show them: scheme, host and port only, so no
// credential, slot path, query or fragment of a route leaks into a log line.
#pragma once

#include <string>

#include <expected>
#include <string_view>

#include "mux/errors.h"
#include "platform/net/url.h"

namespace korvik::mux_relay {

// The URL without user name, password, path, query and fragment. Special schemes (http,
// https, ws, wss, ftp, file) keep "/" as their empty path and drop their default port,
// as URL-standard serialisation does.
std::string redacted_url(const net::Url& url);

// The URL of one circuit's socket: on a "relay+do" endpoint (its path starts with
// "/v1/slots/") the path becomes /v1/circuits/<circuit>, query and fragment kept; any
// other endpoint is the circuit's URL unchanged.
std::expected<net::Url, mux::TransportError> circuit_url(const net::Url& endpoint,
                                                         std::string_view circuit);

// A route of the "relay+do" kind: its sockets carry relay batches.
bool is_durable_object_url(std::string_view route);
// The WebSocket URL of a route's control socket: ws only to a loopback host, the route's
// own path ("" or "/" becomes "/v1/relay"), for "relay+do" /v1/slots/<slot>/connect; no
// query or fragment.
std::expected<net::Url, mux::TransportError> endpoint_url(const net::Url& route,
                                                          std::string_view slot);
// A relay "error" answer as a transport error; authentication codes and non-retryable
// errors are refusals.
mux::TransportError map_relay_error(std::string_view code, bool retryable,
                                    std::string_view temporary_text);
bool is_authentication_code(std::string_view code);

}  // namespace korvik::mux_relay
