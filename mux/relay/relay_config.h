// The relay transport's settings and its credential: where the bearer credential comes
// from (a fixed text, an owner-only file, a command's output or the caller's callback),
// the checks every loaded credential passes, and the "Authorization" value made of it.
// Every buffer that holds a credential is wiped before it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mux/errors.h"
#include "mux/secret_text.h"
#include "platform/async/task.h"

namespace korvik::mux {

inline constexpr std::size_t MAX_RELAY_CREDENTIAL = 4096;

class RelayCredentialSource {
 public:
  using Callback = std::function<async::Task<std::optional<SecretText>>()>;
  struct Command {
    std::string program;  // looked up on PATH
    std::vector<std::string> args;
    Duration timeout{};
  };

  static std::shared_ptr<const RelayCredentialSource> fixed(SecretText credential);
  static std::shared_ptr<const RelayCredentialSource> file(std::filesystem::path path);
  static std::shared_ptr<const RelayCredentialSource> command(Command command);
  static std::shared_ptr<const RelayCredentialSource> callback(Callback callback);

  // Reads the source afresh; failures are provider failures "relay credential source …".
  async::Task<std::expected<SecretText, TransportError>> load() const;

 private:
  std::variant<SecretText, std::filesystem::path, Command, Callback> kind_;
};

struct RelayTransportConfig {
  std::string slot;
  Duration control_timeout{};
  std::size_t frame_limit = 0;
  std::shared_ptr<const RelayCredentialSource> credentials;

  static std::expected<RelayTransportConfig, TransportError> make(
      std::string slot, Duration control_timeout, std::size_t frame_limit,
      std::shared_ptr<const RelayCredentialSource> credentials);
};

}  // namespace korvik::mux

namespace korvik::mux_relay {

std::expected<void, mux::TransportError> validate_slot(std::string_view slot);
// Trimmed of white space, 1 to 4,096 visible ASCII bytes; the input is wiped either way.
std::expected<mux::SecretText, mux::TransportError> credential_from_bytes(std::string bytes);
// "Bearer " and the credential, refused when it holds a control character.
std::expected<mux::SecretText, mux::TransportError> authorization_value(
    const mux::SecretText& credential);
// A started credential command: its process and the read end of its standard output.
// Dropping it closes that end and, unless the child was reaped, kills the child's process
// group (the command and whatever it started) and reaps the child.
class CredentialChild {
 public:
  CredentialChild(int pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  CredentialChild(const CredentialChild&) = delete;
  CredentialChild& operator=(const CredentialChild&) = delete;
  ~CredentialChild();

  int pid() const { return pid_; }
  int take_stdout();
  void set_reaped() { reaped_ = true; }

 private:
  int pid_;
  int stdout_fd_;
  bool reaped_ = false;
};

// The command's output (at most 4,096 bytes of UTF-8) once it ended with success, else a
// provider failure "relay credential source …". On a read failure, output too large or
// not UTF-8 it returns at once without waiting for the child.
async::Task<std::expected<mux::SecretText, mux::TransportError>> run_credential_command(
    CredentialChild& child);

// A regular file, not a link, owned by this user with no group or other bits, at most
// 4,097 bytes; blocking.
std::expected<std::string, std::error_code> read_owner_only_secret_file(
    const std::filesystem::path& path);

}  // namespace korvik::mux_relay
