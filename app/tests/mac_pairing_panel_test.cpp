// The pairing panel over the real Mac pairing service with scripted core answers and
// virtual time: a request through waiting (the code cells, the device code) to each end,
// the poll schedule, "links.json" written on approval, cancels, retries and stale
// snapshots, and the service holding no pool thread while it waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/src/pairing/mac_pairing_panel.h"
#include "app/src/services/services.h"
#include "app/tests/drawn_texts.h"
#include "app/tests/held_core.h"
#include "platform/ui/scene.h"
#include "testing/temp_folder.h"

namespace korvik {
namespace {

using namespace std::chrono_literals;
using codec::Json;

// The root view reads is_open on each render and leaves a closed panel out, so the texts and click
// targets a test finds come from an open panel.
struct PanelHost {
  ui::Entity<MacPairingPanel> panel;
  ui::AnyElement render(ui::Window&, ui::Context<PanelHost>& cx) {
    ui::Div root = ui::div();
    root.relative_pos().size_full();
    if (panel.read(cx.app()).is_open()) root.child(panel);
    return root;
  }
};

// The 16 digits of the fingerprint make four full groups of four on the panel, and the
// six-character default code makes two groups of three cells.
Json requested(std::string code = "ABC123") {
  return Json{{"pairing_id", "pr-1"}, {"code", code}, {"fingerprint", "0123456789abcdef"}};
}
Json polled(std::string status) { return Json{{"status", status}}; }
// With complete false the answer still says "approved" but lacks daemon_fingerprint, which the
// panel must treat as a failure and not as a link worth storing.
Json approved(bool complete = true) {
  Json j{{"status", "approved"},
         {"invite_path", "/core/tickets/invite-mac-01.uri"},
         {"relay_route", "relay+wss://relay.example/r"},
         {"relay_slot", "slot-9"}};
  if (complete) j["daemon_fingerprint"] = "fp-daemon";
  return j;
}

// Members are destroyed in reverse order: the subscription goes before the events vector its
// handler writes to, and the window and the panel before the app they live in. The handler
// captures this, so a Panel must stay where it was built.
struct Panel {
  ui::TestApp t;
  std::shared_ptr<HeldCore> core = std::make_shared<HeldCore>();
  testing::TempFolder dir{"korvik-pairing"};
  std::filesystem::path links_file = dir.path() / "links.json";
  ui::Entity<MacPairingPanel> panel;
  std::optional<ui::TestWindow> w;
  std::vector<MacPairingPanelEvent> events;
  ui::Subscription counting;

