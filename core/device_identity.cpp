/*
 * Keeps one private key per state directory and works out the name the device goes by. Nothing is
 * cached here: a call for the key reads the file, and a call for the public key derives it from
 * the private one. Names pass through one filter, first the configured one and then the host's,
 * before the fixed fallback.
 */
#include "core/device_identity.h"

#include <fmt/format.h>

#include "model/text/utf8_text.h"
#include "platform/codec/utf8.h"
#include "platform/crypto/random.h"
#include "platform/crypto/x25519.h"
#include "platform/os/system_facts.h"

namespace korvik::device_identity {

namespace {

// Trimmed and cut to 100 characters; none when nothing is left.
std::optional<std::string> usable_name(std::string_view text) {
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = i18n::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Cuts at the start of character 101, so no character is split: with 150 characters of two bytes
  // each, chars[100] begins at byte 200 and the first 200 bytes stay.
  auto chars = i18n::split_characters(trimmed);
  if (chars.size() <= 100) return std::string(trimmed);
  return std::string(
      trimmed.substr(0, static_cast<std::size_t>(chars[100].data() - trimmed.data())));
}

}  // namespace

std::expected<crypto::SecureKey, CoreErr> load_or_create_key(const StateDir& dir) {
  auto existing = state_files::read(dir, "device.key");
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    wipe_text(**existing);
  } else {
    auto fresh = crypto::random_key();
    if (!fresh) return std::unexpected(CoreErr("io", "device.key: no random bytes"));
    auto bytes = std::string_view(reinterpret_cast<const char*>(fresh->data()), fresh->size());
    // Another caller may have created it meanwhile; its key wins.
    auto written = state_files::write_atomically(dir, "device.key", bytes, true);
    if (!written) return std::unexpected(written.error());
  }
  // Returns what the file holds, not the key made above: if two callers both find no file, the one
  // whose write loses still picks up the winner's key here.
  auto again = state_files::read(dir, "device.key");
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(CoreErr("io", "device.key: missing right after creation"));
  std::string& bytes = **again;
  if (bytes.size() != 32) {
    // Taken before the wipe, so the message does not depend on what wipe_text leaves.
    std::size_t n = bytes.size();
    wipe_text(bytes);
    return std::unexpected(
        CoreErr::with_message("io", fmt::format("device.key: expected 32 bytes, found {}", n)));
  }
  crypto::SecureKey key;
  key.assign(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), 32));
  wipe_text(bytes);
  return key;
}

// May create the key file as a side effect on first use.
std::expected<crypto::Bytes32, CoreErr> public_key(const StateDir& dir) {
  auto key = load_or_create_key(dir);
  if (!key) return std::unexpected(key.error());
  return crypto::x25519_public_key(key->span());
}

std::string device_name_from(std::string_view configured, std::optional<std::string> host) {
  if (auto name = usable_name(configured)) return *name;
  if (host)
    if (auto name = usable_name(*host)) return *name;
  return "Korvik";
}

std::string device_name(const CoreConfig& config) {
  return device_name_from(config.device_name, os::host_name());
}

}  // namespace korvik::device_identity
