// A real window under X (scripts/test starts Xvfb): a themed view with text and an SVG
// icon, typed into with synthetic SDL events, checked by pixel probes on the frame read
// back from the window; and the loop, close requests, caption areas and the clipboard.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/src/services/ui_assets.h"
#include "app/src/widgets/theme_colors.h"
#include "app/tests/window_process.h"
#include "model/theme/theme_composition.h"
#include "model/theme/theme_store.h"
#include "platform/ui/sdl/sdl_platform.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using ui::px;

// A one-line text field: typed text is appended, and the window asked for a frame.
struct LineHandler final : ui::InputHandler {
  std::string text;
  ui::Window* window = nullptr;
  // The caret stands at the end of the text with nothing selected, counted in UTF-16 units as the
  // interface asks: "hi@" gives {3, 3}.
  std::optional<ui::Utf16Selection> selected_text_range() override {
    const size_t n = ui::utf16_len(text);
    return ui::Utf16Selection{{n, n}, false};
  }
  std::optional<ui::Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(ui::Utf16Range, ui::Utf16Range*) override {
    return std::nullopt;
  }
  // The range is ignored because the field only appends. The window is null until the view's first
  // render sets it; after that each piece of text asks for a new frame.
  void replace_text_in_range(std::optional<ui::Utf16Range>, std::string_view t) override {
    text += t;
    if (window) window->refresh();
  }
  void replace_and_mark_text_in_range(std::optional<ui::Utf16Range>, std::string_view,
                                      std::optional<ui::Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(ui::Point) override { return std::nullopt; }
};

// The view under test: a column of caption strip, icon and text field. The pixel areas probed
// below follow from its sizes: 16 padding + 8 caption + 12 gap put the icon at y = 36, and 48 + 12
// more put the field at y = 96.
struct Editor {
  ui::FocusHandle focus;
  std::shared_ptr<LineHandler> handler = std::make_shared<LineHandler>();
  std::vector<std::string> keys;  // key downs that reached the view
  ui::AnyElement render(ui::Window& window, ui::Context<Editor>& cx) {
    handler->window = &window;
    // The key listener gets a weak handle, so a listener held by the window does not keep the view
    // alive.
    auto self = cx.weak_entity();
    auto focus_handle = focus;
    auto input = handler;
    return ui::div()
        .size_full()
        .flex_col()
        .p(px(16))
        .gap(px(12))
        .bg(theme::background())
        .on_key_down([self](const ui::KeyDownEvent& e, ui::Window& w, ui::App& app) {
          // The key is recorded before the stop below, so x appears in keys although its text
          // never reaches the handler.
          self.update(
              app, [&](Editor& ed, ui::Context<Editor>&) { ed.keys.push_back(e.keystroke.key); });
          if (e.keystroke.key == "x") w.stop_propagation();  // a shortcut: its text must not arrive
        })
        .child(ui::div().id("caption").h(px(8)).w_full().child(
            ui::canvas(nullptr, [](ui::Bounds b, ui::Window& w,
                                   ui::App&) { w.set_caption_area(b, ui::CaptionArea::Drag); })
                .size_full()))
        .child(ui::svg().path("icons/terminal.svg").w(px(48)).h(px(48)).color(theme::accent()))
        .child(ui::div()
                   .id("field")
                   .track_focus(focus)
                   .h(px(40))
                   .w_full()
                   .flex_row()
                   .items_center()
                   .px(px(8))
                   .bg(theme::surface())
                   .text_color(theme::text_strong())
                   .text_size(24)
                   .font_family("JetBrains Mono")
                   .child(handler->text.empty() ? std::string(" ") : handler->text)
                   .child(ui::canvas(nullptr,
                                     [focus_handle, input](ui::Bounds, ui::Window& w, ui::App&) {
                                       // The 1 px canvas exists for this call: it ties the handler
                                       // to the field's focus handle in each frame drawn, so text
                                       // goes to the field while it has the focus.
                                       w.handle_input(focus_handle, input);
                                     })
                              .w(px(1))
                              .h(px(1))));
  }
};

// Compares red, green and blue on the 0 to 255 scale and ignores alpha. The tolerance applies to
// each channel on its own: with 6, 100 against 105 matches and 100 against 107 does not.
bool close_to(ui::Rgba a, ui::Hsla want, float tolerance = 6) {
  const ui::Rgba b = want.to_rgba();
  return std::abs(a.r - b.r) * 255 <= tolerance && std::abs(a.g - b.g) * 255 <= tolerance &&
         std::abs(a.b - b.b) * 255 <= tolerance;
}

// Counts the matching pixels of area, with its edges truncated to whole pixels and the right and
// bottom ones left out. The scan is cut at the image's right and lower ends only, so area must not
// start at negative coordinates.
int count_near(const ui::Image& img, ui::Bounds area, ui::Hsla want, float tolerance) {
  int n = 0;
  for (int y = static_cast<int>(area.top());
       y < static_cast<int>(area.bottom()) && y < img.height(); ++y)
    for (int x = static_cast<int>(area.left());
         x < static_cast<int>(area.right()) && x < img.width(); ++x)
      n += close_to(img.pixel(x, y), want, tolerance) ? 1 : 0;
  return n;
}

// Puts the file beside the test binary, wherever the test was started from; the current directory
// serves when the link cannot be read.
std::filesystem::path artifact(const std::string& name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()) / name;
}

