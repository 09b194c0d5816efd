/*
 * Writes and reads the three service messages as JSON objects tagged by "type". Writing spells out
 * the members of each alternative by hand, so they must agree with the record tables in
 * read_message. Reading has two entrances, one from bytes and one from a value already parsed;
 * they differ in their preparation and then share read_message, which splits off the tag and fills
 * the matching struct.
 */
#include "mux/service_control.h"

#include <array>

#include "mux/json_text.h"
#include "mux/lane_json.h"
#include "mux/tagged_json.h"

namespace korvik::mux {

void ServiceControl::to_json(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        out += '{';
        append_json_key(out, "type", true);
        // The final else stands for Rejected; a further alternative would land there too, and
        // would compile if it had `code` and `message`.
        if constexpr (std::is_same_v<T, Open>) {
          append_json_string(out, "open");
          append_json_key(out, "service");
          append_json_string(out, service_kind_name(v.service));
          append_json_key(out, "metadata");
          out += '{';
          // The nested object needs its own first-member flag: {"a":"1","b":"2"} gets its comma
          // before "b", and an empty map gives {}.
          bool first = true;
          for (const auto& [key, text] : v.metadata) {
            append_json_key(out, key, first);
            append_json_string(out, text);
            first = false;
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, Opened>) {
          append_json_string(out, "opened");
          append_json_key(out, "service");
          append_json_string(out, service_kind_name(v.service));
        } else {
          append_json_string(out, "rejected");
          append_json_key(out, "code");
          append_json_string(out, v.code);
          append_json_key(out, "message");
          append_json_string(out, v.message);
        }
        out += '}';
      },
      value);
}

}  // namespace korvik::mux

namespace korvik::mux_wire {

namespace {

using codec::ReadError;
using codec::Value;
using mux::ServiceControl;

// The order is that of the cases in read_message: "open" is 0, "opened" is 1, and "rejected", 2,
// reaches the default.
constexpr std::array<std::string_view, 3> tags{"open", "opened", "rejected"};
constexpr std::size_t nesting_cap = 128;

codec::FieldReader into_service(mux::ServiceKind& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    auto kind = service_kind_from_value(v);
    if (!kind) return std::move(kind.error());
    out = *kind;
    return std::nullopt;
  };
}

// One value that is not a string fails the whole map. Entries stored before it stay in `out`, but
// read_message then drops the Open that holds them. If a name occurs twice in the value, the later
// text overwrites the earlier.
codec::FieldReader into_metadata(std::map<std::string, std::string>& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    if (!v.is_object()) return codec::invalid_type(v, "a map");
    for (auto& member : v.members()) {
      auto text = codec::read_string(member.value);
      if (!text) return std::move(text.error());
      out[member.name] = std::move(*text);
    }
    return std::nullopt;
  };
}

std::expected<ServiceControl, ReadError> read_message(Value& root) {
  auto tagged = mux::split_tagged(root, tags, "internally tagged enum ServiceControl");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Value& body = tagged->body;
  using codec::Presence;
  switch (tagged->kind) {
    case 0: {
      ServiceControl::Open open;
      // The readers refer to `open`, so it may be moved out only after read_record. Metadata is
      // required even when there is none, and the writer matches this by putting out an empty
      // object.
      codec::RecordField fields[] = {
          {"service", Presence::Required, into_service(open.service)},
          {"metadata", Presence::Required, into_metadata(open.metadata)},
      };
      if (auto err = codec::read_record(body, "variant ServiceControl::Open", fields))
        return std::unexpected(std::move(*err));
      return ServiceControl{std::move(open)};
    }
    case 1: {
      ServiceControl::Opened opened;
      codec::RecordField fields[] = {
          {"service", Presence::Required, into_service(opened.service)},
      };
      if (auto err = codec::read_record(body, "variant ServiceControl::Opened", fields))
        return std::unexpected(std::move(*err));
      return ServiceControl{opened};
    }
    default: {
      ServiceControl::Rejected rejected;
      codec::RecordField fields[] = {
          {"code", Presence::Required, codec::into(rejected.code)},
          {"message", Presence::Required, codec::into(rejected.message)},
      };
      if (auto err = codec::read_record(body, "variant ServiceControl::Rejected", fields))
        return std::unexpected(std::move(*err));
      return ServiceControl{std::move(rejected)};
    }
  }
}

}  // namespace

std::expected<ServiceControl, ReadError> parse_service_control(std::string_view bytes) {
  auto root = codec::parse_strict(bytes, {.max_depth = nesting_cap});
  if (!root) return std::unexpected(std::move(root.error()));
  return read_message(*root);
}

std::expected<ServiceControl, ReadError> service_control_from_value(Value&& value) {
  Value root = std::move(value);
  // Must come before read_message, which starts with the tag: a repeated "type" has to be settled
  // by then.
  mux::keep_last_members(root);
  return read_message(root);
}

}  // namespace korvik::mux_wire
