// Placeholders for the self-tests until they
// are built. Delete this file when the real definitions land.
#include "app/src/console_modes.h"

namespace korvik {

namespace {

constexpr const char* kUnbuilt = "not available in this build";

std::expected<void, ChainError> unbuilt() { return std::unexpected(ChainError{kUnbuilt, {}}); }

}  // namespace

namespace smoke {

std::expected<void, ChainError> run_smoke() { return unbuilt(); }

}  // namespace smoke

}  // namespace korvik
