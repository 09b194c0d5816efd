/*
 * Keeps one account's paired phones in a JSON file and its 32-byte host key in a second file. A
 * TrustStore operation checks the account id, takes that file's lock, reads, and writes any new
 * content to a temporary file beside the target. rename then replaces the trust list in one step,
 * while link places the host key where no file has that name yet. The *_unlocked helpers expect
 * the caller to hold the lock, which covers the threads of this process and not other processes.
 */
#include "link/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "platform/codec/strict_json.h"
#include "platform/codec/utf8.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secure_bytes.h"

namespace korvik::link {

namespace fs = std::filesystem;

namespace {

// The trust list is a few hundred bytes per phone; anything far larger is not ours.
constexpr std::size_t kMaxTrustFile = 16 * 1024 * 1024;

TrustError invalid_data(std::string_view text) {
  return {TrustErrorKind::InvalidData, std::string(text), {}};
}
TrustError os_error(int err) {
  return {TrustErrorKind::Os, {}, std::error_code(err, std::generic_category())};
}

// Two loads-change-saves for one account at once would lose one change (a removed
// phone could come back), so every operation on one file holds that file's lock.
std::unique_lock<std::mutex> lock_file(const fs::path& path) {
  static std::mutex table_lock;
  // Entries stay for the life of the process, so the mutex pointer remains valid once table_lock
  // is released. The key is the path as given: two spellings of one file would get two mutexes.
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  std::mutex* m;
  {
    std::lock_guard g(table_lock);
    auto& slot = locks[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, at most `cap` bytes (one more is read to notice a longer file).
// ENOENT is handed back as the error code for callers to treat as "missing".
std::expected<std::string, int> read_file(const fs::path& path, std::size_t cap) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[8192];
  // The loop goes on at exactly cap bytes, so that a longer file ends up past cap and the caller's
  // size check notices it. With a cap of 32, a 32-byte file returns 32 bytes and a 40-byte file
  // returns more than 32.
  while (out.size() <= cap) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// mkdir -p with 0700 for every folder it makes.
std::expected<void, TrustError> make_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto r = make_folders(folder.parent_path()); !r) return r;
  // EEXIST counts as success, since another thread or process may have made the folder after the
  // stat. Folders that already exist keep their mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error(errno));
  return {};
}

std::atomic<std::uint64_t> temp_counter{0};

// For trusted-clients.a1 in process 4711 the first name is .trusted-clients.a1.tmp4711-0; the
// counter keeps parallel writers of one process apart.
std::string temp_name(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !codec::is_valid_utf8(name)) name = "link";
  return "." + name + ".tmp" + std::to_string(::getpid()) + "-" +
         std::to_string(temp_counter.fetch_add(1));
}

std::string key_text(const crypto::Bytes32& key) { return codec::base64_encode(key); }

std::optional<crypto::Bytes32> key_from_text(const codec::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto bytes = codec::base64_decode(v->string_value());
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Bytes32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<std::uint64_t> paired_at_of(codec::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return trust::parse_utc_timestamp(v->string_value());
  auto n = codec::read_u64(*v);
  if (!n) return std::nullopt;
  return *n;
}

// A missing file is an empty list, so the first upsert needs no preparation. A file that is too
// large, doesn't parse or has no phones array is an error, and upsert_phone and remove_phone then
// leave it untouched.
std::expected<std::vector<TrustedPhone>, TrustError> load_unlocked(const fs::path& path) {
  auto bytes = read_file(path, kMaxTrustFile);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::vector<TrustedPhone>{};
    return std::unexpected(os_error(bytes.error()));
  }
  if (bytes->size() > kMaxTrustFile) return std::unexpected(invalid_data("trusted file"));
  auto doc = codec::parse_strict(*bytes, {.max_depth = 128});
  if (!doc) return std::unexpected(invalid_data("trusted file"));
  codec::Value* phones = doc->is_object() ? doc->find_last("phones") : nullptr;
  if (!phones || !phones->is_array()) return std::unexpected(invalid_data("phones"));
  std::vector<TrustedPhone> out;
  for (auto& entry : phones->items()) {
    // An entry without a usable key is skipped, and the next save leaves it out of the file. An
    // entry with a good key but a bad date, device id or name fails the whole load instead.
    if (!entry.is_object()) continue;
    auto key = key_from_text(entry.find_last("key"));
    if (!key) continue;
    auto paired = paired_at_of(entry.find_last("paired_at"));
    const codec::Value* device = entry.find_last("device_id");
    const codec::Value* name = entry.find_last("name");
    if (!paired || !device || !device->is_string() || !name || !name->is_string())
      return std::unexpected(invalid_data("phone entry"));
    out.push_back(TrustedPhone{*key, device->string_value(), name->string_value(), *paired});
  }
  return out;
}

// Writes the typed fields alone, so other fields of a loaded file aren't carried over. Sorting by
// the base64 text makes the output independent of the order in which phones were added.
std::string trust_document(std::vector<TrustedPhone> phones) {
  std::stable_sort(phones.begin(), phones.end(),
                   [](const auto& a, const auto& b) { return key_text(a.key) < key_text(b.key); });
  codec::Json doc = codec::Json::object();
  doc["version"] = 2;
  codec::Json list = codec::Json::array();
  for (const auto& p : phones) {
    codec::Json e = codec::Json::object();
    e["key"] = key_text(p.key);
    e["device_id"] = p.device_id;
    e["name"] = p.name;
    e["paired_at"] = trust::format_utc_timestamp(p.paired_at);
    list.push_back(std::move(e));
  }
  doc["phones"] = std::move(list);
  return codec::to_pretty(doc);
}

std::expected<void, TrustError> save_unlocked(const fs::path& path,
                                              std::vector<TrustedPhone> phones) {
  auto temp = trust::write_temp_file(path, trust_document(std::move(phones)));
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    // unlink can change errno, so the reason for the failed rename is kept first.
    int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

}  // namespace

namespace trust {

// The id becomes part of a file name. With no slash permitted and no leading dot, it can't lead to
// another folder: a.b-1 passes, while ../x and an empty id don't.
bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::expected<fs::path, TrustError> account_file_path(const TrustStore& store,
                                                      std::string_view prefix) {
  if (!is_valid_account_id(store.account_id()))
    return std::unexpected(TrustError{TrustErrorKind::InvalidInput, "bad account id", {}});
  return store.folder() / (std::string(prefix) + "." + store.account_id());
}

// On success the caller owns the temporary file and must rename, link or unlink it. It lies in the
// target's folder because rename and link don't work across file systems.
std::expected<fs::path, TrustError> write_temp_file(const fs::path& target,
                                                    std::string_view bytes) {
  const fs::path folder = target.parent_path();
  if (auto r = make_folders(folder); !r) return std::unexpected(r.error());
  const fs::path temp = folder / temp_name(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the caller gives the file its final name; otherwise a
  // crash could leave that name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  int rc = ::close(fd);
  // The descriptor is given up even when close reports an error. Closing it again in fail could
  // hit another file that has since received the same number.
  fd = -1;
  if (rc != 0) return fail(errno);
  return temp;
}

// A file of any length but 32 is an error and not a missing key, so load_or_create_host_key
// doesn't put a new key in its place.
std::expected<std::optional<crypto::Bytes32>, TrustError> read_host_key(const fs::path& path) {
  auto bytes = read_file(path, 32);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<crypto::Bytes32>{};
    return std::unexpected(os_error(bytes.error()));
  }
  if (bytes->size() != 32) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()));
    return std::unexpected(invalid_data("host key"));
  }
  crypto::Bytes32 key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()));
  return std::optional(key);
}

