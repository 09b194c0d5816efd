/*
 * Plays one handshake through in a fixed order: prelude, three handshake messages, then one or two
 * sealed records. Findings are stored as they arrive and a failed handshake step returns what has
 * been gathered so far, so a test can see how far the client got.
 */
#include "mux/tests/test_daemon.h"

#include "platform/async/async.h"
#include "platform/crypto/noise/handshake_state.h"

namespace korvik::mux::testing {

using namespace crypto::noise;

async::Task<DaemonSeen> run_daemon(std::unique_ptr<PhysicalLink> link, DaemonScript script) {
  DaemonSeen seen;
  auto prelude = co_await link->recv();
  if (!prelude || !*prelude) co_return seen;
  seen.prelude.assign((*prelude)->begin(), (*prelude)->end());
  if (script.stall) {
    // Keeps the link open, so the client meets silence and not a closed link.
    co_await async::sleep(std::chrono::hours(1));
    co_return seen;
  }
  // Parsing without exceptions turns malformed text into a value that is no object, which selects
  // the pattern without a pre-shared key.
  auto hello = nlohmann::json::parse(seen.prelude, nullptr, false);
  bool invitation = hello.is_object() && hello.value("auth", "") == "invitation";
  // The prologue is the prelude's exact bytes, not the parsed JSON: both sides hash it, and a
  // single differing byte makes the handshake fail.
  auto hs = HandshakeState::create(
      {.protocol = invitation ? Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s
                              : Protocol::XX_25519_ChaChaPoly_BLAKE2s,
       .role = Role::Responder,
       .prologue = crypto::ByteView(**prelude),
       .static_private = script.key.private_key.span(),
       .psk = script.psk ? crypto::ByteView(script.psk->span()) : crypto::ByteView{}});
  if (!hs) co_return seen;
  auto m1 = co_await link->recv();
  if (!m1 || !*m1 || !hs->read_message(**m1)) co_return seen;
  auto m2 = hs->write_message({});
  if (!m2 || !(co_await link->send(std::move(*m2)))) co_return seen;
  auto m3 = co_await link->recv();
  if (!m3 || !*m3) co_return seen;
  auto payload = hs->read_message(**m3);
  if (!payload) co_return seen;
  seen.device_hello = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  auto transport = std::move(*hs).split();
  if (!transport) co_return seen;
  // A record: the nonce in 8 big-endian bytes, then ciphertext and tag.
  auto sealed = transport->encrypt_with_nonce(
      0, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(script.welcome.data()),
                          script.welcome.size()));
  LinkFrame record(8, 0);
  record.insert(record.end(), sealed->begin(), sealed->end());
  (void)co_await link->send(std::move(record));
  if (script.link_response) {
    auto& text = *script.link_response;
    auto second = transport->encrypt_with_nonce(
        1, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Nonce 1 in big-endian, matching the number used for sealing; the first record's eight zero
    // bytes are nonce 0.
    LinkFrame r2{0, 0, 0, 0, 0, 0, 0, 1};
    r2.insert(r2.end(), second->begin(), second->end());
    (void)co_await link->send(std::move(r2));
  }
  seen.finished = true;
  co_return seen;
}

}  // namespace korvik::mux::testing
