// The desktop loop under X (scripts/test starts Xvfb): a frame that pacing held back
// wakes the loop when it is due, with no event to wake it, and so does a task posted from
// another thread; keys typed through the X server reach the focused element in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/ui/input_handler.h"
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

// A descriptor the loop watches (a pty it reads itself): its bytes wake the sleeping loop
// and reach the watcher, and long work asking whether input waits (a flood's feed) hears
// of them as it does of keys, so an echo need not wait out the work.
TEST_F(SdlLoop, AWatchedDescriptorWakesTheLoopAndCountsAsWaitingInput) {
  App& app = *app_;
  sdl::SdlPlatform& platform = *platform_;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  bool watching = true;
  ASSERT_TRUE(platform.can_watch_readable());
  ASSERT_TRUE(platform.watch_readable(fds[0], [&] {
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    watching = n > 0;
    return watching;
  }));
  EXPECT_FALSE(platform.input_waiting());
  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  EXPECT_TRUE(platform.input_waiting());
  platform.pump(app, 0);
  EXPECT_EQ(got, "a");
  EXPECT_FALSE(platform.input_waiting());
  for (int round = 0; round < 3; ++round) {
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      [[maybe_unused]] auto w = ::write(fds[1], "b", 1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t before = got.size();
    while (got.size() == before && std::chrono::steady_clock::now() - t0 < 30s)
      platform.pump(app, 20000);
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the bytes did not wake the loop";
  }
  EXPECT_EQ(got, "abbb");
  // The end unwatches it.
  ::close(fds[1]);
  for (int i = 0; i < 5 && watching; ++i) platform.pump(app, 1000);
  EXPECT_FALSE(watching);
  EXPECT_FALSE(platform.input_waiting());
  platform.unwatch_readable(fds[0]);
  ::close(fds[0]);
}

// Typed text goes where the input handler of the focused element says.
struct TextLog final : InputHandler {
  std::vector<std::string>* log;
  explicit TextLog(std::vector<std::string>* l) : log(l) {}
  std::optional<Utf16Selection> selected_text_range() override { return Utf16Selection{}; }
  std::optional<Utf16Range> marked_text_range() override { return std::nullopt; }
  std::optional<std::string> text_for_range(Utf16Range, Utf16Range*) override { return ""; }
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view t) override {
    log->push_back("text " + std::string(t));
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                      std::optional<Utf16Range>) override {}
  void unmark_text() override {}
  std::optional<Bounds> bounds_for_range(Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(Point) override { return std::nullopt; }
};

struct Field {
  std::function<AnyElement()> build;
  AnyElement render(Window&, Context<Field>&) { return build(); }
};

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Keys typed through the X server, as a user types them: each key down reaches the
// focused element before the text it types, keys keep their order, a key a listener
// takes types nothing, and a key that closes the window on the way is not a crash.
TEST(SdlTyping, KeysReachTheFocusedElementInOrderAndATakenKeyTypesNothing) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvik-ui-loop-test-bus", 0);
  auto created = sdl::SdlPlatform::create();
  ASSERT_TRUE(created) << created.error();
  sdl::SdlPlatform& platform = **created;
  App app(std::move(*created), make_fixed_text_system());
  std::vector<std::string> log;
  auto handler = std::make_shared<TextLog>(&log);
  FocusHandle field;
  std::optional<uint64_t> open;
  auto view = app.new_entity<Field>([&](Context<Field>&) {
    return Field{[&]() -> AnyElement {
      return div().size_full().child(
          div()
              .size_full()
              .track_focus(field)
              .on_key_down([&](const KeyDownEvent& e, Window& w, App& a) {
                log.push_back("down " + e.keystroke.key);
                if (e.keystroke.key == "q") w.stop_propagation();
                if (e.keystroke.key == "x" && open) {
                  w.stop_propagation();
                  a.close_window(*open);
                  open.reset();
                }
              })
              .child(canvas(nullptr, [&](Bounds, Window& w, App&) {
                       w.handle_input(field, handler);
                     }).size_full()));
    }};
  });
  const std::string title = "korvik typing test " + std::to_string(getpid());
  WindowOptions options;
  options.bounds = Bounds{{20, 20}, {80, 60}};
  options.title = title;
  auto handle = app.open_window(options, [&](Window&, App&) { return AnyView(view); });
  ASSERT_TRUE(handle) << handle.error();
  open = handle->id;
  app.window(handle->id)->focus(field);
  for (int i = 0; i < 20; ++i) platform.pump(app, 10);
  const std::string xdo = std::string("DISPLAY=") + display + " timeout 20 xdotool ";
  const std::string id = run_text(xdo + "search --sync --name '" + title + "' | head -n 1");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(std::system((xdo + "windowfocus --sync " + id + " >/dev/null 2>&1").c_str()), 0);
  for (int i = 0; i < 20; ++i) platform.pump(app, 10);

  ASSERT_EQ(std::system((xdo + "type --delay 40 abqcB >/dev/null 2>&1").c_str()), 0);
  const std::vector<std::string> typed = {"down a", "text a", "down b", "text b", "down q",
                                          "down c", "text c", "down b", "text B"};
  const auto t0 = std::chrono::steady_clock::now();
  while (log.size() < typed.size() && std::chrono::steady_clock::now() - t0 < 20s)
    platform.pump(app, 10);
  EXPECT_EQ(log, typed);

  // A key whose listener closes the window: the window goes, the loop goes on.
  log.clear();
  ASSERT_EQ(std::system((xdo + "type --delay 40 x >/dev/null 2>&1").c_str()), 0);
  const auto t1 = std::chrono::steady_clock::now();
  while (open && std::chrono::steady_clock::now() - t1 < 20s) platform.pump(app, 10);
  EXPECT_FALSE(open);
  EXPECT_EQ(log, std::vector<std::string>{"down x"});
  for (int i = 0; i < 10; ++i) platform.pump(app, 10);
}

}  // namespace
}  // namespace korvik::ui
