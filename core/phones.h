// The phones of this machine: the pairing requests that phones addressed to it, the
// user's answer to one, the phones that hold a grant and the withdrawal of a grant. Ids
// that a list gives back can always be sent back: items with any other id are dropped.
#pragma once

#include <string_view>

#include "model/core_api/core_api.h"

namespace korvik {

struct CoreCall;

namespace phones {
CoreResult pending(CoreCall& call);
// "phones.approve" and "phones.deny": `verb` is the path's last segment.
CoreResult decide(CoreCall& call, std::string_view verb);
CoreResult grants(CoreCall& call);
CoreResult revoke(CoreCall& call);
}  // namespace phones

}  // namespace korvik
