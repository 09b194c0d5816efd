// Element lookup, dispatch order, press-outside, occlusion, clicks, focus traversal,
// hover styles, scrolling, overlays and the text-input handler, all headless.
#include <gtest/gtest.h>

#include "platform/ui/test_app.h"

namespace korvik::ui {
namespace {

using namespace std::chrono_literals;

// A view whose element tree a test supplies.
struct Scratch {
  // Called at each render, so a test can change a captured variable, notify the view and get a
  // different tree.
  std::function<AnyElement(Window&, Context<Scratch>&)> build;
  AnyElement render(Window& w, Context<Scratch>& cx) { return build(w, cx); }
};

// The app is declared first and so destroyed last, after the view handle and the window that
// depend on it. The variables a build function captures by reference must outlive the fixture,
// which is why the tests declare them before it.
struct Fixture {
  TestApp t;
  Entity<Scratch> view;
  std::optional<TestWindow> win;
  explicit Fixture(std::function<AnyElement(Window&, Context<Scratch>&)> build,
                   Size size = {400, 300}) {
    // The view has to exist before the window opens, because the root builder wraps it.
    view =
        t.app().new_entity<Scratch>([&](Context<Scratch>&) { return Scratch{std::move(build)}; });
    win.emplace(t.open_window(size, [this](Window&, App&) { return AnyView(view); }));
  }
  TestWindow& w() { return *win; }
};

TEST(Elements, LayoutAndLookupById) {
  Fixture f([](Window&, Context<Scratch>&) -> AnyElement {
    return div()
        .id("root")
        .size_full()
        .flex_col()
        .p(px(10))
        .gap(px(5))
        .child(div().id("a").h(px(20)))
        .child(div().id(ElementId("row", 2)).h(px(30)).mx(px(-5)));
  });
  EXPECT_EQ(f.w().bounds_of("root"), (Bounds{{0, 0}, {400, 300}}));
  // The padding of 10 on each side leaves 400 - 20 = 380 px of width.
  EXPECT_EQ(f.w().bounds_of("a"), (Bounds{{10, 10}, {380, 20}}));
  // The top is 10 + 20 + 5 = 35: padding, first child, gap. The margin of -5 on both sides moves
  // the left edge from 10 to 5 and widens 380 to 390. An id with an index is looked up as
  // name-index.
  EXPECT_EQ(f.w().bounds_of("row-2"), (Bounds{{5, 35}, {390, 30}}));
  EXPECT_FALSE(f.w().bounds_of("missing"));
}

TEST(Dispatch, CaptureThenBubbleAndStopPropagation) {
  std::vector<std::string> log;
  bool stop_inner = false;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    // The handlers outlive this call of the build function, so each copies its label and its stop
    // flag. The log belongs to the test and is reached by reference.
    auto logger = [&](std::string what, bool stop = false) {
      return [&, what, stop](const MouseDownEvent&, Window& w, App&) {
        log.push_back(what);
        if (stop) w.stop_propagation();
      };
    };
    return div()
        .id("outer")
        .size_full()
        .capture_mouse_down(MouseButton::Left, logger("outer capture"))
        .on_mouse_down(MouseButton::Left, logger("outer bubble"))
        .child(div()
                   .id("inner")
                   .size(px(100))
                   .capture_mouse_down(MouseButton::Left, logger("inner capture"))
                   .on_mouse_down(MouseButton::Left, logger("inner bubble", stop_inner)));
  });
  f.w().simulate_click(f.w().center_of("inner"));
  // Capture runs from the root inwards and bubble runs back out, so the outer element is both
  // first and last.
  EXPECT_EQ(log, (std::vector<std::string>{"outer capture", "inner capture", "inner bubble",
                                           "outer bubble"}));
  log.clear();
  f.w().simulate_click({300, 250});  // outside inner
  EXPECT_EQ(log, (std::vector<std::string>{"outer capture", "outer bubble"}));
  log.clear();
  stop_inner = true;
  // The handler copied the flag when the tree was built. Changing the variable has no effect until
  // the view is notified and rendered again.
  f.view.update(f.t.app(), [](Scratch&, Context<Scratch>& cx) { cx.notify(); });
  f.t.run_until_idle();
  f.w().simulate_click(f.w().center_of("inner"));
  // Stopping in the inner bubble handler cuts off just what comes later: both capture handlers
  // have already run.
  EXPECT_EQ(log, (std::vector<std::string>{"outer capture", "inner capture", "inner bubble"}));
}

