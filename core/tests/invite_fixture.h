// Enrollment URIs for tests: a daemon key with its fingerprint and one relay entry, each
// member replaceable.
#pragma once

#include <map>
#include <string>

#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "platform/crypto/hash.h"

namespace korvik::testing_invite {

inline const crypto::Bytes32 kDaemonKey = [] {
  crypto::Bytes32 k;
  k.fill(7);
  return k;
}();

inline std::string fingerprint(const crypto::Bytes32& key) {
  auto digest = crypto::sha256(key);
  return codec::base64url_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

// Overrides: "version", "daemon_public_key", "daemon_fingerprint", "route", "slot", a
// "relay_access" JSON text, and "drop" naming a member to leave out.
inline std::string make(const std::map<std::string, std::string>& with) {
  auto get = [&](const std::string& name, std::string fallback) {
    auto it = with.find(name);
    return it == with.end() ? fallback : it->second;
  };
  codec::Json invite = codec::Json::object();
  invite["version"] = std::stoi(get("version", "1"));
  invite["daemon_public_key"] = get("daemon_public_key", codec::base64url_encode(kDaemonKey));
  invite["daemon_fingerprint"] = get("daemon_fingerprint", fingerprint(kDaemonKey));
  invite["relay_access"] =
      with.contains("relay_access")
          ? codec::Json::parse(with.at("relay_access"))
          : codec::Json::array({{{"route", get("route", "relay+wss://relay.test/v2")},
                                 {"slot", get("slot", "slot-1")}}});
  invite["name"] = "Mac";
  if (with.contains("drop")) invite.erase(with.at("drop"));
  return "qern://enroll/" + codec::base64url_encode(invite.dump());
}

}  // namespace korvik::testing_invite
