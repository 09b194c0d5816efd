// The strict record reader: JSON from outside (server answers, state files, wire
// documents) read into a tree that keeps what the bytes said, and typed records read from
// that tree by one set of rules.
//
// Why a second JSON reader beside json.h: records must be judged on the text as written.
// The lenient codec folds repeated keys, turns "-0" and 30.0 into numbers of its own
// choosing and has no per-format nesting cap. Here:
//   - the input is exactly one value with only white space (space, tab, LF, CR) around it;
//   - nesting is capped per format (`ReadLimits::max_depth`), inside skipped members too;
//   - numbers keep their literal text, so an unsigned field takes only an integer literal
//     in range ("-0", "30.0", "1e3", "-1", "\"5\"" and 2^64 are refused);
//   - objects keep every member in order, repeats included: a record refuses a known
//     field given twice, skips unknown members however often they repeat, and a map
//     reader takes the last value of a repeated name (`Value::find_last`).
// Parsing is one pass without recursion (an explicit stack bounded by the depth cap),
// linear in time; the tree is linear in the input size.
//
// Typical use (a record with a required text, an optional text and a defaulted count):
//
//   struct Session { std::string token; std::optional<std::string> email; std::uint64_t n = 60; };
//   auto value = codec::parse_strict(bytes, {.max_depth = 128});
//   if (!value) return value.error();
//   Session s;
//   codec::RecordField fields[] = {
//       {"token", codec::Presence::Required, codec::into(s.token)},
//       {"email", codec::Presence::Defaulted, codec::into(s.email)},
//       {"n", codec::Presence::Defaulted, codec::into(s.n)},
//   };
//   if (auto err = codec::read_record(*value, "Session", fields)) return *err;
//
// Error texts name what was found and what was expected ("invalid type: null, expected a
// string", "missing field `token`", "invalid length 2, expected struct Resp with 1
// element"); errors from bytes add " at line L column C", errors from a tree do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"

namespace korvik::codec {

enum class ReadErrorKind {
  EndOfInput,          // the bytes stop inside a value
  Syntax,              // not JSON
  TrailingCharacters,  // something other than white space after the value
  TooDeep,             // nesting beyond the format's cap
  InvalidType,         // a value of another JSON type than the field reads
  InvalidValue,        // the right type but out of range (negative u64, map with two keys)
  InvalidLength,       // an array form too short or too long
  UnknownVariant,      // a variant name that is not one of the names
  MissingField,        // a required field is not there
  DuplicateField,      // a known field given twice
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Syntax;
  std::string message;     // e.g. "invalid type: null, expected a string"
  std::size_t line = 0;    // 1-based position of a parse error; 0 for errors from a tree
  std::size_t column = 0;  // 1-based byte column on that line

  // The message, with " at line L column C" for parse errors.
  std::string text() const;
};

struct ReadLimits {
  // The deepest nesting read: with 128, 128 nested containers read and 129 fail; a
  // format that refuses 128 levels passes 127. At most kMaxDepthLimit.
  std::size_t max_depth = 128;
};
inline constexpr std::size_t kMaxDepthLimit = 512;

enum class ValueKind { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value. Numbers keep their literal as written; strings hold their
// escapes resolved (valid UTF-8); objects keep all members in order with repeats.
class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(std::string literal);  // the caller vouches for a JSON number literal
  static Value string(std::string text);
  // Overloads rather than default arguments, and null() defined below Member: clang
  // needs Member complete wherever a Value is built or destroyed.
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  bool is_bool() const { return kind_ == ValueKind::Bool; }
  bool is_number() const { return kind_ == ValueKind::Number; }
  bool is_string() const { return kind_ == ValueKind::String; }
  bool is_array() const { return kind_ == ValueKind::Array; }
  bool is_object() const { return kind_ == ValueKind::Object; }

  bool bool_value() const { return bool_; }
  // The number literal as written, e.g. "-0", "30.0", "1e3".
  std::string_view number_text() const { return text_; }
  // True for a number written without fraction or exponent.
  bool is_integer_literal() const;
  const std::string& string_value() const { return text_; }
  std::string take_string() { return std::move(text_); }

  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }

  // The value of the last member of that name (maps keep the last value), or null.
  const Value* find_last(std::string_view name) const;
  Value* find_last(std::string_view name);

  // What an error says was found: "null", "boolean `true`", "integer `-1`",
  // "floating point `30.0`", "string \"5\"", "sequence", "map".
  std::string unexpected() const;

