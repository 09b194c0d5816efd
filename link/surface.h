// The workspace listing as the surface provider publishes it, and its JSON entries at
// four detail levels, so a listing that does not fit one frame can shed its longer fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/json.h"

namespace korvik::link {

struct SurfaceTerminal {
  std::string terminal_id;
  std::string title;
  std::uint32_t order = 0;
  bool selected = false;
  bool operator==(const SurfaceTerminal&) const = default;
};

struct SurfaceWorkspace {
  std::string workspace_id;
  std::string title;
  std::vector<SurfaceTerminal> terminals;
  std::optional<std::string> directory;
  std::optional<std::string> branch;
  std::uint32_t order = 0;
  bool operator==(const SurfaceWorkspace&) const = default;
};

enum class ListingDetail : std::uint8_t {
  Full = 0,
  NoDirectory = 1,
  NoDirectoryOrBranch = 2,
  Minimal = 3,  // also every terminal title left empty
};

namespace surface {

codec::Json listing_json(const SurfaceWorkspace& workspace, ListingDetail detail);
codec::Json terminals_json(const std::vector<SurfaceTerminal>& terminals, ListingDetail detail);

}  // namespace surface
}  // namespace korvik::link
