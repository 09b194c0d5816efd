// TextField: the single-line text input. It owns a TextEdit, maps keys, the mouse and
// the clipboard onto it, draws itself through TextFieldElement (caret, selection,
// horizontal scrolling, composition underline) and serves the window's text input
// while focused. It reports Enter, Escape, Tab and blur as TextFieldEvent and never
// acts on them itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/text_edit/text_edit.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"
#include "platform/ui/text_system.h"

namespace korvik {

enum class TextFieldEvent : std::uint8_t { Submit, Cancel, FocusNext, FocusPrevious, Blurred };

class TextField {
 public:
  TextField(std::string placeholder, ui::Context<TextField>& cx);
  static ui::Entity<TextField> create(ui::App& app, std::string placeholder);

  void set_placeholder(std::string_view text, ui::Context<TextField>& cx);
  void set_text(std::string_view text, ui::Context<TextField>& cx);
  void clear(ui::Context<TextField>& cx);
  void set_enabled(bool enabled, ui::Context<TextField>& cx);
  void set_invalid(bool invalid, ui::Context<TextField>& cx);
  void reset(ui::Context<TextField>& cx);
  void sync_number(float value, bool keep_text, bool disabled, ui::Context<TextField>& cx);
  // Selects from `anchor` to `head`, the caret's end (byte offsets of the text).
  void set_selection(std::size_t anchor, std::size_t head, ui::Context<TextField>& cx);

  void on_key_down(const ui::KeyDownEvent& e, ui::Window& window, ui::Context<TextField>& cx);
  void on_mouse_down(const ui::MouseDownEvent& e, ui::Window& window, ui::Context<TextField>& cx);
  void on_mouse_move(const ui::MouseMoveEvent& e, ui::Context<TextField>& cx);
  void on_mouse_up() { is_selecting_ = false; }
  // The text offset under a window position (ends above and below the line).
  size_t offset_for_point(ui::Point p) const;

  ui::AnyElement render(ui::Window& window, ui::Context<TextField>& cx);

  // ---- queries
  const TextEdit& edit() const { return edit_; }
  const ui::FocusHandle& focus_handle() const { return focus_handle_; }
  const std::string& placeholder() const { return placeholder_; }
  bool disabled() const { return disabled_; }
  bool invalid() const { return invalid_; }
  // The last painted frame's line, its bounds and its horizontal scroll.
  const std::optional<ui::ShapedLine>& last_layout() const { return last_layout_; }
  const std::optional<ui::Bounds>& last_bounds() const { return last_bounds_; }
  float scroll_x() const { return scroll_x_; }

 private:
  // The field's element and its side of the window's text input (text_field.cpp).
  friend class TextFieldElement;
  friend class TextFieldInput;

  TextEdit edit_;
  std::string placeholder_;
  std::optional<ui::ShapedLine> last_layout_;
  ui::FocusHandle focus_handle_;
  std::optional<std::pair<std::uint64_t, ui::Subscription>> blur_subscription_;
  std::optional<ui::Bounds> last_bounds_;
  float scroll_x_ = 0;
  bool disabled_ = false;
  bool invalid_ = false;
  bool is_selecting_ = false;
};

}  // namespace korvik
