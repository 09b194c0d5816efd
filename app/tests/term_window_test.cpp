// A pane with a real bash in a real window under X (scripts/test starts Xvfb), driven by
// synthetic SDL events: typed text and Enter reach the shell and its output is drawn in
// the theme's foreground at its cells (checked on the frame read back from the window);
// a resize reaches the pty; an IME composition shows at the cursor while only its commit
// reaches the shell; and a drag, copy and paste go through the system clipboard. And what
// a pane draws for output that colours, reverses or marks its cells, probed cell by cell.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/src/services/ui_assets.h"
#include "app/src/term/term_view.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/window_process.h"
#include "model/tests/null_io.h"
#include "model/theme/terminal_colors.h"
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
    const auto& rows = view().row_texts();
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
    return view_ && view().is_local() && view().grid_geometry() && view().grid_geometry()->cursor &&
           view().grid_geometry()->cursor->column > 0;
  })) << "no prompt";
  opened->update(*app_, [&](ui::Window& w, ui::App&) { w.focus(view().focus()); });

  // Typing and Enter: the output row appears, drawn in the theme's foreground.
  push_text(id, "echo hi");
  push_key(id, SDLK_RETURN);
  ASSERT_TRUE(pump_until([&] { return row_with("hi").has_value(); })) << "no output row";
  const int hi_row = *row_with("hi");
  pump_until([] { return false; }, 200ms);
  auto shot = sdl.read_presented();
  ASSERT_TRUE(shot);
  ASSERT_TRUE(shot->write_png(artifact("term_window_test.png").string()));
  const GridGeometry g = *view().grid_geometry();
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
  ASSERT_TRUE(pump_until([&] { return view().grid_geometry()->columns < g.columns; }));
  const GridGeometry small = *view().grid_geometry();
  push_text(id, "stty size");
  push_key(id, SDLK_RETURN);
  const std::string size = std::to_string(small.rows) + " " + std::to_string(small.columns);
  ASSERT_TRUE(pump_until([&] { return row_with(size).has_value(); })) << "want " << size;

  // A composition is drawn at the cursor and the shell sees only the commit.
  pump_until([] { return false; }, 100ms);
  const GridPoint prompt = *view().grid_geometry()->cursor;
  const std::string prompt_text = narrow(view().row_texts()[prompt.row]);
  push_text(id, "echo ");
  ASSERT_TRUE(
      pump_until([&] { return view().grid_geometry()->cursor->column == prompt.column + 5; }));
  SDL_Event edit{};
  edit.type = SDL_TEXTEDITING;
  edit.edit.windowID = id;
  std::snprintf(edit.edit.text, sizeof edit.edit.text, "%s", "xyz");
  edit.edit.start = 3;
  SDL_PushEvent(&edit);
  ASSERT_TRUE(pump_until([&] { return view().composition() == "xyz"; }));
  pump_until([] { return false; }, 200ms);
  const int prompt_row = prompt.row;
  EXPECT_EQ(narrow(view().row_texts()[prompt_row]), prompt_text + " echo");  // nothing of it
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
  EXPECT_FALSE(view().composition());

  // A drag over the output copies it (right button) to the system clipboard; the middle
  // button pastes the PRIMARY selection, the text selected last, into the shell.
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
  ASSERT_TRUE(pump_until([&] { return view().selection().has_value(); }));
  push_mouse(id, SDL_MOUSEBUTTONDOWN, x1, y1, SDL_BUTTON_RIGHT);
  push_mouse(id, SDL_MOUSEBUTTONUP, x1, y1, SDL_BUTTON_RIGHT);
  ASSERT_TRUE(pump_until([&] { return !view().selection().has_value(); }));
  char* clip = SDL_GetClipboardText();
  EXPECT_STREQ(clip, "ok");
  SDL_free(clip);
  SDL_SetPrimarySelectionText("echo pasted");
  push_mouse(id, SDL_MOUSEBUTTONDOWN, x1, y1, SDL_BUTTON_MIDDLE);
  push_mouse(id, SDL_MOUSEBUTTONUP, x1, y1, SDL_BUTTON_MIDDLE);
  push_key(id, SDLK_RETURN);
  EXPECT_TRUE(pump_until([&] { return row_with("pasted").has_value(); }));
}

