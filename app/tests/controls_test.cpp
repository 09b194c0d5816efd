// The shared controls on the headless app with simulated input: switches and choice
// strips writing their settings, the text field's keys, mouse, scrolling and text
// input, the picker over the popup menu list, slider, stepper, colour well, the
// shortcut recorder, and one rendered card holding each control.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/services/settings_service.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/color_well.h"
#include "app/src/widgets/menu_list.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/segmented.h"
#include "app/src/widgets/slider.h"
#include "app/src/widgets/stepper.h"
#include "app/src/widgets/text_field.h"
#include "app/src/widgets/theme_colors.h"
#include "app/src/widgets/toggle.h"
#include "app/src/widgets/tooltip.h"
#include "model/theme/theme_store.h"
#include "platform/ui/test_app.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using ui::px;

// A root view holding whatever a test builds, which records the keys nobody stopped.
struct Host {
  // Runs on every render, so elements are made afresh each time; state that must last lives in
  // entities or in the test's own variables.
  std::function<ui::AnyElement(ui::Window&, ui::App&)> build;
  std::vector<std::string> leaked;
  ui::AnyElement render(ui::Window& w, ui::Context<Host>& cx) {
    // The root fills the window and listens for keys that bubble up from the focused control. A
    // control that consumes a key stops it on the way, so whatever arrives here was left unhandled
    // or deliberately passed on.
    return ui::div()
        .size_full()
        .p(px(10))
        .flex()
        .flex_col()
        .items_start()
        .gap(px(10))
        .bg(theme::background())
        .on_key_down(cx.listener<ui::KeyDownEvent>(
            [](Host& h, const ui::KeyDownEvent& e, ui::Window&, ui::Context<Host>&) {
              // Only the key's name is kept, without its modifiers: Shift+Space is recorded as
              // "space".
              h.leaked.push_back(e.keystroke.key);
            }))
        .child(build(w, cx.app()));
  }
};

struct Fixture {
  // Declared first and so destroyed last: members go in reverse order, and the window, the host
  // and the subscriptions must be released while the app still exists.
  ui::TestApp t;
  testing::TempFolder dir{"korvik-controls"};
  std::optional<ui::Entity<Host>> host;
  std::optional<ui::TestWindow> w;
  std::vector<std::shared_ptr<void>> keep;  // event sinks and their subscriptions

  Fixture() {
    // The controls read and write the global settings, so the service must be there before any
    // window draws. Its file lies in the temporary folder, which gives each fixture its own
    // settings.
    SettingsService::init(app(), {dir.path() / "settings.json", std::vector<ThemeEntry>{}});
  }
  // Runs the default constructor first, so the settings exist by the time build is called for the
  // first draw.
  explicit Fixture(std::function<ui::AnyElement(ui::Window&, ui::App&)> build) : Fixture() {
    open(std::move(build));
  }
  // Separate from construction because many tests must create control entities, which need the
  // app, before the closure that shows them can be written.
  void open(std::function<ui::AnyElement(ui::Window&, ui::App&)> build,
            ui::Size size = {480, 360}) {
    host = app().new_entity<Host>([&](ui::Context<Host>&) { return Host{std::move(build), {}}; });
    // A copy of the handle for the window's closure, so that the closure does not depend on the
    // optional member.
    auto h = *host;
    w.emplace(t.open_window(size, [h](ui::Window&, ui::App&) { return ui::AnyView(h); }));
    // The first frame is drawn before this returns, so tests can ask for bounds straight away.
    t.run_until_idle();
  }
  ui::App& app() { return t.app(); }
  ui::Window& window() { return w->window(); }
  // Hands out the host's own vector so that a test can clear it in place. The lambda must spell
  // out its reference type: a deduced one would drop the reference and yield a temporary copy.
  std::vector<std::string>& leaked() {
    return host->update(app(),
                        [](Host& h, auto&) -> std::vector<std::string>& { return h.leaked; });
  }
  // A change to a variable captured by build goes unnoticed by the framework, so the host is told
  // explicitly that it must be drawn again.
  void rerender() {
    host->update(app(), [](Host&, ui::Context<Host>& cx) { cx.notify(); });
    t.run_until_idle();
  }
  void key(const std::string& k, bool repeat = false) { w->simulate_keystroke(k, repeat); }
  template <typename T, typename F>
  void update(const ui::Entity<T>& e, F f) {
    e.update(app(), f);
    t.run_until_idle();
  }
  // Every event E that source emits, in order.
  template <typename E, typename T>
  std::shared_ptr<std::vector<E>> record(const ui::Entity<T>& source) {
    // The list is shared between the caller and the subscription's callback, so it stays valid for
    // whichever lives longer. Subscribing needs the context of some entity, and the empty Sink
    // exists to supply one. The subscription and the sink's handle both go into keep, so that
    // recording lasts as long as the fixture.
    auto out = std::make_shared<std::vector<E>>();
    struct Sink {};
    auto sink = app().new_entity<Sink>([](ui::Context<Sink>&) { return Sink{}; });
    sink.update(app(), [&](Sink&, ui::Context<Sink>& cx) {
      keep.push_back(std::make_shared<ui::Subscription>(cx.template subscribe<E>(
          source, [out](Sink&, auto, const E& e, auto&) { out->push_back(e); })));
    });
    keep.push_back(std::make_shared<ui::Entity<Sink>>(sink));
    return out;
  }
};

// ---- toggle and segments