  explicit Panel(std::optional<remote::LinksLocation> location = std::nullopt) {
    t.app().set_global(Services{core, nullptr, true});
    // Both replies are in place before the panel exists. "pending" keeps a request waiting until a
    // test scripts another poll answer.
    core->script.set_reply("pair.request", requested());
    core->script.set_reply("pair.poll", polled("pending"));
    const remote::LinksLocation where =
        location ? *location : remote::LinksLocation::at(links_file);
    // The panel is created inside the window's build callback, so its handle is usable only after
    // open_window returns; the event handler below has to come after this step.
    w.emplace(t.open_window({900, 700}, [&](ui::Window&, ui::App& app) -> ui::AnyView {
      panel = MacPairingPanel::create(app, core, where);
      return app.new_entity<PanelHost>([&](auto&) { return PanelHost{panel}; });
    }));
    // The handler is registered for this one event type, which is what makes the cast from the
    // untyped pointer valid.
    counting = t.app().add_event_handler(
        panel.id(), std::type_index(typeid(MacPairingPanelEvent)), [this](ui::App&, const void* e) {
          events.push_back(*static_cast<const MacPairingPanelEvent*>(e));
          return true;
        });
    t.run_until_idle();
  }
  ui::App& app() { return t.app(); }
  const MacPairingPanel& p() { return panel.read(app()); }
  template <typename F>
  void act(F f) {
    // Running until idle after the update lets the service's answer reach the panel before the
    // caller checks it. Timers do not fire here; they need advance_clock.
    panel.update(app(), [&](MacPairingPanel& x, ui::Context<MacPairingPanel>& cx) { f(x, cx); });
    t.run_until_idle();
  }
  void request(std::string id = "mac-01", std::string name = "Studio") {
    act([&](auto& x, auto& cx) { x.request_access(id, name, w->window(), cx); });
  }
  template <typename S>
  bool is() {
    return std::holds_alternative<S>(p().view().access);
  }
  std::vector<std::string> texts() {
    // Pending work runs first, so the texts reflect the latest state and not an earlier frame.
    t.run_until_idle();
    return drawn_texts(w->window());
  }
  // Whether the text was drawn, whatever its line breaks and runs.
  bool shows(const std::string& text) { return drawn(texts(), text); }
};

TEST(MacPairingPanel, ARequestWaitsPollsAndRecordsTheApproval) {
  Panel f;
  EXPECT_FALSE(f.p().is_open());
  // Holding the answer makes the Requesting state visible; with the scripted reply free to arrive,
  // act would run straight on to AccessWaiting.
  f.core->hold("pair.request");
  f.act([&](auto& x, auto& cx) { x.request_access("mac-01", "Studio", f.w->window(), cx); });
  EXPECT_TRUE(f.p().is_open());
  EXPECT_TRUE(f.is<remote::access::Requesting>());
  EXPECT_TRUE(f.w->window().is_focused(f.p().focus_handle().id()));
  EXPECT_TRUE(f.shows("Request access to Studio"));
  EXPECT_TRUE(f.shows("Sending the request…"));
  f.core->release("pair.request");
  ASSERT_TRUE(pump_until(f.t, [&] { return f.is<remote::AccessWaiting>(); }));
  EXPECT_EQ(f.core->script.calls()[0].params, (Json{{"to_machine_id", "mac-01"}}));

  // ABC123: the cells A, B, C, a 10 px gap, 1, 2, 3; and the device code in fours.
  EXPECT_TRUE(f.shows("Your device code: 0123 4567 89ab cdef"));
  EXPECT_TRUE(f.shows("Waiting for the other machine to approve…"));
  auto row = f.w->bounds_of("pairing-code");
  ASSERT_TRUE(row);
  std::vector<std::string> cells;
  // The code's cells are the texts of one byte; labels and buttons are longer and drop out.
  for (const auto& text : f.texts())
    if (text.size() == 1) cells.push_back(text);
  EXPECT_EQ(cells, (std::vector<std::string>{"A", "B", "C", "1", "2", "3"}));
  // The sidebar sees the code as pending.
  auto state = f.p().machine_link_state("mac-01");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, MachineLinkState::Kind::Pending);
  EXPECT_EQ(state->pending_text, "ABC123");

  // The first poll 2 s after the answer, with the invitation's file name.
  f.t.advance_clock(1999ms);
  EXPECT_EQ(f.core->count("pair.poll"), 0u);
  f.t.advance_clock(1ms);
  ASSERT_EQ(f.core->count("pair.poll"), 1u);
  // The file name is built from the machine id, mac-01 giving invite-mac-01.uri. The link stored
  // later holds the full path from the approval answer instead.
  EXPECT_EQ(f.core->script.calls().back().params,
            (Json{{"pairing_id", "pr-1"}, {"write_invite_to", "invite-mac-01.uri"}}));
  // Polls keep a 2 s distance: the second comes at 4 s, and the third, at 6 s, reads the approval
  // scripted below.
  f.t.advance_clock(2s);
  EXPECT_EQ(f.core->count("pair.poll"), 2u);

  f.core->script.set_reply("pair.poll", approved());
  f.t.advance_clock(2s);
  ASSERT_TRUE(f.is<remote::access::Approved>());
  EXPECT_TRUE(f.shows("Approved"));
  ASSERT_TRUE(f.p().can_open());
  auto stored = remote::links_store::load(remote::LinksLocation::at(f.links_file));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->links.size(), 1u);
  // The id and the name come from request_access, while the route, slot, fingerprint and
  // invitation path come from the approval answer.
  EXPECT_EQ(stored->links[0],
            (remote::RemoteLink{"mac-01", "Studio", "relay+wss://relay.example/r", "slot-9",
                                "fp-daemon", "/core/tickets/invite-mac-01.uri", false}));
  EXPECT_EQ(f.p().machine_link_state("mac-01")->kind, MachineLinkState::Kind::Linked);
  // A schedule still running would fit five more polls into these 10 s; the count has to stay at
  // the three made at 2, 4 and 6 s.
  f.t.advance_clock(10s);
  EXPECT_EQ(f.core->count("pair.poll"), 3u);  // no more polls

