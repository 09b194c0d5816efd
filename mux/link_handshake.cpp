/*
 * Runs the client side of a Noise XX handshake over a physical link and reads the replies that
 * follow. client_handshake sends a plain prelude, exchanges the three Noise messages in secure(),
 * then wraps the link in a NoiseLink and waits there for the daemon's welcome. The order matters:
 * the daemon's key is known after the second message and is compared with the pinned one before
 * the third sends the device's details. read_link_ready then handles a separate answer on an
 * established NoiseLink, matching it to the session and generation the caller asked for.
 */
#include "mux/link_handshake.h"

#include <algorithm>

#include "mux/keys.h"
#include "platform/async/time.h"
#include "platform/crypto/noise/handshake_state.h"

namespace korvik::mux {

namespace {

using crypto::noise::HandshakeState;
using Result = std::expected<void, HandshakeError>;

// Encrypts and sends one handshake message. The size is checked before hs is used, so an oversized
// payload leaves the handshake state untouched.
async::Task<Result> write_message(PhysicalLink& link, HandshakeState& hs,
                                  crypto::ByteView payload) {
  if (payload.size() > max_handshake_payload)
    co_return std::unexpected(HandshakePayloadTooLarge{payload.size()});
  auto message = hs.write_message(payload);
  if (!message) co_return std::unexpected(HandshakeNoise{message.error()});
  auto sent = co_await link.send(std::move(*message));
  if (!sent) co_return std::unexpected(HandshakeLinkError{sent.error()});
  co_return Result{};
}

// Receives one handshake message and returns its decrypted payload. The record size is checked
// before decryption, the payload size after it, when it is first known. A link that ends cleanly
// here is an error, as a message is still due.
async::Task<std::expected<crypto::Bytes, HandshakeError>> read_message(PhysicalLink& link,
                                                                       HandshakeState& hs) {
  auto got = co_await link.recv();
  if (!got) co_return std::unexpected(HandshakeLinkError{got.error()});
  if (!*got) co_return std::unexpected(HandshakeUnexpectedEof{});
  if ((*got)->size() > noise_max_record)
    co_return std::unexpected(HandshakePayloadTooLarge{(*got)->size()});
  auto payload = hs.read_message(**got);
  if (!payload) co_return std::unexpected(HandshakeNoise{payload.error()});
  if (payload->size() > max_handshake_payload)
    co_return std::unexpected(HandshakePayloadTooLarge{payload->size()});
  co_return std::move(*payload);
}

struct Secured {
  crypto::noise::TransportState transport;
  crypto::Bytes32 daemon_key;
};

// Prelude to the switch to transport mode: the part under the time-out.
async::Task<std::expected<Secured, HandshakeError>> secure(PhysicalLink& link,
                                                           const std::string& prelude,
                                                           const ClientHandshake& in) {
  if (prelude.size() > MAX_LINK_HELLO_BYTES)
    co_return std::unexpected(HandshakePayloadTooLarge{prelude.size()});
  // The prelude travels ahead of the Noise messages, and the same bytes serve as the prologue
  // below. If the peer received different bytes, the two handshake hashes differ and reading the
  // second message fails.
  auto sent = co_await link.send(LinkFrame(prelude.begin(), prelude.end()));
  if (!sent) co_return std::unexpected(HandshakeLinkError{sent.error()});

  using crypto::noise::Protocol;
  // With a pre-shared key the psk3 variant mixes it in at the end of the third message, so the
  // first two messages cannot reveal a wrong key.
  auto hs = HandshakeState::create(
      {.protocol = in.psk ? Protocol::XXpsk3_25519_ChaChaPoly_BLAKE2s
                          : Protocol::XX_25519_ChaChaPoly_BLAKE2s,
       .role = crypto::noise::Role::Initiator,
       .prologue =
           crypto::ByteView(reinterpret_cast<const std::uint8_t*>(prelude.data()), prelude.size()),
       .static_private = in.private_key.span(),
       .psk = in.psk ? crypto::ByteView(in.psk->span()) : crypto::ByteView{}});
  if (!hs) co_return std::unexpected(HandshakeNoise{hs.error()});

  if (auto r = co_await write_message(link, *hs, {}); !r) co_return std::unexpected(r.error());
  if (auto r = co_await read_message(link, *hs); !r) co_return std::unexpected(r.error());
  // XX delivers the responder's static key in the second message, so this cannot move above the
  // read.
  auto daemon_key = hs->remote_static();
  if (!daemon_key) co_return std::unexpected(HandshakeMissingRemoteStatic{});
  // Stopping here means a daemon with another key receives neither the device hello nor this
  // device's static key, both of which go out in the third message. Without a pinned key the
  // comparison is skipped.
  if (in.pinned_daemon_key && *in.pinned_daemon_key != *daemon_key)
    co_return std::unexpected(HandshakeDaemonKeyMismatch{mux_key_fingerprint(*in.pinned_daemon_key),
                                                         mux_key_fingerprint(*daemon_key)});
  std::string hello;
  DeviceHello{in.device_name, in.resume}.to_json(hello);
  auto hello_bytes =
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  if (auto r = co_await write_message(link, *hs, hello_bytes); !r)
    co_return std::unexpected(r.error());
  // Splitting consumes the handshake state, which is why the daemon key was taken out earlier.
  auto transport = std::move(*hs).split();
  if (!transport) co_return std::unexpected(HandshakeNoise{transport.error()});
  co_return Secured{std::move(*transport), *daemon_key};
}

}  // namespace

// Takes the link over: on success it lives on inside the returned NoiseLink, on failure it is
// destroyed. The input is held by value because secure() keeps references to it across
// suspensions.
async::Task<std::expected<std::shared_ptr<NoiseLink>, HandshakeError>> client_handshake(
    std::unique_ptr<PhysicalLink> link, ClientHandshake input) {
  const auto& p = input.prelude;
  if (auto ok = mux_wire::validate_physical_lanes(p.lane, p.lanes); !ok)
    co_return std::unexpected(ok.error());
  std::string prelude;
  p.to_json(prelude);

  // The time-out covers secure() only; the wait for the welcome further down lies outside it.
  auto secured = co_await async::timeout(input.timeout, secure(*link, prelude, input));
  if (!secured) {
    (void)co_await async::timeout(std::chrono::seconds(2), link->close());
    co_return std::unexpected(HandshakeTimeout{input.timeout});
  }
  if (!*secured) {
    // Only a key mismatch closes the link explicitly; the other errors leave it to its destructor.
    if (secured->error().is<HandshakeDaemonKeyMismatch>()) (void)co_await link->close();
    co_return std::unexpected(secured->error());
  }
  auto noise =
      NoiseLink::create(std::move(link), std::move((*secured)->transport), (*secured)->daemon_key);
  if (!noise) co_return std::unexpected(noise.error());

  // The first frame through the NoiseLink must be the welcome. A finished Noise handshake is not
  // yet acceptance: the daemon can still refuse the device in it.
  auto first = co_await (*noise)->recv();
  if (!first) co_return std::unexpected(HandshakeLinkError{first.error()});
  if (!*first) co_return std::unexpected(HandshakeUnexpectedEof{});
  auto welcome = mux_wire::parse_server_welcome(
      std::string_view(reinterpret_cast<const char*>((*first)->data()), (*first)->size()));
  if (!welcome) co_return std::unexpected(HandshakeJson{JsonFailure{welcome.error().text()}});
  if (!welcome->accepted)
    co_return std::unexpected(
        HandshakeUnauthorized{welcome->error.value_or("daemon rejected device")});
  co_return std::move(*noise);
}

// Reads one frame and returns the daemon's resume map from it. A clean end of the link is reported
// as LinkClosed.
async::Task<std::expected<LaneMap, ConnectionError>> read_link_ready(NoiseLink& link,
                                                                     const SessionId& session,
                                                                     std::uint64_t generation) {
  auto got = co_await link.recv();
  if (!got) co_return std::unexpected(ConnectionLink{got.error()});
  if (!*got) co_return std::unexpected(ConnectionLink{LinkClosed{}});
  auto answer = mux_wire::parse_link_handshake_response(
      std::string_view(reinterpret_cast<const char*>((*got)->data()), (*got)->size()));
  if (!answer) co_return std::unexpected(ConnectionProtocol{answer.error().text()});
  if (std::holds_alternative<LinkRejected>(*answer))
    co_return std::unexpected(
        ConnectionProtocol{"daemon no longer has the requested logical session"});
  auto& ready = std::get<LinkReady>(*answer);
  // Both values must match: asking for generation 5 and getting an answer for 4 fails, even for
  // the right session.
  if (ready.session != session || ready.generation != generation)
    co_return std::unexpected(
        ConnectionProtocol{"daemon link-ready metadata does not match the requested session"});
  co_return std::move(ready.daemon_resume);
}

}  // namespace korvik::mux
