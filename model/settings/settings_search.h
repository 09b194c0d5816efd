// The settings window's catalogue of 60 rows in 11 sections, and the search over it.
//
// Matching is on folded text (lower case, Vietnamese diacritics removed), so a query
// typed with or without accents finds the same rows. A row is found by its title in
// both languages, its subtitle in the current language and a fixed keyword list; hits
// are ranked by where the query occurs (0 best, 12 worst).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/i18n/message_id.h"
#include "model/settings/setting_table.h"

namespace korvik {

enum class SettingsSection : std::uint8_t {
  Account = 0,
  App = 1,
  Themes = 2,
  Terminal = 3,
  WorkspaceColors = 4,
  Sidebar = 5,
  Mobile = 6,
  KeyboardShortcuts = 7,
  Reset = 8,
  Updates = 9,
  About = 10,
};

inline constexpr std::size_t kSettingsSectionCount = 11;

// The id text ("account", "app", "themes", ...), stored as the remembered section.
std::string_view section_id(SettingsSection section);
// The section whose id text equals `id` exactly.
std::optional<SettingsSection> section_from_id(std::string_view id);
i18n::MessageId section_title(SettingsSection section);

enum class ControlKind : std::uint8_t {
  Toggle = 0,
  Segmented = 1,
  Picker = 2,
  Slider = 3,
  Stepper = 4,
  MegabyteStepper = 5,
  ColorWell = 6,
  Custom = 7,  // the section draws the row itself
};

enum class ControlUnit : std::uint8_t { Points = 0, Times = 1, Percent = 2, Megabytes = 3 };

// How the settings window edits a row; only the fields of its kind are meaningful.
struct RowControl {
  ControlKind kind = ControlKind::Custom;
  std::span<const ChoiceOption> options;   // segmented, picker
  ControlUnit unit = ControlUnit::Points;  // slider, megabyte stepper
  std::uint8_t flag = 0;                   // slider
  float min = 0, max = 0, step = 0;        // slider, stepper, megabyte stepper
  bool clearable = false;                  // colour well
};

using RowCondition = bool (*)(const settings::Settings&);

struct SettingsRow {
  SettingsSection section;
  std::string_view key;  // the setting's dotted key for rows bound to a setting
  std::optional<settings::SettingId> setting;
  i18n::MessageId title;
  std::optional<i18n::MessageId> subtitle;
  RowControl control;
  RowCondition enabled = nullptr;  // null: always
  RowCondition visible = nullptr;  // null: always
  std::string_view keywords;       // lower-case ASCII, English then unaccented Vietnamese
  bool searchable = true;

  bool is_enabled(const settings::Settings& s) const { return enabled == nullptr || enabled(s); }
  bool is_visible(const settings::Settings& s) const { return visible == nullptr || visible(s); }
};

struct SearchHit {
  SettingsSection section;
  std::optional<std::string> row_key;  // none: the section itself matched
  std::uint8_t rank = 0;               // 0-12, lower is better

  bool operator==(const SearchHit&) const = default;
};

}  // namespace korvik

namespace korvik::settings_search {

// All 60 rows in catalogue order.
std::span<const SettingsRow> rows();
// The row whose key equals `key` byte for byte.
const SettingsRow* row_entry(std::string_view key);

// Lower case with the precomposed Vietnamese letters reduced to their base letters.
std::string fold(std::string_view text);

// Best first; no hits for a query without words.
std::vector<SearchHit> search(std::string_view query, bool english);

// (label, parent label): a section hit is labelled by its section's title alone.
std::pair<std::string_view, std::optional<std::string_view>> result_labels(const SearchHit& hit,
                                                                           bool english);

}  // namespace korvik::settings_search

namespace korvik::settings_layout {

// A position that centres `size` in `space` when it overflows, kept within 0-limit.
float clamp_offset(float start, float space, float size, float limit);

}  // namespace korvik::settings_layout
