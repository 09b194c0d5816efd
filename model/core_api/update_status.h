// What the views know of updates, from the core's version check, and the one check that
// every link passes before it is opened in the browser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/core_api/core_err.h"
#include "model/core_api/records.h"

namespace korvik {

namespace urls {
// At least 9 bytes, "https://" first (ASCII case ignored), and no control character or
// white space anywhere. Text that is not valid UTF-8 is refused.
bool is_safe_https_url(std::string_view text);
}  // namespace urls

struct UpdateStatus {
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  struct Available {
    std::string latest_version;
    std::optional<std::string> download_url;  // as sent; read through download_url()
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Required {
    std::string min_version;
    std::optional<std::string> download_url;
    friend bool operator==(const Required&, const Required&) = default;
  };
  // Any other answer, and every failed check.
  struct Unrecognized {
    friend bool operator==(const Unrecognized&, const Unrecognized&) = default;
  };

  std::variant<Unrecognized, UpToDate, Available, Required> state;

  static UpdateStatus from_result(std::expected<VersionInfo, CoreErr> result);
  static UpdateStatus from_version_info(VersionInfo info);

  // The download URL of Available and Required when it passes urls::is_safe_https_url.
  std::optional<std::string_view> download_url() const;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

namespace update_banner {
// "Update Available: {}" (or Vietnamese) for Available only.
std::optional<std::string> title(const UpdateStatus& status, bool english);
}  // namespace update_banner

}  // namespace korvik