// ---- What a pane draws: bytes go into the pane's terminal as a shell's output would,
// the real engine, grid, fonts and renderer draw them, and the pixels of each cell are
// read back from the window.

using test_io::NullIo;

struct Rgb8 {
  int r = 0, g = 0, b = 0;
};
Rgb8 rgb8(RgbColor c) { return {c.red, c.green, c.blue}; }
Rgb8 rgb8(ui::Rgba p) {
  return {static_cast<int>(std::lround(p.r * 255)), static_cast<int>(std::lround(p.g * 255)),
          static_cast<int>(std::lround(p.b * 255))};
}

class PanePixelsTest : public TermWindowTest {
 protected:
  void SetUp() override {
    TermWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ui::WindowOptions o;
    o.title = "Korvik";
    o.bounds = ui::Bounds{{20, 20}, {480, 200}};
    o.decorations = false;
    auto opened = app_->open_window(o, [this](ui::Window& w, ui::App& app) -> ui::AnyView {
      if (!view_) {
        view_ = TermView::create_detached(w, app);
        view_->update(app, [&](TermView& v, ui::Context<TermView>&) {
          v.ended = false;
          auto ts = ghostty::TerminalSession::create(io_, 80, 24, false, 1 << 20,
                                                     theme::active_terminal_colors());
          v.session =
              LocalPaneSession{std::make_unique<ghostty::TerminalSession>(std::move(*ts)), nullptr};
        });
      }
      return ui::AnyView(*view_);
    });
    ASSERT_TRUE(opened) << opened.error();
    window_ = app_->window(opened->id);
    sdl_ = &static_cast<ui::sdl::SdlWindow&>(window_->platform_window());
    ASSERT_TRUE(pump_until([&] { return view_ && view().grid_geometry().has_value(); }));
    theme_ = theme::current().theme;
  }

