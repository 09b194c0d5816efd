/*
 * Reads single members out of a handler's JSON parameters and returns either a checked copy or an
 * error naming the rule that was broken. The readers look the member up through `member`, whose
 * null result covers a missing name and non-object params alike. They then test the type, and
 * after it the content, so the text is touched only once it is known to be a string.
 */
#include "core/params.h"

#include <fmt/format.h>

#include "model/text/utf8_text.h"

namespace korvik::params {

namespace {
CoreErr invalid(std::string message) {
  return CoreErr::with_message("invalid_params", std::move(message));
}
}  // namespace

std::expected<void, CoreErr> require_object(const codec::Json& params) {
  if (!params.is_object()) return std::unexpected(invalid("params must be an object"));
  return {};
}

const codec::Json* member(const codec::Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  // The pointer leads into `params` and is good only while that value lives unchanged. A member
  // holding JSON null gives a non-null pointer, so callers still test its type.
  return it == params.end() ? nullptr : &*it;
}

std::expected<std::string, CoreErr> string(const codec::Json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_string())
    return std::unexpected(invalid(fmt::format("{} is required and must be a string", name)));
  return v->get<std::string>();
}

std::expected<std::string, CoreErr> non_empty_string(const codec::Json& params,
                                                     std::string_view name) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty())
    return std::unexpected(
        invalid(fmt::format("{} is required and must be a non-empty string", name)));
  return v->get<std::string>();
}

std::expected<std::string, CoreErr> trimmed_non_empty_string(const codec::Json& params,
                                                             std::string_view name) {
  auto text = non_empty_string(params, name);
  if (!text) return text;
  // The trimmed view borrows from `text`, which is why the result is copied into a new string
  // before `text` goes.
  std::string_view trimmed = i18n::trim_white_space(*text);
  // Three spaces pass the check in non_empty_string and trim to nothing, so the same message is
  // given again here.
  if (trimmed.empty())
    return std::unexpected(
        invalid(fmt::format("{} is required and must be a non-empty string", name)));
  return std::string(trimmed);
}

bool is_path_safe_id(std::string_view text) {
  // The size counts bytes. The ranges below are plain ASCII, so a slash, a dot, a percent sign or
  // a byte of a non-ASCII character makes the id unfit as a path segment.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, CoreErr> path_safe_id(const codec::Json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (v == nullptr || !v->is_string() || !is_path_safe_id(v->get_ref<const std::string&>()))
    return std::unexpected(
        invalid(fmt::format("{} is required and must match [A-Za-z0-9_-]{{1,128}}", name)));
  return v->get<std::string>();
}

std::expected<std::string, CoreErr> share_id(const codec::Json& params) {
  const auto* v = member(params, "id");
  if (v == nullptr || !v->is_string()) return std::unexpected(invalid("id must be a string"));
  // A grouped or upper-case form is the same id.
  std::string text;
  for (char c : v->get_ref<const std::string&>()) {
    // Dashes are dropped wherever they stand and do not count towards the length: "K7F2-9QD1"
    // becomes "k7f29qd1".
    if (c == '-') continue;
    text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // The letters i, l, o and u are not in the alphabet, so "k7f29qo1" is refused. Lower case is
  // enough here because the loop above has already folded the text.
  constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  bool ok = text.size() == 8;
  for (char c : text) ok = ok && kAlphabet.find(c) != std::string_view::npos;
  if (!ok) return std::unexpected(invalid("id must be 8 characters like k7f29qd1"));
  return text;
}

}  // namespace korvik::params