// Queues the events of one key press: key down, the text it types, key up. The text is already
// queued when the view handles the key down, so a listener that takes the key must also keep its
// text out. Null text means a key that types nothing.
void push_key(uint32_t window, SDL_Keycode sym, uint16_t mod, const char* text) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = window;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  e.key.keysym.mod = mod;
  SDL_PushEvent(&e);
  if (text) {
    SDL_Event t{};
    t.type = SDL_TEXTINPUT;
    t.text.windowID = window;
    // The event holds the text in a fixed array, so a longer text is cut to fit with its closing
    // zero.
    std::snprintf(t.text.text, sizeof t.text.text, "%s", text);
    SDL_PushEvent(&t);
  }
  // The key down event is used again, so the release carries the same window, key and modifiers.
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  SDL_PushEvent(&e);
}

class SdlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP()
          << "DISPLAY is not set: the window tests need an X server (scripts/test starts Xvfb)";
    // Without a session bus libdbus tries to autolaunch one for SDL and leaks on the way;
    // a bus address that does not answer keeps the test on the no-portal path.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-window-test-bus", 0);
    auto platform = ui::sdl::SdlPlatform::create();
    ASSERT_TRUE(platform) << "no window with DISPLAY=" << std::getenv("DISPLAY") << ": "
                          << platform.error();
    // Taken before the app becomes the owner of the platform: the tests call pump on the SDL type,
    // and the pointer is good for as long as app_ lives.
    platform_ = platform->get();
    app_ = std::make_unique<ui::App>(std::move(*platform), ui::make_system_text_system());
    ui_assets::install(*app_);
    // The pixel checks compare with the theme colours, so the active theme is fixed here and does
    // not depend on a stored choice.
    theme::set_active(theme::default_active_theme());
  }
  // The platform goes with the app, so platform_ must not be used after this. When the test was
  // skipped, app_ is null and the reset does nothing.
  void TearDown() override { app_.reset(); }

  // Runs the loop until done() holds or the time is up.
  template <typename F>
  bool pump_until(F done, std::chrono::milliseconds limit = 5s) {
    // Each step waits at most 20 ms for events, so done() is asked again soon even when nothing
    // happens.
    return window_process::step_until([&] { platform_->pump(*app_, 20); }, done, limit);
  }
  // For work that has no condition to wait on, such as the first frames: ten pumps of at most 10
  // ms waiting each.
  void settle() {
    for (int i = 0; i < 10; ++i) platform_->pump(*app_, 10);
  }

  ui::sdl::SdlPlatform* platform_ = nullptr;
  std::unique_ptr<ui::App> app_;
};

