/*
 * Turns each frame into one encrypted record on the inner link and back. send() seals a frame and
 * passes the record down; recv() takes a record and opens it. Senders share an atomic nonce
 * counter, while opening reads the nonce from the record itself and changes no counter here.
 */
#include "mux/noise_link.h"

#include <algorithm>

#include <fmt/format.h>

#include "mux/big_endian.h"

namespace korvik::mux {

std::expected<std::shared_ptr<NoiseLink>, HandshakeError> NoiseLink::create(
    std::unique_ptr<PhysicalLink> inner, crypto::noise::TransportState transport,
    const crypto::Bytes32& remote_static) {
  std::uint64_t limit = inner->max_frame_len();
  // A limit of exactly 24 passes and leaves room for empty frames only.
  if (limit < noise_record_overhead)
    return std::unexpected(HandshakeLink{"link frame limit is too small for Noise"});
  return std::shared_ptr<NoiseLink>(
      new NoiseLink(std::move(inner), std::move(transport), remote_static, limit));
}

// label_ is declared before inner_, so the label is read before the pointer is moved. The limit
// must be at least 24 or the subtraction would wrap; from 65535 upward the plaintext maximum is
// 65535 - 24 = 65511.
NoiseLink::NoiseLink(std::unique_ptr<PhysicalLink> inner, crypto::noise::TransportState transport,
                     const crypto::Bytes32& remote_static, std::uint64_t limit)
    : label_("noise+" + inner->label()),
      transport_(std::move(transport)),
      inner_(std::move(inner)),
      max_plaintext_(std::min(limit, noise_max_record) - noise_record_overhead),
      remote_static_(remote_static) {}

std::expected<LinkFrame, LinkError> NoiseLink::seal(const LinkFrame& frame) {
  if (frame.size() > max_plaintext_)
    return std::unexpected(LinkFrameTooLarge{frame.size(), max_plaintext_});
  std::uint64_t nonce = send_nonce_.load();
  // A failed exchange reloads `nonce`, so the reserved value is checked again before each try.
  // Each nonce goes to one caller only, as repeating one under the same key would break the
  // encryption.
  do {
    if (nonce == crypto::noise::reserved_nonce)
      return std::unexpected(LinkProtocol{"Noise send nonce exhausted"});
  } while (!send_nonce_.compare_exchange_weak(nonce, nonce + 1));
  // Sealed in place behind the nonce: one copy of the frame, nothing zero-filled.
  LinkFrame record;
  record.reserve(noise_record_overhead + frame.size());
  record.resize(8);
  write_be(record.data(), nonce, 8);
  auto sealed = transport_.encrypt_append_with_nonce(nonce, frame, record);
  // The nonce stays used up even when encryption fails.
  if (!sealed)
    return std::unexpected(
        LinkProtocol{fmt::format("Noise encrypt failed: {}", crypto::text(sealed.error()))});
  return record;
}

std::expected<LinkFrame, LinkError> NoiseLink::open(const LinkFrame& record) const {
  if (record.size() > noise_max_record)
    return std::unexpected(LinkFrameTooLarge{record.size(), noise_max_record});
  // A record of exactly 24 bytes is valid and holds an empty frame.
  if (record.size() < noise_record_overhead)
    return std::unexpected(LinkProtocol{"Noise record is truncated"});
  std::uint64_t nonce = read_be(record.data(), 8);
  auto opened = transport_.decrypt_with_nonce(nonce, crypto::ByteView(record).subspan(8));
  if (!opened)
    return std::unexpected(
        LinkProtocol{fmt::format("Noise decrypt failed: {}", crypto::text(opened.error()))});
  return std::move(*opened);
}

async::Task<std::expected<void, LinkError>> NoiseLink::send(LinkFrame frame) {
  auto record = seal(frame);
  if (!record) co_return std::unexpected(record.error());
  co_return co_await inner_->send(std::move(*record));
}

async::Task<std::expected<std::optional<LinkFrame>, LinkError>> NoiseLink::recv() {
  auto got = co_await inner_->recv();
  // An error or the end of the link passes through unchanged.
  if (!got || !*got) co_return got;
  auto frame = open(**got);
  if (!frame) co_return std::unexpected(frame.error());
  co_return std::optional<LinkFrame>(std::move(*frame));
}

async::Task<std::expected<void, LinkError>> NoiseLink::close() {
  co_return co_await inner_->close();
}

}  // namespace korvik::mux