TEST(Dispatch, KeysGoCaptureRootToFocusedThenBubbleBack) {
  std::vector<std::string> log;
  // The handle is made outside the build function so that each render tracks the same focus
  // identity.
  FocusHandle inner_focus;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    auto logger = [&](std::string what) {
      return [&, what](const KeyDownEvent& e, Window& w, App&) {
        log.push_back(what + " " + e.keystroke.key);
        if (e.keystroke.key == "x" && what == "inner") w.stop_propagation();
      };
    };
    return div()
        .size_full()
        .key_context("Outer")
        .capture_key_down(logger("outer capture"))
        .on_key_down(logger("outer"))
        .child(div()
                   .id("inner")
                   .size(px(50))
                   .key_context("Inner")
                   .track_focus(inner_focus)
                   .on_key_down(logger("inner")));
  });
  f.w().window().focus(inner_focus);
  // Settles the focus change before the context stack is read; the stack lists the root's context
  // first.
  f.t.run_until_idle();
  EXPECT_EQ(f.w().window().key_context_stack(), (std::vector<std::string>{"Outer", "Inner"}));
  f.w().simulate_keystroke("a");
  EXPECT_EQ(log, (std::vector<std::string>{"outer capture a", "inner a", "outer a"}));
  log.clear();
  f.w().simulate_keystroke("x");
  // The outer capture handler sees x before the inner one can stop it; what is lost is the bubble
  // to the outer element.
  EXPECT_EQ(log, (std::vector<std::string>{"outer capture x", "inner x"}));
}

TEST(Dispatch, PressOutsideAndOcclusion) {
  int outside = 0, button = 0;
  bool hovered_button = false;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div()
        .size_full()
        .child(div().id("menu").absolute().left(px(0)).top(px(0)).size(px(100)).on_mouse_down_out(
            [&](const MouseDownEvent&, Window&, App&) { ++outside; }))
        .child(div()
                   .id("button")
                   .absolute()
                   .left(px(200))
                   .top(px(0))
                   .size(px(100))
                   .on_hover([&](bool h, Window&, App&) { hovered_button = h; })
                   .on_mouse_down(MouseButton::Left,
                                  [&](const MouseDownEvent&, Window&, App&) { ++button; }))
        .child(div().id("cover").absolute().left(px(250)).top(px(0)).size(px(100)).occlude());
  });
  f.w().simulate_click({50, 50});
  EXPECT_EQ(outside, 0);
  // The button covers x from 200 to 300 and the cover starts at 250, so 220 hits the button alone.
  // It also misses the menu, which counts as a press outside.
  f.w().simulate_click({220, 50});
  EXPECT_EQ(outside, 1);
  EXPECT_EQ(button, 1);
  EXPECT_TRUE(hovered_button);
  // The cover takes both the press and the hover from the button. The menu's outside listener
  // still fires, because it depends on the press missing the menu and not on what was hit.
  f.w().simulate_click({270, 50});  // the button lies under the occluding cover here
  EXPECT_EQ(button, 1);
  EXPECT_FALSE(hovered_button);
  EXPECT_EQ(outside, 2);
}

TEST(Dispatch, HoverOfSiblingsWithoutIdsIsTrackedApart) {
  std::vector<std::string> log;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    // The items have no id, so their hover states must be told apart some other way. If they
    // shared one, moving from a to b could look like no change.
    auto item = [&](std::string name) -> AnyElement {
      return div().size(px(50)).on_hover(
          [&, name](bool h, Window&, App&) { log.push_back(name + (h ? " in" : " out")); });
    };
    return div().size_full().child(item("a")).child(item("b"));
  });
  // Items are laid out in a row, a from x 0 to 50 and b from 50 to 100. The item being left hears
  // of the move before the one being entered.
  f.w().simulate_mouse_move({25, 25});
  f.w().simulate_mouse_move({75, 25});
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in"}));
}

