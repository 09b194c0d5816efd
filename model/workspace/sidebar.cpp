/*
 * Turns machine records, link states and settings into text, rows and notices, with no state kept
 * between calls. machine_rows puts this machine first, sorts the rest and derives each row's
 * access from the link lookup before it looks at the platform. mac_entries makes one exclusion
 * from the same lookup and hands it to both offerable_macs and mac_notices, so that the list and
 * its notices agree. Results that hold MachineInfo pointers refer to the caller's vector, which
 * must outlive them unchanged.
 */
#include "model/workspace/sidebar.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/i18n/messages.h"
#include "model/text/unicode_text.h"
#include "model/text/utf8_text.h"

namespace korvik::sidebar {

namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kMac = "macos";

bool is_separator(std::string_view c) { return c == "/" || c == "\\"; }

std::string join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// The cast checks nothing, so the numbers used below must stay in step with the message list.
i18n::MessageId message(int id) { return static_cast<i18n::MessageId>(id); }

std::string offline_detail(const MachineInfo& m, std::int32_t utc_offset, bool english) {
  const std::string_view offline = i18n::text(english, message(3));
  // A last-seen time of zero or less counts as unknown and gives the offline word alone.
  if (m.last_seen_unix <= 0) return std::string(offline);
  constexpr std::int64_t kDay = 86'400;
  // Reduced first so that no sum can overflow.
  std::int64_t s = (m.last_seen_unix % kDay + std::int64_t{utc_offset} % kDay) % kDay;
  // The remainder keeps the sign of its left side, so a negative offset can land before midnight.
  // Last seen at 3600 with offset -18000 gives -14400; adding a day makes 72000, shown as 20:00.
  if (s < 0) s += kDay;
  const auto hours = s / 3600, minutes = (s % 3600) / 60;
  return english ? fmt::format("{} · last seen {:02}:{:02}", offline, hours, minutes)
                 : fmt::format("{} · lần cuối {:02}:{:02}", offline, hours, minutes);
}

}  // namespace

std::string shorten_path(std::string_view text, std::size_t budget, bool from_start) {
  const std::vector<std::string_view> chars = i18n::split_characters(text);
  const std::size_t n = chars.size();
  if (n <= budget) return std::string(text);
  if (budget == 0) return {};
  // The ellipsis takes one character of the budget, so a budget of 1 yields just the ellipsis.
  const std::size_t keep = budget - 1;
  if (!from_start) return join(chars, 0, keep) + std::string(kEllipsis);
  std::size_t start = n - keep;
  // A cut right behind a separator already starts with a whole name and needs no move.
  const bool after_separator = start > 0 && is_separator(chars[start - 1]);
  if (!after_separator && keep > 0) {
    // Moves the cut forward to the first separator in the kept tail, so that no partial name
    // shows. "/home/ann/src" with budget 7 keeps "nn/src" and becomes "…/src"; with budget 8 the
    // cut falls behind a separator and gives "…ann/src".
    for (std::size_t j = 0; j < keep; ++j) {
      if (!is_separator(chars[start + j])) continue;
      // A separator at the very end would leave nothing but itself, so the partial name is kept
      // then.
      if (j + 1 < keep) start += j;
      break;
    }
  }
  return std::string(kEllipsis) + join(chars, start, n);
}

SidebarDetails detail_strings(const settings::Settings& s, std::optional<std::string> branch,
                              std::optional<std::string> directory) {
  SidebarDetails d;
  // Either setting drops branch and directory together; title wrapping does not depend on them.
  if (!s.hide_all_details && s.show_branch_directory) {
    d.branch = std::move(branch);
    d.directory = std::move(directory);
  }
  d.wrap_titles = s.wrap_workspace_titles;
  return d;
}