  f.w->click("pairing-open");
  f.t.run_until_idle();
  EXPECT_FALSE(f.p().is_open());
  // Opening closes the panel too, yet it sends the Open event alone, with no Closed beside it.
  ASSERT_EQ(f.events.size(), 1u);
  auto* open = std::get_if<MacPairingPanelEvent::Open>(&f.events[0].value);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->machine_id, "mac-01");
}

TEST(MacPairingPanel, EndsAndTheirButtons) {
  // Each row scripts either a poll answer or a request error. An empty text means that the message
  // is not checked, only the buttons and the error code.
  struct Case {
    const char* name;
    std::optional<Json> poll;
    std::optional<CoreErr> request_error;
    std::string text;
    std::vector<std::string> buttons;
  };
  const Case cases[] = {
      {"denied", polled("denied"), std::nullopt, "The other machine declined", {"Close", "Retry"}},
      {"expired", polled("expired"), std::nullopt, "The request expired", {"Close", "Retry"}},
      {"no invite details", approved(false), std::nullopt, "", {"Close", "Retry"}},
      {"request failed", std::nullopt, CoreErr("not_registered", "x"), "", {"Close", "Retry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel f;
    if (c.poll) f.core->script.set_reply("pair.poll", *c.poll);
    if (c.request_error)
      f.core->script.set_reply("pair.request", std::unexpected(*c.request_error));
    f.request();
    // Two seconds reach the first poll, which brings the scripted ending. In the row with a
    // request error the failure does not depend on a poll.
    f.t.advance_clock(2s);
    const auto texts = f.texts();
    if (!c.text.empty()) EXPECT_TRUE(drawn(texts, c.text));
    for (const auto& b : c.buttons) EXPECT_TRUE(drawn(texts, b)) << b;
    EXPECT_FALSE(drawn(texts, "Cancel"));
    // A failed request keeps the core's own code, here not_registered, while an approval without
    // its fingerprint is reported as bad_response. Neither may leave a links file behind.
    if (const auto* failed = std::get_if<remote::access::Failed>(&f.p().view().access)) {
      EXPECT_EQ(failed->error.code, c.request_error ? c.request_error->code : "bad_response");
      EXPECT_FALSE(std::filesystem::exists(f.links_file));
    }
    // Close sends no cancel and keeps the state; Retry asks again.
    const auto generation = f.p().issued_generation();
    f.act([](auto& x, auto& cx) { x.close(cx); });
    EXPECT_EQ(f.p().issued_generation(), generation);
    EXPECT_FALSE(f.is<remote::access::Idle>());
    // The last row left an error as the request's reply, so a good one is set before the retry.
    // The poll reply keeps its ending answer, which cannot interfere because the clock stands
    // still until the checks are done.
    f.core->script.set_reply("pair.request", requested());
    f.act([&](auto& x, auto& cx) { x.retry(f.w->window(), cx); });
    EXPECT_TRUE(f.p().is_open());
    EXPECT_TRUE(f.is<remote::AccessWaiting>());
  }
}

TEST(MacPairingPanel, ClosingCancelsAndStaleSnapshotsStayOut) {
  Panel f;
  f.act([](auto& x, auto& cx) { x.close(cx); });  // closed: nothing
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.p().issued_generation(), 0u);

  f.request();
  ASSERT_TRUE(f.is<remote::AccessWaiting>());
  f.act([](auto& x, auto& cx) { x.close(cx); });
  // The request and the cancel sent by closing together bring the count from 0 to 2.
  EXPECT_EQ(f.p().issued_generation(), 2u);
  EXPECT_TRUE(f.is<remote::access::Idle>());
  EXPECT_FALSE(f.p().machine_link_state("mac-01"));
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MacPairingPanelEvent::Closed>(f.events[0].value));
  f.t.advance_clock(10s);
  EXPECT_EQ(f.core->count("pair.poll"), 0u);  // the cancelled request polls no more

  // A snapshot from before the latest request does not bring back the old state.
  f.request("mac-02", "Laptop");
  MacPairingSnapshot old;
  old.access = remote::AccessWaiting{"pr-old", "ZZZ999", 0};
  // Being one generation behind is enough for a snapshot to be dropped, so the panel must keep
  // mac-02 and its own code.
  old.generation = f.p().issued_generation() - 1;
  f.act([&](auto& x, auto& cx) { x.apply_snapshot(old, cx); });
  EXPECT_NE(std::get<remote::AccessWaiting>(f.p().view().access).code, "ZZZ999");
  EXPECT_EQ(f.p().view().target->machine_id, "mac-02");

  // A second request replaces the first; polls for the first are dropped.
  f.core->script.set_reply("pair.request",
                           Json{{"pairing_id", "pr-2"}, {"code", "XYZ78"}, {"fingerprint", "ff"}});
  // The request for mac-02 is still waiting here; the new one takes over the panel without a close
  // in between.
  f.request("mac-03", "Mini");
  EXPECT_EQ(f.p().view().target->machine_id, "mac-03");
  // A five-character code is shown character by character, without a gap.
  std::vector<std::string> cells;
  for (const auto& text : f.texts())
    if (text.size() == 1) cells.push_back(text);
  EXPECT_EQ(cells, (std::vector<std::string>{"X", "Y", "Z", "7", "8"}));
}

