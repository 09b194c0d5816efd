// Frames drawn straight into SDL's window surface (scripts/test starts Xvfb): what the X
// server shows is the frame, after a partial frame and after a resize, when SDL made a
// new surface.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <optional>

#include "platform/ui/image.h"
#include "platform/ui/sdl/sdl_platform.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

// After the framework's headers: Xlib's macros (None, Status) would break them.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvik::ui {
namespace {

// A left block that changes colour beside a right half that does not.
struct Halves {
  uint32_t left = 0x204080;
  AnyElement render(Window&, Context<Halves>&) {
    return div()
        .size_full()
        .flex()
        .flex_row()
        .bg(rgb(0x30a050))
        .child(div().w(px(24)).h_full().bg(rgb(left)));
  }
};

// The window's pixel as the X server has it, 0xRRGGBB.
uint32_t server_pixel(SDL_Window* window, int x, int y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return 0xdeadbeef;
  XImage* img =
      XGetImage(info.info.x11.display, info.info.x11.window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!img) return 0xdeadbeef;
  const uint32_t px = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xffffff;
  XDestroyImage(img);
  return px;
}

// The halves in a window of their own on a platform that SDL has just started.
struct HalvesWindow {
  explicit HalvesWindow(std::unique_ptr<sdl::SdlPlatform> started)
      : platform(*started), app(std::move(started), make_fixed_text_system()) {
    halves = app.new_entity<Halves>([](Context<Halves>&) { return Halves{}; });
    WindowOptions options;
    options.bounds = Bounds{{10, 10}, {80, 48}};
    options.focus = false;
    options.decorations = false;
    auto handle = app.open_window(options, [&](Window&, App&) { return AnyView(*halves); });
    if (!handle) return;
    window = app.window(handle->id);
    sdl_window = static_cast<sdl::SdlWindow&>(window->platform_window()).sdl_window();
  }
  sdl::SdlPlatform& platform;
  App app;
  std::optional<Entity<Halves>> halves;
  Window* window = nullptr;
  SDL_Window* sdl_window = nullptr;
};

TEST(SdlSurface, FramesAreDrawnInPlaceAndShownWholeAfterPartialFramesAndResizes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-ui-surface-test-bus", 0);
  auto created = sdl::SdlPlatform::create();
  ASSERT_TRUE(created) << created.error();
  HalvesWindow w(std::move(*created));
  ASSERT_TRUE(w.window);
  sdl::SdlPlatform& platform = w.platform;
  App& app = w.app;
  auto& halves = *w.halves;
  Window& window = *w.window;
  SDL_Window* sdl_window = w.sdl_window;
  auto settle = [&] {
    for (int i = 0; i < 30; ++i) platform.pump(app, 10);
  };
  auto drawn_in_place = [&] {
    SDL_Surface* s = SDL_GetWindowSurface(sdl_window);
    return s && window.frame().data() == static_cast<const uint8_t*>(s->pixels) &&
           window.frame().width() == s->w && window.frame().height() == s->h;
  };
  settle();
  ASSERT_TRUE(drawn_in_place());
  EXPECT_EQ(server_pixel(sdl_window, 4, 20), 0x204080u);
  EXPECT_EQ(server_pixel(sdl_window, 60, 20), 0x30a050u);

  // Only the left block changes: the frame's damage is that block, the rest stays shown.
  halves.update(app, [](Halves& h, Context<Halves>& cx) {
    h.left = 0xc02010;
    cx.notify();
  });
  settle();
  ASSERT_FALSE(window.last_damage().empty());
  EXPECT_LT(window.last_damage().front().size.width, 80.f);
  EXPECT_EQ(server_pixel(sdl_window, 4, 20), 0xc02010u);
  EXPECT_EQ(server_pixel(sdl_window, 60, 20), 0x30a050u);

  // A resize: SDL's new surface is drawn whole, wider and narrower.
  for (int width : {140, 64}) {
    SDL_SetWindowSize(sdl_window, width, 56);
    for (int i = 0; i < 100 && window.frame().width() != width; ++i) platform.pump(app, 10);
    settle();
    ASSERT_EQ(window.frame().width(), width);
    EXPECT_TRUE(drawn_in_place());
    EXPECT_EQ(server_pixel(sdl_window, 4, 50), 0xc02010u) << width;
    EXPECT_EQ(server_pixel(sdl_window, width - 3, 50), 0x30a050u) << width;
  }
}

// The compatible display mode keeps to frames of their own, copied whole, after the
// program has removed its switch from the environment (the shells must not inherit it).
TEST(SdlSurface, TheCompatibleModeHoldsAfterItsSwitchIsRemoved) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-ui-surface-test-bus", 0);
  setenv("KORVIK_UI_DISABLE_DIRECT_COMPOSITION", "1", 1);
  auto created = sdl::SdlPlatform::create();
  unsetenv("KORVIK_UI_DISABLE_DIRECT_COMPOSITION");
  ASSERT_TRUE(created) << created.error();
  HalvesWindow w(std::move(*created));
  ASSERT_TRUE(w.window);
  Window& window = *w.window;
  for (int step = 0; step < 2; ++step) {
    for (int i = 0; i < 30; ++i) w.platform.pump(w.app, 10);
    SDL_Surface* s = SDL_GetWindowSurface(w.sdl_window);
    ASSERT_TRUE(s);
    EXPECT_NE(window.frame().data(), static_cast<const uint8_t*>(s->pixels)) << step;
    EXPECT_EQ(server_pixel(w.sdl_window, 4, 20), step ? 0xc02010u : 0x204080u);
    EXPECT_EQ(server_pixel(w.sdl_window, 60, 20), 0x30a050u);
    w.halves->update(w.app, [](Halves& h, Context<Halves>& cx) {
      h.left = 0xc02010;
      cx.notify();
    });
  }
}

}  // namespace
}  // namespace korvik::ui