TEST(Controls, ToggleAndSegmentsWriteTheirSettingOncePerPress) {
  Fixture f([](ui::Window&, ui::App& app) -> ui::AnyElement {
    // The settings are read inside the closure on each draw. That is how the toggle shows its new
    // state after a press: it is given its value and holds none itself.
    const auto& s = SettingsService::global(app);
    return ui::div()
        .flex()
        .gap(px(8))
        .child(toggle::toggle("off-toggle", false, true, SettingId::CopyOnSelect))
        .child(toggle::toggle("toggle", s.copy_on_select, false, SettingId::CopyOnSelect))
        .child(
            segmented::segmented("seg", {{"block", "Block"}, {"bar", "Bar"}},
                                 std::string(s.choice_label(SettingId::CursorStyle).value_or("")),
                                 false, SettingId::CursorStyle));
  });
  auto on = [&] { return SettingsService::global(f.app()).copy_on_select; };
  f.key("tab");  // the disabled toggle is no tab stop: the live one takes focus
  // The setting starts false, and each press that counts flips it, so the expected values below
  // follow the number of presses taken.
  f.key("space");
  EXPECT_TRUE(on());
  f.key("space", true);  // a held key writes nothing more
  EXPECT_TRUE(on());
  f.key("shift-space");  // with a modifier the key travels on
  EXPECT_TRUE(on());
  // The first Tab came while nothing was focused, so the root saw it too.
  EXPECT_EQ(f.leaked(), (std::vector<std::string>{"tab", "space"}));
  f.key("enter");
  EXPECT_FALSE(on());
  f.w->click("toggle");
  EXPECT_TRUE(on());
  // Both toggles are tied to the same setting, so a disabled one that reacted would turn it back
  // to false.
  f.w->click("off-toggle");
  EXPECT_TRUE(on());

  auto cursor = [&] { return SettingsService::global(f.app()).cursor_style; };
  // The strip begins on another choice or on this one; either way the click must leave the setting
  // at the value of the segment pressed.
  f.w->click("segment-1");
  EXPECT_EQ(cursor(), settings::CursorStyle::Bar);
  f.key("shift-tab");  // the click focused segment 1; back onto segment 0
  f.key("enter");
  EXPECT_EQ(cursor(), settings::CursorStyle::Block);
  f.w->click("segment-0");  // the chosen one again: harmless
  EXPECT_EQ(cursor(), settings::CursorStyle::Block);
}

// ---- text field

struct FieldFixture : Fixture {
  ui::Entity<TextField> field;
  std::shared_ptr<std::vector<TextFieldEvent>> events;
  // The base class is built first, so the app and keep are ready when field is created and
  // recorded. Recording starts before the window opens, so not even an event from the first draw
  // is missed.
  explicit FieldFixture(float width = 200)
      : field(TextField::create(app(), "Search")), events(record<TextFieldEvent>(field)) {
    open([this, width](ui::Window&, ui::App&) -> ui::AnyElement {
      return ui::div().w(px(width)).child(field);
    });
    // Keys and text input go to the focused element; without this they would reach the root
    // instead.
    window().focus(read().focus_handle());
    t.run_until_idle();
  }
  // A reference to the live field and not a snapshot: a later call sees the effect of the keys
  // sent in between.
  const TextField& read() { return field.read(app()); }
  // The text goes in before the selection because a and b are offsets into the new text.
  void set(const std::string& text, size_t a, size_t b) {
    update(field, [&](TextField& tf, ui::Context<TextField>& cx) {
      tf.set_text(text, cx);
      tf.set_selection(a, b, cx);
    });
  }
};

