// The daemon's side of one link's handshake, for tests: reads the cleartext
// prelude, answers the Noise handshake as responder with the prelude as
// prologue, reads the device's hello and sends its welcome as the first
// record. Written from the wire description alone, with its own JSON reading
// and its own record sealing, so a client fault is not mirrored here.
#pragma once

#include <nlohmann/json.hpp>

#include "mux/physical_link.h"
#include "platform/crypto/x25519.h"

namespace korvik::mux::testing {

struct DaemonScript {
  crypto::X25519Keypair key;
  std::optional<crypto::SecureKey> psk;  // expected with an "invitation" prelude
  bool stall = false;                    // read the prelude, then answer nothing
  std::string welcome = R"({"accepted":true,"error":null,"daemon_name":"Studio Mac",)"
                        R"("device_id":"dev-1","revocation_generation":0})";
  std::optional<std::string> link_response;  // the second record, when given
};

struct DaemonSeen {
  std::string prelude;
  nlohmann::json device_hello;
  bool finished = false;  // the third message was read and the welcome sent
};

// Ends (dropping the link's sending side) at the first failure.
async::Task<DaemonSeen> run_daemon(std::unique_ptr<PhysicalLink> link, DaemonScript script);

}  // namespace korvik::mux::testing
