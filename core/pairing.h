// Access between two machines of the account. The requester asks ("pair.request") and
// polls ("pair.poll"), opening the sealed invitation once approved; the target lists the
// requests addressed to it ("pair.pending") with each requester key's fingerprint, and
// answers ("pair.approve", sealing its daemon's enrollment URI for that key, or
// "pair.deny"). An approval needs the fingerprint the user was shown to match the key.
#pragma once

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace pairing {
CoreResult request(CoreCall& call);
CoreResult poll(CoreCall& call);
CoreResult pending(CoreCall& call);
CoreResult approve(CoreCall& call);
CoreResult deny(CoreCall& call);
}  // namespace pairing

}  // namespace korvik
