/*
 * Wraps the nlohmann parser and writer so that failures come back as values and not as exceptions.
 * parse_json adds optional checks for depth and repeated keys through the parser's callback; the
 * accessors then read single values from the tree and return an empty result when the type or
 * range does not fit.
 */
#include "platform/codec/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace korvik::codec {

std::expected<Json, JsonError> parse_json(std::string_view text, const ParseOptions& options) {
  // Duplicate detection and depth caps run in the parser callback, before the value is
  // stored, so a hostile document cannot build a huge tree first.
  std::vector<std::set<std::string>> keys;  // one key set per open object
  std::optional<JsonError> failure;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    // Returning false only discards a value, and the parser goes on reading. This keeps the first
    // failure and makes the rest of the input be discarded too.
    if (failure) return false;
    using E = Json::parse_event_t;
    // The outermost container arrives with depth 0, hence the + 1: with max_depth 1, "[1]" passes
    // and "[[1]]" fails at the inner bracket.
    if ((event == E::object_start || event == E::array_start) && options.max_depth != 0 &&
        static_cast<std::size_t>(depth) + 1 > options.max_depth) {
      failure = JsonError{JsonErrorKind::TooDeep, "invalid json: nesting is too deep"};
      return false;
    }
    if (options.reject_duplicate_keys) {
      if (event == E::object_start) {
        keys.emplace_back();
      } else if (event == E::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == E::key && !keys.empty()) {
        auto name = parsed.get<std::string>();
        if (!keys.back().insert(name).second) {
          failure = JsonError{JsonErrorKind::DuplicateKey,
                              fmt::format("invalid json: duplicate key \"{}\"", name)};
          return false;
        }
      }
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (failure) return std::unexpected(*failure);
    return value;
  } catch (const Json::exception& e) {
    // A syntax error further on must not hide the failure that the callback found first.
    if (failure) return std::unexpected(*failure);
    return std::unexpected(
        JsonError{JsonErrorKind::Syntax, fmt::format("invalid json: {}", e.what())});
  }
}

std::string to_compact(const Json& value) {
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json* record_field(const Json& record, std::size_t index, std::string_view name) {
  if (record.is_object()) {
    auto it = record.find(name);
    // Points into the record, so it holds only while the record is unchanged. A member that is
    // present but null gives a pointer to a null value, not nullptr.
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array()) {
    return index < record.size() ? &record[index] : nullptr;
  }
  return nullptr;
}

std::optional<std::string> get_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::int64_t> get_i64(const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer() is also true for unsigned values; those above INT64_MAX would turn
    // negative in the conversion.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative number may still be stored as signed, for example when it was set from an int.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> get_f64(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> get_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace korvik::codec