TEST(TextFieldControl, KeyTable) {
  struct Case {
    const char* key;
    bool disabled;
    const char* want_text;
    // Example for a paste: the ten characters of "clip\nboard" replace "cd" at offset 2, with the
    // line break turned into a space, so the caret ends at 2 + 10 = 12 with nothing selected.
    text_edit::Range want_sel;
    // Changes to "cd" for the copying and cutting keys; in all other rows it must be exactly what
    // was there before.
    const char* want_clipboard;
    // Empty means that no event may be sent at all, not that one is ignored.
    std::optional<TextFieldEvent> event;
    // True when the key travels on to the root. This is apart from having an effect: Ctrl+A sends
    // no event yet is consumed, while Ctrl+Enter does nothing here and is left for others.
    bool leaks;
  };
  // Start: "abcdef" with 2..4 selected, clipboard "clip\nboard".
  const Case cases[] = {
      {"enter", false, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::Submit, false},
      {"shift-enter", false, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::Submit, false},
      {"ctrl-enter", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-escape", false, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::Cancel, false},
      {"alt-escape", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"tab", false, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::FocusNext, false},
      {"shift-tab", false, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::FocusPrevious, false},
      {"ctrl-tab", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-a", false, "abcdef", {0, 6}, "clip\nboard", std::nullopt, false},
      {"ctrl-shift-a", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-shift-c", false, "abcdef", {2, 4}, "cd", std::nullopt, false},
      {"ctrl-insert", false, "abcdef", {2, 4}, "cd", std::nullopt, false},
      {"ctrl-x", false, "abef", {2, 2}, "cd", std::nullopt, false},
      {"ctrl-shift-x", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"shift-delete", false, "abef", {2, 2}, "cd", std::nullopt, false},
      {"ctrl-shift-v", false, "abclip boardef", {12, 12}, "clip\nboard", std::nullopt, false},
      {"shift-insert", false, "abclip boardef", {12, 12}, "clip\nboard", std::nullopt, false},
      {"insert", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-shift-insert", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"backspace", false, "abef", {2, 2}, "clip\nboard", std::nullopt, false},
      {"ctrl-backspace", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"left", false, "abcdef", {2, 2}, "clip\nboard", std::nullopt, false},
      {"shift-right", false, "abcdef", {2, 5}, "clip\nboard", std::nullopt, false},
      {"ctrl-left", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"shift-home", false, "abcdef", {0, 2}, "clip\nboard", std::nullopt, false},
      {"end", false, "abcdef", {6, 6}, "clip\nboard", std::nullopt, false},
      {"up", false, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      // A disabled field still reports Enter but edits nothing and lets keys travel.
      {"enter", true, "abcdef", {2, 4}, "clip\nboard", TextFieldEvent::Submit, false},
      {"backspace", true, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-v", true, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
      {"ctrl-c", true, "abcdef", {2, 4}, "clip\nboard", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A new field for each row, so every key meets the same text, selection and clipboard.
    FieldFixture f;
    f.set("abcdef", 2, 4);
    // Disabled only after the text and selection are in place, so the disabled rows start from the
    // same state as the others.
    f.update(f.field,
             [&](TextField& tf, ui::Context<TextField>& cx) { tf.set_enabled(!c.disabled, cx); });
    f.app().write_clipboard("clip\nboard");
    f.key(c.key);
    EXPECT_EQ(f.read().edit().text(), c.want_text) << c.key;
    EXPECT_EQ(f.read().edit().selection(), c.want_sel) << c.key;
    EXPECT_EQ(f.app().read_clipboard().value_or(""), c.want_clipboard) << c.key;
    // Compared as a whole list, so an event sent twice fails just like a missing one.
    if (c.event)
      EXPECT_EQ(*f.events, std::vector<TextFieldEvent>{*c.event}) << c.key;
    else
      EXPECT_TRUE(f.events->empty()) << c.key;
    EXPECT_EQ(!f.leaked().empty(), c.leaks) << c.key;
  }
  // Copy with nothing selected leaves the clipboard alone but still takes the key.
  FieldFixture f;
  f.set("abc", 1, 1);
  f.app().write_clipboard("keep");
  f.key("ctrl-c");
  EXPECT_EQ(f.app().read_clipboard(), "keep");
  EXPECT_TRUE(f.leaked().empty());
}

TEST(TextFieldControl, TypingScrollingAndThePointer) {
  FieldFixture f(100);  // 100 px wide: 82 px of text room inside padding and border
  f.w->simulate_input("abcdefghijklmnopqrstuvwxyz");  // 26 × 7.8 px
  const TextField& tf = f.read();
  // The bounds are those of the last draw, so this also shows that the field has been laid out.
  ASSERT_TRUE(tf.last_bounds());
  EXPECT_EQ(tf.last_bounds()->size.height, 18);
  const float width = tf.last_bounds()->size.width;
  // The caret stands at 202.8. With 82 px of room the text must be shifted by 202.8 - 82 + 2 =
  // 122.8 to keep it in view.
  const float caret = 26 * 7.8f;
  EXPECT_NEAR(tf.scroll_x(), caret - width + 2, 0.01);  // 2 px of room right of the caret
  f.key("home");
  EXPECT_EQ(f.read().scroll_x(), 0);
  // Clicks above and below the line go to the ends; the click count does not matter.
  const ui::Bounds lb = *f.read().last_bounds();
  // On the line itself x 10 would fall near the second letter, so an answer of 26 can only come
  // from the pointer being below the text.
  f.w->simulate_click({lb.left() + 10, lb.bottom() + 3});
  EXPECT_EQ(f.read().edit().selection(), text_edit::Range(26, 26));
  f.w->simulate_click({lb.left() + 10, lb.top() - 3}, ui::MouseButton::Left, {}, 2);
  EXPECT_EQ(f.read().edit().selection(), text_edit::Range(0, 0));
  // Drag selects; a right click moves nothing.
  f.w->simulate_mouse_down({lb.left() + 7.8f * 1, lb.top() + 5});
  f.w->simulate_mouse_move({lb.left() + 7.8f * 4, lb.top() + 5}, ui::MouseButton::Left);
  f.w->simulate_mouse_up({lb.left() + 7.8f * 4, lb.top() + 5});
  // The press at one character's width fixes the start and the move to four widths sets the end,
  // giving 1..4.
  EXPECT_EQ(f.read().edit().selection(), text_edit::Range(1, 4));
  // A left click at x 60 would put the caret near the eighth letter; the selection left standing
  // shows that the right button is ignored.
  f.w->simulate_click({lb.left() + 60, lb.top() + 5}, ui::MouseButton::Right);
  EXPECT_EQ(f.read().edit().selection(), text_edit::Range(1, 4));
  // A short text never scrolls, whatever the offset was: the IME replaces a scrolled
  // text, which keeps the offset until the next frame.
  f.key("end");
  // The field must really be scrolled before the replacement, or the zero at the end would say
  // nothing.
  ASSERT_GT(f.read().scroll_x(), 0);
  ui::InputHandler* h = f.window().input_handler();
  ASSERT_NE(h, nullptr);
  // The range counts UTF-16 units and takes in the whole alphabet. Two letters are left, far less
  // than the offset, so an offset carried over would push them out of sight.
  h->replace_text_in_range(ui::Utf16Range{0, 26}, "ab");
  f.t.run_until_idle();
  EXPECT_EQ(f.read().edit().text(), "ab");
  // The frame drawn in between has worked the offset out again from the new text.
  EXPECT_EQ(f.read().scroll_x(), 0);
}

TEST(TextFieldControl, TextInputAndImeGeometry) {
  FieldFixture f;
  f.w->simulate_input("x\ty");  // cleaned on the way in
  EXPECT_EQ(f.read().edit().text(), "x y");
  // A composition replaces nothing yet: "ni" is added after "x y" and marked as provisional, with
  // the caret after its second letter.
  f.w->simulate_ime_compose("ni", 2);
  EXPECT_EQ(f.read().edit().text(), "x yni");
  ASSERT_TRUE(f.read().edit().marked_range());
  // The composed part is underlined, in one run of its own.
  const auto& line = *f.read().last_layout();
  ASSERT_FALSE(line.decorations.empty());
  bool underlined = false;
  // "x y" fills offsets 0 to 3 and the composed "ni" 3 to 5. The decoration must cover exactly
  // that part, or finished text would look provisional too.
  for (const auto& d : line.decorations)
    if (d.underline && d.start == 3 && d.end == 5) underlined = true;
  EXPECT_TRUE(underlined);
  // Committing puts the final character in the place of the marked "ni" and ends the composition,
  // so no marked range is left.
  f.w->simulate_input("你");
  EXPECT_EQ(f.read().edit().text(), "x y你");
  EXPECT_FALSE(f.read().edit().marked_range());

  ui::InputHandler* h = f.window().input_handler();
  ASSERT_NE(h, nullptr);
  const ui::Bounds lb = *f.read().last_bounds();
  // The handler counts UTF-16 units: the last character takes one of these but three bytes, so 4
  // is the end of "x y你".
  auto r = h->bounds_for_range({4, 4});  // empty range: 1 px at the caret
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size.width, 1);
  // The rectangle starts halfway down the 18 px line.
  EXPECT_EQ(r->origin.y, lb.top() + 9);
  // Right of the last character there is no index to give, and the answer is empty instead of the
  // nearest end.
  EXPECT_EQ(h->character_index_for_point({lb.right() - 1, lb.top() + 5}), std::nullopt);
  // Two character widths and one pixel more, so the pointer is just inside the third character,
  // index 2.
  EXPECT_EQ(h->character_index_for_point({lb.left() + 7.8f * 2 + 1, lb.top() + 5}), 2u);
  EXPECT_EQ(h->character_index_for_point({lb.left() + 5, lb.bottom() + 2}), std::nullopt);

  // Disabled: the IME may not edit, but the selection is still answered and unmark works.
  f.update(f.field, [](TextField& t, ui::Context<TextField>& cx) { t.set_enabled(false, cx); });
  // Fetched again because the field has been updated and drawn since the last time.
  h = f.window().input_handler();
  ASSERT_NE(h, nullptr);
  // With no range given, the text would go in at the selection; a disabled field must drop it.
  h->replace_text_in_range(std::nullopt, "zz");
  EXPECT_EQ(f.read().edit().text(), "x y你");
  EXPECT_TRUE(h->selected_text_range());
}

TEST(TextFieldControl, ReportsBlurEveryTimeFocusLeaves) {
  FieldFixture f;
  // A handle that no element in this window uses, so focusing it simply takes the focus away from
  // the field.
  ui::FocusHandle elsewhere;
  // Two rounds, since a listener that worked only once would pass the first.
  for (int i = 0; i < 2; ++i) {
    f.window().focus(elsewhere);
    // Lets the loss of focus be dealt with before it comes back; the two changes are meant to be
    // seen as separate steps.
    f.t.run_until_idle();
    f.window().focus(f.read().focus_handle());
    f.t.run_until_idle();
  }
  EXPECT_EQ(*f.events,
            (std::vector<TextFieldEvent>{TextFieldEvent::Blurred, TextFieldEvent::Blurred}));
  EXPECT_TRUE(f.read().focus_handle().is_focused(f.window()));
}

TEST(TextFieldControl, OperationsNotifyAsDocumented) {
  FieldFixture f;
  int notified = 0;
  struct W {};
  auto watcher = f.app().new_entity<W>([](ui::Context<W>&) { return W{}; });
  // Declared outside the callback that fills it, so the observation lasts for the whole test.
  ui::Subscription sub;
  watcher.update(f.app(), [&](W&, ui::Context<W>& cx) {
    sub = cx.observe(f.field, [&](W&, auto, auto&) { ++notified; });
  });
  // Counts the notifications of one operation: resets the counter, applies the operation, lets the
  // app settle and returns what came in.
  auto run = [&](auto op) {
    notified = 0;
    f.update(f.field, op);
    return notified;
  };
  // The field was created with this same placeholder, so nothing changes and nobody is told.
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.set_placeholder("Search", cx); }), 0);
  // Setting a text notifies even when the field is already empty, unlike the placeholder above.
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.set_text("", cx); }), 1);
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.set_enabled(false, cx); }), 1);
  // The field was disabled by the line before, so this reset has to enable it again, as the check
  // after it confirms.
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.reset(cx); }), 2);
  EXPECT_FALSE(f.read().disabled());
  // 12.5 becomes "13": a half is rounded up here and not to the even number, which would be 12.
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.sync_number(12.5f, false, true, cx); }), 2);
  EXPECT_EQ(f.read().edit().text(), "13");
  // With both flags the other way round 99 is not written over the text, yet observers still hear
  // of the call once.
  EXPECT_EQ(run([](TextField& t, auto& cx) { t.sync_number(99, true, false, cx); }), 1);
  EXPECT_EQ(f.read().edit().text(), "13");
}

