// Messages tagged by their member "type": in object form the tag may come anywhere and
// the other members are the body; in array form the tag comes first and the remaining
// elements are the body in field order. Shared by the service and relay controls.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/codec/strict_json.h"

namespace korvik::mux {

struct TaggedBody {
  std::size_t kind = 0;  // index into the names
  codec::Value body;     // an object or an array without the tag
};

// A second "type" is a duplicate field, none a missing one, a tag of another type an
// invalid type and an unknown name an unknown variant. Any value that is neither object
// nor array fails expecting `expectation`.
std::expected<TaggedBody, codec::ReadError> split_tagged(codec::Value& root,
                                                         std::span<const std::string_view> names,
                                                         std::string_view expectation);

// Drops every member of an object whose name comes again later, so the last value
// counts: the view of a generic value, which cannot hold a name twice.
void keep_last_members(codec::Value& object);

}  // namespace korvik::mux
