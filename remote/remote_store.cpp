/*
 * Keeps a client's own key pair, the daemons it knows and a map of slots to daemon fingerprints as
 * small JSON files in one folder. Loading goes through a bounded read, a strict parse and a field
 * table per record; a missing file counts as a fresh record, while a damaged one is an error.
 * Saving builds the whole text and swaps it in by rename. The three operations that may change a
 * file hold one process-wide lock from load to save, whereas lookups take no lock and rely on the
 * rename to see either the old file or the new one.
 */
#include "remote/remote_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "model/file_store.h"
#include "platform/codec/base64.h"
#include "platform/codec/strict_json.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::remote::remote_store {

namespace {

namespace fs = std::filesystem;

// Held across a whole load, change and save, so that two threads cannot both start from the same
// old record and lose one update. It is not recursive: the loaders and write_atomically leave it
// alone because they run while a caller holds it. It does not reach other processes.
std::mutex g_store_lock;
// Together with the process id this gives each write its own temporary name, even when two threads
// write at once.
std::atomic<std::uint64_t> g_temp_counter{0};
constexpr std::size_t kMaxStoreFile = 1024 * 1024;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Returns the unexpected wrapper itself, so one call fits functions with different success types.
std::unexpected<StoreError> fail(StoreError::Kind kind, std::string message) {
  return std::unexpected(StoreError{kind, std::move(message)});
}

// The file's bytes, none when it is missing.
std::expected<std::optional<std::string>, StoreError> read_store_file(const fs::path& path) {
  // The size limit keeps an oversized file from being loaded into memory; it comes back as
  // TooLarge and is reported as Unreadable.
  auto file = file_store::read_bounded(path, kMaxStoreFile);
  switch (file.status) {
    case file_store::FileRead::Status::Read:
      return std::optional(std::move(file.bytes));
    case file_store::FileRead::Status::Missing:
      // Absence is a success with no value, so callers can begin a new record. The other failures
      // stay errors, which keeps a file that exists but cannot be read from being taken for an
      // empty one and then overwritten.
      return std::optional<std::string>{};
    case file_store::FileRead::Status::NotRegular:
      return fail(StoreError::Kind::Unreadable,
                  fmt::format("could not read {}: not a regular file", path.string()));
    case file_store::FileRead::Status::TooLarge:
      return fail(
          StoreError::Kind::Unreadable,
          fmt::format("could not read {}: larger than {} bytes", path.string(), kMaxStoreFile));
    case file_store::FileRead::Status::Failed:
      break;
  }
  return fail(StoreError::Kind::Unreadable,
              fmt::format("could not read {}: {}", path.string(), file.error.text()));
}

std::unexpected<StoreError> invalid(const fs::path& path, const codec::ReadError& e) {
  return fail(StoreError::Kind::Invalid,
              fmt::format("{} is not valid state: {}", path.string(), e.text()));
}

// The returned reader keeps a reference to out, so it must be used while that variable is alive.
// 4294967295 is accepted and 4294967296 is refused instead of being cut to 0.
codec::FieldReader into_u32(std::uint32_t& out) {
  return [&out](codec::Value& v) -> std::optional<codec::ReadError> {
    auto n = codec::read_u64(v);
    if (!n) return n.error();
    if (*n > 0xFFFFFFFFu) return codec::invalid_value(v, "u32");
    out = static_cast<std::uint32_t>(*n);
    return std::nullopt;
  };
}

// A map of texts to records; a repeated name keeps its last value.
template <typename T, typename Read>
codec::FieldReader into_map(std::map<std::string, T>& out, Read read) {
  return [&out, read](codec::Value& v) -> std::optional<codec::ReadError> {
    if (!v.is_object()) return codec::invalid_type(v, "a map");
    for (auto& m : v.members()) {
      // A new item for each entry, so no field carries over from the one before. An error part way
      // leaves earlier entries in out; load_record then drops the whole record.
      T item;
      if (auto e = read(m.value, item)) return e;
      out.insert_or_assign(m.name, std::move(item));
    }
    return std::nullopt;
  };
}

template <typename Record>
std::expected<Record, StoreError> load_record(const fs::path& path,
                                              std::optional<codec::ReadError> (*read)(codec::Value&,
                                                                                      Record&)) {
  auto bytes = read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  Record record;
  // No file yet: the default-constructed record is the answer, and nothing is written to disk.
  if (!*bytes) return record;
  auto value = codec::parse_strict(**bytes, {.max_depth = file_store::kMaxJsonDepth});
  if (!value) return invalid(path, value.error());
  if (auto e = read(*value, record)) return invalid(path, *e);
  return record;
}

std::optional<codec::ReadError> read_daemons(codec::Value& v, PlainDaemons& r) {
  codec::RecordField fields[] = {
      {"version", codec::Presence::Required, into_u32(r.version)},
      {"daemons", codec::Presence::Required,
       into_map(r.daemons,
                [](codec::Value& d, PlainDaemon& out) -> std::optional<codec::ReadError> {
                  // Built anew for each entry, because the readers refer to that entry's own out.
                  codec::RecordField f[] = {
                      {"name", codec::Presence::Required, codec::into(out.name)},
                      {"public_key", codec::Presence::Required, codec::into(out.public_key)}};
                  return codec::read_record(d, "PlainDaemon", f);
                })},
  };
  return codec::read_record(v, "PlainDaemons", fields);
}

std::optional<codec::ReadError> read_slots(codec::Value& v, SlotMap& r) {
  codec::RecordField fields[] = {
      {"version", codec::Presence::Required, into_u32(r.version)},
      {"slots", codec::Presence::Required,
       into_map(r.slots,
                [](codec::Value& s, std::string& out) -> std::optional<codec::ReadError> {
                  auto text = codec::read_string(s);
                  if (!text) return text.error();
                  out = std::move(*text);
                  return std::nullopt;
                })},
  };
  return codec::read_record(v, "SlotMap", fields);
}

// The serializers put the result in place without quotes of their own, so it has to be a complete
// JSON string. Names are free text and need the escaping.
std::string json_text(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

std::string key_text(std::span<const std::uint8_t> key) { return codec::base64url_encode(key); }

}  // namespace

// Writes the layout that read_daemons reads back, so the field names must change in both. The map
// is sorted by fingerprint, so equal records give equal text.
std::string serialize_daemons(const PlainDaemons& record) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"daemons\": ", record.version);
  if (record.daemons.empty()) return out + "{}\n}";
  out += "{\n";
  std::size_t i = 0;
  for (const auto& [fingerprint, daemon] : record.daemons) {
    // The counter is raised before the comparison: with two daemons the first gives 1 < 2 and a
    // comma, the second 2 < 2 and none, since strict JSON allows no trailing comma.
    out += fmt::format("    {}: {{\n      \"name\": {},\n      \"public_key\": {}\n    }}{}\n",
                       json_text(fingerprint), json_text(daemon.name), json_text(daemon.public_key),
                       ++i < record.daemons.size() ? "," : "");
  }
  return out + "  }\n}";
}