// ---- picker and the popup menu list

struct PickerFixture : Fixture {
  ui::Entity<Picker> picker;
  std::shared_ptr<std::vector<PickerEvent>> chosen;
  // Counts the presses that reach the element under the picker, to tell whether closing the list
  // swallows them.
  int below_presses = 0;
  // The picker is created and recorded before the window opens, as the closure needs the finished
  // entity.
  PickerFixture(std::vector<PickerOption> options, std::string value)
      : picker(Picker::create(app(), std::move(options), std::move(value))),
        chosen(record<PickerEvent>(picker)) {
    open([this](ui::Window&, ui::App&) -> ui::AnyElement {
      // The element below is wider than the list's least width of 220 px, so its right end can be
      // pressed while the list is open.
      return ui::div().flex_col().gap(px(40)).child(picker).child(
          ui::div().id("below").w(px(300)).h(px(100)).on_mouse_down(
              ui::MouseButton::Left,
              [this](const ui::MouseDownEvent&, ui::Window&, ui::App&) { ++below_presses; }));
    });
  }
  // Doubles as the test for an open list: there is a highlighted row exactly while the list is
  // shown, and none once it has closed.
  std::optional<size_t> highlighted() { return picker.read(app()).highlighted; }
};

// Labels and values differ, so a test can tell which of the two was reported and which is shown.
std::vector<PickerOption> abc() { return {{"Alpha", "a"}, {"Beta", "b"}, {"Gamma", "c"}}; }

TEST(PickerControl, Keys) {
  PickerFixture f(abc(), "b");
  f.w->click("picker");  // opens and focuses
  // Opening starts on the current value: "b" is at index 1.
  EXPECT_EQ(f.highlighted(), 1u);
  f.key("escape");
  EXPECT_EQ(f.highlighted(), std::nullopt);
  // Escape closed the list but left the focus on the button, so Enter opens it again.
  f.key("enter");
  EXPECT_EQ(f.highlighted(), 1u);
  f.key("enter", true);  // a repeat neither chooses nor reopens
  EXPECT_TRUE(f.chosen->empty());
  f.key("down");
  f.key("down");
  f.key("down");  // stays on the last row
  // From row 1 the first press reaches row 2, and the next two do not wrap round to the top.
  EXPECT_EQ(f.highlighted(), 2u);
  f.key("ctrl-down");
  EXPECT_EQ(f.highlighted(), 2u);
  f.key("space");
  ASSERT_EQ(f.chosen->size(), 1u);
  EXPECT_EQ(f.chosen->back().value, "c");
  EXPECT_EQ(f.picker.read(f.app()).displayed_label(), "Gamma");
  f.key("enter");
  f.key("enter");  // choosing the chosen option still reports it
  EXPECT_EQ(f.chosen->size(), 2u);
  f.key("space");
  // Keys sent earlier may have reached the root as well; after clearing, the list holds only what
  // the next key does.
  f.leaked().clear();
  f.key("shift-tab");  // closes, and the key goes on to move the focus
  EXPECT_EQ(f.highlighted(), std::nullopt);
  EXPECT_EQ(f.leaked(), std::vector<std::string>{"tab"});
}