TEST(MacPairingPanel, AFailedSaveKeepsOpenDisabled) {
  // This location carries a reason instead of a path, so saving fails with that reason, which then
  // appears as save_error. The access still counts as Approved, since the other machine did agree.
  Panel f(remote::LinksLocation::unavailable("no data folder"));
  f.core->script.set_reply("pair.poll", approved());
  f.request();
  f.t.advance_clock(2s);
  ASSERT_TRUE(f.is<remote::access::Approved>());
  ASSERT_TRUE(f.p().view().save_error);
  EXPECT_EQ(*f.p().view().save_error, "no data folder");
  EXPECT_TRUE(f.shows("Could not save the access"));
  EXPECT_FALSE(f.p().can_open());
  // The click must have no effect: the panel stays open and sends no event, because no stored link
  // exists to open.
  f.w->click("pairing-open");
  f.t.run_until_idle();
  EXPECT_TRUE(f.p().is_open());
  EXPECT_TRUE(f.events.empty());
}

TEST(MacPairingPanel, TheServiceHoldsNoPoolThreadWhileItWaitsAndExpires) {
  Panel f;
  f.request();
  ASSERT_TRUE(f.is<remote::AccessWaiting>());
  // Between polls nothing runs on either pool.
  EXPECT_FALSE(f.app().background_executor().busy());
  EXPECT_FALSE(f.app().blocking_executor().busy());
  // This stops one second short of the 300 s after which a request expires.
  f.t.advance_clock(299s);
  EXPECT_TRUE(f.is<remote::AccessWaiting>());
  const auto polls = f.core->count("pair.poll");
  // A poll every 2 s, from 2 s to 298 s, makes 149; the bounds allow a little drift but catch a
  // schedule that stalls or doubles.
  EXPECT_GE(polls, 140u);
  EXPECT_LE(polls, 150u);
  f.t.advance_clock(1s);
  EXPECT_TRUE(f.is<remote::access::Expired>());
  EXPECT_TRUE(f.shows("The request expired"));
}

TEST(MacPairingPanel, RefreshReadsTheStoredLinks) {
  Panel f;
  remote::Links links;
  links.links.push_back({"mac-7", "Seven", "relay+wss://r", "s", "fp", std::nullopt, true});
  // The file is written behind the panel's back. The panel answers from the links it holds in
  // memory, so mac-7 stays unknown to it until refresh reads the file again.
  ASSERT_TRUE(remote::links_store::save(remote::LinksLocation::at(f.links_file), links));
  EXPECT_FALSE(f.p().links().find("mac-7"));
  f.act([](auto& x, auto&) { x.refresh(); });
  ASSERT_TRUE(f.p().links().find("mac-7"));
  // Only the explicit refresh counts; creating the panel does not add to the number.
  EXPECT_EQ(f.p().refreshes(), 1u);
  EXPECT_EQ(f.p().machine_link_state("mac-7")->kind, MachineLinkState::Kind::Linked);
  EXPECT_FALSE(f.p().machine_link_state("mac-8"));
}

}  // namespace
}  // namespace korvik