// Counts days from 1970-01-01 using years that begin in March, so that the leap day comes last. An
// era is 400 years, or 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format_utc_timestamp(std::uint64_t unix_seconds) {
  // The cap keeps the year at four digits, which the fixed positions in parse_utc_timestamp rely
  // on. A later time is written as the last second of 9999.
  const std::uint64_t s = std::min(unix_seconds, kLastSecond);
  const auto z = static_cast<std::int64_t>(s / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On an era's last day, doe 146096 becomes
  // 145999, which gives year 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  const unsigned secs = static_cast<unsigned>(s % 86400);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m,
                d, secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::optional<std::uint64_t> parse_utc_timestamp(std::string_view t) {
  // The shortest accepted form, with its Z, has 20 characters, so the fixed indexes below stay in
  // range.
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
       second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through as a leap second and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  // A fraction is dropped, so 10:00:00.75Z equals 10:00:00Z. Other zone forms, such as +00:00,
  // give none.
  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest = rest.substr(i);
  }
  if (rest != "Z") return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  const std::int64_t total = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

}  // namespace trust

std::expected<std::vector<TrustedPhone>, TrustError> TrustStore::load() const {
  auto path = trust::account_file_path(*this, trust::kTrustFile);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_file(*path);
  return load_unlocked(*path);
}

