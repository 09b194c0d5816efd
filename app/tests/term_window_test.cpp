// A pane with a real bash in a real window under X (scripts/test starts Xvfb), driven by
// synthetic SDL events: typed text and Enter reach the shell and its output is drawn in
// the theme's foreground at its cells (checked on the frame read back from the window);
// a resize reaches the pty; an IME composition shows at the cursor while only its commit
// reaches the shell; and a drag, copy and paste go through the system clipboard.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/src/services/ui_assets.h"
#include "app/src/term/term_view.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/window_process.h"
#include "model/theme/theme_composition.h"
#include "model/theme/theme_store.h"
#include "platform/ui/sdl/sdl_platform.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;

std::filesystem::path artifact(const std::string& name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / name;
}

std::string narrow(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : ' ');
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void push_text(uint32_t window, const char* text) {
  SDL_Event t{};
  t.type = SDL_TEXTINPUT;
  t.text.windowID = window;
  std::snprintf(t.text.text, sizeof t.text.text, "%s", text);
  SDL_PushEvent(&t);
}

void push_key(uint32_t window, SDL_Keycode sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = window;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  SDL_PushEvent(&e);
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  SDL_PushEvent(&e);
}

void push_mouse(uint32_t window, uint32_t type, int x, int y, uint8_t button, uint8_t clicks = 1) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = button ? SDL_BUTTON(button) : 0;
  } else {
    e.button.windowID = window;
    e.button.x = x;
    e.button.y = y;
    e.button.button = button;
    e.button.clicks = clicks;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  }
  SDL_PushEvent(&e);
}

class TermWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "DISPLAY is not set: the window tests need an X server";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-window-test-bus", 0);
    setenv("LOCALAPPDATA", data_.path().c_str(), 1);
    setenv("KORVIK_SHELL", "/bin/bash --norc --noprofile", 1);
    setenv("PS1", "$ ", 1);
    auto platform = ui::sdl::SdlPlatform::create();
    ASSERT_TRUE(platform) << platform.error();
    platform_ = platform->get();
    app_ = std::make_unique<ui::App>(std::move(*platform), ui::make_system_text_system());
    ui_assets::install(*app_);
    theme::set_active(theme::default_active_theme());
  }
  void TearDown() override {
    view_.reset();
    app_.reset();
  }

  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds limit = 10s) {
    return window_process::step_until([&] { platform_->pump(*app_, 20); }, done, limit);
  }
  const TermView& view() { return view_->read(*app_); }
  // The first visible row whose text is exactly `text`.
  std::optional<int> row_with(const std::string& text) {
    const auto& rows = view().row_texts;
    for (size_t r = 0; r < rows.size(); ++r)
      if (narrow(rows[r]) == text) return static_cast<int>(r);
    return std::nullopt;
  }

  testing::TempFolder data_{"korvik-term-window"};
  ui::sdl::SdlPlatform* platform_ = nullptr;
  std::unique_ptr<ui::App> app_;
  std::optional<ui::Entity<TermView>> view_;
};

