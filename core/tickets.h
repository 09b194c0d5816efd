// "tickets.mint": a relay ticket for this machine, either answered or written as a file
// of the "tickets" folder (the connect ticket file: the ticket's bytes and nothing else).
#pragma once

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace tickets {
inline constexpr std::size_t kTicketLimit = 4096;
CoreResult mint(CoreCall& call);
}  // namespace tickets

}  // namespace korvik
