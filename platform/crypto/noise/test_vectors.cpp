/*
 * Replays Noise test vectors given as JSON, playing both initiator and responder in memory. For
 * each vector with a supported protocol name, both parties are built from its hex fields, then its
 * messages are exchanged in turn, first through the handshake states and, once both have finished,
 * through the transport states. Every ciphertext and payload is compared with the vector, and at
 * the end the handshake hash and the learned static keys are too, where the vector gives them. A
 * mismatch ends that vector and is recorded in the report, while the others still run.
 */
#include "platform/crypto/noise/test_vectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/codec/json.h"
#include "platform/crypto/noise/handshake_state.h"

namespace korvik::crypto::noise {

namespace {

using codec::Json;

// A hex field; absent counts as empty. Wrong types and bad digits are failures.
std::expected<Bytes, std::string> hex_field(const Json& vector, const char* name) {
  auto it = vector.find(name);
  if (it == vector.end() || it->is_null()) return Bytes{};
  auto text = codec::get_string(*it);
  auto bytes = text ? from_hex(*text) : std::nullopt;
  if (!bytes) return std::unexpected(fmt::format("{} is not hex", name));
  return *bytes;
}

// The single psk a psk3 pattern needs, or none.
std::expected<Bytes, std::string> psk_field(const Json& vector, const char* name) {
  auto it = vector.find(name);
  if (it == vector.end() || it->is_null()) return Bytes{};
  // A longer list is refused, because the configuration has room for one psk.
  if (!it->is_array() || it->size() > 1)
    return std::unexpected(fmt::format("{} is not a list of one psk", name));
  if (it->empty()) return Bytes{};
  auto text = codec::get_string((*it)[0]);
  auto bytes = text ? from_hex(*text) : std::nullopt;
  if (!bytes) return std::unexpected(fmt::format("{} is not hex", name));
  return *bytes;
}

// The inputs of one side, decoded from hex. An empty field means that the vector did not give it;
// remote_static is the peer key this side is expected to learn, not something it is configured
// with.
struct Party {
  Bytes prologue, static_private, ephemeral, psk, remote_static;
};

// Field names are prefix plus suffix, so "init_" and "static" read "init_static". A missing
// ephemeral stays empty, which makes the handshake generate a random one, and the ciphertexts then
// cannot be expected to match.
std::expected<Party, std::string> read_party(const Json& vector, const std::string& prefix) {
  Party party;
  const std::pair<const char*, Bytes*> fields[] = {
      {"prologue", &party.prologue},
      {"static", &party.static_private},
      {"ephemeral", &party.ephemeral},
      {"remote_static", &party.remote_static},
  };
  // Stops at the first bad field and returns its message.
  for (auto [suffix, target] : fields) {
    auto value = hex_field(vector, (prefix + suffix).c_str());
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  auto psk = psk_field(vector, (prefix + "psks").c_str());
  if (!psk) return std::unexpected(psk.error());
  party.psk = std::move(*psk);
  return party;
}

// Turns a configuration error into text that names the side it came from.
std::expected<HandshakeState, std::string> start(Protocol protocol, Role role, const Party& party) {
  auto state = HandshakeState::create({.protocol = protocol,
                                       .role = role,
                                       .prologue = party.prologue,
                                       .static_private = party.static_private,
                                       .psk = party.psk,
                                       .fixed_ephemeral = party.ephemeral});
  if (!state)
    return std::unexpected(fmt::format(
        "{} set-up: {}", role == Role::Initiator ? "initiator" : "responder", text(state.error())));
  return std::move(*state);
}

// One side's handshake, then its transport state once both have finished.
struct Side {
  // Engaged from the start and not reset after split(), though it is then moved-from; callers must
  // look at transport first.
  std::optional<HandshakeState> handshake;
  std::optional<TransportState> transport;
};

// Picks the transport state as soon as there is one, so the message loop need not know in which
// phase it is. The handshake must be engaged when there is no transport.
std::expected<Bytes, CryptoError> send(Side& side, ByteView payload) {
  return side.transport ? side.transport->encrypt(payload) : side.handshake->write_message(payload);
}

std::expected<Bytes, CryptoError> receive(Side& side, ByteView message) {
  return side.transport ? side.transport->decrypt(message) : side.handshake->read_message(message);
}

// Returns the first difference as text. Message numbers in the texts count from 0.
std::expected<void, std::string> run_vector(const Json& vector, Protocol protocol) {
  auto init_party = read_party(vector, "init_");
  if (!init_party) return std::unexpected(init_party.error());
  auto resp_party = read_party(vector, "resp_");
  if (!resp_party) return std::unexpected(resp_party.error());
  auto expected_hash = hex_field(vector, "handshake_hash");
  if (!expected_hash) return std::unexpected(expected_hash.error());

  auto init = start(protocol, Role::Initiator, *init_party);
  if (!init) return std::unexpected(init.error());
  auto resp = start(protocol, Role::Responder, *resp_party);
  if (!resp) return std::unexpected(resp.error());
  // Index 0 is the initiator and index 1 the responder; the turn arithmetic and the parties array
  // below rely on that order.
  Side sides[2] = {{std::move(*init), {}}, {std::move(*resp), {}}};

  auto messages = vector.find("messages");
  if (messages == vector.end() || !messages->is_array())
    return std::unexpected("messages is not a list");
  std::size_t index = 0;
  for (const Json& message : *messages) {
    if (!message.is_object())
      return std::unexpected(fmt::format("message {} is not an object", index));
    auto payload = hex_field(message, "payload");
    auto ciphertext = hex_field(message, "ciphertext");
    if (!payload) return std::unexpected(fmt::format("message {}: {}", index, payload.error()));
    if (!ciphertext)
      return std::unexpected(fmt::format("message {}: {}", index, ciphertext.error()));
    // The sides alternate through the handshake and on into transport: message 0 goes from the
    // initiator, 1 from the responder, 2 from the initiator. After the three XX messages, message
    // 3 is the first transport one and comes from the responder.
    Side& sender = sides[index % 2];
    Side& receiver = sides[1 - index % 2];

    auto written = send(sender, *payload);
    if (!written)
      return std::unexpected(fmt::format("message {}: write: {}", index, text(written.error())));
    if (*written != *ciphertext)
      return std::unexpected(fmt::format("message {}: ciphertext differs", index));
    // The receiver gets the vector's ciphertext, which at this point equals the written one.
    auto read = receive(receiver, *ciphertext);
    if (!read)
      return std::unexpected(fmt::format("message {}: read: {}", index, text(read.error())));
    if (*read != *payload)
      return std::unexpected(fmt::format("message {}: payload differs", index));

    // The transport test comes first because after the split the handshakes are moved-from and
    // must not be asked again. Both sides finish in the same round, as one has just written the
    // last message and the other has read it.
    if (!sides[0].transport && sides[0].handshake->is_finished() &&
        sides[1].handshake->is_finished()) {
      for (Side& side : sides) {
        auto transport = std::move(*side.handshake).split();
        if (!transport) return std::unexpected(fmt::format("split: {}", text(transport.error())));
        side.transport.emplace(std::move(*transport));
      }
    }
    ++index;
  }

  // Too few messages end up here, including an empty list. Without this check the dereferences
  // below would hit an empty optional.
  if (!sides[0].transport) return std::unexpected("handshake did not finish");
  for (Side& side : sides) {
    // The hash is optional in a vector; when it is given, both sides must have arrived at it.
    if (!expected_hash->empty() &&
        !std::ranges::equal(side.transport->handshake_hash(), *expected_hash)) {
      return std::unexpected("handshake hash differs");
    }
  }
  const Party* parties[2] = {&*init_party, &*resp_party};
  for (int i = 0; i < 2; ++i) {
    const Bytes& known = parties[i]->remote_static;
    const auto& learned = sides[i].transport->remote_static();
    // An expected key that was never learned counts as a difference, whereas a vector without one
    // skips the check.
    if (!known.empty() && (!learned || !std::ranges::equal(*learned, known))) {
      return std::unexpected("remote static key differs");
    }
  }
  return {};
}

}  // namespace

// An error is returned only when the document itself cannot be used; failures of single vectors go
// into the report and leave the call successful.
std::expected<VectorReport, std::string> run_test_vectors(std::string_view json_text) {
  auto document = codec::parse_json(json_text);
  if (!document) return std::unexpected(document.error().message);
  auto vectors = document->is_object() ? document->find("vectors") : document->end();
  if (!document->is_object() || vectors == document->end() || !vectors->is_array()) {
    return std::unexpected("no \"vectors\" list");
  }

  VectorReport report;
  std::size_t index = 0;
  for (const Json& vector : *vectors) {
    // An entry that is not an object, or has no usable name, gets an empty name. That matches no
    // protocol, so it counts as skipped, not failed.
    std::string name = vector.is_object()
                           ? codec::get_string(vector.value("protocol_name", Json())).value_or("")
                           : std::string();
    auto protocol = find_protocol(name);
    if (!protocol) {
      ++report.skipped;
    } else if (auto ok = run_vector(vector, *protocol); ok) {
      ++report.passed;
    } else {
      ++report.failed;
      report.failures.push_back(fmt::format("vector {} ({}): {}", index, name, ok.error()));
    }
    // Skipped entries are counted too, so the number in a failure text is the position in the
    // "vectors" list, from 0.
    ++index;
  }
  return report;
}

}  // namespace korvik::crypto::noise
