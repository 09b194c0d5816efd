// Frames as Noise transport records after a link's handshake. Each record
// carries its own nonce in clear (8 bytes, big-endian) before the ciphertext and
// tag, so senders may seal at once and the receiver opens records in any order
// and as often as they come; the session frames inside carry the sequencing.
#pragma once

#include <atomic>
#include <memory>

#include "mux/physical_link.h"
#include "platform/crypto/noise/transport_state.h"

namespace korvik::mux {

inline constexpr std::uint64_t noise_record_overhead = 24;  // nonce and tag
inline constexpr std::uint64_t noise_max_record = 65535;

class NoiseLink final : public PhysicalLink {
 public:
  // Fails with HandshakeError Link when the inner link cannot carry an empty
  // record; the inner link is then dropped without being closed.
  static std::expected<std::shared_ptr<NoiseLink>, HandshakeError> create(
      std::unique_ptr<PhysicalLink> inner, crypto::noise::TransportState transport,
      const crypto::Bytes32& remote_static);

  std::string label() const override { return label_; }
  std::uint64_t max_frame_len() const override { return max_plaintext_; }
  bool has_pending_control() const override { return inner_->has_pending_control(); }
  async::Task<std::expected<void, LinkError>> send(LinkFrame frame) override;
  async::Task<std::expected<std::optional<LinkFrame>, LinkError>> recv() override;
  async::Task<std::expected<void, LinkError>> close() override;
  async::Executor executor() const override { return inner_->executor(); }

  const crypto::Bytes32& remote_static() const { return remote_static_; }
  // For tests of the nonce limit.
  void set_send_nonce_for_test(std::uint64_t nonce) { send_nonce_.store(nonce); }

  // The sealing and opening steps, apart from the inner link.
  std::expected<LinkFrame, LinkError> seal(const LinkFrame& frame);
  std::expected<LinkFrame, LinkError> open(const LinkFrame& record) const;

 private:
  NoiseLink(std::unique_ptr<PhysicalLink> inner, crypto::noise::TransportState transport,
            const crypto::Bytes32& remote_static, std::uint64_t limit);

  std::string label_;
  crypto::noise::TransportState transport_;
  std::unique_ptr<PhysicalLink> inner_;
  std::uint64_t max_plaintext_;
  crypto::Bytes32 remote_static_;
  std::atomic<std::uint64_t> send_nonce_{0};
};

}  // namespace korvik::mux