 private:
  ValueKind kind_ = ValueKind::Null;
  bool bool_ = false;
  std::string text_;  // string contents or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string name;
  Value value;
};

inline Value Value::null() { return Value(); }
inline Value Value::array() { return array(std::vector<Value>{}); }
inline Value Value::object() { return object(std::vector<Member>{}); }

// Parses exactly one JSON value from the bytes (UTF-8; white space only around it).
std::expected<Value, ReadError> parse_strict(std::string_view bytes, const ReadLimits& limits);

// A tree from a value of the lenient codec (results handed over in process), consuming
// it: strings are moved, integers keep their digits and floating-point numbers are
// written with a fraction or exponent, so 30.0 stays no integer. Nesting beyond
// `limits.max_depth` fails with TooDeep.
std::expected<Value, ReadError> from_json(Json&& json, const ReadLimits& limits = {});

// Error builders with the shared wording, for readers written outside this file.
ReadError invalid_type(const Value& found, std::string_view expected);
ReadError invalid_value(const Value& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);

// Field readers. Each consumes the value it reads (texts are moved out).
std::expected<std::string, ReadError> read_string(Value& value);  // expects "a string"
std::expected<bool, ReadError> read_bool(Value& value);           // expects "a boolean"
std::expected<std::uint64_t, ReadError> read_u64(Value& value);   // expects "u64"
std::expected<std::int64_t, ReadError> read_i64(Value& value);    // expects "i64"
// null gives none, anything else goes to the reader.
template <typename T, typename Reader>
std::expected<std::optional<T>, ReadError> read_optional(Value& value, Reader&& reader) {
  if (value.is_null()) return std::optional<T>{};
  auto v = reader(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}
// An array read element by element; any other value expects "a sequence".
template <typename T, typename Reader>
std::expected<std::vector<T>, ReadError> read_list(Value& value, Reader&& reader) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items().size());
  for (auto& item : value.items()) {
    auto v = reader(item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// A variant written as a string ("approved") or as a map of one member ({"approved":
// ...}). `payload` is null for the string form, else the member's value.
struct VariantForm {
  std::size_t index = 0;
  Value* payload = nullptr;
};
// Names compared exactly; a map of no or several members fails expecting "map with a
// single key", other types expecting "string or map".
std::expected<VariantForm, ReadError> read_variant(Value& value,
                                                   std::span<const std::string_view> names);
// The same for variants without data: a map member's value must be null ("unit").
std::expected<std::size_t, ReadError> read_unit_variant(Value& value,
                                                        std::span<const std::string_view> names);

// How a record field behaves when its member (object form) or element (array form) is
// not there.
enum class Presence {
  Required,   // missing field in an object; invalid length at its position in an array
  Optional,   // absent from an object is fine; an array must still reach it
  Defaulted,  // absent is fine in both forms: the field keeps its preset value
};

// Reads one field's value into its place; an error ends the record.
using FieldReader = std::function<std::optional<ReadError>(Value&)>;

struct RecordField {
  std::string_view name;
  Presence presence = Presence::Required;
  FieldReader read;
};

// Reads a record in object form (members in their order, unknown ones skipped, a known
// one twice is a duplicate, then the first missing required field in declaration order)
// or array form (element i is field i; running out at a field that is not Defaulted
// fails with its position, extra elements fail expecting "fewer elements in array").
// Any other value expects "struct {name}". Array-length texts are "struct {name} with N
// elements" ("element" for one field).
std::optional<ReadError> read_record(Value& value, std::string_view name,
                                     std::span<RecordField> fields);

// Field readers that store into a place, for RecordField::read. Texts, booleans, u64,
// optional texts / u64 and i64 (pass `signed_tag`) are covered; other fields write a
// lambda over the readers above.
FieldReader into(std::string& out);
FieldReader into(bool& out);
FieldReader into(std::uint64_t& out);
FieldReader into(std::optional<std::string>& out);
FieldReader into(std::optional<std::uint64_t>& out);
FieldReader into_i64(std::int64_t& out);
template <typename T, typename Reader>
FieldReader into_list(std::vector<T>& out, Reader reader) {
  return [&out, reader](Value& v) -> std::optional<ReadError> {
    auto list = read_list<T>(v, reader);
    if (!list) return std::move(list.error());
    out = std::move(*list);
    return std::nullopt;
  };
}

// Appends `text` as a JSON string: quotes, backslash and control characters escaped,
// everything else as is. False (and nothing appended) when the text is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view text);

}  // namespace korvik::codec