TEST(PickerControl, MouseAndList) {
  PickerFixture f(abc(), "zz");
  EXPECT_EQ(f.picker.read(f.app()).displayed_label(), "zz");
  f.w->click("picker");
  EXPECT_EQ(f.highlighted(), 0u);  // a value no option has highlights the first row
  auto list = f.w->bounds_of("menu-list");
  auto button = f.w->bounds_of("picker");
  ASSERT_TRUE(list && button);
  // The list is not tied to the width of its button.
  EXPECT_GE(list->size.width, 220);
  EXPECT_EQ(list->origin.y, button->bottom() + 4);
  // A press on the button while open closes the list and does not reopen it.
  f.w->click("picker");
  EXPECT_EQ(f.highlighted(), std::nullopt);
  // A press outside closes the list and still reaches what lies under it.
  f.w->click("picker");
  // Over the root's empty area, so this press only closes the list.
  f.w->simulate_click({420, 300});
  EXPECT_EQ(f.highlighted(), std::nullopt);
  f.w->click("picker");
  auto below = f.w->bounds_of("below");
  // Close to the right end of the lower element, clear of the open list. One press must do both
  // things: close the list and count below.
  f.w->simulate_click({below->right() - 5, below->bottom() - 5});
  EXPECT_EQ(f.highlighted(), std::nullopt);
  EXPECT_EQ(f.below_presses, 1);
  // A click on a row chooses it.
  f.w->click("picker");
  f.w->click("menu-item-1");
  EXPECT_EQ(f.highlighted(), std::nullopt);
  ASSERT_EQ(f.chosen->size(), 1u);
  EXPECT_EQ(f.chosen->back().value, "b");
  // Syncing a disabled flag closes the list; an unchanged sync does not re-render.
  f.w->click("picker");
  // The third argument is the disabled flag. Options and value are valid, so the flag alone makes
  // the list close.
  f.update(f.picker, [](Picker& p, auto& cx) { p.sync(abc(), "b", true, cx); });
  EXPECT_EQ(f.highlighted(), std::nullopt);
  // A click on the disabled picker must not open it either.
  f.w->click("picker");
  EXPECT_EQ(f.highlighted(), std::nullopt);

  PickerFixture empty({}, "raw");
  // Without options there is no row to highlight, so neither the mouse nor a key opens the list.
  empty.w->click("picker");
  empty.key("enter");
  EXPECT_EQ(empty.highlighted(), std::nullopt);
}