TEST(Dispatch, ClicksTellKeyboardFromPointer) {
  std::vector<bool> clicks;
  FocusHandle focus;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div()
        .size_full()
        .child(div().id("btn").size(px(80)).track_focus(focus).on_click(
            [&](const ClickEvent& e, Window&, App&) { clicks.push_back(e.from_keyboard); }))
        .child(div().id("other").size(px(80)).on_mouse_down(MouseButton::Left,
                                                            [](auto&, auto&, auto&) {}));
  });
  // The pointer click comes first because its press also gives the button the focus that the
  // keystrokes below depend on.
  f.w().click("btn");
  EXPECT_EQ(clicks, std::vector<bool>{false});
  EXPECT_TRUE(focus.is_focused(f.w().window()));  // a press focuses the element
  f.w().simulate_keystroke("enter");
  f.w().simulate_keystroke("space");
  f.w().simulate_keystroke("enter", true);  // a repeat does nothing
  f.w().simulate_keystroke("ctrl-enter");
  // One pointer click, then enter and space. The repeated enter and the one with ctrl add nothing.
  EXPECT_EQ(clicks, (std::vector<bool>{false, true, true}));
  // Pressed on the button, released elsewhere: no click.
  f.w().simulate_mouse_down(f.w().center_of("btn"));
  // The two elements are 80 px wide and side by side, so the release lands on the neighbour and
  // the press is not completed as a click.
  f.w().simulate_mouse_move(f.w().center_of("other"));
  f.w().simulate_mouse_up(f.w().center_of("other"));
  EXPECT_EQ(clicks.size(), 3u);
}

// The click handler goes through cx.listener, which hands it the view's own state and context. It
// therefore needs no captured handle, and its notify marks this view for another render.
struct ClickCounter {
  int clicks = 0;
  AnyElement render(Window&, Context<ClickCounter>& cx) {
    return div().size_full().child(div().id("plus").size(px(20)).on_click(cx.listener<ClickEvent>(
        [](ClickCounter& self, const ClickEvent&, Window&, Context<ClickCounter>& cx) {
          ++self.clicks;
          cx.notify();
        })));
  }
};

TEST(Dispatch, ListenersUpdateTheirView) {
  TestApp t;
  auto view =
      t.app().new_entity<ClickCounter>([](Context<ClickCounter>&) { return ClickCounter{}; });
  // The view is kept in a handle of the test's own, so its count can be read directly after the
  // clicks.
  auto w = t.open_window({100, 100}, [&](Window&, App&) { return AnyView(view); });
  w.click("plus");
  w.click("plus");
  EXPECT_EQ(view.read(t.app()).clicks, 2);
}

TEST(Focus, TabOrderFollowsTabIndexAndFocusEventsFire) {
  // The plain handle gets no tab index, and Tab passes over it although its element tracks focus
  // and sits between b and c.
  FocusHandle a, b, c, plain;
  a.tab_index(2);
  b.tab_index(1);
  c.tab_index(3);
  FocusHandle group;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div().size_full().child(div()
                                       .id("group")
                                       .track_focus(group)
                                       .child(div().id("a").size(px(10)).track_focus(a))
                                       .child(div().id("b").size(px(10)).track_focus(b))
                                       .child(div().id("plain").size(px(10)).track_focus(plain))
                                       .child(div().id("c").size(px(10)).track_focus(c)));
  });
  Window& w = f.w().window();
  std::vector<std::string> events;
  // The group's listeners concern focus anywhere inside it: the group itself is not focused in
  // this test, its children are.
  auto s1 = w.on_focus_in(group, [&](Window&, App&) { events.push_back("group in"); });
  auto s2 = w.on_focus_out(group, [&](Window&, App&) { events.push_back("group out"); });
  auto s3 = w.on_focus_lost([&](Window&, App&) { events.push_back("lost"); });
  std::vector<FocusId> order;
  for (int i = 0; i < 4; ++i) {
    f.w().simulate_keystroke("tab");
    order.push_back(*w.focused());
  }
  // The indexes 1, 2, 3 belong to b, a and c, whatever the order of the children. The fourth Tab
  // wraps round to b.
  EXPECT_EQ(order, (std::vector<FocusId>{b.id(), a.id(), c.id(), b.id()}));
  f.w().simulate_keystroke("shift-tab");
  // Going back from the first stop wraps to the last.
  EXPECT_EQ(*w.focused(), c.id());
  EXPECT_TRUE(group.contains_focused(w));
  EXPECT_FALSE(group.is_focused(w));
  w.blur();
  f.t.run_until_idle();
  // The group reports one entry, at the first Tab, as the later moves stay inside it. The blur
  // then gives the group's exit, followed by the window's loss of focus.
  EXPECT_EQ(events, (std::vector<std::string>{"group in", "group out", "lost"}));
}