std::vector<MachineRow> machine_rows(const std::vector<MachineInfo>& machines,
                                     const LinkStateLookup& lookup, std::int32_t utc_offset,
                                     bool english, bool offer_all) {
  std::vector<MachineRow> rows;
  std::vector<const MachineInfo*> others;
  for (const MachineInfo& m : machines) {
    // This machine skips the sort and the link lookup: its row goes straight to the front, online
    // and openable.
    if (!m.is_this_machine) {
      others.push_back(&m);
      continue;
    }
    MachineRow r;
    r.machine_id = m.machine_id;
    r.name = m.name;
    r.badge = std::string(i18n::text(english, message(2)));
    r.not_mac = m.platform != kMac;
    r.online = true;
    r.openable = true;
    rows.push_back(std::move(r));
  }
  std::vector<std::pair<std::string, const MachineInfo*>> keyed;
  // Each name is lowered once here rather than in every comparison.
  for (const MachineInfo* m : others) keyed.emplace_back(unicode_text::to_lower(m->name), m);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second->online != b.second->online) return a.second->online;
    if (a.first != b.first) return a.first < b.first;
    // Names that differ only in case tie up to this point; the identifier then settles the order
    // independently of the input.
    return a.second->machine_id < b.second->machine_id;
  });
  for (const auto& [lower, m] : keyed) {
    MachineRow r;
    r.machine_id = m->machine_id;
    r.name = m->name;
    r.not_mac = m->platform != kMac;
    r.online = m->online;
    r.offline = !m->online;
    if (m->online) {
      // An empty lookup counts as no known state. A known state wins over the platform and hosting
      // checks, so a linked machine is openable whatever its platform, while a pending one is not.
      auto state = lookup ? lookup(m->machine_id) : std::nullopt;
      if (state && state->kind == MachineLinkState::Kind::Linked) {
        r.access.kind = MachineAccess::Kind::Linked;
        r.openable = true;
      } else if (state) {
        r.access = {MachineAccess::Kind::Pending, state->pending_text};
      } else if (m->platform == kMac && (offer_all || m->can_host)) {
        r.access.kind = MachineAccess::Kind::Requestable;
      }
    } else {
      // An offline machine is not looked up at all: its access stays None and its row cannot be
      // opened.
      r.detail = offline_detail(*m, utc_offset, english);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<const MachineInfo*> offerable_macs(const std::vector<MachineInfo>& machines,
                                               const Exclude& exclude, bool offer_all) {
  std::vector<const MachineInfo*> out;
  for (const MachineInfo& m : machines) {
    if (m.is_this_machine || m.platform != kMac || !(offer_all || m.can_host)) continue;
    if (exclude && exclude(m.machine_id)) continue;
    out.push_back(&m);
  }
  return out;
}

std::vector<i18n::MessageId> mac_notices(const std::vector<MachineInfo>& machines,
                                         const Exclude& exclude, bool offer_all) {
  bool any_mac = false, any_host = false;
  for (const MachineInfo& m : machines) {
    if (m.is_this_machine || m.platform != kMac) continue;
    any_mac = true;
    any_host = any_host || m.can_host;
  }
  // The reasons run from broad to narrow, and the first that applies is the one reported.
  if (!any_mac) return {message(133), message(134)};
  if (!offer_all && !any_host) return {message(133)};
  // The checks above leave at least one Mac that qualifies, so an empty list here means that the
  // exclusion took them all.
  if (offerable_macs(machines, exclude, offer_all).empty()) return {message(73)};
  return {};
}

bool has_link_state(const LinkStateLookup& lookup, std::string_view machine_id) {
  // Calling an empty std::function throws, so it is tested first.
  return lookup && lookup(machine_id).has_value();
}

MacOffer mac_entries(const std::vector<MachineInfo>& machines, const LinkStateLookup& lookup,
                     bool offer_all) {
  // Pending machines are excluded as well as linked ones. The capture by reference suffices
  // because the function is used only during this call.
  const Exclude exclude = [&](std::string_view id) { return has_link_state(lookup, id); };
  return {offerable_macs(machines, exclude, offer_all), mac_notices(machines, exclude, offer_all)};
}

bool is_offer_all(const std::optional<std::string>& value) {
  // An unset value is off, and so are "01" and "true".
  return value && i18n::trim_white_space(*value) == "1";
}

}  // namespace korvik::sidebar
