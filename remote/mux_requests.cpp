/*
 * Sends JSON requests over the shared multiplexer client and sorts what comes back into data,
 * timeout, closed connection or refusal. The separate lane table sends a command line by its exact
 * name.
 */
#include "remote/mux_requests.h"

#include <array>

#include <fmt/format.h>

#include "remote/attach_lines.h"

namespace korvik::remote {

void set_request_id(codec::Json& request, std::uint64_t id) { request["id"] = id; }

async::Task<std::expected<codec::Json, RemoteError>> mux_request(
    std::shared_ptr<RemoteClientShared> client, codec::Json request) {
  // fetch_add hands concurrent callers different ids, the first being 1, and overwrites an id the
  // caller had set. A request that fails or times out still uses up its number.
  set_request_id(request, client->next_request_id.fetch_add(1));
  auto reply =
      co_await async::timeout(kRequestLimit, client->mux_client->request(std::move(request)));
  if (!reply)
    co_return std::unexpected(RemoteError::timed_out(
        fmt::format("the Mac did not answer in {}s", kRequestLimit.count())));
  // The outer result held only the timeout; this inner one says whether the exchange itself
  // worked, so it must be checked before the reply is parsed.
  if (!*reply)
    co_return std::unexpected(
        RemoteError::closed(fmt::format("mux control request failed: {}", reply->error().text())));
  auto result = parse_reply(**reply);
  if (!result)
    co_return std::unexpected(
        RemoteError::refused(fmt::format("the Mac refused: {}", result.error().text())));
  co_return std::move(*result);
}

}  // namespace korvik::remote

namespace korvik::remote_mux {

mux::Lane command_lane(std::string_view command) {
  constexpr std::array<std::string_view, 5> control{"ping", "identify", "subscribe", "list-clients",
                                                    "list-workspaces"};
  constexpr std::array<std::string_view, 4> bulk{"vt-state", "read-screen", "attach-surface",
                                                 "read-scrollback"};
  for (auto c : control)
    if (command == c) return mux::Lane::Control;
  for (auto c : bulk)
    if (command == c) return mux::Lane::Bulk;
  // A name in neither table, an empty one included, goes here.
  return mux::Lane::Interactive;
}

}  // namespace korvik::remote_mux
