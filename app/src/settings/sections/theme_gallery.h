// The theme gallery of the Themes section: every theme split into a dark and a light
// group, a search over their names, a virtual grid of preview cards (only the rows near
// the visible part of the detail pane become elements) with a keyboard cursor, and the
// accent controls. A choice stores the theme's name as the light or the dark terminal
// theme. The user theme folder is read again, and parsed, off the UI thread each time
// the section is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/widgets/color_well.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/text_field.h"
#include "model/theme/terminal_theme.h"
#include "model/theme/theme_file.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/focus.h"

namespace korvik {

class SettingsView;

enum class ThemeKind : std::uint8_t { Light = 0, Dark = 1 };

struct ThemeGroup {
  std::vector<TerminalTheme> themes;  // catalogue order
  std::vector<std::string> keys;      // the names lower-cased
  std::vector<std::size_t> shown;     // indices of the themes matching the query
};

struct GalleryRow {
  enum class Kind : std::uint8_t { Header = 0, Cards = 1 };
  Kind row_kind = Kind::Header;
  ThemeKind theme_kind = ThemeKind::Dark;
  std::size_t first = 0;  // cards: the position of the first card in `shown`
  float top = 0;
  float height = 0;
  bool operator==(const GalleryRow&) const = default;
};

using SectionOrder = std::pair<ThemeKind, ThemeKind>;

class ThemeGallery {
 public:
  static constexpr float kDefaultWidth = 540;
  static constexpr float kHeaderHeight = 28;
  static constexpr float kRowHeight = 64;
  static constexpr float kCardHeight = 54;
  static constexpr float kRowMargin = 64;
  static constexpr float kRefreshMove = 32;

  static ui::Entity<ThemeGallery> create(ui::Context<SettingsView>& view_cx, bool english,
                                         ui::ScrollHandle detail_scroll);

  // Dark: luma (single precision) of the background below 0.5.
  static std::pair<std::vector<TerminalTheme>, std::vector<TerminalTheme>> split_dark_light(
      std::vector<TerminalTheme> themes);
  // Both groups from the service's catalogue (parsed here) or from an already parsed one.
  void load_themes(ui::Context<ThemeGallery>& cx);
  void load_parsed(std::vector<TerminalTheme> parsed, ui::Context<ThemeGallery>& cx);
  void apply_filter();
  // The revert pair from the settings, then a reload of the user themes.
  void sync_selection(ui::App& app, ui::Context<ThemeGallery>& cx);
  SectionOrder section_order(ui::App& app) const;
  void choose_theme(ThemeKind kind, std::size_t index, ui::App& app);
  void on_accent_mode_picked(const std::string& value, ui::Context<ThemeGallery>& cx);
  void on_accent_color_picked(RgbColor color, ui::Context<ThemeGallery>& cx);

  const ThemeGroup& group(ThemeKind kind) const { return kind == ThemeKind::Dark ? dark_ : light_; }
  std::vector<GalleryRow> layout_rows(std::size_t columns, SectionOrder order) const;
  // The cursor's section and position; none past both lists.
  std::optional<std::pair<ThemeKind, std::size_t>> cursor_place(SectionOrder order) const;
  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<ThemeGallery>& cx);
  ui::AnyElement render(ui::Window& window, ui::Context<ThemeGallery>& cx);

  // ---- queries
  const ui::Entity<TextField>& search_field() const { return search_field_; }
  const ui::Entity<Picker>& accent_picker() const { return accent_picker_; }
  const ui::Entity<ColorWell>& accent_well() const { return accent_well_; }
  // The grid's focus: the arrows and Enter act while it holds it.
  const ui::FocusHandle& focus_handle() const { return focus_handle_; }
  // The keyboard cursor's position in the order of both sections' shown cards.
  std::size_t cursor() const { return cursor_; }
  // The columns of the last render.
  std::size_t columns() const { return columns_; }
  // The backgrounds of "Korvik" and "Catppuccin Latte" for the appearance choices.
  RgbColor dark_preview() const { return dark_preview_; }
  RgbColor light_preview() const { return light_preview_; }
  // The theme pair in force when the section was shown; Revert goes back to it.
  const std::string& revert_light() const { return revert_light_; }
  const std::string& revert_dark() const { return revert_dark_; }

  // ---- operations
  // The width the grid lays its columns out in (none: the default); true when it changed.
  bool set_available_width(std::optional<float> width);
  // Puts the keyboard cursor at a position (the next filter clamps it to the shown cards).
  void place_cursor(std::size_t position) { cursor_ = position; }

 private:
  ThemeGallery(ui::Entity<TextField> search, ui::Entity<Picker> picker, ui::Entity<ColorWell> well)
      : search_field_(std::move(search)),
        accent_picker_(std::move(picker)),
        accent_well_(std::move(well)) {}

  std::string query_;
  ThemeGroup dark_, light_;
  std::vector<ui::Subscription> subscriptions_;
  std::optional<float> available_width_;
  ui::FocusHandle focus_handle_;
  ui::Entity<TextField> search_field_;
  ui::Entity<Picker> accent_picker_;
  ui::Entity<ColorWell> accent_well_;
  std::shared_ptr<float> grid_top_ = std::make_shared<float>(0);
  ui::ScrollHandle detail_scroll_;
  std::size_t cursor_ = 0;
  std::size_t columns_ = 1;
  RgbColor dark_preview_, light_preview_;
  std::string revert_light_, revert_dark_;
};

namespace theme_gallery {
// What a reload brings back from the background executor: the user themes read from the
// folder, the catalogue with them merged in, and that catalogue parsed.
struct Reload {
  ThemeCatalog catalog;
  std::vector<TerminalTheme> parsed;
};
Reload load_user_themes();
// The arrow's step in the concatenated order; none for other keys or with a modifier.
std::optional<std::int64_t> arrow_step(const ui::Keystroke& k, std::size_t columns);
}  // namespace theme_gallery

}  // namespace korvik
