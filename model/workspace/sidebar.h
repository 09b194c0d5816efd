// The decisions behind the sidebar's content, apart from its drawing: shortening a
// workspace card's folder, the detail lines the sidebar settings allow, the rows and
// order of "YOUR MACHINES", the Macs the request-access picker offers with the notice
// it shows when it offers none, and the switch that offers every Mac. Pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/core_api/records.h"
#include "model/i18n/message_id.h"
#include "model/settings/settings.h"

namespace korvik {

// What the links store knows of a machine: paired and stored, or an access request
// under way (with its text).
struct MachineLinkState {
  enum class Kind : std::uint8_t { Linked, Pending };
  Kind kind = Kind::Linked;
  std::string pending_text;
};
using LinkStateLookup = std::function<std::optional<MachineLinkState>(std::string_view machine_id)>;

struct MachineAccess {
  enum class Kind : std::uint8_t { None, Linked, Requestable, Pending };
  Kind kind = Kind::None;
  std::string pending_text;  // Pending only
  bool operator==(const MachineAccess&) const = default;
};

struct MachineRow {
  std::string machine_id;
  std::string name;
  std::optional<std::string> badge;   // "this PC"
  std::optional<std::string> detail;  // the offline line
  MachineAccess access;
  bool not_mac = false;
  bool online = false;
  bool offline = false;
  bool openable = false;
};

struct MacOffer {
  std::vector<const MachineInfo*> macs;
  std::vector<i18n::MessageId> notices;
};

struct SidebarDetails {
  std::optional<std::string> branch;
  std::optional<std::string> directory;
  bool wrap_titles = false;
};

namespace sidebar {

using Exclude = std::function<bool(std::string_view machine_id)>;

// Counts characters; "…" marks the cut. from_start keeps the end of the path, cut at a
// separator when one fits.
std::string shorten_path(std::string_view text, std::size_t budget, bool from_start);
SidebarDetails detail_strings(const settings::Settings& settings, std::optional<std::string> branch,
                              std::optional<std::string> directory);
std::vector<MachineRow> machine_rows(const std::vector<MachineInfo>& machines,
                                     const LinkStateLookup& lookup, std::int32_t utc_offset,
                                     bool english, bool offer_all);
MacOffer mac_entries(const std::vector<MachineInfo>& machines, const LinkStateLookup& lookup,
                     bool offer_all);
std::vector<const MachineInfo*> offerable_macs(const std::vector<MachineInfo>& machines,
                                               const Exclude& exclude, bool offer_all);
std::vector<i18n::MessageId> mac_notices(const std::vector<MachineInfo>& machines,
                                         const Exclude& exclude, bool offer_all);
bool has_link_state(const LinkStateLookup& lookup, std::string_view machine_id);
// "KORVIK_OFFER_ALL_MACS": on only for exactly "1" once trimmed.
bool is_offer_all(const std::optional<std::string>& value);

}  // namespace sidebar
}  // namespace korvik