TEST(PickerControl, LongListsScrollWithinTheList) {
  std::vector<PickerOption> many;
  for (int i = 0; i < 30; ++i) many.push_back({"Option " + std::to_string(i), std::to_string(i)});
  PickerFixture f(many, "25");
  f.w->click("picker");
  auto list = f.w->bounds_of("menu-list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size.height, 280);
  // The offset grows as the list scrolls down.
  EXPECT_GT(f.picker.read(f.app()).scroll_handle.offset().y, 0);  // row 25 brought into view
  auto row = f.w->bounds_of("menu-item-25");
  ASSERT_TRUE(row);
  // A scrolled list is not enough: the current row must lie inside the visible part.
  EXPECT_LE(row->bottom(), list->bottom());
}

TEST(MenuList, RowsCloseAndPlacement) {
  // Two counters, as running a row and asking to be closed are separate duties of the list.
  int ran = 0, closed = 0;
  // Chooses the placement inside the closure: empty hangs the list in its parent, a point places
  // it in the window. The test sets it halfway through and draws again.
  std::optional<ui::Point> at;
  Fixture f([&](ui::Window&, ui::App&) -> ui::AnyElement {
    std::vector<menu::MenuItem> items;
    // The disabled row is given an action that counts, so that running it by mistake would show.
    items.push_back(
        {"Header", std::nullopt, [&](auto&, auto&) { ++ran; }, std::nullopt, false, true});
    items.push_back(
        {"Run", std::string("Ctrl+T"), [&](auto&, auto&) { ++ran; }, std::nullopt, false, false});
    // Enough rows to exceed the 120 px limit used later, so that the list has something to scroll.
    for (int i = 0; i < 20; ++i)
      items.push_back({"Swatch", std::nullopt, [](auto&, auto&) {}, RgbColor::opaque(255, 0, 0),
                       i == 0, false});
    // Only counts. The list stays on screen after asking to be closed, which allows several
    // presses in a row to be tried on it.
    auto close = [&](ui::Window&, ui::App&) { ++closed; };
    if (at)
      return menu::menu_list(std::move(items), close, {menu::MenuPlacement::AtPoint{120, *at}});
    return ui::div().child(
        menu::menu_list(std::move(items), close, {menu::MenuPlacement::Anchored{}}));
  });
  f.w->click("menu-item-0");  // disabled: nothing runs, nothing closes
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(closed, 0);
  f.w->click("menu-item-1");
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(closed, 1);
  auto list = *f.w->bounds_of("menu-list");
  // Two pixels from the top is inside the list but on none of its rows; this must not count as a
  // press outside.
  f.w->simulate_click({list.left() + 20, list.top() + 2});  // inside the padding
  EXPECT_EQ(closed, 1);
  f.w->simulate_click({470, 350});
  EXPECT_EQ(closed, 2);
  // AtPoint near the corner: kept 8 px inside the window and scrolling past max_height.
  at = ui::Point{470, 350};
  // Changing at does not reach the framework by itself.
  f.rerender();
  list = *f.w->bounds_of("menu-list");
  EXPECT_EQ(list.size.height, 120);
  // The press at x 470 leaves no room to the right, so the list is moved left until it ends at
  // 472. In the same way its bottom stops at 352.
  EXPECT_EQ(list.right(), 480 - 8);
  EXPECT_EQ(list.bottom(), 360 - 8);
  f.w->simulate_scroll({list.left() + 30, list.top() + 30},
                       {ui::ScrollDelta::Unit::Pixels, {0, -50}});
  auto first = f.w->bounds_of("menu-item-0");
  ASSERT_TRUE(first);
  // Scrolling by 50 px has pushed the first row above the list's top edge, while its bounds can
  // still be read.
  EXPECT_LT(first->top(), list.top());
}

// ---- slider, stepper, colour well

TEST(SliderControl, KeysPressesAndDrags) {
  Fixture f;
  // The numbers are the value 12, the range 8 to 32 and the step 1.
  auto slider = Slider::create(f.app(), 12, 8, 32, 1, ValueUnit::Points);
  auto events = f.record<SliderEvent>(slider);
  f.open([&](ui::Window&, ui::App&) -> ui::AnyElement { return slider; });
  auto value = [&] { return slider.read(f.app()).value; };
  f.window().focus(slider.read(f.app()).focus_handle);
  f.key("right");
  EXPECT_EQ(value(), 13);
  f.key("shift-right");  // passes through
  EXPECT_EQ(value(), 13);
  // Sets the value from outside, as an owner would, to bring the slider to its lower end.
  f.update(slider, [](Slider& s, auto& cx) { s.sync(8, false, cx); });
  // The first Right key has been recorded too; both lists are emptied so that the next checks
  // speak for Left alone.
  events->clear();
  f.leaked().clear();
  f.key("left");  // at the end: consumed, unchanged, silent
  EXPECT_EQ(value(), 8);
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(f.leaked().empty());
  // Measured at the last draw; the pointer positions below are counted from the track's left edge.
  const ui::Bounds track = *slider.read(f.app()).track_bounds;
  // So far along the track that the value is its maximum; pressing sets the value at once, before
  // any movement.
  f.w->simulate_mouse_down({track.left() + 123, track.top() + 9});
  EXPECT_EQ(value(), 32);
  // The pointer is well below the track as well as left of it: once begun, a drag follows the
  // pointer anywhere in the window.
  f.w->simulate_mouse_move({track.left() - 50, track.top() + 60}, ui::MouseButton::Left);
  EXPECT_EQ(value(), 8);  // past the start, off the track: pinned at min
  f.w->simulate_mouse_up({track.left() - 50, track.top() + 60});
  // The button is reported as held, yet no press has begun a new drag, so the move is ignored.
  f.w->simulate_mouse_move({track.left() + 60, track.top() + 9}, ui::MouseButton::Left);
  EXPECT_EQ(value(), 8);  // the drag has ended
  // Released outside the window: the first move without the button ends the drag.
  f.w->simulate_mouse_down({track.left() + 7, track.top() + 9});
  f.w->simulate_mouse_move({track.left() + 60, track.top() + 9});
  // The button is down again, but the move before it had none, and that has already ended the
  // drag.
  f.w->simulate_mouse_move({track.left() + 100, track.top() + 9}, ui::MouseButton::Left);
  EXPECT_EQ(value(), 8);
  // One event for 32 and one for 8. The later press at 7 px also gives 8, the value already set,
  // so it adds none.
  EXPECT_EQ(events->size(), 2u);
  // Disabling during a drag ends it.
  f.w->simulate_mouse_down({track.left() + 60, track.top() + 9});
  ASSERT_TRUE(slider.read(f.app()).dragging);
  // The value is passed back unchanged, so only the disabled flag can be what stops the drag.
  f.update(slider, [](Slider& s, auto& cx) { s.sync(s.value, true, cx); });
  EXPECT_FALSE(slider.read(f.app()).dragging);
}

TEST(StepperControl, StepsAtTheEnds) {
  Fixture f;
  // Value 13, range 4 to 96, step 0.5.
  auto stepper = Stepper::create(f.app(), 13, 4, 96, 0.5f);
  f.open([&](ui::Window&, ui::App&) -> ui::AnyElement { return stepper; });
  auto value = [&] { return stepper.read(f.app()).value; };
  f.w->click("stepper-up");
  EXPECT_EQ(value(), 13.5f);
  // 12.3 lies between two steps. Adding 0.5 gives 12.8, which goes to the nearest half, 13; the
  // result is not simply the next half up, 12.5.
  f.update(stepper, [](Stepper& s, auto& cx) { s.sync(12.3f, false, cx); });
  f.w->click("stepper-up");
  EXPECT_EQ(value(), 13);  // snapped to the step grid, not 12.8
  f.update(stepper, [](Stepper& s, auto& cx) { s.sync(4, false, cx); });
  f.w->click("stepper-down");  // dimmed at the end: no handler
  EXPECT_EQ(value(), 4);
  f.window().focus(stepper.read(f.app()).focus_handle);
  f.update(stepper, [](Stepper& s, auto& cx) { s.sync(96, false, cx); });
  // Emptied so that the check after the next key shows whether the stepper kept it, even though
  // the value could not rise.
  f.leaked().clear();
  f.key("up");
  EXPECT_EQ(value(), 96);
  EXPECT_TRUE(f.leaked().empty());
  // The stepper leaves the value alone when Ctrl is held, though Down by itself would lower it.
  f.key("ctrl-down");
  EXPECT_EQ(value(), 96);
  f.key("down");
  EXPECT_EQ(value(), 95.5f);
  auto box = f.w->bounds_of("stepper-down");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size.width, 20);
  EXPECT_EQ(box->size.height, 20);  // inside the 22 px box's border
}

