// The identifiers of the workspace model: panes (surfaces), workspaces and the leaf
// slots of a workspace's split tree. Each is an unsigned 64-bit number from its own
// counter in `Tabs`, never reused.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace korvik {

#define KORVIK_WORKSPACE_ID(Name)                                      \
  struct Name {                                                        \
    std::uint64_t value = 0;                                           \
    auto operator<=>(const Name&) const = default;                     \
    /* The debug form, e.g. "Name(3)". */                              \
    std::string debug_text() const;                                    \
    friend std::ostream& operator<<(std::ostream& os, const Name& id); \
  };

KORVIK_WORKSPACE_ID(PaneId)
KORVIK_WORKSPACE_ID(TabId)
KORVIK_WORKSPACE_ID(SlotId)

#undef KORVIK_WORKSPACE_ID

}  // namespace korvik
