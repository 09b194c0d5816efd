// Signing in with Google from a desktop: OAuth 2.0 authorization code with PKCE (S256)
// and the redirect to a listener on 127.0.0.1. "auth.google.begin" prepares a flow and
// gives the address for the browser; "auth.google.finish" waits for the redirect, trades
// the code for an ID token at Google's token endpoint and hands it, with a nonce the
// account server issued, to the account server, for a sign-in or to link Google to the
// signed-in account; "auth.google.cancel" ends a flow from any thread. A later begin
// cancels every earlier flow. The core never looks inside the ID token.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records_io.h"
#include "model/core_api/core_api.h"
#include "platform/net/loopback_listener.h"

namespace korvik {

struct CoreCall;

namespace auth {

CoreResult google_begin(CoreCall& call);
CoreResult google_finish(CoreCall& call);
CoreResult google_cancel(CoreCall& call);

// The pages the browser gets back, English first, then Vietnamese.
extern const std::string_view kSuccessPage;
extern const std::string_view kUnfinishedPage;

// N system-random bytes as unpadded base64url; the raw bytes are wiped.
std::expected<WipedText, CoreErr> random_token(std::size_t bytes);
// SHA-256 of the verifier's characters as unpadded base64url.
std::string pkce_challenge(std::string_view verifier);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// "+" is a space, "%" with two hexadecimal digits that byte, any other "%" itself; the
// bytes then read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);
// Pieces split at "&" (empty ones skipped), each at its first "=" (none: an empty value).
QueryPairs parse_query(std::string_view query);
// The first pair of that name.
std::optional<std::string_view> query_value(const QueryPairs& pairs, std::string_view name);
// "HTTP/1.1 {status}" with the page; a failed write is ignored.
void send_page(net::LoopbackConnection& connection, std::string_view status, std::string_view body);

// Serves the listener until the flow's redirect arrives (its code), the flow is
// cancelled or the deadline passes. Any other request is answered or dropped, and the
// wait goes on; a connection gets 2 s for its whole request head.
std::expected<WipedText, CoreErr> wait_for_callback(net::LoopbackListener& listener,
                                                    std::string_view state,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const std::atomic<bool>& cancelled);

}  // namespace auth
}  // namespace korvik
