// Wiping of secrets and a fixed-size buffer that wipes itself.
//
// Private keys, seeds, chaining keys and shared secrets are overwritten with zeros when
// they leave scope; the stores go through OPENSSL_cleanse so the optimiser cannot drop
// them as dead writes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/bytes.h"

namespace korvik::crypto {

// Zeroes the buffer; never optimised away.
void wipe(std::span<std::uint8_t> bytes);
inline void wipe(Bytes& bytes) { wipe(std::span<std::uint8_t>(bytes)); }

// Zeroes a 32-byte key buffer with 32 single-byte volatile stores in ascending order.
void wipe_key32(std::array<std::uint8_t, 32>& key);

// Compares in time that depends only on the lengths (for MACs, proofs and keys).
bool constant_time_equal(ByteView a, ByteView b);

// N secret bytes that are wiped on destruction and when moved from. Copies are allowed
// (each copy wipes itself); the bytes are reached through data()/span() only.
template <std::size_t N>
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::span<const std::uint8_t, N> bytes) {
    std::ranges::copy(bytes, bytes_.begin());
  }
  SecureBytes(const SecureBytes&) = default;
  SecureBytes& operator=(const SecureBytes&) = default;
  SecureBytes(SecureBytes&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecureBytes& operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecureBytes() { clear(); }

  // Takes the bytes of a buffer of exactly N bytes; false (and nothing taken) otherwise.
  bool assign(ByteView bytes) {
    if (bytes.size() != N) return false;
    std::ranges::copy(bytes, bytes_.begin());
    return true;
  }
  void clear() { wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A 32-byte secret: X25519 private key, symmetric key, chaining key, pre-shared key.
using SecureKey = SecureBytes<32>;

}  // namespace korvik::crypto
