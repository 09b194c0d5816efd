// A pane drawn by the grid element in the headless app with the fixed-advance text
// system, over a terminal whose input is recorded: what a frame records in the view,
// selecting with the mouse, the wheel, copy and paste buttons, IME input in UTF-16
// units, the render tree (held panel, paste bar over notice), and, with the real fonts,
// a frame drawn on the last against one drawn from scratch.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "app/src/term/term_view.h"
#include "app/src/term/terminal_grid.h"
#include "app/src/widgets/fonts.h"
#include "ghostty-vt/recording_io.h"
#include "model/theme/terminal_colors.h"
#include "model/theme/theme_store.h"
#include "platform/ui/test_app.h"

namespace korvik {
namespace {

using ui::Point;

// Cells of 7.8 x 17 px from (2, 2): font size 13, padding 2.
constexpr float kCw = 7.8f, kCh = 17;
Point cell(int row, int col) { return {2 + (col + 0.5f) * kCw, 2 + (row + 0.5f) * kCh}; }

class PaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::set_active(theme::current());
    window_ = std::make_unique<ui::TestWindow>(
        test_.open_window({800, 480}, [this](ui::Window& w, ui::App& app) -> ui::AnyView {
          if (!view_) {
            view_ = TermView::create_detached(w, app);
            view_->update(app, [&](TermView& v, ui::Context<TermView>&) {
              v.ended = false;
              auto ts = ghostty::TerminalSession::create(io_, 80, 24, false, 1 << 20,
                                                         theme::active_terminal_colors());
              v.session = LocalPaneSession{
                  std::make_unique<ghostty::TerminalSession>(std::move(*ts)), nullptr};
            });
          }
          return ui::AnyView(*view_);
        }));
    test_.run_until_idle();
  }
  TermView& view() { return view_->get_unchecked(); }
  void feed(std::string_view bytes) {
    view_->update(test_.app(), [&](TermView& v, ui::Context<TermView>& cx) {
      v.feed_output(bytes.find('\n') != std::string_view::npos,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      cx.notify();
    });
    test_.run_until_idle();
  }
  void focus() {
    window_->window().focus(view().focus());
    test_.run_until_idle();
  }

  ui::TestApp test_;
  std::shared_ptr<RecordingIo> io_ = std::make_shared<RecordingIo>();
  std::optional<ui::Entity<TermView>> view_;
  std::unique_ptr<ui::TestWindow> window_;
};

TEST_F(PaneTest, FrameFitsTheTerminalAndRecordsGeometryAndTexts) {
  feed("hello \xe4\xb8\xad!");
  const auto& g = view().grid_geometry();
  ASSERT_TRUE(g);
  EXPECT_FLOAT_EQ(g->cell_width, kCw);
  EXPECT_FLOAT_EQ(g->cell_height, kCh);
  EXPECT_EQ(g->columns, 102);  // floor(796 / 7.8)
  EXPECT_EQ(g->rows, 28);      // floor(476 / 17)
  EXPECT_EQ(g->cursor, (GridPoint{0, 9}));
  EXPECT_EQ(view().terminal_session()->size(), (std::pair<std::uint16_t, std::uint16_t>{102, 28}));
  ASSERT_FALSE(io_->resizes().empty());
  EXPECT_EQ(io_->resizes().back(), (std::array<std::uint32_t, 4>{102, 28, 8, 17}));
  EXPECT_EQ(view().row_texts().at(0).substr(0, 10),
            (std::u32string{U'h', U'e', U'l', U'l', U'o', U' ', 0x4E2D, 0, U'!', U' '}));
  // At scale 1.5 cells stay 7.8 wide and become 25 physical px high.
  window_->simulate_resize({700, 480}, 1.5f);
  EXPECT_FLOAT_EQ(view().grid_geometry()->cell_height, 25.f / 1.5f);
  EXPECT_EQ(io_->resizes().back(), (std::array<std::uint32_t, 4>{89, 28, 12, 25}));

  // The focused pane's window title follows the terminal's.
  feed("\x1b]0;  build  \x07");
  EXPECT_EQ(window_->window().title(), "");
  focus();
  EXPECT_EQ(window_->window().title(), "build - Korvik");
}

TEST_F(PaneTest, SelectingWithTheMouse) {
  feed("foo(bar) baz\r\nsecond line");
  auto sel = [&] { return view().selection(); };
  window_->simulate_click(cell(0, 5), ui::MouseButton::Left, {}, 1);
  EXPECT_EQ(sel(), std::nullopt);  // a plain click selects nothing
  window_->simulate_mouse_down(cell(0, 4), ui::MouseButton::Left, {}, 2);
  EXPECT_EQ(sel(), (GridSelection{{0, 4}, {0, 6}}));  // bar
  // Dragging left keeps bar whole and adds whole words to its left.
  window_->simulate_mouse_move(cell(0, 1), ui::MouseButton::Left);
  EXPECT_EQ(sel(), (GridSelection{{0, 6}, {0, 0}}));
  window_->simulate_mouse_up(cell(0, 1));
  EXPECT_EQ(view().drag_mode(), SelectionMode::None);
  window_->simulate_mouse_down(cell(0, 3), ui::MouseButton::Left, {}, 2);
  EXPECT_EQ(sel(), (GridSelection{{0, 3}, {0, 3}}));  // the parenthesis alone
  window_->simulate_mouse_up(cell(0, 3));
  window_->simulate_mouse_down(cell(1, 2), ui::MouseButton::Left, {}, 3);
  EXPECT_EQ(sel(), (GridSelection{{1, 0}, {1, 101}}));  // the whole row
  window_->simulate_mouse_up(cell(1, 2));

  // A drag past the edges goes to row 0 and the last column.
  window_->simulate_mouse_down(cell(1, 3));
  window_->simulate_mouse_move({900, -50}, ui::MouseButton::Left);
  EXPECT_EQ(sel(), (GridSelection{{1, 3}, {0, 101}}));
  window_->simulate_mouse_up({900, -50});
  // Shift+click keeps the anchor and moves the head.
  ui::Modifiers shift;
  shift.shift = true;
  window_->simulate_click(cell(1, 7), ui::MouseButton::Left, shift);
  EXPECT_EQ(sel(), (GridSelection{{1, 3}, {1, 7}}));

  // Output that scrolls the screen moves the selection up with its text; when the text
  // leaves the top, the selection goes.
  feed("\x1b[28;1H\n");
  EXPECT_EQ(sel(), (GridSelection{{0, 3}, {0, 7}}));
  feed("\n");
  EXPECT_EQ(sel(), std::nullopt);
}

TEST_F(PaneTest, RightAndMiddleButtonsCopyAndPaste) {
  feed("copy me");
  window_->simulate_mouse_down(cell(0, 0), ui::MouseButton::Left, {}, 2);
  window_->simulate_mouse_up(cell(0, 0));
  ASSERT_TRUE(view().selection());
  // The press focused the pane; the right button copies and clears the selection.
  window_->simulate_mouse_down(cell(0, 0), ui::MouseButton::Right);
  EXPECT_EQ(test_.app().read_clipboard(), "copy");
  EXPECT_EQ(view().selection(), std::nullopt);
  // Without a selection it pastes, and so does the middle button: from the clipboard.
  io_->clear();
  window_->simulate_mouse_down(cell(0, 0), ui::MouseButton::Right);
  window_->simulate_mouse_down(cell(0, 0), ui::MouseButton::Middle);
  EXPECT_EQ(io_->written(), "copycopy");
  // On an unfocused pane the first press only focuses it.
  window_->window().blur();
  io_->clear();
  window_->simulate_mouse_down(cell(0, 0), ui::MouseButton::Middle);
  EXPECT_TRUE(io_->writes().empty());
  EXPECT_TRUE(view().focus().is_focused(window_->window()));
}

TEST_F(PaneTest, WheelScrollsHistoryOrSendsArrowKeys) {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "line " + std::to_string(i) + "\r\n";
  feed(lines);
  auto offset = [&] { return view().terminal_session()->terminal().scrollbar()->offset; };
  const auto bottom = offset();
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Lines, {0, 3}});
  EXPECT_EQ(offset(), bottom - 3);
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Pixels, {0, -34}});  // 2 lines
  EXPECT_EQ(offset(), bottom - 1);
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Lines, {0, 500}});  // a screenful
  EXPECT_EQ(offset(), bottom - 1 - 28);
  EXPECT_TRUE(io_->writes().empty());
  // The alternate screen without mouse tracking gets arrow keys; with it, nothing.
  feed("\x1b[?1049h");
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Lines, {0, 3}});
  EXPECT_EQ(io_->written(), "\x1b[A\x1b[A\x1b[A");
  io_->clear();
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Lines, {0, -1}});
  EXPECT_EQ(io_->written(), "\x1b[B");
  io_->clear();
  feed("\x1b[?1000h");
  window_->simulate_scroll(cell(5, 5), {ui::ScrollDelta::Unit::Lines, {0, 3}});
  EXPECT_TRUE(io_->writes().empty());
}

