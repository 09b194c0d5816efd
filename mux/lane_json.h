// The JSON forms of lanes, service kinds and per-lane maps. Only names travel in JSON;
// a lane's number lives in the session frame alone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mux/lane.h"
#include "platform/codec/strict_json.h"

namespace korvik::mux {

// Ordered by lane number: interactive, control, bulk, tunnel.
using LaneMap = std::map<Lane, std::uint64_t>;

// {"interactive":9,"tunnel":2}: one member per entry in lane order, {} when empty.
void append_lane_map(std::string& out, const LaneMap& map);

}  // namespace korvik::mux

namespace korvik::mux_wire {

// Exact names only; anything else is an unknown variant listing the names.
std::expected<mux::Lane, codec::ReadError> lane_from_name(std::string_view name);
std::expected<mux::ServiceKind, codec::ReadError> service_kind_from_name(std::string_view name);

// A name as a string, or a map of one member whose name is the service and whose value
// is null or an empty object.
std::expected<mux::ServiceKind, codec::ReadError> service_kind_from_value(
    const codec::Value& value);

// An object of lane names and unsigned integers; a later member for a lane replaces the
// earlier value.
std::expected<mux::LaneMap, codec::ReadError> lane_map_from_value(const codec::Value& value);

// An unsigned integer from an integer literal within [0, max]; `type` names it in errors.
std::expected<std::uint64_t, codec::ReadError> unsigned_from_value(const codec::Value& value,
                                                                   std::uint64_t max,
                                                                   std::string_view type);

// A record field reader that stores such an unsigned integer into `out`.
template <class T>
codec::FieldReader into_unsigned(T& out, std::uint64_t max, std::string_view type) {
  return [&out, max, type](codec::Value& v) -> std::optional<codec::ReadError> {
    auto n = unsigned_from_value(v, max, type);
    if (!n) return std::move(n.error());
    out = static_cast<T>(*n);
    return std::nullopt;
  };
}

}  // namespace korvik::mux_wire