TEST_F(SdlWindowTest, DrawsTypedTextIconAndThemeIntoTheWindow) {
  auto editor = app_->new_entity<Editor>([](ui::Context<Editor>&) { return Editor{}; });
  ui::WindowOptions o;
  o.title = "Korvik window test";
  o.bounds = ui::Bounds{{40, 40}, {320, 160}};
  o.min_size = ui::Size{200, 100};
  // Without a system frame the window's own hit test decides where it is dragged and resized,
  // which the last checks look at.
  o.decorations = false;
  o.app_id = "korvik-window-test";
  auto handle_opened =
      app_->open_window(o, [editor](ui::Window&, ui::App&) { return ui::AnyView(editor); });
  ASSERT_TRUE(handle_opened) << handle_opened.error();
  auto handle = *handle_opened;
  ui::Window* win = app_->window(handle.id);
  ASSERT_TRUE(win);
  // The cast holds because the fixture built the app on an SdlPlatform.
  auto& sdl_window = static_cast<ui::sdl::SdlWindow&>(win->platform_window());
  ASSERT_TRUE(sdl_window.sdl_window()) << SDL_GetError();
  EXPECT_EQ(win->viewport_size(), (ui::Size{320, 160}));
  // The probes below use view coordinates as pixel positions, which is right only at scale 1.
  EXPECT_EQ(win->scale_factor(), 1.f);
  settle();
  // Focus first, then more frames, so the field's input handler is in place before the keys
  // arrive.
  handle.update(*app_, [&](ui::Window& w, ui::App&) { w.focus(editor.read(*app_).focus); });
  settle();

  const uint32_t id = sdl_window.sdl_id();
  push_key(id, SDLK_h, KMOD_NONE, "h");
  push_key(id, SDLK_x, KMOD_NONE, "x");  // taken by the view's listener
  push_key(id, SDLK_i, KMOD_NONE, "i");
  push_key(id, SDLK_q, KMOD_RALT, "@");  // AltGr+Q on a German layout
  push_key(id, SDLK_RETURN, KMOD_NONE, nullptr);
  // The fifth key down is the last event these checks wait for; the settle after it lets the final
  // text be drawn before the frame is read.
  ASSERT_TRUE(pump_until([&] { return editor.read(*app_).keys.size() == 5; }));
  settle();
  EXPECT_EQ(editor.read(*app_).handler->text, "hi@");
  EXPECT_EQ(editor.read(*app_).keys, (std::vector<std::string>{"h", "x", "i", "q", "enter"}));

  // Read back from the window itself; further down it is compared with the renderer's own frame.
  auto shot = sdl_window.read_presented();
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width(), 320);
  ASSERT_EQ(shot->height(), 160);
  // Written before the pixel checks, so a failed probe leaves the picture to look at.
  ASSERT_TRUE(shot->write_png(artifact("sdl_window_test.png").string()));

  // The themed background around the content, the icon in the accent colour, the text
  // in the strong text colour on the field's surface.
  EXPECT_TRUE(close_to(shot->pixel(4, 100), theme::background()));
  // Also in the padding: the content ends at x = 304 and y = 144.
  EXPECT_TRUE(close_to(shot->pixel(310, 150), theme::background()));
  auto icon = win->element_bounds("field");
  ASSERT_TRUE(icon);
  // The icon's box runs from x 16 to 64 and y 36 to 84. The wide tolerance lets the blended pixels
  // at the edges of its strokes count.
  EXPECT_GT(count_near(*shot, {{16, 36}, {48, 48}}, theme::accent(), 40), 20);
  EXPECT_EQ(count_near(*shot, {{16, 36}, {48, 48}}, theme::text_strong(), 10), 0);
  const ui::Bounds field = *win->element_bounds("field");
  // Only the first 60 px of the field are searched, where the text begins after 8 px of padding.
  const int text_pixels =
      count_near(*shot, {field.origin, {60, field.size.height}}, theme::text_strong(), 40);
  EXPECT_GT(text_pixels, 30);
  // Three characters of 24 px monospace end well before 80 px: the rest is the field's fill.
  EXPECT_TRUE(close_to(
      shot->pixel(static_cast<int>(field.left()) + 150, static_cast<int>(field.center().y)),
      theme::surface()));
  // What the window shows is the frame the renderer drew.
  for (auto [x, y] : {std::pair{4, 100}, std::pair{30, 60}, std::pair{40, 120}})
    EXPECT_TRUE(close_to(shot->pixel(x, y), ui::Hsla::from_rgba(win->frame().pixel(x, y)), 1))
        << x << "," << y;

  // The undecorated window's caption strip drags it; its edges resize it.
  EXPECT_EQ(sdl_window.hit_test_result(100, 20), SDL_HITTEST_DRAGGABLE);
  // The strip covers y 16 to 24, so y = 20 drags and y = 80 is ordinary content.
  EXPECT_EQ(sdl_window.hit_test_result(100, 80), SDL_HITTEST_NORMAL);
  // Two pixels inside the right edge at 320 still resizes; near a corner the corner wins over the
  // two edges that meet there.
  EXPECT_EQ(sdl_window.hit_test_result(318, 80), SDL_HITTEST_RESIZE_RIGHT);
  EXPECT_EQ(sdl_window.hit_test_result(1, 1), SDL_HITTEST_RESIZE_TOPLEFT);
}

