/*
 * Writes lane maps as JSON and reads lanes, service kinds and lane maps back from parsed values.
 * Reading a map sends each member name through the lane lookup and each value through the unsigned
 * reader. Errors are returned to the caller, never thrown here, and the first one ends the read.
 */
#include "mux/lane_json.h"

#include <array>
#include <charconv>

#include "mux/json_text.h"

namespace korvik::mux {

void append_lane_map(std::string& out, const LaneMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [lane, value] : map) {
    append_json_key(out, lane_name(lane), first);
    append_json_u64(out, value);
    // Cleared only after an entry is written, so commas fall between entries and an empty map gets
    // none.
    first = false;
  }
  out += '}';
}

}  // namespace korvik::mux

namespace korvik::mux_wire {

namespace {

// The position in each table is cast to the enum value, so the order must match the enumerators.
// Swapping two names here would silently read one lane as another.
constexpr std::array<std::string_view, 4> lane_names{"interactive", "control", "bulk", "tunnel"};
constexpr std::array<std::string_view, 6> service_names{"mux-control",    "workspace-rpc",
                                                        "process-stream", "terminal-bytes-v1",
                                                        "tcp-tunnel",     "computer-use"};

}  // namespace

std::expected<mux::Lane, codec::ReadError> lane_from_name(std::string_view name) {
  for (std::size_t i = 0; i < lane_names.size(); ++i)
    if (lane_names[i] == name) return static_cast<mux::Lane>(i);
  return std::unexpected(codec::unknown_variant(name, lane_names));
}

std::expected<mux::ServiceKind, codec::ReadError> service_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < service_names.size(); ++i)
    if (service_names[i] == name) return static_cast<mux::ServiceKind>(i);
  return std::unexpected(codec::unknown_variant(name, service_names));
}

std::expected<mux::ServiceKind, codec::ReadError> service_kind_from_value(
    const codec::Value& value) {
  if (value.is_string()) return service_kind_from_name(value.string_value());
  if (value.is_object()) {
    // Checked before `front()`, which needs at least one member; an empty object is refused here
    // too.
    if (value.members().size() != 1)
      return std::unexpected(codec::invalid_value(value, "map with a single key"));
    const auto& member = value.members().front();
    auto kind = service_kind_from_name(member.name);
    if (!kind) return kind;
    const codec::Value& payload = member.value;
    // {"tcp-tunnel":null} and {"tcp-tunnel":{}} are accepted; {"tcp-tunnel":1} fails as a wrong
    // type, even though the name is known.
    if (!payload.is_null() && !(payload.is_object() && payload.members().empty()))
      return std::unexpected(codec::invalid_type(payload, "unit variant"));
    return kind;
  }
  return std::unexpected(codec::invalid_type(value, "string or map"));
}

std::expected<std::uint64_t, codec::ReadError> unsigned_from_value(const codec::Value& value,
                                                                   std::uint64_t max,
                                                                   std::string_view type) {
  if (!value.is_integer_literal()) return std::unexpected(codec::invalid_type(value, type));
  const std::string_view text = value.number_text();
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Parsing is done in 64 bits and `max` compared afterwards. With a max of 4294967295, 4294967296
  // parses but exceeds it, while 18446744073709551616 already overflows in `from_chars` and sets
  // `ec`. Negative literals are refused, -0 included.
  if (text.starts_with('-') || ec != std::errc() || end != text.data() + text.size() || out > max)
    return std::unexpected(codec::invalid_value(value, type));
  return out;
}

std::expected<mux::LaneMap, codec::ReadError> lane_map_from_value(const codec::Value& value) {
  if (!value.is_object()) return std::unexpected(codec::invalid_type(value, "a map"));
  mux::LaneMap map;
  // A bad name or number discards the entries read so far, so callers get a whole map or an error.
  // An empty object gives an empty map.
  for (const auto& member : value.members()) {
    auto lane = lane_from_name(member.name);
    if (!lane) return std::unexpected(std::move(lane.error()));
    auto n = unsigned_from_value(member.value, UINT64_MAX, "u64");
    if (!n) return std::unexpected(std::move(n.error()));
    map[*lane] = *n;
  }
  return map;
}

}  // namespace korvik::mux_wire
