// One pairing offer: the link the desktop shows as a QR code, and the check of the proof
// a phone computes from the offer's one-time code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"

namespace korvik::link {

class PairingOffer {
 public:
  // Draws a fresh 16-byte code from the system random source.
  PairingOffer(std::string machine_id, std::string slot, const crypto::Bytes32& host_key,
               std::string device_name, std::uint64_t created_at);
  ~PairingOffer();
  PairingOffer(const PairingOffer&) = default;
  PairingOffer& operator=(const PairingOffer&) = default;

  const std::string& machine_id() const { return machine_id_; }
  const std::string& slot() const { return slot_; }
  const std::string& device_name() const { return device_name_; }
  const crypto::Bytes32& host_key() const { return host_key_; }
  std::uint64_t created_at() const { return created_at_; }

  // "korvik-link://pair?v=1&m=..&s=..&k=..&c=..&n=..".
  std::string link() const;
  crypto::Bytes32 proof(const crypto::Bytes32& phone_key) const;
  // Constant-time; false for a proof of any length other than 32.
  bool verify_proof(const crypto::Bytes32& phone_key, crypto::ByteView proof) const;

  static std::string percent_encode(std::string_view text);

  // For tests that need a known code.
  void set_code_for_test(const std::array<std::uint8_t, 16>& code) { code_ = code; }

 private:
  std::string machine_id_;
  std::string slot_;
  std::string device_name_;
  crypto::Bytes32 host_key_{};
  std::array<std::uint8_t, 16> code_{};
  std::uint64_t created_at_ = 0;
};

}  // namespace korvik::link
