/*
 * Checks the sidebar's logic without a window: shortened paths, detail strings, the order and
 * state of machine rows, the Mac picker and the focus history of panes. Link states reach the
 * sidebar through a lookup function, so a test decides which machines are linked without any real
 * link. The focus history runs against real Tabs, because whether a step may land on a pane is
 * asked through a predicate whose answer changes when panes close.
 */
#include <gtest/gtest.h>

#include "model/workspace/focus_history.h"
#include "model/workspace/sidebar.h"
#include "model/workspace/tabs.h"

namespace korvik {
namespace {

using i18n::MessageId;

TEST(Sidebar, ShortenPath) {
  const std::string path = "C:\\Users\\me\\projects\\app";
  struct Case {
    std::string text;
    std::size_t budget;
    bool from_start;
    std::string result;
  };
  // The path has 24 characters, so 24 keeps it whole, and at 23 the ellipsis replaces "C:". The
  // ellipsis counts towards the budget. Whole folders go first: at 12 only "…\app" is left, 5
  // characters, since "…\projects\app" needs 14. When even the last part is too long it is cut
  // inside the name, as in "…lder-name".
  const Case cases[] = {
      {path, 24, true, path},
      {path, 23, true, "…\\Users\\me\\projects\\app"},
      {path, 14, true, "…\\projects\\app"},
      {path, 12, true, "…\\app"},
      {path, 1, true, "…"},
      {path, 0, true, ""},
      {path, 12, false, "C:\\Users\\me…"},
      {"/home/user/very-long-folder-name", 10, true, "…lder-name"},
      {"abcdef/", 3, true, "…f/"},
      {"/đường/dẫn", 10, true, "/đường/dẫn"},  // characters, not bytes
      {"/ab/cdđườngxyz", 7, true, "…ờngxyz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sidebar::shorten_path(c.text, c.budget, c.from_start), c.result)
        << c.text << " " << c.budget;
}

TEST(Sidebar, DetailStrings) {
  settings::Settings s;
  auto d = sidebar::detail_strings(s, "main", "C:\\src");
  EXPECT_EQ(d.branch, "main");
  EXPECT_EQ(d.directory, "C:\\src");
  s.hide_all_details = true;
  s.wrap_workspace_titles = true;
  d = sidebar::detail_strings(s, "main", "C:\\src");
  EXPECT_FALSE(d.branch);
  EXPECT_FALSE(d.directory);
  // Wrapping titles is independent of hiding: it stays on while both details are gone.
  EXPECT_TRUE(d.wrap_titles);
  s.hide_all_details = false;
  s.show_branch_directory = false;
  EXPECT_FALSE(sidebar::detail_strings(s, "main", "x").branch);
}

MachineInfo machine(std::string id, std::string name, bool online, bool mac = true,
                    bool can_host = false, std::int64_t last_seen = 0, bool self = false) {
  MachineInfo m;
  m.machine_id = std::move(id);
  m.name = std::move(name);
  m.platform = mac ? "macos" : "windows";
  m.online = online;
  m.last_seen_unix = last_seen;
  m.is_this_machine = self;
  m.can_host = can_host;
  return m;
}

TEST(Sidebar, MachineRows) {
  const std::vector<MachineInfo> machines = {
      machine("m3", "beta", false, true, true, 1'700'000'000),
      machine("pc1", "Desk", true, false, false, 0, true),
      machine("m2", "Alpha", true, true, false),
      machine("m1", "alpha", true, true, true),
      machine("pc2", "Laptop", false, false, false, 0, true),
      machine("m4", "gamma", true, true, true),
      machine("m5", "delta", true, true, true),
  };
  const LinkStateLookup lookup = [](std::string_view id) -> std::optional<MachineLinkState> {
    if (id == "m4") return MachineLinkState{MachineLinkState::Kind::Linked, {}};
    if (id == "m5") return MachineLinkState{MachineLinkState::Kind::Pending, "asked"};
    return std::nullopt;
  };
  // The arguments after the lookup are the offset from UTC in seconds (25,200 is seven hours),
  // English texts, and offer-all.
  const auto rows = sidebar::machine_rows(machines, lookup, 25'200, true, false);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.machine_id);
  // This machine's rows come first, then the online ones by name without regard to case, then the
  // offline ones: beta is last although it sorts before delta. "Alpha" and "alpha" tie, and m1
  // comes before m2 although the input has them the other way round.
  EXPECT_EQ(ids, (std::vector<std::string>{"pc1", "pc2", "m1", "m2", "m5", "m4", "m3"}));
  EXPECT_EQ(rows[0].badge, "this PC");
  EXPECT_TRUE(rows[1].online) << "this machine's rows are online";
  EXPECT_TRUE(rows[1].openable);
  EXPECT_TRUE(rows[1].not_mac);
  EXPECT_EQ(rows[2].access.kind, MachineAccess::Kind::Requestable) << "alpha can host";
  EXPECT_EQ(rows[3].access.kind, MachineAccess::Kind::None) << "Alpha cannot host";
  EXPECT_EQ(rows[4].access, (MachineAccess{MachineAccess::Kind::Pending, "asked"}));
  EXPECT_EQ(rows[5].access.kind, MachineAccess::Kind::Linked);
  EXPECT_TRUE(rows[5].openable);
  EXPECT_FALSE(rows[6].openable);
  EXPECT_TRUE(rows[6].offline);
  // 1,700,000,000 is 22:13:20 UTC; seven hours more pass midnight and give 05:13.
  EXPECT_EQ(rows[6].detail, "offline · last seen 05:13");
  EXPECT_FALSE(rows[2].badge);

  const auto all = sidebar::machine_rows(machines, lookup, 25'200, true, true);
  EXPECT_EQ(all[3].access.kind, MachineAccess::Kind::Requestable) << "offer-all";

  struct Seen {
    std::int64_t last_seen;
    std::int32_t offset;
    bool english;
    const char* detail;
  };
  // Zero and negative times mean no known time, so none is shown. 3600 - 7200 is -3600, which must
  // wrap to 23:00 of the day before. In the last row a plain sum would overflow 64 bits; the times
  // of day, 15:30:07 and 03:14:07, add up to 18:44:14.
  const Seen seen[] = {
      {0, 0, true, "offline"},
      {-5, 0, false, "ngoại tuyến"},
      {3600, -7200, true, "offline · last seen 23:00"},
      {59, 0, false, "ngoại tuyến · lần cuối 00:00"},
      {INT64_MAX, INT32_MAX, true, "offline · last seen 18:44"},
  };
  for (const Seen& s : seen) {
    // The link lookup is empty here, and machine_rows has to accept that.
    auto r = sidebar::machine_rows({machine("x", "x", false, true, true, s.last_seen)}, {},
                                   s.offset, s.english, false);
    EXPECT_EQ(r.at(0).detail, s.detail) << s.last_seen << " " << s.offset;
  }
}

TEST(Sidebar, MacPickerAndOfferAll) {
  const LinkStateLookup none = [](std::string_view) { return std::optional<MachineLinkState>(); };
  const LinkStateLookup all_linked = [](std::string_view) {
    // A default link state is enough for mac_entries to leave a machine out of the picker.
    return std::optional(MachineLinkState{});
  };
  EXPECT_EQ(sidebar::mac_entries({}, none, false).notices,
            (std::vector{MessageId(133), MessageId(134)}));
  // Neither machine qualifies: the Mac cannot host, and the one that can is not a Mac. Offer-all
  // lifts only the hosting condition, so just m1 is then offered.
  const std::vector<MachineInfo> no_host = {machine("m1", "a", true, true, false),
                                            machine("w", "pc", true, false, true)};
  EXPECT_EQ(sidebar::mac_entries(no_host, none, false).notices, std::vector{MessageId(133)});
  auto offered = sidebar::mac_entries(no_host, none, true);
  EXPECT_TRUE(offered.notices.empty());
  ASSERT_EQ(offered.macs.size(), 1u);
  EXPECT_EQ(offered.macs[0]->machine_id, "m1");
  const std::vector<MachineInfo> hosts = {machine("m1", "a", true, true, true),
                                          machine("self", "me", true, true, true, 0, true)};
  EXPECT_EQ(sidebar::mac_entries(hosts, all_linked, false).notices, std::vector{MessageId(73)});
  EXPECT_TRUE(sidebar::mac_entries(hosts, all_linked, false).macs.empty());

  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "1" switches it on, with blanks around it allowed; other words for yes do not.
  const Case cases[] = {{std::nullopt, false}, {" 1 ", true}, {"1", true},
                        {"true", false},       {"01", false}, {"yes", false}};
  for (const Case& c : cases) EXPECT_EQ(sidebar::is_offer_all(c.value), c.on);
}

TEST(FocusHistory, RecordAndStep) {
  auto [tabs, first] = Tabs::create();
  const auto a = first;
  const auto b = tabs.add_tab(PaneSource::local()).second;
  const auto c = tabs.add_tab(PaneSource::local()).second;
  auto usable_from = [&](PaneId current) {
    // Tabs is captured by reference, so panes closed later are seen, but the current pane is
    // copied: each step needs a predicate made for the pane focused at that moment.
    return [&tabs, current](PaneId p) { return focus_history::is_usable(tabs, current, p); };
  };

  FocusHistory h;
  // A move from a pane to itself is not recorded.
  h.record(a, a);
  EXPECT_TRUE(h.back.empty());
  h.record(a, b);
  h.record(b, c);
  EXPECT_EQ(h.back, (std::vector{a, b}));
  // A step back takes the newest entry of back and puts the pane being left on forward; a step
  // forward does the reverse.
  EXPECT_EQ(h.step_back(c, usable_from(c)), b);
  EXPECT_EQ(h.forward, std::vector{c});
  EXPECT_EQ(h.step_back(b, usable_from(b)), a);
  EXPECT_FALSE(h.can_go_back(usable_from(a)));
  EXPECT_EQ(h.step_forward(a, usable_from(a)), b);
  EXPECT_EQ(h.back, std::vector{a});
  EXPECT_EQ(h.forward, std::vector{c}) << "forward is not cleared by a step forward";
  h.record(b, a);
  EXPECT_TRUE(h.forward.empty()) << "a recorded move clears forward";
  EXPECT_FALSE(h.step_forward(a, usable_from(a)));

  // Closed panes are skipped and removed; with nothing usable nothing changes.
  FocusHistory skip;
  skip.back = {a, b, c};
  tabs.close_pane(c);
  tabs.close_pane(b);
  // c and b are closed, so the step drops both and lands on a. Closed entries are dropped only
  // when a usable one is found: the dead history below keeps its list.
  EXPECT_EQ(skip.step_back(a, usable_from(PaneId{99})), a);
  EXPECT_TRUE(skip.back.empty());
  FocusHistory dead;
  dead.back = {b, c};
  EXPECT_FALSE(dead.step_back(a, usable_from(a)));
  EXPECT_EQ(dead.back, (std::vector{b, c}));
  EXPECT_FALSE(dead.can_go_back(usable_from(a)));
  FocusHistory self;
  self.back = {a};
  EXPECT_FALSE(self.step_back(a, usable_from(a))) << "the pane focused now is not usable";

  FocusHistory many;
  // Records moves away from panes 1 to 51. The list holds 50, so the oldest, pane 1, drops out and
  // 2 to 51 remain.
  for (std::uint64_t i = 1; i <= 51; ++i) many.record(PaneId{i}, PaneId{i + 1});
  ASSERT_EQ(many.back.size(), 50u);
  EXPECT_EQ(many.back.front(), PaneId{2});
  EXPECT_EQ(many.back.back(), PaneId{51});
}

}  // namespace
}  // namespace korvik