std::string serialize_slots(const SlotMap& record) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"slots\": ", record.version);
  if (record.slots.empty()) return out + "{}\n}";
  out += "{\n";
  std::size_t i = 0;
  for (const auto& [slot, fingerprint] : record.slots)
    out += fmt::format("    {}: {}{}\n", json_text(slot), json_text(fingerprint),
                       ++i < record.slots.size() ? "," : "");
  return out + "  }\n}";
}

std::expected<PlainDaemons, StoreError> load_known_daemons(const fs::path& path) {
  return load_record<PlainDaemons>(path, read_daemons);
}

std::expected<SlotMap, StoreError> load_slots(const fs::path& path) {
  return load_record<SlotMap>(path, read_slots);
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader never meets a half-written file. Being in the same folder keeps the rename within one
// file system. For x.json, process 42 and counter 0 the name is x.tmp42-0.
std::expected<void, StoreError> write_atomically(const fs::path& path, std::string_view bytes) {
  std::uint64_t n = g_temp_counter.fetch_add(1);
  fs::path temp =
      path.parent_path() / fmt::format("{}.tmp{}-{}", path.stem().string(), ::getpid(), n);
  // Owner-only from the first byte: the identity file holds a private key.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(StoreError::Kind::Unwritable,
                fmt::format("could not write {}: {}", temp.string(), system_text(errno)));
  ::fchmod(fd, 0600);
  // Doubles as the state of the write: while it is empty all went well, and once set it skips the
  // remaining steps up to the cleanup.
  std::string failure;
  std::size_t done = 0;
  while (done < bytes.size() && failure.empty()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal interrupted the call before any byte was written, so the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0)
      failure = system_text(errno);
    else if (w == 0)
      failure = "failed to write whole buffer";
    else
      done += static_cast<std::size_t>(w);
  }
  // The bytes must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  if (failure.empty() && ::fsync(fd) != 0) failure = system_text(errno);
  ::close(fd);
  if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0)
    failure = fmt::format("could not replace {}: {}", path.string(), system_text(errno));
  // The target has not been replaced here, so only the temporary file needs removing.
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return fail(StoreError::Kind::Unwritable, std::move(failure));
  }
  return {};
}

