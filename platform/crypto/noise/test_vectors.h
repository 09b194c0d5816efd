// Runs Noise test vectors in the common JSON format (a top-level "vectors" array of
// objects with protocol_name, init_/resp_ prologue, static, ephemeral, psks and
// remote_static, messages of payload and ciphertext, and handshake_hash). Messages
// alternate between initiator and responder from the first, through the handshake and
// on into transport messages. Vectors of protocols this library does not speak are
// skipped.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::crypto::noise {

struct VectorReport {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::vector<std::string> failures;  // one line per failed vector: which and why
};

// An error only when the text is not a vector file at all.
std::expected<VectorReport, std::string> run_test_vectors(std::string_view json_text);

}  // namespace korvik::crypto::noise
