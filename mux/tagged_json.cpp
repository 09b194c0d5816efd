/*
 * Splits a tagged message into the index of its tag and a body without the tag, moving the parts
 * out of the caller's value. Both the object and the array path of split_tagged look up the tag
 * through tag_index, so a bad tag gives the same error in either form. keep_last_members is a
 * separate pass over an object that settles repeated names.
 */
#include "mux/tagged_json.h"

#include <unordered_set>

namespace korvik::mux {

namespace {

std::expected<std::size_t, codec::ReadError> tag_index(const codec::Value& tag,
                                                       std::span<const std::string_view> names) {
  if (!tag.is_string()) return std::unexpected(codec::invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == tag.string_value()) return i;
  return std::unexpected(codec::unknown_variant(tag.string_value(), names));
}

}  // namespace

std::expected<TaggedBody, codec::ReadError> split_tagged(codec::Value& root,
                                                         std::span<const std::string_view> names,
                                                         std::string_view expectation) {
  TaggedBody out;
  if (root.is_object()) {
    out.body = codec::Value::object();
    out.body.members().reserve(root.members().size());
    bool tagged = false;
    for (auto& member : root.members()) {
      if (member.name != "type") {
        // Members are moved out as they are met, and an error found later does not put them back,
        // so root is not to be read again after a call.
        out.body.members().push_back(std::move(member));
        continue;
      }
      if (tagged) return std::unexpected(codec::duplicate_field("type"));
      auto kind = tag_index(member.value, names);
      if (!kind) return std::unexpected(std::move(kind.error()));
      out.kind = *kind;
      tagged = true;
    }
    if (!tagged) return std::unexpected(codec::missing_field("type"));
    return out;
  }
  if (root.is_array()) {
    auto& items = root.items();
    if (items.empty()) return std::unexpected(codec::missing_field("type"));
    auto kind = tag_index(items.front(), names);
    if (!kind) return std::unexpected(std::move(kind.error()));
    out.kind = *kind;
    out.body = codec::Value::array();
    out.body.items().reserve(items.size() - 1);
    for (std::size_t i = 1; i < items.size(); ++i) out.body.items().push_back(std::move(items[i]));
    return out;
  }
  return std::unexpected(codec::invalid_type(root, expectation));
}

void keep_last_members(codec::Value& object) {
  if (!object.is_object()) return;
  auto& members = object.members();
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(members.size(), false);
  // Walking from the back makes the first insertion of a name its last occurrence: for a, b, a the
  // flags become false, true, true. The names in seen are views, so members are moved only once
  // every flag is set.
  for (std::size_t i = members.size(); i-- > 0;) keep[i] = seen.insert(members[i].name).second;
  std::vector<codec::Member> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    if (keep[i]) kept.push_back(std::move(members[i]));
  members = std::move(kept);
}

}  // namespace korvik::mux