// Replaces the whole list without reading the old one, so changes made since the caller's load are
// lost. upsert_phone and remove_phone hold the lock across both steps.
std::expected<void, TrustError> TrustStore::save(std::vector<TrustedPhone> phones) const {
  auto path = trust::account_file_path(*this, trust::kTrustFile);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_file(*path);
  return save_unlocked(*path, std::move(phones));
}

std::expected<void, TrustError> TrustStore::upsert_phone(const TrustedPhone& phone) const {
  auto path = trust::account_file_path(*this, trust::kTrustFile);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_file(*path);
  auto phones = load_unlocked(*path);
  if (!phones) return std::unexpected(phones.error());
  // Erasing by key first means that a phone paired again takes its new name and time and isn't
  // listed twice.
  std::erase_if(*phones, [&](const auto& p) { return p.key == phone.key; });
  phones->push_back(phone);
  return save_unlocked(*path, std::move(*phones));
}

std::expected<void, TrustError> TrustStore::remove_phone(const crypto::Bytes32& key) const {
  auto path = trust::account_file_path(*this, trust::kTrustFile);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_file(*path);
  auto phones = load_unlocked(*path);
  if (!phones) return std::unexpected(phones.error());
  // An unknown key counts as success and writes nothing, so a missing file isn't created either.
  if (std::erase_if(*phones, [&](const auto& p) { return p.key == key; }) == 0) return {};
  return save_unlocked(*path, std::move(*phones));
}

// Returns the stored key, or draws one and tries to place it. Between two processes the link
// decides: the loser wipes its own key and reads the winner's, so both return the same one.
std::expected<crypto::Bytes32, TrustError> TrustStore::load_or_create_host_key() const {
  auto path = trust::account_file_path(*this, trust::kHostKeyFile);
  if (!path) return std::unexpected(path.error());
  auto lock = lock_file(*path);
  auto existing = trust::read_host_key(*path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;

  crypto::Bytes32 drawn{};
  if (auto r = crypto::random_bytes(drawn); !r) return std::unexpected(os_error(EIO));
  auto temp = trust::write_temp_file(
      *path, std::string_view(reinterpret_cast<const char*>(drawn.data()), drawn.size()));
  if (!temp) {
    crypto::wipe_key32(drawn);
    return std::unexpected(temp.error());
  }
  // link(2) fails when the name exists, so a key another process placed meanwhile stays.
  const bool linked = ::link(temp->c_str(), path->c_str()) == 0;
  ::unlink(temp->c_str());
  if (linked) return drawn;
  crypto::wipe_key32(drawn);
  auto again = trust::read_host_key(*path);
  if (!again) return std::unexpected(again.error());
  // The link failed although no file has the name, as on a file system without hard links, so
  // there is no key to return.
  if (!*again) return std::unexpected(invalid_data("host key missing"));
  return **again;
}

}  // namespace korvik::link
