// JSON reading and writing for Korvik's state files and wire messages.
//
// Objects keep insertion order (nlohmann ordered_json), so files we rewrite keep the
// user's member order. Parsing is a value-returning call with options, so stricter
// readers (duplicate keys, integer-only numbers, depth caps) are a matter of options
// rather than new entry points.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvik::codec {

using Json = nlohmann::ordered_json;

enum class JsonErrorKind {
  Syntax,        // not JSON at all
  DuplicateKey,  // a key repeated inside one object (only with reject_duplicate_keys)
  TooDeep,       // nesting beyond max_depth
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;  // lower-case English, e.g. "invalid json: ..."
};

struct ParseOptions {
  bool reject_duplicate_keys = false;  // false: the last member of a repeated key wins
  std::size_t max_depth = 0;           // 0: no limit; else the deepest allowed nesting
  bool allow_trailing_bom = false;     // reserved for readers that accept a UTF-8 BOM
};

std::expected<Json, JsonError> parse_json(std::string_view text, const ParseOptions& options = {});

// Compact form: no spaces.
std::string to_compact(const Json& value);
// Pretty form: two-space indentation, one member per line.
std::string to_pretty(const Json& value);

// A record field read either from an object (by name) or from the array form of the
// record (by position), as record readers accept both. Null when absent.
const Json* record_field(const Json& record, std::size_t index, std::string_view name);

// Typed accessors that never throw: nullopt when the member is absent or of another type.
std::optional<std::string> get_string(const Json& value);
std::optional<std::int64_t> get_i64(const Json& value);
std::optional<std::uint64_t> get_u64(const Json& value);
std::optional<double> get_f64(const Json& value);
std::optional<bool> get_bool(const Json& value);

}  // namespace korvik::codec
