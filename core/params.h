// The parameter rules that the core's handlers share. Every failure is "invalid_params"
// with a message naming the member. Parameters that are not an object read as if every
// member were missing, for the methods that treat them so; the others call
// require_object first.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "model/core_api/core_err.h"
#include "platform/codec/json.h"

namespace korvik::params {

// "params must be an object".
std::expected<void, CoreErr> require_object(const codec::Json& params);
// The member, or null when it is missing or params is no object.
const codec::Json* member(const codec::Json& params, std::string_view name);

// A JSON string: "{name} is required and must be a string".
std::expected<std::string, CoreErr> string(const codec::Json& params, std::string_view name);
// At least one character: "{name} is required and must be a non-empty string".
std::expected<std::string, CoreErr> non_empty_string(const codec::Json& params,
                                                     std::string_view name);
// Non-empty after trimming white space at both ends; the trimmed text.
std::expected<std::string, CoreErr> trimmed_non_empty_string(const codec::Json& params,
                                                             std::string_view name);
// 1 to 128 of A-Z a-z 0-9 _ -: "{name} is required and must match [A-Za-z0-9_-]{1,128}".
bool is_path_safe_id(std::string_view text);
std::expected<std::string, CoreErr> path_safe_id(const codec::Json& params, std::string_view name);
// The member "id" without its dashes, lower-cased: 8 characters of
// "0123456789abcdefghjkmnpqrstvwxyz".
std::expected<std::string, CoreErr> share_id(const codec::Json& params);

}  // namespace korvik::params
