// The per-account files of the link folder: the trust list of paired phones
// ("trusted-clients.<account>") and the desktop's static Noise key ("host-key.<account>").
// Files are created 0600 and folders 0700 from the start, every write goes through a
// temporary file, and the host key is placed with link(2) so two first starts agree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/crypto/bytes.h"

namespace korvik::link {

enum class TrustErrorKind { InvalidInput, InvalidData, Os };

struct TrustError {
  TrustErrorKind kind = TrustErrorKind::Os;
  std::string message;   // the fixed text, or empty for an OS error
  std::error_code code;  // the OS error

  std::string text() const { return message.empty() ? code.message() : message; }
};

struct TrustedPhone {
  crypto::Bytes32 key{};
  std::string device_id;
  std::string name;
  std::uint64_t paired_at = 0;  // Unix seconds
  bool operator==(const TrustedPhone&) const = default;
};

class TrustStore {
 public:
  TrustStore(std::filesystem::path folder, std::string account_id)
      : folder_(std::move(folder)), account_(std::move(account_id)) {}

  std::expected<std::vector<TrustedPhone>, TrustError> load() const;
  std::expected<void, TrustError> save(std::vector<TrustedPhone> phones) const;
  std::expected<void, TrustError> upsert_phone(const TrustedPhone& phone) const;
  std::expected<void, TrustError> remove_phone(const crypto::Bytes32& key) const;
  std::expected<crypto::Bytes32, TrustError> load_or_create_host_key() const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& account_id() const { return account_; }

 private:
  std::filesystem::path folder_;
  std::string account_;
};

namespace trust {

inline constexpr std::string_view kTrustFile = "trusted-clients";
inline constexpr std::string_view kHostKeyFile = "host-key";
inline constexpr std::uint64_t kLastSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z

bool is_valid_account_id(std::string_view id);
std::expected<std::filesystem::path, TrustError> account_file_path(const TrustStore& store,
                                                                   std::string_view prefix);
std::expected<std::filesystem::path, TrustError> write_temp_file(
    const std::filesystem::path& target, std::string_view bytes);
// None for a missing file.
std::expected<std::optional<crypto::Bytes32>, TrustError> read_host_key(
    const std::filesystem::path& path);
std::string format_utc_timestamp(std::uint64_t unix_seconds);
std::optional<std::uint64_t> parse_utc_timestamp(std::string_view text);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace trust
}  // namespace korvik::link
