// One phone circuit from the Noise handshake (the desktop answers) through admission of a
// trusted phone to the end of its session. The link host spawns it per joined circuit
// and drops the handle at once.
#pragma once

#include <memory>

#include "link/host_state.h"
#include "link/protocol.h"
#include "link/surface_provider.h"
#include "platform/async/task.h"

namespace korvik::link {

async::Task<void> run_host_session(std::shared_ptr<HostState> host,
                                   std::unique_ptr<CircuitIo> circuit, LinkTimings timings = {});

}  // namespace korvik::link
