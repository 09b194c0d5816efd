// The desktop loop under X (scripts/test starts Xvfb): a frame that pacing held back
// wakes the loop when it is due, with no event to wake it, and so does a task posted from
// another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "platform/ui/sdl/sdl_platform.h"
#include "platform/ui/text_system.h"
#include "platform/ui/window.h"

namespace korvik::ui {
namespace {

using namespace std::chrono_literals;

struct Shade {
  uint32_t grey = 0x20;
  AnyElement render(Window&, Context<Shade>&) { return div().size_full().bg(rgb(grey * 0x010101)); }
};

// A 64 x 48 window of one shade on the SDL platform, its first frame and the server's
// first events passed.
class SdlLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server";
    // No session bus: SDL's D-Bus connection would outlive the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-ui-loop-test-bus", 0);
    auto created = sdl::SdlPlatform::create();
    ASSERT_TRUE(created) << created.error();
    platform_ = created->get();
    app_ = std::make_unique<App>(std::move(*created), make_fixed_text_system());
    shade_.emplace(app_->new_entity<Shade>([](Context<Shade>&) { return Shade{}; }));
    WindowOptions options;
    options.bounds = Bounds{{10, 10}, {64, 48}};
    options.focus = false;
    auto handle = app_->open_window(options, [&](Window&, App&) { return AnyView(*shade_); });
    ASSERT_TRUE(handle) << handle.error();
    window_ = app_->window(handle->id);
    for (int i = 0; i < 20; ++i) platform_->pump(*app_, 10);
  }

  sdl::SdlPlatform* platform_ = nullptr;
  std::unique_ptr<App> app_;
  std::optional<Entity<Shade>> shade_;
  Window* window_ = nullptr;
};

TEST_F(SdlLoop, AFrameHeldBackByPacingWakesTheLoopWhenDue) {
  App& app = *app_;
  sdl::SdlPlatform& platform = *platform_;
  Window& window = *window_;
  ASSERT_FALSE(window.wants_frame());

  auto change = [&] {
    shade_->update(app, [](Shade& s, Context<Shade>& cx) {
      s.grey += 0x10;
      cx.notify();
    });
  };
  change();
  platform.pump(app, 0);  // after a quiet spell: drawn at once
  ASSERT_FALSE(window.wants_frame());
  change();  // within the same refresh: held back
  ASSERT_TRUE(window.wants_frame());
  const auto t0 = std::chrono::steady_clock::now();
  platform.pump(app, 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the loop slept past the frame";
  EXPECT_FALSE(window.wants_frame());
  EXPECT_FALSE(window.last_damage().empty());
}

TEST_F(SdlLoop, ATaskPostedFromAnotherThreadWakesTheSleepingLoop) {
  App& app = *app_;
  sdl::SdlPlatform& platform = *platform_;
  // Three posts in turn, each from a thread of its own while the loop sleeps with nothing
  // else due: a lost wake would hold the loop for its whole 20 s wait.
  for (int round = 0; round < 3; ++round) {
    bool ran = false;
    std::thread poster([&app, &ran] {
      std::this_thread::sleep_for(50ms);
      app.post([&ran](App&) { ran = true; });
    });
    const auto t0 = std::chrono::steady_clock::now();
    while (!ran && std::chrono::steady_clock::now() - t0 < 60s) platform.pump(app, 20000);
    poster.join();
    EXPECT_TRUE(ran) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the post did not wake the loop";
  }
}

}  // namespace
}  // namespace korvik::ui
