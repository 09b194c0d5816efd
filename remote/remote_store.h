// The remote client's three store files beside links.json: this PC's key pair
// ("korvik-client-identity.json", private, 0600 from its first byte), the daemons it
// enrolled with ("korvik-known-daemons.json") and the daemon behind each relay slot
// ("korvik-slots.json"). Writers hold one process-wide lock; a damaged file is never
// rewritten, so every operation that needs it fails until it is fixed by hand.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mux/keys.h"

namespace korvik::remote {

struct SlotStore {
  std::filesystem::path dir;
};
struct KnownDaemonStore {
  std::filesystem::path dir;
};

struct ClientIdentity {
  SlotStore slot_store;
  KnownDaemonStore daemon_store;
  mux::StaticKeypair keypair;
};

struct PlainDaemon {
  std::string name;
  std::string public_key;
};
struct PlainDaemons {
  std::uint32_t version = 0;
  std::map<std::string, PlainDaemon> daemons;
};
struct SlotMap {
  std::uint32_t version = 0;
  std::map<std::string, std::string> slots;
};

inline constexpr std::string_view kIdentityFile = "korvik-client-identity.json";
inline constexpr std::string_view kDaemonsFile = "korvik-known-daemons.json";
inline constexpr std::string_view kSlotsFile = "korvik-slots.json";

namespace remote_store {

using Key32 = std::array<std::uint8_t, 32>;

// Why a store operation failed. Invalid and BadKey name a damaged file, which stays as
// it is; Collision: another key under a recorded fingerprint.
struct StoreError {
  enum class Kind : std::uint8_t {
    Unreadable,
    Invalid,
    BadKey,
    Collision,
    Unwritable,
    NoRandomness
  };
  Kind kind = Kind::Unreadable;
  std::string message;  // the full text, the file's path included

  std::string text() const { return message; }
  bool operator==(const StoreError&) const = default;
};

std::expected<ClientIdentity, StoreError> load_or_create_identity(const std::filesystem::path& dir);
std::expected<std::optional<Key32>, StoreError> find_known_daemon(const KnownDaemonStore& store,
                                                                  std::string_view fingerprint);
std::expected<void, StoreError> remember_daemon(const KnownDaemonStore& store,
                                                std::string_view name, const Key32& key);
std::expected<std::optional<std::string>, StoreError> slot_fingerprint(const SlotStore& store,
                                                                       std::string_view slot);
std::expected<void, StoreError> record_slot(const SlotStore& store, std::string_view slot,
                                            std::string_view fingerprint);
// Whether some relay slot maps to that daemon key; any failure answers no.
bool slot_is_known(const std::filesystem::path& dir, std::string_view fingerprint);
std::expected<Key32, StoreError> decode_key(std::string_view text);

std::expected<PlainDaemons, StoreError> load_known_daemons(const std::filesystem::path& path);
std::expected<SlotMap, StoreError> load_slots(const std::filesystem::path& path);
// Through "<stem>.tmp<pid>-<n>" beside the target, flushed, then renamed over it. The
// temporary file is created owner-only.
std::expected<void, StoreError> write_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

std::string serialize_daemons(const PlainDaemons& record);
std::string serialize_slots(const SlotMap& record);

}  // namespace remote_store

}  // namespace korvik::remote
