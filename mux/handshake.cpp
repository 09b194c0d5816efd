/*
 * Writes the client's two handshake documents as compact JSON and reads the daemon's two replies.
 * A reply is parsed once into a value tree, then matched against a table of fields whose readers
 * write straight into a local result; that result is returned only if no field fails. The untagged
 * link response is settled by trying the ready form and then the rejected form on the same tree.
 * The lane check is a separate step, which the hello writer does not run.
 */
#include "mux/handshake.h"

#include <algorithm>

#include "mux/json_text.h"

namespace korvik::mux {

namespace {

// An id becomes an array of decimal numbers, not hexadecimal text: a leading 0x0a 0xff is written
// as [10,255 and so on.
void append_id16(std::string& out, std::span<const std::uint8_t, 16> id) {
  out += '[';
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 0) out += ',';
    append_json_u64(out, id[i]);
  }
  out += ']';
}

}  // namespace

// Appends to out without clearing it. The Noise prologue must be the same bytes on both ends, so a
// changed key order or spacing changes the handshake too.
void PhysicalLinkHello::to_json(std::string& out) const {
  out += '{';
  append_json_key(out, "name", true);
  append_json_string(out, name);
  append_json_key(out, "protocol");
  append_json_u64(out, protocol);
  append_json_key(out, "auth");
  append_json_string(out, link_auth_wire_name(auth));
  append_json_key(out, "invitation_id");
  // The key stays even without an invitation, with null as its value.
  if (invitation_id) {
    append_json_string(out, *invitation_id);
  } else {
    out += "null";
  }
  append_json_key(out, "session");
  append_id16(out, session);
  append_json_key(out, "lane");
  append_json_string(out, lane_name(lane));
  append_json_key(out, "lanes");
  out += '[';
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, lane_name(lanes[i]));
  }
  out += ']';
  append_json_key(out, "generation");
  append_json_u64(out, generation);
  append_json_key(out, "connection_attempt");
  append_id16(out, connection_attempt);
  out += '}';
}

void DeviceHello::to_json(std::string& out) const {
  out += '{';
  append_json_key(out, "device_name", true);
  append_json_string(out, device_name);
  append_json_key(out, "resume");
  append_lane_map(out, resume);
  out += '}';
}

}  // namespace korvik::mux

namespace korvik::mux_wire {

namespace {

using codec::Presence;
using codec::ReadError;
using codec::Value;

constexpr std::size_t nesting_cap = 128;

// The reader keeps a reference to out, so the target must outlive the table that holds it.
codec::FieldReader into_session(mux::SessionId& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    if (!v.is_array()) return codec::invalid_type(v, "an array of 16 bytes");
    if (v.items().size() != out.size())
      return codec::invalid_length(v.items().size(), "an array of length 16");
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A value above 255 stops here with the earlier bytes already stored; the caller drops the
      // whole result on an error.
      auto byte = unsigned_from_value(v.items()[i], 255, "u8");
      if (!byte) return std::move(byte.error());
      out[i] = static_cast<std::uint8_t>(*byte);
    }
    return std::nullopt;
  };
}

codec::FieldReader into_lane_map(mux::LaneMap& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    auto map = lane_map_from_value(v);
    if (!map) return std::move(map.error());
    out = std::move(*map);
    return std::nullopt;
  };
}

}  // namespace

std::expected<void, mux::HandshakeError> validate_physical_lanes(mux::Lane primary,
                                                                 std::span<const mux::Lane> lanes) {
  // An empty list fails here as well, since the primary lane is not found.
  if (std::ranges::find(lanes, primary) == lanes.end())
    return std::unexpected(
        mux::HandshakeBadPrelude{"physical link lanes must include the primary lane"});
  // One bit per lane already met. With primary Control, the list Control, Bulk, Control passes the
  // test above and fails at its third entry.
  std::uint8_t seen = 0;
  for (mux::Lane lane : lanes) {
    if ((seen & mux::lane_bit(lane)) != 0)
      return std::unexpected(mux::HandshakeBadPrelude{"physical link lanes contain duplicates"});
    seen |= mux::lane_bit(lane);
  }
  return {};
}