TEST_F(PaneTest, ImeInUtf16Units) {
  ui::Window& w = window_->window();
  EXPECT_EQ(w.input_handler(), nullptr);  // an unfocused pane takes no composition
  focus();
  feed("$ ");
  ASSERT_NE(w.input_handler(), nullptr);
  window_->simulate_ime_compose("\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 3);  // three wide
  ASSERT_TRUE(view().composition());
  EXPECT_TRUE(io_->writes().empty());
  TermView& v = view();
  EXPECT_EQ(v.marked_text_range(), (ui::Utf16Range{0, 3}));
  // Two cells right of the cursor (column 2), two wide, half a cell lower.
  EXPECT_EQ(v.bounds_for_range({1, 2}),
            (ui::Bounds{{2 + 4 * kCw, 2 + 0.5f * kCh}, {2 * kCw, kCh}}));
  EXPECT_EQ(v.character_index_for_point(cell(0, 5)), 1u);
  EXPECT_EQ(v.character_index_for_point(cell(1, 5)), std::nullopt);
  // A non-BMP character counts two units.
  view_->update(test_.app(), [](TermView& t, ui::Context<TermView>& cx) {
    t.replace_and_mark_text_in_range(
        "a\xf0\x9f\x98\x80"
        "b",
        std::nullopt, cx);
  });
  ui::Utf16Range used;
  EXPECT_EQ(view().text_for_range({0, 100}, &used),
            "a\xf0\x9f\x98\x80"
            "b");
  EXPECT_EQ(used, (ui::Utf16Range{0, 4}));
  EXPECT_EQ(view().text_for_range({2, 4}, &used), "b");  // inside the pair: after it
  EXPECT_EQ(used, (ui::Utf16Range{3, 4}));
  EXPECT_EQ(view().selected_text_range().range, (ui::Utf16Range{4, 4}));
  // Unmarking drops it without writing; a commit writes once, without line breaks.
  view_->update(test_.app(), [](TermView& t, ui::Context<TermView>& cx) { t.unmark_text(cx); });
  EXPECT_FALSE(view().composition());
  EXPECT_TRUE(io_->writes().empty());
  window_->simulate_input("\xe4\xb8\xad\t\xe6\x96\x87\n\xe5\xad\x97");
  ASSERT_EQ(io_->writes().size(), 1u);
  EXPECT_EQ(io_->writes()[0], "\xe4\xb8\xad\t\xe6\x96\x87\xe5\xad\x97");
  window_->simulate_input("a");
  EXPECT_EQ(io_->writes().back(), "a");
  // Control characters alone write nothing.
  window_->simulate_input("\x07\x1b");
  EXPECT_EQ(io_->writes().size(), 2u);
}

TEST_F(PaneTest, RenderTreeHeldPanelAndBottomLayers) {
  auto set = [&](auto f) {
    view_->update(test_.app(), [&](TermView& v, ui::Context<TermView>& cx) {
      f(v);
      cx.notify();
    });
    test_.run_until_idle();
  };
  EXPECT_FALSE(window_->bounds_of("held-retry"));
  set([](TermView& v) { v.held = StartFailed{{"bash: not found", "sh: not found"}}; });
  EXPECT_TRUE(window_->bounds_of("held-retry"));
  EXPECT_TRUE(window_->bounds_of("held-cmd"));
  set([](TermView& v) {
    v.held.reset();
    v.ended = true;
  });
  EXPECT_TRUE(window_->bounds_of("held-retry"));
  set([](TermView& v) {
    v.ended = false;
    v.notice = "Disconnected, input paused";
  });
  EXPECT_FALSE(window_->bounds_of("held-retry"));
  auto notice = window_->bounds_of("notice");
  ASSERT_TRUE(notice);
  EXPECT_FLOAT_EQ(notice->bottom(), 480 - 12);
  set([](TermView& v) { v.pending_paste = PendingPaste::make("a\nb\nc\n"); });
  EXPECT_FALSE(window_->bounds_of("notice"));
  EXPECT_TRUE(window_->bounds_of("paste-bar"));
  EXPECT_TRUE(window_->bounds_of("paste-confirm"));
  window_->click("paste-cancel");
  EXPECT_FALSE(view().pending_paste);
  EXPECT_TRUE(window_->bounds_of("notice"));
}

// What a pane went through: output, and the sizes its terminal took.
using PaneHistory = std::vector<std::variant<std::string, std::array<std::uint32_t, 4>>>;

// A pane in a window of its own with the real fonts and renderer. Its terminal starts at
// 40x12 and goes through `history` before the window's first frame.
struct DrawnPane {
  ui::TestApp& test;
  std::shared_ptr<RecordingIo> io = std::make_shared<RecordingIo>();
  std::optional<ui::Entity<TermView>> view;
  std::unique_ptr<ui::TestWindow> window;
  DrawnPane(ui::TestApp& t, ui::Size size, const PaneHistory& history = {}) : test(t) {
    window = std::make_unique<ui::TestWindow>(
        test.open_window(size, [this, &history](ui::Window& w, ui::App& app) -> ui::AnyView {
          if (!view) {
            view = TermView::create_detached(w, app);
            view->update(app, [&](TermView& v, ui::Context<TermView>&) {
              v.ended = false;
              auto ts = ghostty::TerminalSession::create(io, 40, 12, false, 1 << 20,
                                                         theme::active_terminal_colors());
              for (const auto& h : history) {
                if (const auto* bytes = std::get_if<std::string>(&h)) {
                  ts->terminal().feed(std::span(
                      reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
                } else {
                  const auto& [c, r, cw, ch] = std::get<std::array<std::uint32_t, 4>>(h);
                  EXPECT_TRUE(ts->resize(static_cast<std::uint16_t>(c),
                                         static_cast<std::uint16_t>(r), cw, ch));
                }
              }
              v.session = LocalPaneSession{
                  std::make_unique<ghostty::TerminalSession>(std::move(*ts)), nullptr};
            });
          }
          return ui::AnyView(*view);
        }));
    test.run_until_idle();
  }
  void feed(std::string_view bytes) {
    view->update(test.app(), [&](TermView& v, ui::Context<TermView>& cx) {
      v.feed_output(true,
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      cx.notify_output(ui::OutputKind::Flood);
    });
  }
  const ui::Image& frame() const { return window->window().frame(); }
};

// A frame drawn on top of the ones before it (kept rows, kept shapes, the damage alone
// drawn, what lies under opaque boxes left out) equals the first frame of a new pane
// whose terminal went through the same output and sizes, pixel for pixel: random text
// of every length (rows whose text ends early), colours, backgrounds, underlines,
// scrolls, clears, resizes and theme switches.
TEST(PaneFrames, AFrameDrawnOnTheLastEqualsOneDrawnFromScratch) {
  ui::TestApp test(ui::TestApp::Text::System);
  ASSERT_TRUE(fonts::register_embedded_fonts(test.app().text_system()));
  const ActiveTheme original = theme::current();
  theme::set_active(original);
  const char* pieces[] = {"word ",
                          "a longer run of text ",
                          "x",
                          "\r\n",
                          "\r\n\r\n",
                          "\x1b[31m",
                          "\x1b[1;4;44m",
                          "\x1b[0m",
                          "\x1b[7m",
                          "\x1b[9m",
                          "\x1b[48;5;17m  \x1b[0m",
                          "\x1b[K",
                          "\x1b[2J",
                          "\x1b[5;9H",
                          "\x1b[S",
                          "\x1b[2;5r\x1b[T\x1b[r",
                          "\xe4\xb8\xad",
                          "-> != ==",
                          "    ",
                          "\x1b[1K",
                          "\x1b[?1049h",
                          "\x1b[?1049l"};
  std::mt19937 rng(5);
  ui::Size size{320, 200};
  DrawnPane kept(test, size);
  PaneHistory history;
  std::size_t sizes_seen = 0;
  auto note_sizes = [&] {
    for (; sizes_seen < kept.io->resizes().size(); ++sizes_seen)
      history.emplace_back(kept.io->resizes()[sizes_seen]);
  };
  note_sizes();
  for (int step = 0; step < 60; ++step) {
    std::string out;
    for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i)
      out += pieces[rng() % std::size(pieces)];
    kept.feed(out);
    history.emplace_back(out);
    if (rng() % 8 == 0) {
      size = {static_cast<float>(200 + rng() % 200), static_cast<float>(120 + rng() % 120)};
      kept.window->simulate_resize(size);
    }
    if (rng() % 10 == 0) {
      ActiveTheme other = original;
      other.theme.background = RgbColor::hex(static_cast<std::uint32_t>(rng() & 0x3f3f3f));
      other.theme.foreground =
          RgbColor::hex(0xc0c0c0 | static_cast<std::uint32_t>(rng() & 0x3f3f3f));
      theme::set_active(other);  // as the settings apply a theme
      test.app().refresh_windows();
    }
    test.run_until_idle();
    note_sizes();

    DrawnPane fresh(test, size, history);
    const ui::Image &a = kept.frame(), &b = fresh.frame();
    ASSERT_EQ(a.width(), b.width());
    ASSERT_EQ(a.height(), b.height());
    if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.stride() * a.height())) != 0) {
      int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
      for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
          if (std::memcmp(a.data() + y * a.stride() + 4 * x, b.data() + y * b.stride() + 4 * x,
                          4)) {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
          }
      FAIL() << "step " << step << " differs in " << x0 << "," << y0 << " - " << x1 << "," << y1;
    }
  }
  theme::set_active(original);
}

}  // namespace
}  // namespace korvik
