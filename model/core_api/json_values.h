// Small JSON helpers shared by the core's results and the typed client's records.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/strict_json.h"

namespace korvik {

// An object with the members in the order of the entries (a repeated key keeps its first
// place and takes the later value).
inline codec::Json json_object_from_entries(
    std::vector<std::pair<std::string, codec::Json>> entries) {
  codec::Json object = codec::Json::object();
  for (auto& [key, value] : entries) object[key] = std::move(value);
  return object;
}

// The text of a JSON string, moved out; any other value is the reader's invalid-type
// error expecting "a string".
inline std::expected<std::string, codec::ReadError> json_take_string(codec::Value& value) {
  return codec::read_string(value);
}

}  // namespace korvik
