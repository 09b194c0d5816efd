/*
 * Keeps the signed-in session on disk as "session.json". Loading runs from state_files::read
 * through parse to a checked record; saving runs from serialize to an atomic write, and one field
 * table serves both directions. Load and save wipe the raw text before they look at the outcome,
 * so their failure returns are covered too. A load has three outcomes, an error, no file or a
 * session, and the callers below treat each one separately.
 */
#include "core/session_file.h"

#include <fmt/format.h>

#include "core/records_io.h"
#include "model/core_api/json_values.h"
#include "platform/codec/strict_json.h"

namespace korvik {

namespace {
using codec::Presence;
using records::field;
// Shared by parse and serialize, so a key renamed here changes on both sides at once. The two
// Defaulted entries are the struct's optional members.
constexpr std::tuple kFields{field("token", Presence::Required, &SessionFile::token),
                             field("user_id", Presence::Required, &SessionFile::user_id),
                             field("device_id", Presence::Required, &SessionFile::device_id),
                             field("auth_method", Presence::Defaulted, &SessionFile::auth_method),
                             field("email", Presence::Defaulted, &SessionFile::email)};
}  // namespace

std::expected<SessionFile, codec::ReadError> SessionFile::parse(std::string_view bytes) {
  auto value = codec::parse_strict(bytes, records::kLimits);
  if (!value) return std::unexpected(value.error());
  SessionFile s;
  // The error is held back until the loops below have wiped the tree. On the error return, the
  // destructor of s wipes a token that was already read.
  auto err = records::read_by(*value, "SessionFile", s, kFields);
  // The tree may still hold the token when reading stopped early.
  for (auto& m : value->members())
    if (m.value.is_string()) {
      std::string t = m.value.take_string();
      wipe_text(t);
    }
  for (auto& item : value->items())
    if (item.is_string()) {
      std::string t = item.take_string();
      wipe_text(t);
    }
  if (err) return std::unexpected(std::move(*err));
  return s;
}

std::optional<std::string> SessionFile::serialize() const {
  JsonBodyWriter w;
  records::write_by(w, *this, kFields);
  return w.finish();
}

std::expected<std::optional<SessionFile>, CoreErr> SessionFile::load(const StateDir& dir) {
  auto bytes = state_files::read(dir, "session.json");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<SessionFile>{};
  auto parsed = parse(**bytes);
  // Taken before the wipe, which empties the string; afterwards the message would report 0 bytes.
  std::size_t length = (*bytes)->size();
  wipe_text(**bytes);
  if (!parsed) {
    return std::unexpected(CoreErr::with_message(
        "io", fmt::format("session.json: not a valid session ({} bytes)", length)));
  }
  // Gives callers of load a rule to rely on: a session it returns has a non-empty token.
  if (parsed->token.empty()) return std::unexpected(CoreErr("io", "session.json: empty token"));
  return std::optional<SessionFile>(std::move(*parsed));
}

namespace session {

std::expected<void, CoreErr> save(const StateDir& dir, const SessionFile& s,
                                  std::optional<std::string_view> previous_user_id) {
  auto text = s.serialize();
  if (!text) return std::unexpected(CoreErr("io", "session is not serializable"));
  auto written = state_files::write_atomically(dir, "session.json", *text, false);
  // Wiped before the result is checked, so a failed write does not leave the token in this buffer.
  wipe_text(*text);
  if (!written) return std::unexpected(written.error());
  // Without a previous id the machine file stays. With previous "u1" and a new session for "u2" it
  // is removed, but only after the new session is on disk.
  if (previous_user_id && *previous_user_id != s.user_id)
    return state_files::remove(dir, "machine.json");
  return {};
}

void forget_if_token(const StateDir& dir, std::string_view token, std::mutex& auth_lock) {
  // Held across both load and remove, so no other holder of the lock can replace the file between
  // the comparison and the removal.
  std::lock_guard lock(auth_lock);
  auto loaded = SessionFile::load(dir);
  // A file that cannot be loaded is left alone, since its token cannot be compared.
  if (!loaded || !*loaded) return;
  if ((*loaded)->token == token) (void)state_files::remove(dir, "session.json");
}

std::expected<std::string, CoreErr> require(const std::optional<SessionFile>& loaded) {
  if (!loaded) return std::unexpected(CoreErr("not_logged_in", "auth.login has not been called"));
  return loaded->token;
}

}  // namespace session

namespace auth {

CoreResult session(const StateDir& dir) {
  auto loaded = SessionFile::load(dir);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(CoreErr("not_logged_in", "no session"));
  auto& s = **loaded;
  return json_object_from_entries({
      {"user_id", s.user_id},
      {"device_id", s.device_id},
      {"email", s.email ? codec::Json(*s.email) : codec::Json(nullptr)},
      {"auth_method", s.auth_method.value_or("password")},
  });
}

}  // namespace auth
}  // namespace korvik
