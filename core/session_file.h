// The signed-in session kept in "session.json": its record, the one reader and the one
// writer of that file, and the operations that replace or forget it. The token is a
// credential: every buffer that held it, the file bytes or the written text is wiped.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/state_files.h"
#include "model/core_api/core_api.h"
#include "platform/codec/strict_json.h"

namespace korvik {

struct SessionFile {
  std::string token;
  std::string user_id;
  std::string device_id;
  std::optional<std::string> auth_method;  // none reads as "password"
  std::optional<std::string> email;

  SessionFile() = default;
  SessionFile(const SessionFile&) = default;
  SessionFile(SessionFile&&) noexcept = default;
  SessionFile& operator=(const SessionFile&) = default;
  SessionFile& operator=(SessionFile&&) noexcept = default;
  ~SessionFile() { wipe_text(token); }

  // The file's bytes: one object or its array form, keys by the strict rules.
  static std::expected<SessionFile, codec::ReadError> parse(std::string_view bytes);
  // Compact JSON, keys in declaration order, absent optional keys left out; none when a
  // text is not valid UTF-8.
  std::optional<std::string> serialize() const;

  // None without a file; "io" for an unreadable, invalid or empty-token file.
  static std::expected<std::optional<SessionFile>, CoreErr> load(const StateDir& dir);
};

namespace session {

// Writes "session.json"; when a previous user id is given and differs, "machine.json"
// goes too (its failure is the result, though the session was written).
std::expected<void, CoreErr> save(const StateDir& dir, const SessionFile& session,
                                  std::optional<std::string_view> previous_user_id);

// Under the auth lock: removes "session.json" only while it still holds `token`, so a
// sign-in that landed after the rejected call keeps its new session.
void forget_if_token(const StateDir& dir, std::string_view token, std::mutex& auth_lock);

// The session's token, or "not_logged_in" "auth.login has not been called".
std::expected<std::string, CoreErr> require(const std::optional<SessionFile>& loaded);

}  // namespace session

namespace auth {
// The handler of "auth.session": {"user_id","device_id","email","auth_method"} from the
// file alone; "not_logged_in" "no session" without one.
CoreResult session(const StateDir& dir);
}  // namespace auth

}  // namespace korvik