TEST(Focus, APressFocusesTheInnermostElementThatTracksFocus) {
  FocusHandle group, field;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    // The field fills the top 20 px of the 100 px group. A press at y 10 is inside both, one at y
    // 60 inside the group alone.
    return div().size_full().child(div().id("group").size(px(100)).track_focus(group).child(
        div().id("field").w(px(100)).h(px(20)).track_focus(field)));
  });
  Window& w = f.w().window();
  f.w().simulate_click({50, 10});
  EXPECT_TRUE(field.is_focused(w));
  f.w().simulate_click({50, 10});  // again: the field keeps it
  EXPECT_TRUE(field.is_focused(w));
  f.w().simulate_click({50, 60});  // the group beside the field
  EXPECT_TRUE(group.is_focused(w));
}

TEST(Windows, CloseRequestsAskTheHandlers) {
  Fixture f([](Window&, Context<Scratch>&) -> AnyElement { return div().size_full(); });
  bool allow = false;
  auto sub = f.w().window().on_close_request([&](Window&, App&) { return allow; });
  // The id is saved up front, as the window is gone by the last check and can then be looked up by
  // id alone.
  const uint64_t id = f.w().window().id();
  // Plays the part of the platform asking whether the window may close. A handler that answers
  // false keeps it open.
  EXPECT_FALSE(f.w().platform_window().callbacks().close_requested());
  EXPECT_NE(f.t.app().window(id), nullptr);
  allow = true;
  EXPECT_TRUE(f.w().platform_window().callbacks().close_requested());
  f.t.run_until_idle();
  EXPECT_EQ(f.t.app().window(id), nullptr);
}

TEST(Elements, HoverGroupHoverAndActiveStyles) {
  const Hsla base = rgb(0x101010), hovered = rgb(0x00ff00), grouped = rgb(0x0000ff),
             pressed = rgb(0xff0000);
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div().size_full().child(div()
                                       .id("card")
                                       .group("card")
                                       .size(px(100))
                                       .bg(base)
                                       .hover([&](StyleRefinement& s) { s.bg(hovered); })
                                       .active([&](StyleRefinement& s) { s.bg(pressed); })
                                       .on_click([](auto&, auto&, auto&) {})
                                       .child(div().id("badge").size(px(10)).bg(base).group_hover(
                                           "card", [&](StyleRefinement& s) { s.bg(grouped); })));
  });
  // Reads a pixel of the drawn frame, so the test covers what is painted and not just which style
  // was chosen.
  auto colour_at = [&](Point p) {
    Rgba c = f.w().window().frame().pixel(static_cast<int>(p.x), static_cast<int>(p.y));
    return Hsla::from_rgba(c);
  };
  // The colours pass through conversions between Hsla and Rgba, so they are compared per channel
  // with a small tolerance.
  auto near = [](Hsla a, Hsla b) {
    Rgba x = a.to_rgba(), y = b.to_rgba();
    return std::abs(x.r - y.r) < 0.02 && std::abs(x.g - y.g) < 0.02 && std::abs(x.b - y.b) < 0.02;
  };
  EXPECT_TRUE(near(colour_at({50, 50}), base));
  f.w().simulate_mouse_move({50, 50});
  EXPECT_TRUE(near(colour_at({50, 50}), hovered));
  // The pointer is at 50, outside the 10 px badge, yet the badge changes colour: it follows the
  // hover of the group named card.
  EXPECT_TRUE(near(colour_at({5, 5}), grouped));
  f.w().simulate_mouse_down({50, 50});
  // While the button is held the pointer still hovers the card, so the active style has to win
  // over the hover style.
  EXPECT_TRUE(near(colour_at({50, 50}), pressed));
  f.w().simulate_mouse_up({50, 50});
  // Releasing the button alone would leave the card hovered; the pointer must also leave it before
  // both base colours return.
  f.w().simulate_mouse_move({300, 250});
  EXPECT_TRUE(near(colour_at({50, 50}), base));
  EXPECT_TRUE(near(colour_at({5, 5}), base));
}

