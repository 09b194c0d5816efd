// The shortcut recorder: what each key does while idle or recording, which keys are
// kept from travelling, and recording that ends with focus or a click elsewhere.
#include "app/src/widgets/recorder.h"

#include <gtest/gtest.h>

#include "app/src/services/settings_service.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using Kind = RecorderKeyAction::Kind;

// Checks two separate answers for each key: what the recorder does with it, and whether the key is
// kept from travelling on. They can differ: alt-f4 is handled as a stroke and still travels.
TEST(RecorderKeys, ActionAndStopTable) {
  struct Case {
    bool recording;
    const char* key;
    bool repeat;
    Kind kind;
    // Empty means the verdict is not compared, as in the rows whose kind is not Stroke.
    std::optional<ShortcutVerdict> verdict;
    bool stops;
  };
  // Modifiers count even for the special keys: shift-space does not start, and shift-escape is a
  // stroke rather than a cancel. A repeated Enter passes while idle, so holding the key does not
  // start recording, and a repeat while recording is swallowed. A modifier pressed alone is
  // swallowed too, as the main key is still to come. The last three rows are refused strokes that
  // are nevertheless let through.
  const Case cases[] = {
      {false, "space", false, Kind::Start, std::nullopt, false},
      {false, "enter", false, Kind::Start, std::nullopt, false},
      {false, "shift-space", false, Kind::Pass, std::nullopt, false},
      {false, "enter", true, Kind::Pass, std::nullopt, false},
      {false, "k", false, Kind::Pass, std::nullopt, false},
      {true, "control", false, Kind::Swallow, std::nullopt, true},
      {true, "k", true, Kind::Swallow, std::nullopt, true},
      {true, "escape", false, Kind::Cancel, std::nullopt, true},
      {true, "shift-escape", false, Kind::Stroke, ShortcutVerdict::NeedsModifier, true},
      {true, "ctrl-shift-k", false, Kind::Stroke, ShortcutVerdict::LeavesShell, true},
      {true, "f5", false, Kind::Stroke, ShortcutVerdict::LeavesShell, true},
      {true, "k", false, Kind::Stroke, ShortcutVerdict::NeedsModifier, true},
      {true, "alt-f4", false, Kind::Stroke, ShortcutVerdict::ReservedByWindows, false},
      {true, "alt-space", false, Kind::Stroke, ShortcutVerdict::ReservedByWindows, false},
      {true, "cmd-r", false, Kind::Stroke, ShortcutVerdict::WindowsKey, false},
  };
  for (const auto& c : cases) {
    const ui::Keystroke k = ui::parse_keystroke(c.key);
    auto a = controls::recorder_key_action(c.recording, k, c.repeat);
    EXPECT_EQ(a.kind, c.kind) << c.key;
    if (c.verdict) EXPECT_EQ(a.verdict, *c.verdict) << c.key;
    // This function is not told about repeats, so a held key gets the same answer as its first
    // press.
    EXPECT_EQ(controls::recorder_stops_key(c.recording, k), c.stops) << c.key;
  }
  auto a = controls::recorder_key_action(true, ui::parse_keystroke("ctrl-shift-k"), false);
  // The first and third flags stand for ctrl and shift; the one between them is a modifier that is
  // not held.
  EXPECT_EQ(a.stroke, (KeyStroke{"k", true, false, true}));
}

// Puts a second focusable box beside the recorder, so that clicks and focus have somewhere else to
// go.
struct Host {
  ui::Entity<Recorder> recorder;
  ui::FocusHandle other;
  ui::AnyElement render(ui::Window&, ui::Context<Host>&) {
    return ui::div()
        .size_full()
        .flex()
        .gap(ui::px(10))
        .child(recorder)
        .child(ui::div().id("other").w(ui::px(40)).h(ui::px(20)).track_focus(other));
  }
};