// Accepts text that decodes to exactly 32 bytes: 42 characters give 31 bytes and end in BadKey.
// The private key passes through here too, which is why the decoded buffer is wiped; wiping the
// returned copy is up to the caller.
std::expected<Key32, StoreError> decode_key(std::string_view text) {
  auto bytes = codec::base64url_decode(text);
  if (!bytes)
    return fail(StoreError::Kind::BadKey,
                fmt::format("daemon public key is not base64url: {}", codec::text(bytes.error())));
  if (bytes->size() != 32) {
    std::size_t size = bytes->size();
    crypto::wipe(std::span(*bytes));
    return fail(StoreError::Kind::BadKey,
                fmt::format("daemon public key is {} bytes, expected 32", size));
  }
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::wipe(std::span(*bytes));
  return key;
}

std::expected<ClientIdentity, StoreError> load_or_create_identity(const fs::path& dir) {
  // Each missing folder is made owner-only.
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(StoreError::Kind::Unwritable,
                  fmt::format("could not create {}: {}", dir.string(), system_text(errno)));
  }
  // Covers both the check for a file and the creation of one, so two threads cannot each find none
  // and generate different identities.
  std::lock_guard lock(g_store_lock);
  fs::path path = dir / kIdentityFile;
  auto bytes = read_store_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string private_key;
  if (*bytes) {
    auto value = codec::parse_strict(**bytes, {.max_depth = file_store::kMaxJsonDepth});
    // Wiped before the parse result is looked at, so the early return for invalid JSON leaves no
    // raw file text behind either.
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>((*bytes)->data()), (*bytes)->size()));
    if (!value) return invalid(path, value.error());
    std::uint32_t version = 0;
    codec::RecordField fields[] = {
        {"version", codec::Presence::Required, into_u32(version)},
        {"private_key", codec::Presence::Required, codec::into(private_key)}};
    if (auto e = codec::read_record(*value, "PlainIdentity", fields)) return invalid(path, *e);
  }
  auto wipe_text = [](std::string& t) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(t.data()), t.size()));
  };
  ClientIdentity identity{{dir}, {dir}, {}};
  // A stored key is decoded and the pair rebuilt from its private half. With no file, or an empty
  // text in it, control falls through to generating a new pair.
  if (!private_key.empty()) {
    auto key = decode_key(private_key);
    wipe_text(private_key);
    if (!key) return std::unexpected(key.error());
    identity.keypair = mux::StaticKeypair::from_private(*key);
    crypto::wipe(std::span(*key));
    return identity;
  }
  auto generated = mux::StaticKeypair::generate();
  if (!generated)
    return fail(StoreError::Kind::NoRandomness,
                fmt::format("secure randomness failed: {}", crypto::text(generated.error())));
  std::string text = key_text(generated->private_key.span());
  std::string file =
      fmt::format("{{\n  \"version\": 1,\n  \"private_key\": {}\n}}", json_text(text));
  // The result is held back until both texts containing the key are wiped, so success and failure
  // are cleaned up alike.
  auto written = write_atomically(path, file);
  wipe_text(text);
  wipe_text(file);
  // A key that could not be saved is cleared and not handed out, since the next start would not
  // find it again.
  if (!written) {
    generated->private_key.clear();
    return std::unexpected(written.error());
  }
  identity.keypair = std::move(*generated);
  return identity;
}

