// What the Mac's daemon sends that the remote client reads as data: the workspace listing
// flattened into attachable terminals, the replies to requests, and the lines of an
// attached terminal's stream turned into events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/remote/remote_error.h"
#include "platform/codec/json.h"
#include "remote/remote_client.h"

namespace korvik::remote {

// The terminals of a "list-workspaces" answer, depth first; what does not fit is skipped
// or taken as 0.
std::vector<RemoteSurface> parse_workspaces(const codec::Json& data);

// A reply's data (null when absent), or the refusal: Refused with the Mac's text.
std::expected<codec::Json, RemoteError> parse_reply(const codec::Json& reply);

struct AttachLine {
  struct Events {
    std::vector<AttachEvent> events;
  };
  struct Reply {
    std::uint64_t id = 0;
    std::expected<codec::Json, RemoteError> result;
  };
  struct Unrecognised {};
  std::variant<Events, Reply, Unrecognised> value;
};

// One line of an attach stream; an error (Malformed) ends the stream. Flat event lines,
// nearly all of a stream, are read without building a JSON tree.
std::expected<AttachLine, RemoteError> parse_attach_line(std::span<const std::uint8_t> line);

namespace detail {
// The same reading through a whole JSON tree, which the fast reader must agree with.
std::expected<AttachLine, RemoteError> parse_attach_line_tree(std::span<const std::uint8_t> line);
}  // namespace detail

// A base64 member's bytes; none when absent or null. Errors are Malformed.
std::expected<std::optional<std::vector<std::uint8_t>>, RemoteError> optional_base64_field(
    const codec::Json& event, const char* name);
// "cols" and "rows", each a whole number below 65,536. Errors are Malformed.
std::expected<std::pair<std::uint16_t, std::uint16_t>, RemoteError> parse_size(
    const codec::Json& event);

}  // namespace korvik::remote
