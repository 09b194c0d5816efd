/*
 * Converts a RelayControl to JSON text and back, with both directions driven by the static
 * `fields` function that each kind declares. Writing visits the variant, emits the tag and hands
 * each listed field to the write_value overload of its type. Reading parses the text, lets
 * split_tagged turn the tag into an index and calls the reader at that index, which makes one
 * FieldReader per listed field and leaves the filling to read_record. A field of a new type
 * therefore needs both a write_value and a field_reader overload.
 */
#include "mux/relay_control.h"

#include <array>
#include <optional>

#include "mux/json_text.h"
#include "mux/lane_json.h"
#include "mux/tagged_json.h"

namespace korvik::mux {

namespace {

// Without this overload a std::uint8_t argument would convert equally well to the wider integers
// and to bool, and the call would be ambiguous.
void write_value(std::string& out, std::uint8_t v) { append_json_u64(out, v); }
void write_value(std::string& out, std::uint32_t v) { append_json_u64(out, v); }
void write_value(std::string& out, std::uint64_t v) { append_json_u64(out, v); }
void write_value(std::string& out, const std::string& v) { append_json_string(out, v); }
void write_value(std::string& out, const SecretText& v) { append_json_string(out, v.view()); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, RelayRole v) {
  append_json_string(out, v == RelayRole::Daemon ? "daemon" : "client");
}

}  // namespace

void RelayControl::to_json(std::string& out) const {
  std::visit(
      [&out](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        out += '{';
        append_json_key(out, "type", true);
        append_json_string(out, T::tag);
        T::fields(kind, [&out](std::string_view name, const auto& v) {
          append_json_key(out, name);
          write_value(out, v);
        });
        out += '}';
      },
      value);
}

std::string RelayControl::to_json_string() const {
  std::string out;
  // 128 is a starting capacity, not a limit; a longer message makes the string grow.
  out.reserve(128);
  to_json(out);
  return out;
}

}  // namespace korvik::mux

namespace korvik::mux_wire {

namespace {

using codec::Presence;
using codec::ReadError;
using codec::Value;
using mux::RelayControl;

// Refuses nesting 128 deep or deeper.
constexpr std::size_t nesting_cap = 127;

// The position of a name is the index that selects from kind_readers below: "allocated" is 3 in
// both, so swapping two entries in one list alone would fill the wrong struct.
constexpr std::array<std::string_view, 10> kind_names{
    "register", "registered", "connect", "allocated", "incoming",
    "join",     "ready",      "ping",    "pong",      "error"};

codec::FieldReader field_reader(std::uint8_t& out) { return into_unsigned(out, 255, "u8"); }
codec::FieldReader field_reader(std::uint32_t& out) {
  return into_unsigned(out, UINT32_MAX, "u32");
}
codec::FieldReader field_reader(std::uint64_t& out) {
  return into_unsigned(out, UINT64_MAX, "u64");
}
codec::FieldReader field_reader(std::string& out) { return codec::into(out); }
codec::FieldReader field_reader(bool& out) { return codec::into(out); }
codec::FieldReader field_reader(mux::SecretText& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    auto text = codec::read_string(v);
    if (!text) return std::move(text.error());
    out = mux::SecretText(std::move(*text));
    return std::nullopt;
  };
}
// A role carries no content, so a payload passes only if it is null or an empty object; {"x":1} is
// an invalid type. The index follows the order of `roles`, 0 being the daemon.
codec::FieldReader field_reader(mux::RelayRole& out) {
  return [&out](Value& v) -> std::optional<ReadError> {
    static constexpr std::array<std::string_view, 2> roles{"daemon", "client"};
    auto form = codec::read_variant(v, roles);
    if (!form) return std::move(form.error());
    const Value* payload = form->payload;
    if (payload && !payload->is_null() && !(payload->is_object() && payload->members().empty()))
      return codec::invalid_type(*payload, "unit variant");
    out = form->index == 0 ? mux::RelayRole::Daemon : mux::RelayRole::Client;
    return std::nullopt;
  };
}

// `fields` holds readers that refer into `kind`, so the move into the result must wait until
// read_record is done. Members are required apart from two of Error, picked by type and name: a
// register message without "protocol" fails, although the struct presets it to 5.
template <class T>
std::expected<RelayControl, ReadError> read_kind(Value& body) {
  T kind;
  std::vector<codec::RecordField> fields;
  T::fields(kind, [&fields](std::string_view name, auto& place) {
    const bool defaulted =
        std::is_same_v<T, RelayControl::Error> && (name == "message" || name == "retryable");
    fields.push_back(
        {name, defaulted ? Presence::Defaulted : Presence::Required, field_reader(place)});
  });
  const std::string record = "variant RelayControl::" + std::string(T::debug_name);
  if (auto err = codec::read_record(body, record, fields)) return std::unexpected(std::move(*err));
  return RelayControl{std::move(kind)};
}

using KindReader = std::expected<RelayControl, ReadError> (*)(Value&);
constexpr std::array<KindReader, 10> kind_readers{
    read_kind<RelayControl::Register>, read_kind<RelayControl::Registered>,
    read_kind<RelayControl::Connect>,  read_kind<RelayControl::Allocated>,
    read_kind<RelayControl::Incoming>, read_kind<RelayControl::Join>,
    read_kind<RelayControl::Ready>,    read_kind<RelayControl::Ping>,
    read_kind<RelayControl::Pong>,     read_kind<RelayControl::Error>};

}  // namespace

std::expected<RelayControl, ReadError> parse_relay_control(std::string_view bytes) {
  auto root = codec::parse_strict(bytes, {.max_depth = nesting_cap});
  if (!root) return std::unexpected(std::move(root.error()));
  auto tagged = mux::split_tagged(*root, kind_names, "internally tagged enum RelayControl");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return kind_readers[tagged->kind](tagged->body);
}

}  // namespace korvik::mux_wire
