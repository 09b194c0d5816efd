/*
 * Translates the relay's control messages between JSON text and the Control variant. Encoding
 * visits the variant and lets Writer build an object whose first member is "type". Decoding parses
 * strictly, finds the tag in either an object or an array, and by_tag picks the message type whose
 * read overload fills the fields from a table. Failures come back as a ReadError, while an
 * unfamiliar tag can still decode as Unknown. The circuit pump uses both directions to answer a
 * Ping with a Pong of the same nonce.
 */
#include "link/relay/control.h"

#include <limits>
#include <span>
#include <vector>

#include "platform/codec/strict_json.h"
#include "platform/codec/utf8.h"

namespace korvik::link_relay {
namespace {

using codec::Presence;
using codec::RecordField;
using codec::Value;

constexpr std::size_t kMaxDepth = 127;

// ---- encoding ----

class Writer {
 public:
  // The type is written here without a comma, which is why key() can put one before each later
  // field without asking whether it is the first. Registered with a lease of 60 becomes
  // {"type":"registered","lease_seconds":60}.
  explicit Writer(std::string_view type) {
    out_ = "{\"type\":";
    text(type);
  }
  Writer& field(std::string_view name, std::string_view value) {
    key(name);
    text(value);
    return *this;
  }
  // Callers widen narrower integers to std::uint64_t themselves: a std::uint8_t converts equally
  // well to this overload and to the bool one, so the bare call would be ambiguous.
  Writer& field(std::string_view name, std::uint64_t value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
  }
  // A string literal passed as a value would land here and be written as true, because a pointer
  // converts to bool before it converts to std::string_view. Pass a std::string or a
  // std::string_view for text.
  Writer& field(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  std::string finish() {
    out_ += '}';
    // Moves the buffer out, so a Writer is spent after finish().
    return std::move(out_);
  }

 private:
  void key(std::string_view name) {
    out_ += ',';
    text(name);
    out_ += ':';
  }
  // Texts come from JSON or from the service, so they are UTF-8; anything else is
  // written with replacement characters rather than failing a message that cannot fail.
  void text(std::string_view value) {
    if (!codec::append_json_string(out_, value))
      codec::append_json_string(out_, codec::to_valid_utf8(value));
  }
  std::string out_;
};

// The visitor for encode. std::visit needs a call for each alternative of the variant, so a new
// message type does not compile until it has one here; by_tag gives no such warning and must be
// extended by hand.
struct Encode {
  std::string operator()(const Control::Register& m) const {
    return Writer("register")
        .field("protocol", std::uint64_t{m.protocol})
        .field("slot", m.slot)
        .field("ticket", m.ticket)
        .finish();
  }
  std::string operator()(const Control::Registered& m) const {
    return Writer("registered").field("lease_seconds", std::uint64_t{m.lease_seconds}).finish();
  }
  std::string operator()(const Control::Incoming& m) const {
    return Writer("incoming")
        .field("circuit", m.circuit)
        .field("lane", m.lane)
        .field("generation", m.generation)
        .field("join_ticket", m.join_ticket)
        .finish();
  }
  std::string operator()(const Control::Join& m) const {
    return Writer("join")
        .field("protocol", std::uint64_t{m.protocol})
        .field("slot", m.slot)
        .field("circuit", m.circuit)
        .field("lane", m.lane)
        .field("generation", m.generation)
        .field("ticket", m.ticket)
        .field("role", m.role)
        .finish();
  }
  std::string operator()(const Control::Ready& m) const {
    return Writer("ready")
        .field("circuit", m.circuit)
        .field("lane", m.lane)
        .field("generation", m.generation)
        .finish();
  }
  std::string operator()(const Control::Ping& m) const {
    return Writer("ping").field("nonce", m.nonce).finish();
  }
  std::string operator()(const Control::Pong& m) const {
    return Writer("pong").field("nonce", m.nonce).finish();
  }
  std::string operator()(const Control::Error& m) const {
    return Writer("error")
        .field("code", m.code)
        .field("message", m.message)
        .field("retryable", m.retryable)
        .finish();
  }
  // The tag that was received is not kept, so an unknown message is not reproduced. The text
  // written here decodes to Unknown again, since by_tag has no branch for "unknown".
  std::string operator()(const Control::Unknown&) const { return Writer("unknown").finish(); }
};

// ---- decoding ----

// An unsigned field narrower than 64 bits: an integer literal within its width.
template <typename T>
codec::FieldReader into_narrow(T& out, std::string_view width) {
  // The reader holds a reference to the field, so the message must outlive it; the read overloads
  // ensure this by using their table before they return. The limit is tested before the cast: for
  // a std::uint8_t 255 passes, while 256 is an error naming the width instead of wrapping to 0.
  return [&out, width](Value& v) -> std::optional<codec::ReadError> {
    auto n = codec::read_u64(v);
    if (!n) return std::move(n.error());
    if (*n > std::numeric_limits<T>::max()) return codec::invalid_value(v, width);
    out = static_cast<T>(*n);
    return std::nullopt;
  };
}

std::optional<codec::ReadError> read(Value& body, Control::Register& m) {
  // The names must match those Encode writes, or a message would not survive a round trip. The
  // array form carries no names, so there the order of the entries is what tells the values apart;
  // keep it when adding a field.
  RecordField f[] = {{"protocol", Presence::Required, into_narrow(m.protocol, "u8")},
                     {"slot", Presence::Required, codec::into(m.slot)},
                     {"ticket", Presence::Required, codec::into(m.ticket)}};
  return codec::read_record(body, "Register", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Registered& m) {
  RecordField f[] = {{"lease_seconds", Presence::Required, into_narrow(m.lease_seconds, "u32")}};
  return codec::read_record(body, "Registered", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Incoming& m) {
  RecordField f[] = {{"circuit", Presence::Required, codec::into(m.circuit)},
                     {"lane", Presence::Required, codec::into(m.lane)},
                     {"generation", Presence::Required, codec::into(m.generation)},
                     {"join_ticket", Presence::Required, codec::into(m.join_ticket)}};
  return codec::read_record(body, "Incoming", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Join& m) {
  RecordField f[] = {{"protocol", Presence::Required, into_narrow(m.protocol, "u8")},
                     {"slot", Presence::Required, codec::into(m.slot)},
                     {"circuit", Presence::Required, codec::into(m.circuit)},
                     {"lane", Presence::Required, codec::into(m.lane)},
                     {"generation", Presence::Required, codec::into(m.generation)},
                     {"ticket", Presence::Required, codec::into(m.ticket)},
                     {"role", Presence::Required, codec::into(m.role)}};
  return codec::read_record(body, "Join", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Ready& m) {
  RecordField f[] = {{"circuit", Presence::Required, codec::into(m.circuit)},
                     {"lane", Presence::Required, codec::into(m.lane)},
                     {"generation", Presence::Required, codec::into(m.generation)}};
  return codec::read_record(body, "Ready", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Ping& m) {
  RecordField f[] = {{"nonce", Presence::Required, codec::into(m.nonce)}};
  return codec::read_record(body, "Ping", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Pong& m) {
  RecordField f[] = {{"nonce", Presence::Required, codec::into(m.nonce)}};
  return codec::read_record(body, "Pong", f);
}
std::optional<codec::ReadError> read(Value& body, Control::Error& m) {
  // Only the code is required, so {"type":"error","code":"peer-disconnected"} is a complete
  // message. The circuit pump decides by the code alone whether to report the end to the session.
  RecordField f[] = {{"code", Presence::Required, codec::into(m.code)},
                     {"message", Presence::Defaulted, codec::into(m.message)},
                     {"retryable", Presence::Defaulted, codec::into(m.retryable)}};
  return codec::read_record(body, "Error", f);
}

template <typename T>
std::expected<Control, codec::ReadError> build(Value& body) {
  T m;
  // A failed read drops the partly filled message, so callers get a whole one or an error.
  if (auto err = read(body, m)) return std::unexpected(std::move(*err));
  return Control{std::move(m)};
}

// body is the whole object including its "type" member, or the array with the tag already taken
// off. Tags are compared exactly, so "Ping" is not "ping" and counts as unknown.
std::expected<Control, codec::ReadError> by_tag(std::string_view tag, Value& body) {
  if (tag == "register") return build<Control::Register>(body);
  if (tag == "registered") return build<Control::Registered>(body);
  if (tag == "incoming") return build<Control::Incoming>(body);
  if (tag == "join") return build<Control::Join>(body);
  if (tag == "ready") return build<Control::Ready>(body);
  if (tag == "ping") return build<Control::Ping>(body);
  if (tag == "pong") return build<Control::Pong>(body);
  if (tag == "error") return build<Control::Error>(body);
  // Unknown skips every member; in the array form the tag must stand alone.
  if (body.is_array() && !body.items().empty())
    return std::unexpected(codec::invalid_length(body.items().size() + 1, "the tag alone"));
  // An unfamiliar tag is not a decoding error here, but the circuit pump treats Unknown like a
  // failed decode: it reports unexpected control and ends the circuit.
  return Control{Control::Unknown{}};
}

}  // namespace

namespace control_codec {

std::string encode(const Control& control) { return std::visit(Encode{}, control.value); }

std::expected<Control, codec::ReadError> decode(std::string_view text) {
  auto parsed = codec::parse_strict(text, {.max_depth = kMaxDepth});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Value& value = *parsed;

  if (value.is_object()) {
    // The scan runs through all members instead of stopping at the first "type", so that a second
    // one is refused rather than silently losing to the first. The tag may stand anywhere in the
    // object.
    const Value* tag = nullptr;
    for (const auto& member : value.members()) {
      if (member.name != "type") continue;
      if (tag) return std::unexpected(codec::duplicate_field("type"));
      tag = &member.value;
    }
    if (!tag) return std::unexpected(codec::missing_field("type"));
    if (!tag->is_string()) return std::unexpected(codec::invalid_type(*tag, "a string"));
    // "type" is no field of any variant, so the record readers skip it.
    const std::string name = tag->string_value();
    return by_tag(name, value);
  }
  if (value.is_array()) {
    auto& items = value.items();
    if (items.empty()) return std::unexpected(codec::invalid_length(0, "a tag"));
    if (!items.front().is_string())
      return std::unexpected(codec::invalid_type(items.front(), "a string"));
    const std::string name = items.front().string_value();
    // Moves everything after the tag into a new array: ["registered",60] gives the name
    // "registered" and the rest [60]. An array with the tag alone leaves an empty rest, which
    // suits an unknown tag but fails a message with required fields.
    Value rest = Value::array(std::vector<Value>(std::make_move_iterator(items.begin() + 1),
                                                 std::make_move_iterator(items.end())));
    return by_tag(name, rest);
  }
  // A bare string, number, boolean or null is valid JSON but has no place for a tag and fields.
  return std::unexpected(codec::invalid_type(value, "a map or a sequence"));
}

}  // namespace control_codec
}  // namespace korvik::link_relay