TEST(RecorderControl, RecordsRejectsAndStops) {
  ui::TestApp t;
  testing::TempFolder dir{"korvik-recorder"};
  // Comes before the recorder is created, and its file lies in the temporary folder, so the test
  // does not use the user's settings.
  SettingsService::init(t.app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
  auto rec = Recorder::create(t.app(), false);
  // The index is set through a temporary copy of the handle, so it works only because copies share
  // their state. With 0 here and 1 on the other box, the first Tab lands on the recorder.
  ui::FocusHandle(rec.read(t.app()).focus_handle).tab_index(0);
  auto host = t.app().new_entity<Host>([&](ui::Context<Host>&) { return Host{rec, {}}; });
  ui::FocusHandle(host.read(t.app()).other).tab_index(1);
  auto w = t.open_window({400, 100}, [host](ui::Window&, ui::App&) { return ui::AnyView(host); });
  std::vector<RecorderEvent> events;
  struct Sink {};
  auto sink = t.app().new_entity<Sink>([](ui::Context<Sink>&) { return Sink{}; });
  // Lives in the test's scope because it is filled inside the callback below and must outlast it.
  // It is declared after events, so it is destroyed before the vector its handler writes to.
  ui::Subscription sub;
  sink.update(t.app(), [&](Sink&, ui::Context<Sink>& cx) {
    sub = cx.subscribe<RecorderEvent>(
        rec, [&](Sink&, auto, const RecorderEvent& e, auto&) { events.push_back(e); });
  });
  t.run_until_idle();
  auto recording = [&] { return rec.read(t.app()).recording; };

  w.simulate_keystroke("tab");
  w.simulate_keystroke("enter");
  EXPECT_TRUE(recording());
  // Ctrl alone must neither end recording nor count as a rejected stroke.
  w.simulate_keystroke("control");
  EXPECT_TRUE(recording());
  w.simulate_keystroke("k");  // no modifier: rejected, nothing recorded
  EXPECT_FALSE(recording());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RecorderEvent::Rejected>(events[0].kind));
  // A click starts recording just as Enter does, and the earlier rejection does not prevent a new
  // attempt.
  w.click("recorder");
  EXPECT_TRUE(recording());
  w.simulate_keystroke("ctrl-shift-t");
  ASSERT_EQ(events.size(), 2u);
  // Points into the vector, so it is valid only until the next event is added; it is used at once.
  auto* rec_ev = std::get_if<RecorderEvent::Recorded>(&events[1].kind);
  ASSERT_TRUE(rec_ev);
  EXPECT_EQ(rec_ev->stroke, (KeyStroke{"t", true, false, true}));
  // A click on the box while recording stops; a click elsewhere stops too.
  w.click("recorder");
  // The recorded stroke had already ended recording, so the click before this one starts it again
  // and this one stops it.
  w.click("recorder");
  EXPECT_FALSE(recording());
  w.click("recorder");
  w.click("other");
  EXPECT_FALSE(recording());
  // Losing focus (Tab is a stroke here, so focus moves by other means) or the window's
  // activation ends recording at the next key or render, without an event.
  w.click("recorder");
  ASSERT_TRUE(recording());
  // Focus is moved directly, with no key or click the recorder could react to; the render during
  // the run to idle is what notices the loss.
  w.window().focus(host.read(t.app()).other);
  t.run_until_idle();
  EXPECT_FALSE(recording());
  w.click("recorder");
  w.platform_window().set_active(false);
  t.run_until_idle();
  // A recorder that was still active would report this stroke as recorded or rejected, so the
  // unchanged event count below shows that it was ignored.
  w.simulate_keystroke("ctrl-k");
  EXPECT_FALSE(recording());
  // The two are the rejected "k" and the recorded ctrl-shift-t; stopping by click, focus or
  // activation added none.
  EXPECT_EQ(events.size(), 2u);

  // set_binding: the same stroke and state does not re-render, another state does.
  int renders = 0;
  // Kept outside the callback so that it is still watching during the three updates below.
  ui::Subscription watch;
  sink.update(t.app(), [&](Sink&, ui::Context<Sink>& cx) {
    watch = cx.observe(rec, [&](Sink&, auto, auto&) { ++renders; });
  });
  const KeyStroke k{"t", true, false, false};
  rec.update(t.app(), [&](Recorder& r, auto& cx) { r.set_binding(k, BindingState::Bound, cx); });
  rec.update(t.app(), [&](Recorder& r, auto& cx) { r.set_binding(k, BindingState::Bound, cx); });
  rec.update(t.app(), [&](Recorder& r, auto& cx) { r.set_binding(k, BindingState::Cleared, cx); });
  t.run_until_idle();
  // The first Bound is a change and counts 1, the identical second call counts nothing, and
  // Cleared with the same stroke makes it 2. The counter counts notifications to observers, not
  // drawn frames.
  EXPECT_EQ(renders, 2);
}

}  // namespace
}  // namespace korvik