TEST_F(TermWindowTest, BashInAWindow) {
  ui::WindowOptions o;
  o.title = "Korvik";
  o.bounds = ui::Bounds{{20, 20}, {640, 400}};
  o.decorations = false;
  auto opened = app_->open_window(o, [this](ui::Window& w, ui::App& app) -> ui::AnyView {
    if (!view_) view_ = TermView::create_local(std::nullopt, w, app);
    return ui::AnyView(*view_);
  });
  ASSERT_TRUE(opened) << opened.error();
  ui::Window* win = app_->window(opened->id);
  auto& sdl = static_cast<ui::sdl::SdlWindow&>(win->platform_window());
  const uint32_t id = sdl.sdl_id();
  // Whatever the prompt is (the shell may come from an earlier test of this process).
  ASSERT_TRUE(pump_until([&] {
    return view_ && view().is_local() && view().grid_geometry && view().grid_geometry->cursor &&
           view().grid_geometry->cursor->column > 0;
  })) << "no prompt";
  opened->update(*app_, [&](ui::Window& w, ui::App&) { w.focus(view().focus_handle); });

  // Typing and Enter: the output row appears, drawn in the theme's foreground.
  push_text(id, "echo hi");
  push_key(id, SDLK_RETURN);
  ASSERT_TRUE(pump_until([&] { return row_with("hi").has_value(); })) << "no output row";
  const int hi_row = *row_with("hi");
  pump_until([] { return false; }, 200ms);
  auto shot = sdl.read_presented();
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->write_png(artifact("term_window_test.png").string()));
  const GridGeometry g = *view().grid_geometry;
  const ui::Hsla fg = theme::to_hsla(theme::current().theme.foreground);
  const ui::Hsla bg = theme::to_hsla(theme::current().theme.background);
  auto count = [&](ui::Bounds area, ui::Hsla want, float tol) {
    const ui::Rgba w = want.to_rgba();
    int n = 0;
    for (int y = static_cast<int>(area.top()); y < static_cast<int>(area.bottom()); ++y)
      for (int x = static_cast<int>(area.left()); x < static_cast<int>(area.right()); ++x) {
        const ui::Rgba p = shot->pixel(x, y);
        n += std::abs(p.r - w.r) * 255 <= tol && std::abs(p.g - w.g) * 255 <= tol &&
             std::abs(p.b - w.b) * 255 <= tol;
      }
    return n;
  };
  const ui::Bounds hi_cells{{g.origin_x, g.origin_y + hi_row * g.cell_height},
                            {2 * g.cell_width, g.cell_height}};
  const ui::Bounds after{{g.origin_x + 4 * g.cell_width, hi_cells.top()},
                         {4 * g.cell_width, g.cell_height}};
  EXPECT_GT(count(hi_cells, fg, 40), 8);
  EXPECT_EQ(count(after, fg, 40), 0);
  EXPECT_GT(count(after, bg, 2), 0.9 * after.size.width * after.size.height);

  // A resize reaches the shell's pty.
  SDL_SetWindowSize(sdl.sdl_window(), 500, 300);
  ASSERT_TRUE(pump_until([&] { return view().grid_geometry->columns < g.columns; }));
  const GridGeometry small = *view().grid_geometry;
  push_text(id, "stty size");
  push_key(id, SDLK_RETURN);
  const std::string size = std::to_string(small.rows) + " " + std::to_string(small.columns);
  ASSERT_TRUE(pump_until([&] { return row_with(size).has_value(); })) << "want " << size;

  // A composition is drawn at the cursor and the shell sees only the commit.
  pump_until([] { return false; }, 100ms);
  const GridPoint prompt = *view().grid_geometry->cursor;
  const std::string prompt_text = narrow(view().row_texts[prompt.row]);
  push_text(id, "echo ");
  ASSERT_TRUE(
      pump_until([&] { return view().grid_geometry->cursor->column == prompt.column + 5; }));
  SDL_Event edit{};
  edit.type = SDL_TEXTEDITING;
  edit.edit.windowID = id;
  std::snprintf(edit.edit.text, sizeof edit.edit.text, "%s", "xyz");
  edit.edit.start = 3;
  SDL_PushEvent(&edit);
  ASSERT_TRUE(pump_until([&] { return view().composition == "xyz"; }));
  pump_until([] { return false; }, 200ms);
  const int prompt_row = prompt.row;
  EXPECT_EQ(narrow(view().row_texts[prompt_row]), prompt_text + " echo");  // nothing of it
  auto composing = sdl.read_presented();
  ASSERT_TRUE(composing);
  shot = std::move(composing);
  const ui::Bounds composed{
      {small.origin_x + 7 * small.cell_width, small.origin_y + prompt_row * small.cell_height},
      {3 * small.cell_width, small.cell_height}};
  EXPECT_GT(count(composed, fg, 40), 8);
  push_text(id, "ok");
  push_key(id, SDLK_RETURN);
  ASSERT_TRUE(pump_until([&] { return row_with("ok").has_value(); }));
  EXPECT_FALSE(row_with("xyzok").has_value());
  EXPECT_FALSE(view().composition);

  // A drag over the output copies it (right button) to the system clipboard; the middle
  // button pastes the clipboard back into the shell.
  const int ok_row = *row_with("ok");
  auto px = [&](int row, int col) {
    return std::pair{static_cast<int>(small.origin_x + (col + 0.5f) * small.cell_width),
                     static_cast<int>(small.origin_y + (row + 0.5f) * small.cell_height)};
  };
  auto [x0, y0] = px(ok_row, 0);
  auto [x1, y1] = px(ok_row, 1);
  push_mouse(id, SDL_MOUSEBUTTONDOWN, x0, y0, SDL_BUTTON_LEFT);
  push_mouse(id, SDL_MOUSEMOTION, x1, y1, SDL_BUTTON_LEFT);
  push_mouse(id, SDL_MOUSEBUTTONUP, x1, y1, SDL_BUTTON_LEFT);
  ASSERT_TRUE(pump_until([&] { return view().selection.has_value(); }));
  push_mouse(id, SDL_MOUSEBUTTONDOWN, x1, y1, SDL_BUTTON_RIGHT);
  push_mouse(id, SDL_MOUSEBUTTONUP, x1, y1, SDL_BUTTON_RIGHT);
  ASSERT_TRUE(pump_until([&] { return !view().selection.has_value(); }));
  char* clip = SDL_GetClipboardText();
  EXPECT_STREQ(clip, "ok");
  SDL_free(clip);
  SDL_SetClipboardText("echo pasted");
  push_mouse(id, SDL_MOUSEBUTTONDOWN, x1, y1, SDL_BUTTON_MIDDLE);
  push_mouse(id, SDL_MOUSEBUTTONUP, x1, y1, SDL_BUTTON_MIDDLE);
  push_key(id, SDLK_RETURN);
  EXPECT_TRUE(pump_until([&] { return row_with("pasted").has_value(); }));
}

}  // namespace
}  // namespace korvik