TEST(Elements, ScrollWheelAndScrollToItem) {
  ScrollHandle scroll;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    // The list is built in separate statements so that the loop can add children, and is then
    // moved into the tree.
    Div list = div();
    list.id("list").flex_col().h(px(100)).w(px(100)).overflow_y_scroll().track_scroll(scroll);
    // The items may not shrink. Otherwise ten of them could be squeezed into the 100 px height,
    // leaving nothing to scroll.
    for (size_t i = 0; i < 10; ++i)
      list.child(div().id(ElementId("item", i)).h(px(30)).flex_shrink_0());
    return div().size_full().child(std::move(list));
  });
  // Ten items of 30 px make 300, less the 100 px that show.
  EXPECT_EQ(scroll.max_offset().y, 200);
  f.w().simulate_scroll({50, 50}, {ScrollDelta::Unit::Pixels, {0, -45}});
  // The wheel delta and the offset have opposite signs: -45 moves the content up and raises the
  // offset by 45.
  EXPECT_EQ(scroll.offset().y, 45);
  // Bounds are those drawn, after scrolling: item 2 starts at 60 in the content and shows at 15.
  EXPECT_EQ(f.w().bounds_of("item-2")->top(), 60 - 45);
  f.w().simulate_scroll({50, 50}, {ScrollDelta::Unit::Pixels, {0, -1000}});
  // 45 + 1000 is limited to the largest offset.
  EXPECT_EQ(scroll.offset().y, 200);
  scroll.scroll_to_item(1);
  f.w().window().refresh();
  f.t.run_until_idle();
  // Item 1 lies above the visible part, which starts at 200. The list scrolls back until the
  // item's top, at 30, is at the upper edge.
  EXPECT_EQ(scroll.offset().y, 30);
}

TEST(Elements, DeferredAnchoredOverlayAndTooltip) {
  int under = 0;
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div()
        .size_full()
        .child(div().id("host").size(px(40)).tooltip([](Window&, App& app) {
          // The tooltip's builder makes a new view of its own, whose single element can then be
          // found by the id tip.
          return AnyView(app.new_entity<Scratch>([](Context<Scratch>&) {
            return Scratch{[](Window&, Context<Scratch>&) -> AnyElement {
              return div().id("tip").size(px(30));
            }};
          }));
        }))
        .child(deferred(anchored().position({390, 10}).snap_to_window_with_margin(4).child(
                            div().id("popup").w(px(50)).h(px(20)).occlude()))
                   .with_priority(1))
        .child(div().id("late").absolute().left(px(340)).top(px(0)).size(px(60)).on_mouse_down(
            MouseButton::Left, [&](auto&, auto&, auto&) { ++under; }));
  });
  // Snapped inside the window with the margin, and on top of the later sibling.
  EXPECT_EQ(f.w().bounds_of("popup"), (Bounds{{346, 10}, {50, 20}}));
  // The popup covers x 346 to 396 and y 10 to 30. This point is also within the late sibling, but
  // the popup occludes it.
  f.w().simulate_click({360, 20});
  EXPECT_EQ(under, 0);
  // Still inside the late sibling, which is 60 px tall, but below the popup's bottom edge at 30,
  // so the press gets through.
  f.w().simulate_click({360, 50});
  EXPECT_EQ(under, 1);
  f.w().simulate_mouse_move({20, 20});
  EXPECT_FALSE(f.w().bounds_of("tip"));
  // The tooltip waits for the pointer to rest. The delay runs in virtual time, so the test skips
  // it without sleeping.
  f.t.advance_clock(600ms);
  ASSERT_TRUE(f.w().bounds_of("tip"));
  EXPECT_EQ(f.w().bounds_of("tip")->top(), 40);
}

