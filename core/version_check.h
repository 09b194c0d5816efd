// "version.check": asks the account server which versions it still accepts and which is
// the newest, and tells whether this copy must, may or need not be updated. Versions
// compare by Semantic Versioning 2.0.0 precedence and are strict about their form: a text
// that does not parse never makes this copy older.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core_config.h"
#include "core/records_machines.h"
#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace version {

struct Parsed {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // A numeric identifier or an alphanumeric one; build metadata is checked and dropped.
  std::vector<std::variant<std::uint64_t, std::string>> pre_release;
};

CoreResult check(CoreCall& call);
// {"status", "min_version", "latest_version", "download_url"}; cannot fail.
codec::Json evaluate(const CoreConfig& config, const VersionResponse& answer);
// True only when both texts parse and `a` has lower precedence than `b`.
bool is_older(std::string_view a, std::optional<std::string_view> b);
std::optional<Parsed> parse(std::string_view text);

}  // namespace version
}  // namespace korvik