TEST_F(SdlWindowTest, LoopSleepsUntilPostedWorkOrTimers) {
  ui::WindowOptions o;
  o.bounds = ui::Bounds{{0, 0}, {120, 80}};
  auto handle_opened = app_->open_window(o, [](ui::Window&, ui::App&) { return ui::AnyView(); });
  ASSERT_TRUE(handle_opened) << handle_opened.error();
  auto handle = *handle_opened;
  settle();
  // A task posted from another thread wakes the waiting loop.
  bool ran = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    app_->post([&](ui::App&) { ran = true; });
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pump_until([&] { return ran; }, 3s));
  // The check above is an EXPECT so that this join is reached on a timeout too: destroying a
  // thread that was not joined ends the process.
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A timer ends the wait when it is due, not before.
  bool fired = false;
  auto timer = app_->set_timeout(120ms, [&](ui::App&) { fired = true; });
  const auto t0 = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - t0 < 3s) platform_->pump(*app_, 5000);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(fired);
  // The lower bound leaves 10 ms for rounding. The upper one is far below the 5 s the pump may
  // wait, so it was the timer that ended the wait.
  EXPECT_GE(waited, 110ms);
  EXPECT_LT(waited, 1s);
  // Idle: no CPU spent while waiting.
  const std::clock_t cpu0 = std::clock();
  platform_->pump(*app_, 300);
  platform_->pump(*app_, 300);
  // std::clock counts the processor time of the process, not elapsed time, so two waits of 300 ms
  // that really sleep stay under 0.1 s.
  EXPECT_LT(static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC, 0.1);
  (void)handle;
}

// Two windows are opened, so that closing the first can be seen to leave the second alone.
TEST_F(SdlWindowTest, CloseRequestsClipboardTitleAndMaximize) {
  ui::WindowOptions o;
  o.title = "first";
  o.bounds = ui::Bounds{{10, 10}, {200, 120}};
  auto a_opened = app_->open_window(o, [](ui::Window&, ui::App&) { return ui::AnyView(); });
  ASSERT_TRUE(a_opened) << a_opened.error();
  auto a = *a_opened;
  o.title = "second";
  auto b_opened = app_->open_window(o, [](ui::Window&, ui::App&) { return ui::AnyView(); });
  ASSERT_TRUE(b_opened) << b_opened.error();
  auto b = *b_opened;
  settle();
  ui::Window* wa = app_->window(a.id);
  auto& pa = static_cast<ui::sdl::SdlWindow&>(wa->platform_window());
  EXPECT_STREQ(SDL_GetWindowTitle(pa.sdl_window()), "first");
  wa->set_title("renamed");
  EXPECT_STREQ(SDL_GetWindowTitle(pa.sdl_window()), "renamed");

  bool allow = false;
  int asked = 0;
  // The answer decides the request: false keeps the window, true lets it close. allow is captured
  // by reference, so the test changes the answer between two requests.
  auto veto = wa->on_close_request([&](ui::Window&, ui::App&) {
    ++asked;
    return allow;
  });
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  e.window.windowID = pa.sdl_id();
  SDL_PushEvent(&e);
  ASSERT_TRUE(pump_until([&] { return asked == 1; }));
  // An open window proves a refusal only now that the listener has been asked; before that it
  // would mean the event was still waiting.
  EXPECT_TRUE(app_->window(a.id));
  allow = true;
  SDL_PushEvent(&e);
  // SDL copies a pushed event, so the same one served twice. Once this holds, wa and pa refer to a
  // window that is gone.
  ASSERT_TRUE(pump_until([&] { return app_->window(a.id) == nullptr; }));
  EXPECT_TRUE(app_->window(b.id));

  // The check mark takes three bytes in UTF-8, so the round trip covers more than ASCII.
  app_->write_clipboard("korvik clipboard ✓");
  EXPECT_EQ(app_->read_clipboard(), "korvik clipboard ✓");

  ui::Window* wb = app_->window(b.id);
  const ui::Bounds before = wb->bounds();
  wb->toggle_maximize();
  // Whether the window is maximized depends on the window manager, so a timeout here picks the
  // other branch and does not fail the test.
  if (pump_until([&] { return wb->is_maximized(); }, 2s)) {
    EXPECT_EQ(wb->restore_bounds().size, before.size);
    wb->toggle_maximize();
    pump_until([&] { return !wb->is_maximized(); }, 2s);
  } else {
    // A bare X server has no window manager to maximize windows.
    EXPECT_EQ(wb->restore_bounds(), wb->bounds());
  }
}

}  // namespace
}  // namespace korvik