// A popup anchored below a small button is as wide as its content, even with a label
// that may be cut (min width 0): it is measured against the window, not the button.
TEST(Elements, AnchoredPopupIsAsWideAsItsContent) {
  // The same label is used twice: once with the whole window for room, as the reference width, and
  // once inside the popup.
  auto label = [](const char* id) -> AnyElement {
    return div().id(id).min_w(px(0)).overflow_hidden().whitespace_nowrap().truncate().child(
        "New Tab (Terminal)");
  };
  Fixture f([&](Window&, Context<Scratch>&) -> AnyElement {
    return div()
        .size_full()
        .child(div().flex().child(label("free")))
        .child(div().relative_pos().w(px(20)).h(px(20)).child(
            div()
                .absolute()
                .top(relative(1))
                .left(px(0))
                .child(deferred(
                    anchored().child(div()
                                         .id("menu")
                                         .flex()
                                         .flex_row()
                                         .child(label("cut"))
                                         .child(div().w(px(30)).h(px(10)).flex_none()))))));
  });
  const auto free = f.w().bounds_of("free");
  ASSERT_TRUE(free);
  // Guards the comparisons below: two labels both cut down to nothing would also be equal. The
  // width must also be well above the button's 20 px.
  ASSERT_GT(free->size.width, 50);
  EXPECT_EQ(f.w().bounds_of("cut")->size.width, free->size.width);
  // The menu is a row of the label and a 30 px block that may not shrink, so its width is exactly
  // their sum.
  EXPECT_EQ(f.w().bounds_of("menu")->size.width, free->size.width + 30);
}

// Records what the window asks of a text-input handler.
struct RecordingHandler final : InputHandler {
  // Held as UTF-8, while the ranges count UTF-16 units, so each offset is converted before it is
  // used on the text.
  std::string text;
  // The composition not yet committed. Edits are made at the end of the text, so the marked part
  // is the last part of it.
  std::optional<Utf16Range> marked;
  std::vector<std::string> log;
  std::optional<Utf16Selection> selected_text_range() override {
    // Reports an empty selection at the end of the text, as if the caret were there.
    size_t n = utf16_len(text);
    return Utf16Selection{{n, n}, false};
  }
  std::optional<Utf16Range> marked_text_range() override { return marked; }
  std::optional<std::string> text_for_range(Utf16Range r, Utf16Range* adjusted) override {
    // The caller may pass null when it does not need the adjusted range; here it is the range
    // asked for.
    if (adjusted) *adjusted = r;
    size_t a = utf16_to_utf8_offset(text, r.start), b = utf16_to_utf8_offset(text, r.end);
    return text.substr(a, b - a);
  }
  void replace_text_in_range(std::optional<Utf16Range>, std::string_view t) override {
    // Committing replaces the composition. Erasing from its start to the end of the string is
    // enough because nothing follows it. The comma keeps the reset under the same condition.
    if (marked) text.erase(utf16_to_utf8_offset(text, marked->start)), marked.reset();
    text += t;
    log.push_back("replace " + std::string(t));
  }
  void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view t,
                                      std::optional<Utf16Range> sel) override {
    // A running composition is replaced from its own start; a new one begins at the end of the
    // text.
    size_t start = marked ? marked->start : utf16_len(text);
    text.erase(utf16_to_utf8_offset(text, start));
    text += t;
    marked = Utf16Range{start, start + utf16_len(t)};
    // 99 in the log stands for a call without a selection.
    log.push_back("mark " + std::string(t) + " " + std::to_string(sel ? sel->start : 99));
  }
  void unmark_text() override {
    // The composed text stays in place and just stops being marked.
    marked.reset();
    log.push_back("unmark");
  }
  std::optional<Bounds> bounds_for_range(Utf16Range) override { return std::nullopt; }
  std::optional<size_t> character_index_for_point(Point) override { return std::nullopt; }
};

// A focusable field whose canvas registers `handler` for text input.
AnyElement input_field(FocusHandle& field, const std::shared_ptr<RecordingHandler>& handler) {
  // The handler is registered from the canvas's paint callback, so a frame must be drawn before
  // the window knows of it. The focus handle is captured by reference and must outlive the
  // window's frames.
  return div().size_full().child(div().id("field").size(px(100)).track_focus(field).child(
      canvas(nullptr, [&field, handler](Bounds, Window& w, App&) {
        w.handle_input(field, handler);
      }).size_full()));
}

