// What every record exchanged with the account server, and every core state file, shares:
// one reading rule (the whole input is one value, at most 128 levels deep, read by the
// strict reader in object or array form) and one writer of compact JSON bodies.
//
// Bodies may carry a password, a code or a token, so the writer builds them in a buffer
// that wipes every allocation it gives up while growing, and wipes itself at the end.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/codec/strict_json.h"

namespace korvik {

using RecordError = std::optional<codec::ReadError>;  // none: read

namespace records {

inline constexpr codec::ReadLimits kLimits{.max_depth = 128};

// Reads one record of type T from a parsed value through its `read_fields` overload.
template <typename T>
std::expected<T, codec::ReadError> element(codec::Value& value) {
  T out;
  if (auto err = read_fields(value, out)) return std::unexpected(std::move(*err));
  return out;
}

// The whole input as one record of type T.
template <typename T>
std::expected<T, codec::ReadError> parse(std::string_view bytes) {
  auto value = codec::parse_strict(bytes, kLimits);
  if (!value) return std::unexpected(std::move(value.error()));
  return element<T>(*value);
}

template <std::size_t N>
RecordError record(codec::Value& value, std::string_view name,
                   std::array<codec::RecordField, N> fields) {
  return codec::read_record(value, name, fields);
}

// A list field whose elements are records of type T, in either form.
template <typename T>
codec::FieldReader into_records(std::vector<T>& out) {
  return codec::into_list<T>(out, [](codec::Value& v) { return element<T>(v); });
}

// One field of a record spelt once, for both directions: its name, how it may be absent
// and where it lives. The member's type picks the reader (`codec::into`) and the writers.
template <typename Record, typename Member>
struct Field {
  std::string_view name;
  codec::Presence presence;
  Member Record::*member;
};
template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, codec::Presence presence,
                                      Member Record::*member) {
  return {name, presence, member};
}

// Reads `out` by its field table.
template <typename Record, typename... Members>
RecordError read_by(codec::Value& value, std::string_view name, Record& out,
                    const std::tuple<Field<Record, Members>...>& fields) {
  return std::apply(
      [&](const auto&... f) {
        std::array<codec::RecordField, sizeof...(Members)> list{
            codec::RecordField{f.name, f.presence, codec::into(out.*f.member)}...};
        return codec::read_record(value, name, list);
      },
      fields);
}

namespace detail {
template <typename T>
codec::Json json_value(const T& v) {
  return codec::Json(v);
}
template <typename T>
codec::Json json_value(const std::optional<T>& v) {
  return v ? codec::Json(*v) : codec::Json(nullptr);
}
}  // namespace detail

// The record as a JSON object, every field in table order; an absent optional as null.
template <typename Record, typename... Members>
codec::Json json_by(const Record& record, const std::tuple<Field<Record, Members>...>& fields) {
  codec::Json object = codec::Json::object();
  std::apply(
      [&](const auto&... f) {
        ((object[std::string(f.name)] = detail::json_value(record.*f.member)), ...);
      },
      fields);
  return object;
}

// A field read whatever its JSON type; only the literal `true` counts.
codec::FieldReader into_literal_true(bool& out);
// An unsigned 32-bit integer literal.
codec::FieldReader into_u32(std::uint32_t& out);

}  // namespace records

// A credential's text: a string that is wiped (spare capacity included) when it goes.
struct WipedText : std::string {
  using std::string::string;
  WipedText() = default;
  WipedText(const WipedText&) = default;
  WipedText(WipedText&&) noexcept = default;
  WipedText& operator=(const WipedText&) = default;
  WipedText& operator=(WipedText&&) noexcept = default;
  ~WipedText();
};

// Text that wipes its whole allocation whenever it gives one up.
class WipingBuffer {
 public:
  explicit WipingBuffer(std::size_t capacity);
  ~WipingBuffer();
  WipingBuffer(const WipingBuffer&) = delete;
  WipingBuffer& operator=(const WipingBuffer&) = delete;

  void append(std::string_view bytes);
  void append(char c) { append(std::string_view(&c, 1)); }
  std::string_view view() const { return text_; }
  // Hands the text over; the caller wipes it.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Compact JSON objects: keys in the order written, no white space.
class JsonBodyWriter {
 public:
  explicit JsonBodyWriter(std::size_t capacity = 128);

  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void unsigned_number(std::string_view key, std::uint64_t value);
  // A nested object as the value of `key`, until end_object.
  void begin_object(std::string_view key);
  void end_object();

  // The closed text, or none when a text was not valid UTF-8. The caller wipes it.
  std::optional<std::string> finish();

 private:
  void key(std::string_view name);
  void json_string(std::string_view text);

  WipingBuffer out_;
  int depth_ = 0;
  bool first_ = true;
  bool ok_ = true;
};

namespace records {

namespace detail {
inline void write_value(JsonBodyWriter& w, std::string_view key, const std::string& v) {
  w.string(key, v);
}
inline void write_value(JsonBodyWriter& w, std::string_view key, bool v) { w.boolean(key, v); }
inline void write_value(JsonBodyWriter& w, std::string_view key, std::uint64_t v) {
  w.unsigned_number(key, v);
}
template <typename T>
void write_value(JsonBodyWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) write_value(w, key, *v);
}
}  // namespace detail

// The record's fields in table order into `w`; an absent optional is left out.
template <typename Record, typename... Members>
void write_by(JsonBodyWriter& w, const Record& record,
              const std::tuple<Field<Record, Members>...>& fields) {
  std::apply([&](const auto&... f) { (detail::write_value(w, f.name, record.*f.member), ...); },
             fields);
}

}  // namespace records

}  // namespace korvik