TEST(ColorWellControl, SubmitInvalidMarkAndFocus) {
  Fixture f;
  auto well = ColorWell::create(f.app(), RgbColor::opaque(58, 123, 213), {});
  // Comes after the well in the tab order and gives Tab somewhere to go.
  auto after = Stepper::create(f.app(), 1, 0, 5, 1);
  auto events = f.record<ColorWellEvent>(well);
  f.open([&](ui::Window&, ui::App&) -> ui::AnyElement {
    return ui::div().flex().gap(px(10)).child(well).child(after);
  });
  // Goes through the well each time, so it reads the field that the well holds at that moment.
  auto field = [&]() -> const TextField& { return well.read(f.app()).hex_field->read(f.app()); };
  f.w->click("color-well");
  ASSERT_TRUE(well.read(f.app()).is_open);
  // 58, 123 and 213 are 3A, 7B and D5 in hexadecimal, written with capital letters.
  EXPECT_EQ(field().edit().text(), "#3A7BD5");
  // The caret is behind the seventh character with nothing selected, so typing would add to the
  // text; the test selects all of it first.
  EXPECT_EQ(field().edit().selection(), text_edit::Range(7, 7));
  EXPECT_TRUE(field().focus_handle().is_focused(f.window()));
  f.key("ctrl-a");
  // Five digits are one short of a colour. Typing alone does not mark the field; Enter does, and
  // the panel then stays open for a correction.
  f.w->simulate_input("#3a7bd");
  f.key("enter");
  EXPECT_TRUE(field().invalid());
  EXPECT_TRUE(well.read(f.app()).is_open);
  // Typed at the end, making "#3a7bd6". The caret must have stayed there after the refused Enter.
  f.w->simulate_input("6");
  EXPECT_FALSE(field().invalid());  // valid again before Enter
  f.key("enter");
  EXPECT_FALSE(well.read(f.app()).is_open);
  // Just one, so the refused Enter sent nothing.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->back().color.blue, 0xd6);
  // Closing by Enter gives the focus back to the well, which the keys that follow depend on.
  EXPECT_TRUE(well.read(f.app()).focus_handle.is_focused(f.window()));
  // Space opens; Escape and Shift+Tab return focus to the well; Tab moves past it.
  f.key("space");
  EXPECT_TRUE(well.read(f.app()).is_open);
  f.key("escape");
  EXPECT_FALSE(well.read(f.app()).is_open);
  EXPECT_TRUE(well.read(f.app()).focus_handle.is_focused(f.window()));
  // Enter opens the panel just as Space did.
  f.key("enter");
  // Pressed inside the panel's field: the panel closes and the focus passes over the well to the
  // next control.
  f.key("tab");
  EXPECT_FALSE(well.read(f.app()).is_open);
  EXPECT_TRUE(after.read(f.app()).focus_handle.is_focused(f.window()));
  // A press on the well while open closes it without reopening.
  f.w->click("color-well");
  // The press closes the panel, and the rest of the same click must not open it again.
  f.w->click("color-well");
  EXPECT_FALSE(well.read(f.app()).is_open);
}

TEST(MenuList, EmptyListIsItsPaddingAndBorder) {
  Fixture f([](ui::Window&, ui::App&) -> ui::AnyElement {
    return ui::div().child(
        menu::menu_list({}, [](auto&, auto&) {}, {menu::MenuPlacement::Anchored{}}));
  });
  auto list = f.w->bounds_of("menu-list");
  ASSERT_TRUE(list);
  // The least width holds even without rows.
  EXPECT_EQ(list->size.width, 220);
  EXPECT_EQ(list->size.height, 10);
}

TEST(TooltipView, EmptyTextStillShowsItsBox) {
  Fixture f;
  // The tooltip is made directly and shown as an ordinary child, so no hover or delay is involved.
  auto tip = f.app().new_entity<Tooltip>(
      [](ui::Context<Tooltip>&) { return Tooltip(std::make_shared<const std::string>()); });
  f.open([&](ui::Window&, ui::App&) -> ui::AnyElement {
    // The tooltip has no id to look up, so a wrapper is measured instead; flex_none keeps the
    // wrapper from being squeezed.
    return ui::div().id("tip").flex_none().child(tip);
  });
  auto b = f.w->bounds_of("tip");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size.width, 18);  // 8 px padding and a 1 px border on each side
  // The box keeps the height of a text line and does not shrink to its padding.
  EXPECT_GT(b->size.height, 10);
}

TEST(ColorWellControl, PresetsInRowsOfEightAndDisabling) {
  Fixture f;
  std::vector<RgbColor> presets;
  // Nine colours, one more than a row holds. The reds run from 0 to 160 in steps of 20, so each
  // swatch differs and the values fit a byte.
  for (uint8_t i = 0; i < 9; ++i) presets.push_back(RgbColor::opaque(i * 20, 0, 0));
  auto well = ColorWell::create(f.app(), presets[2], presets);
  auto events = f.record<ColorWellEvent>(well);
  f.open([&](ui::Window&, ui::App&) -> ui::AnyElement { return well; });
  f.w->click("color-well");
  auto s0 = *f.w->bounds_of("swatch-0"), s7 = *f.w->bounds_of("swatch-7"),
       s8 = *f.w->bounds_of("swatch-8");
  // Swatches 0 and 7 share a top edge, so the first eight are in one row.
  EXPECT_EQ(s7.top(), s0.top());
  EXPECT_EQ(s8.top(), s0.top() + 24);  // the ninth starts a second row
  EXPECT_EQ(s8.left(), s0.left());
  f.w->click("swatch-2");  // the current colour: still reported
  ASSERT_EQ(events->size(), 1u);
  // Choosing closes the panel even when the colour stays the same.
  EXPECT_FALSE(well.read(f.app()).is_open);
  // Disabling an open well hides the panel and leaves the focus where it was.
  f.w->click("color-well");
  ASSERT_TRUE(well.read(f.app()).is_open);
  // Taken while the panel is open, because the question afterwards is whether this very field
  // still has the focus.
  const ui::FocusHandle field = well.read(f.app()).hex_field->read(f.app()).focus_handle();
  // No colour and the disabled flag at once: the panel must go, and the well needs some other
  // colour to show.
  f.update(well, [](ColorWell& w, auto& cx) { w.set_color(std::nullopt, true, cx); });
  EXPECT_FALSE(well.read(f.app()).is_open);
  EXPECT_TRUE(field.is_focused(f.window()));
  // Disabled, the well ignores the click.
  f.w->click("color-well");
  EXPECT_FALSE(well.read(f.app()).is_open);
  const RgbColor accent = theme::current().palette.accent;
  EXPECT_EQ(well.read(f.app()).color.red, accent.red);  // no colour: the palette's accent
}

// ---- one frame of a card holding each control