TEST(TextInput, TypingAndCompositionReachTheFocusedHandler) {
  FocusHandle field;
  auto handler = std::make_shared<RecordingHandler>();
  Fixture f([&](Window&, Context<Scratch>&) { return input_field(field, handler); });
  f.w().simulate_keystroke("a");  // not focused: no handler
  EXPECT_TRUE(handler->log.empty());
  f.w().click("field");
  f.w().simulate_keystroke("shift-b");
  f.w().simulate_keystroke("ctrl-c");                  // a shortcut types nothing
  f.w().simulate_ime_compose("\xF0\x9F\x98\x80x", 2);  // an emoji counts two UTF-16 units
  f.w().simulate_input("\xE5\xA5\xBD");
  // The compose cursor 2 counts characters, the emoji and the x, while the handler gets UTF-16
  // units: 2 + 1 = 3.
  EXPECT_EQ(handler->log, (std::vector<std::string>{"replace B", "mark \xF0\x9F\x98\x80x 3",
                                                    "replace \xE5\xA5\xBD"}));
  // The composition started at 1, just after B. The commit erased from there and appended its own
  // text, so no trace of the emoji is left.
  EXPECT_EQ(handler->text, "B\xE5\xA5\xBD");
  EXPECT_TRUE(f.w().platform_window().text_input_enabled());
}

TEST(TextInput, TextRightAfterAFocusChangeReachesTheNewlyFocusedHandler) {
  // The frame after the focus change is held back by pacing (one was just shown); the
  // text must not go to the handler of the frame before, which had none.
  FocusHandle field;
  auto handler = std::make_shared<RecordingHandler>();
  Fixture f([&](Window&, Context<Scratch>&) { return input_field(field, handler); });
  f.w().window().focus(field);
  // A single tick, not run_until_idle, so that the frame for the focus change is still pending.
  // The assertion after it makes sure of that, as the test would prove nothing otherwise.
  f.t.app().tick();
  ASSERT_TRUE(f.w().window().wants_frame());
  // Goes straight to the window's platform callback, so it is the window itself that must bring
  // the handlers up to date before passing the text on.
  f.w().platform_window().callbacks().input(TextInputEvent{"x"});
  EXPECT_EQ(handler->log, std::vector<std::string>{"replace x"});
}

TEST(TextInput, OutputAloneDoesNotDrawAheadOfAKey) {
  // A pane's output (a flood beside the focused pane) leaves the listeners and the input
  // handler as they were: the key goes in at once and the frame keeps its pacing. Any
  // other change is drawn first, as a focus change is above.
  FocusHandle field;
  auto handler = std::make_shared<RecordingHandler>();
  Fixture f([&](Window&, Context<Scratch>&) { return input_field(field, handler); });
  f.w().click("field");
  // Lets the frames caused by the click go by, so that each round starts from a window with
  // nothing to draw.
  f.t.advance_clock(std::chrono::seconds(1));
  f.t.run_until_idle();
  // The same key is sent after output and after an ordinary change, so the kind of notification is
  // what differs between the rounds.
  for (const bool output : {true, false}) {
    SCOPED_TRACE(output);
    f.view.update(f.t.app(), [&](Scratch&, Context<Scratch>& cx) {
      if (output)
        cx.notify_output(OutputKind::Flood);
      else
        cx.notify();
    });
    // Both kinds of change must leave a frame waiting; otherwise the check after the key could not
    // tell them apart.
    ASSERT_TRUE(f.w().window().is_dirty());
    f.w().platform_window().callbacks().input(TextInputEvent{"x"});
    // Still waiting for its frame after output; drawn before the key otherwise.
    EXPECT_EQ(f.w().window().is_dirty(), output);
    // Time has to pass for the paced frame to be drawn, which leaves the window clean for the
    // second round.
    f.t.advance_clock(std::chrono::seconds(1));
    f.t.run_until_idle();
  }
  // The text arrives once per round, whether or not a frame was drawn ahead of it.
  EXPECT_EQ(handler->log, (std::vector<std::string>{"replace x", "replace x"}));
}

}  // namespace
}  // namespace korvik::ui