std::expected<std::optional<Key32>, StoreError> find_known_daemon(const KnownDaemonStore& store,
                                                                  std::string_view fingerprint) {
  auto record = load_known_daemons(store.dir / kDaemonsFile);
  if (!record) return std::unexpected(record.error());
  auto it = record->daemons.find(std::string(fingerprint));
  // An unknown fingerprint is a success with no key, distinct from the error for a stored key that
  // does not decode.
  if (it == record->daemons.end()) return std::optional<Key32>{};
  auto key = decode_key(it->second.public_key);
  if (!key) return std::unexpected(key.error());
  return std::optional(*key);
}

std::expected<void, StoreError> remember_daemon(const KnownDaemonStore& store,
                                                std::string_view name, const Key32& key) {
  std::lock_guard lock(g_store_lock);
  fs::path path = store.dir / kDaemonsFile;
  auto record = load_known_daemons(path);
  // Leaving here keeps a damaged file as it is; going on would replace it with a record holding
  // just the new daemon.
  if (!record) return std::unexpected(record.error());
  std::string fingerprint = mux::mux_key_fingerprint(key);
  // An entry under this fingerprint must hold the very same key. If so, the insert below merely
  // updates the name; if not, Collision is returned and the stored key stays.
  if (auto it = record->daemons.find(fingerprint); it != record->daemons.end()) {
    auto stored = decode_key(it->second.public_key);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != key)
      return fail(StoreError::Kind::Collision, "known daemon fingerprint collision");
  }
  record->daemons.insert_or_assign(fingerprint, PlainDaemon{std::string(name), key_text(key)});
  record->version = 1;
  return write_atomically(path, serialize_daemons(*record));
}

std::expected<std::optional<std::string>, StoreError> slot_fingerprint(const SlotStore& store,
                                                                       std::string_view slot) {
  auto record = load_slots(store.dir / kSlotsFile);
  if (!record) return std::unexpected(record.error());
  auto it = record->slots.find(std::string(slot));
  if (it == record->slots.end()) return std::optional<std::string>{};
  return std::optional(it->second);
}

std::expected<void, StoreError> record_slot(const SlotStore& store, std::string_view slot,
                                            std::string_view fingerprint) {
  std::lock_guard lock(g_store_lock);
  fs::path path = store.dir / kSlotsFile;
  auto record = load_slots(path);
  if (!record) return std::unexpected(record.error());
  // A slot holds one fingerprint, so recording it again replaces the former one. The fingerprint
  // is not looked up among the known daemons.
  record->slots.insert_or_assign(std::string(slot), std::string(fingerprint));
  record->version = 1;
  return write_atomically(path, serialize_slots(*record));
}

// The map is keyed by slot, so finding a fingerprint means scanning the values. A file that cannot
// be loaded also gives false, and the caller cannot tell that from an unknown fingerprint.
bool slot_is_known(const fs::path& dir, std::string_view fingerprint) {
  auto record = load_slots(dir / kSlotsFile);
  if (!record) return false;
  for (const auto& [slot, fp] : record->slots)
    if (fp == fingerprint) return true;
  return false;
}

}  // namespace korvik::remote::remote_store