ui::Rgba rgba(ui::Hsla c) { return c.to_rgba(); }
// The colour seen where fg is drawn at opacity over bg.
ui::Rgba over(ui::Hsla fg, ui::Hsla bg, float opacity) {
  // Ordinary alpha blending: k is the share of fg, its own alpha times opacity, and the rest is
  // bg. An opaque colour at 0.5 mixes half and half. The result is given as opaque, so bg must be
  // opaque itself.
  ui::Rgba a = fg.to_rgba(), b = bg.to_rgba();
  const float k = opacity * a.a;
  return {a.r * k + b.r * (1 - k), a.g * k + b.g * (1 - k), a.b * k + b.b * (1 - k), 1};
}
// The sum of the three channel differences, without alpha. It serves to tell which of two colours
// is closer, not to decide whether one matches.
float distance(ui::Rgba a, ui::Rgba b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}
::testing::AssertionResult near(ui::Rgba got, ui::Rgba want) {
  // Each channel may be off by 0.04, about 10 of 255 levels, which allows for rounding in the
  // drawn frame.
  if (std::abs(got.r - want.r) < 0.04f && std::abs(got.g - want.g) < 0.04f &&
      std::abs(got.b - want.b) < 0.04f)
    return ::testing::AssertionSuccess();
  // Returned as a result with a message, so a failing pixel prints both colours and not merely
  // false.
  return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b
                                       << " want " << want.r << "," << want.g << "," << want.b;
}

TEST(ControlsFrame, CardOfEveryControlDrawnWithTheTheme) {
  Fixture f;
  // Set before the window opens, so that the first frame already finds its assets in the source
  // tree.
  ui::set_asset_source(f.app(),
                       ui::directory_asset_source(std::string(KORVIK_SOURCE_DIR) + "/assets"));
  // Controls that keep state between frames are entities and are made once here; toggles, segments
  // and the button are made anew in the closure.
  auto field = TextField::create(f.app(), "Search");
  auto picker = Picker::create(f.app(), {{"Alpha", "a"}}, "a");
  auto slider = Slider::create(f.app(), 20, 8, 32, 1, ValueUnit::Points);
  auto stepper = Stepper::create(f.app(), 13, 4, 96, 0.5f);
  auto well = ColorWell::create(f.app(), RgbColor::opaque(255, 0, 0), {});
  // The value stays at 13; the flag disables the stepper so that its dimmed look can be probed
  // below.
  f.update(stepper, [](Stepper& s, auto& cx) { s.sync(13, true, cx); });
  f.open(
      [&](ui::Window&, ui::App&) -> ui::AnyElement {
        return card::card()
            .child(card::row("Switch", std::string("On and focused"),
                             toggle::toggle("toggle", true, false, SettingId::CopyOnSelect)))
            .child(card::row("Dimmed", std::nullopt,
                             toggle::toggle("toggle-off", false, true, SettingId::CopyOnSelect),
                             true))
            .child(card::row("Choice", std::nullopt,
                             segmented::segmented("seg", {{"block", "Block"}, {"bar", "Bar"}},
                                                  "bar", false, SettingId::CursorStyle)))
            .child(
                card::row("Button", std::nullopt, button::button("button", "Apply", false, false)))
            .child(card::row("Field", std::nullopt, ui::div().w(px(140)).child(field)))
            .child(card::row("Picker", std::nullopt, picker))
            .child(card::row("Slider", std::nullopt, slider))
            .child(card::row("Stepper", std::nullopt, stepper))
            .child(card::row("Colour", std::nullopt, well));
      },
      {480, 520});
  // Moves the focus to the live toggle, whose border colour is checked further down.
  f.key("tab");  // the first tab stop: the toggle
  ASSERT_TRUE(f.w->save_png(
      (std::filesystem::temp_directory_path() / "korvik-controls-card.png").string()));
  // Layout positions are cut to whole pixels and used directly, which needs a scale of 1.
  auto probe = [&](float x, float y) {
    return f.window().frame().pixel(static_cast<int>(x), static_cast<int>(y));
  };
  const ui::Hsla surface = theme::surface();
  auto toggle = *f.w->bounds_of("toggle");
  // The toggle is on, so its knob is at the right: 6 px from the left shows the track and 7 px
  // from the right the knob.
  EXPECT_TRUE(near(probe(toggle.left() + 6, toggle.center().y), rgba(theme::accent())));
  EXPECT_TRUE(near(probe(toggle.right() - 7, toggle.center().y), rgba(theme::text_strong())));
  // Focused: the track's top border is drawn in accent_text, not border.
  const ui::Rgba top = probe(toggle.center().x, std::floor(toggle.top() + 0.5f));
  // The border is a single pixel line and may be blended with its neighbours, so it only has to be
  // closer to the one colour than to the other.
  EXPECT_LT(distance(top, rgba(theme::accent_text())), distance(top, rgba(theme::border())));
  auto off = *f.w->bounds_of("toggle-off");
  // Off, the knob is at the left and the right end shows the track. Both are drawn at half opacity
  // over the card's surface.
  EXPECT_TRUE(near(probe(off.right() - 5, off.center().y), over(theme::border(), surface, 0.5f)));
  EXPECT_TRUE(
      near(probe(off.left() + 7, off.center().y), over(theme::text_strong(), surface, 0.5f)));
  auto seg = *f.w->bounds_of("segment-1");
  // The chosen segment's tint lies on the strip's own background, unlike the button's below, which
  // lies on the card's surface.
  EXPECT_TRUE(near(probe(seg.left() + 3, seg.center().y),
                   over(theme::accent_tint(), theme::background(), 1)));
  auto button = *f.w->bounds_of("button");
  EXPECT_TRUE(
      near(probe(button.left() + 4, button.center().y), over(theme::accent_tint(), surface, 1)));
  auto stepper_box = *f.w->bounds_of("stepper-up");
  // Near the corner of the box, away from the sign in its middle. Half opacity comes from the
  // stepper being disabled.
  EXPECT_TRUE(near(probe(stepper_box.right() - 3, stepper_box.top() + 3),
                   over(theme::surface_raised(), surface, 0.5f)));
  auto colour = *f.w->bounds_of("color-well");
  // The well was given pure red, which no theme colour has to match.
  EXPECT_TRUE(near(probe(colour.center().x, colour.center().y), {1, 0, 0, 1}));
  auto picker_box = *f.w->bounds_of("picker");
  EXPECT_TRUE(
      near(probe(picker_box.left() + 3, picker_box.center().y), rgba(theme::surface_raised())));
  // The card's own fill between rows, away from every control.
  EXPECT_TRUE(near(probe(toggle.left() - 80, toggle.bottom() + 2), rgba(surface)));
}

}  // namespace
}  // namespace korvik