std::expected<mux::ServerWelcome, ReadError> parse_server_welcome(std::string_view bytes) {
  auto root = codec::parse_strict(bytes, {.max_depth = nesting_cap});
  if (!root) return std::unexpected(std::move(root.error()));
  mux::ServerWelcome welcome;
  codec::RecordField fields[] = {
      {"accepted", Presence::Required, codec::into(welcome.accepted)},
      {"error", Presence::Optional, codec::into(welcome.error)},
      {"daemon_name", Presence::Optional, codec::into(welcome.daemon_name)},
      {"device_id", Presence::Optional, codec::into(welcome.device_id)},
      {"revocation_generation", Presence::Optional, codec::into(welcome.revocation_generation)},
  };
  // An engaged result is the failure. Only an array longer than the table has its error replaced;
  // other failures go out as read_record gave them.
  if (auto err = codec::read_record(*root, "ServerWelcome", fields)) {
    // A sixth element of the array form is met where the closing bracket belongs.
    if (err->kind == codec::ReadErrorKind::InvalidLength && root->is_array() &&
        root->items().size() > std::size(fields))
      return std::unexpected(
          ReadError{codec::ReadErrorKind::TrailingCharacters, "trailing characters", 0, 0});
    return std::unexpected(std::move(*err));
  }
  // A refusal parses successfully too, so callers must test accepted before using the rest.
  return welcome;
}

std::expected<mux::LinkReady, ReadError> link_ready_from_content(Value& content) {
  mux::LinkReady ready;
  codec::RecordField fields[] = {
      {"session", Presence::Required, into_session(ready.session)},
      {"generation", Presence::Required, into_unsigned(ready.generation, UINT64_MAX, "u64")},
      {"daemon_resume", Presence::Required, into_lane_map(ready.daemon_resume)},
  };
  if (auto err = codec::read_record(content, "LinkReady", fields))
    return std::unexpected(std::move(*err));
  return ready;
}

std::expected<mux::LinkRejectReason, ReadError> reject_reason_from_content(Value& content) {
  static constexpr std::array<std::string_view, 1> names{"session-unavailable"};
  auto index = codec::read_unit_variant(content, names);
  // With a single name, success can mean just one reason; a second name would need the index
  // mapped to its own value.
  if (!index) return std::unexpected(std::move(index.error()));
  return mux::LinkRejectReason::SessionUnavailable;
}

std::expected<mux::LinkRejected, ReadError> link_rejected_from_content(Value& content) {
  mux::LinkRejected rejected;
  codec::RecordField fields[] = {
      {"rejected", Presence::Required,
       [&rejected](Value& v) -> std::optional<ReadError> {
         auto reason = reject_reason_from_content(v);
         if (!reason) return std::move(reason.error());
         rejected.rejected = *reason;
         return std::nullopt;
       }},
  };
  if (auto err = codec::read_record(content, "LinkRejected", fields))
    return std::unexpected(std::move(*err));
  return rejected;
}

std::expected<mux::LinkHandshakeResponse, ReadError> link_handshake_response_from_content(
    Value& content) {
  // Ready wins if both forms fit. Each attempt's own error is dropped, and the first must leave
  // the tree readable for the second.
  if (auto ready = link_ready_from_content(content)) return *ready;
  if (auto rejected = link_rejected_from_content(content)) return *rejected;
  return std::unexpected(
      ReadError{codec::ReadErrorKind::InvalidValue,
                "data did not match any variant of untagged enum LinkHandshakeResponse"});
}

std::expected<mux::LinkHandshakeResponse, ReadError> parse_link_handshake_response(
    std::string_view bytes) {
  // Malformed JSON returns the parser's error, kept apart from the fixed message for a document
  // that fits neither form.
  auto root = codec::parse_strict(bytes, {.max_depth = nesting_cap});
  if (!root) return std::unexpected(std::move(root.error()));
  return link_handshake_response_from_content(*root);
}

}  // namespace korvik::mux_wire