  // Feeds the bytes as pane output; returns the frame drawn after them, also kept as
  // pane_pixels_`name`.png.
  ui::Image feed(std::string_view bytes, const std::string& name) {
    bool drawn = false;
    window_->on_next_frame([&](ui::Window&, ui::App&) { drawn = true; });
    view_->update(*app_, [&](TermView& v, ui::Context<TermView>& cx) {
      v.feed_output(bytes.find('\n') != std::string_view::npos,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      cx.notify();
    });
    // The callback runs as the next frame starts, and that frame is presented before the
    // pump returns.
    EXPECT_TRUE(pump_until([&] { return drawn; }));
    auto shot = sdl_->read_presented();
    EXPECT_TRUE(shot);
    if (!shot) return ui::Image(1, 1);
    EXPECT_TRUE(shot->write_png(artifact("pane_pixels_" + name + ".png").string()));
    return std::move(*shot);
  }
  void focus() {
    window_->focus(view().focus());
    pump_until([] { return false; }, 50ms);
  }
  ui::Bounds cells(int row, int col, int count = 1) {
    const GridGeometry& g = *view().grid_geometry();
    return {{g.origin_x + static_cast<float>(col) * g.cell_width,
             g.origin_y + static_cast<float>(row) * g.cell_height},
            {static_cast<float>(count) * g.cell_width, g.cell_height}};
  }
  // The share of the area's whole pixels within `tol` of `want` in each channel.
  static double share(const ui::Image& shot, ui::Bounds area, Rgb8 want, int tol = 6) {
    int n = 0, all = 0;
    for (int y = static_cast<int>(std::ceil(area.top())); y < static_cast<int>(area.bottom()); ++y)
      for (int x = static_cast<int>(std::ceil(area.left())); x < static_cast<int>(area.right());
           ++x) {
        const Rgb8 p = rgb8(shot.pixel(x, y));
        n += std::abs(p.r - want.r) <= tol && std::abs(p.g - want.g) <= tol &&
             std::abs(p.b - want.b) <= tol;
        ++all;
      }
    return all ? static_cast<double>(n) / all : 0;
  }

  std::shared_ptr<NullIo> io_ = std::make_shared<NullIo>();
  ui::Window* window_ = nullptr;
  ui::sdl::SdlWindow* sdl_ = nullptr;
  TerminalTheme theme_;
};

// The same pixels in both areas of one frame, which have the same size.
bool same_pixels(const ui::Image& shot, ui::Bounds a, ui::Bounds b) {
  const int dx = static_cast<int>(std::lround(b.left() - a.left()));
  const int dy = static_cast<int>(std::lround(b.top() - a.top()));
  for (int y = static_cast<int>(std::ceil(a.top())); y < static_cast<int>(a.bottom()); ++y)
    for (int x = static_cast<int>(std::ceil(a.left())); x < static_cast<int>(a.right()); ++x) {
      const ui::Rgba p = shot.pixel(x, y), q = shot.pixel(x + dx, y + dy);
      if (std::abs(p.r - q.r) > 0.02f || std::abs(p.g - q.g) > 0.02f || std::abs(p.b - q.b) > 0.02f)
        return false;
    }
  return true;
}

TEST_F(PanePixelsTest, InverseCellsSwapTheirColoursOnce) {
  const Rgb8 fg = rgb8(theme_.foreground), bg = rgb8(theme_.background);
  const ui::Image shot =
      feed("\x1b[7m REV \x1b[0m plain\r\n\x1b[7;31;42mXX\x1b[0m\r\n\x1b[31;42mXX", "inverse");
  // Default colours: a block of the foreground with the letters cut out in the background.
  EXPECT_GT(share(shot, cells(0, 0, 5), fg), 0.6);
  EXPECT_GT(share(shot, cells(0, 1, 3), bg), 0.05);
  EXPECT_GT(share(shot, cells(0, 6, 5), bg), 0.5);  // "plain" on the pane's background
  EXPECT_GT(share(shot, cells(0, 6, 5), fg, 40), 0.02);
  // Colours of their own: red on green turns into green on red.
  const Rgb8 red = rgb8(theme_.palette[1]), green = rgb8(theme_.palette[2]);
  EXPECT_GT(share(shot, cells(1, 0, 2), red), 0.5);
  EXPECT_GT(share(shot, cells(1, 0, 2), green, 30), 0.03);
  EXPECT_GT(share(shot, cells(2, 0, 2), green), 0.5);
  EXPECT_GT(share(shot, cells(2, 0, 2), red, 30), 0.03);
}

TEST_F(PanePixelsTest, ReverseScreenSwapsThePaneAndItsCells) {
  const Rgb8 fg = rgb8(theme_.foreground), bg = rgb8(theme_.background);
  ui::Image shot = feed("\x1b[?5hprompt$ \x1b[7minv\x1b[0m", "reverse_screen");
  const GridGeometry& g = *view().grid_geometry();
  // The padding around the cells, empty cells and the cells behind the text.
  EXPECT_GT(share(shot, {{0, 0}, {g.origin_x, 100}}, fg), 0.99);
  EXPECT_GT(share(shot, cells(0, 12, 20), fg), 0.99);
  EXPECT_GT(share(shot, cells(3, 0, 20), fg), 0.99);
  EXPECT_GT(share(shot, cells(0, 0, 6), fg), 0.5);
  EXPECT_GT(share(shot, cells(0, 0, 6), bg, 40), 0.03);  // the text in the other colour
  // An inverse cell on the reversed screen looks like a plain cell on a normal one.
  EXPECT_GT(share(shot, cells(0, 8, 3), bg), 0.5);
  EXPECT_GT(share(shot, cells(0, 8, 3), fg, 40), 0.03);

  shot = feed("\x1b[?5l", "reverse_screen_off");
  EXPECT_GT(share(shot, {{0, 0}, {g.origin_x, 100}}, bg), 0.99);
  EXPECT_GT(share(shot, cells(0, 12, 20), bg), 0.99);
  EXPECT_GT(share(shot, cells(0, 0, 6), fg, 40), 0.03);
}

TEST_F(PanePixelsTest, CursorOverAWideCharacterCoversBothCells) {
  const Rgb8 cursor = rgb8(theme_.cursor_color), bg = rgb8(theme_.background);
  const ui::Bounds both = cells(0, 0, 2);
  // Whichever half the cursor stands on: 1;1H is the character's first cell, 1;2H its second.
  const struct {
    const char* to;
    const char* name;
  } halves[] = {{"\x1b[1;1H", "head"}, {"\x1b[1;2H", "tail"}};
  feed("\xe4\xb8\xad", "wide_cursor_text");
  // Unfocused: a hollow box from the start of the first cell to the end of the second, its
  // 1 px sides on these columns of pixels.
  for (const auto& half : halves) {
    const ui::Image shot = feed(half.to, std::string("wide_cursor_hollow_") + half.name);
    const ui::Bounds left_edge{{std::floor(both.left()), both.top() + 1},
                               {1, both.size.height - 2}};
    const ui::Bounds right_edge{{std::floor(both.right() - 1), both.top() + 1},
                                {2, both.size.height - 2}};
    EXPECT_LT(share(shot, left_edge, bg, 10), 0.05) << half.name;
    EXPECT_LT(share(shot, right_edge, bg, 10), 0.05) << half.name;
    const ui::Bounds first_right{{std::ceil(cells(0, 0).right()) - 1, both.top() + 3},
                                 {1, both.size.height - 6}};
    EXPECT_LT(share(shot, first_right, cursor, 30), 0.5) << half.name;
  }
  // Focused block and underline: the bottom rows of both cells are covered alike, and no
  // further.
  focus();
  const struct {
    const char* style;
    const char* name;
    float from_bottom;  // the rows looked at, counted up from the cell's bottom
  } styles[] = {{"\x1b[2 q", "block", 3}, {"\x1b[4 q", "underline", 2}};
  for (const auto& style : styles)
    for (const auto& half : halves) {
      const std::string name = std::string(style.name) + "_" + half.name;
      const ui::Image shot = feed(std::string(style.style) + half.to, "wide_cursor_" + name);
      auto bottom = [&](int col) {
        const ui::Bounds c = cells(0, col);
        return ui::Bounds{{c.left(), c.bottom() - style.from_bottom}, {c.size.width, 2}};
      };
      EXPECT_LT(share(shot, bottom(0), bg, 10), 0.2) << name;
      EXPECT_LT(share(shot, bottom(1), bg, 10), 0.2) << name;
      EXPECT_TRUE(same_pixels(shot, bottom(0), bottom(1))) << name;
      EXPECT_GT(share(shot, bottom(2), bg), 0.9) << name;
    }
}

TEST_F(PanePixelsTest, OverlayMarksAreDrawnOverTheirLetter) {
  // Row 0 is the plain pair; each row after it puts one overlay mark on the "a".
  const ui::Image shot = feed(
      "ab\r\n"
      "a\xcc\xb4"
      "b\r\n"
      "a\xcc\xb7"
      "b\r\n"
      "a\xcc\xb8"
      "b\x1b[?25l",
      "overlay_marks");
  for (int row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(same_pixels(shot, cells(0, 0), cells(row, 0)));       // the mark shows on "a"
    EXPECT_TRUE(same_pixels(shot, cells(0, 1, 3), cells(row, 1, 3)));  // "b" and the rest
  }
}

}  // namespace
}  // namespace korvik
