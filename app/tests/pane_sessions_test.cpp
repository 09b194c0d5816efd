// PaneSessions over real login shells on pseudo terminals.
#include <gtest/gtest.h>

#include "app/src/smoke/pane_sessions.h"

namespace korvik {
namespace {

TEST(PaneSessions, FollowTheModelWithRealShells) {
  PaneSessions sessions;
  // Tabs::create() yields the model along with its one starting pane, so the first sync has
  // exactly one shell to start.
  auto [tabs, first] = Tabs::create();
  auto synced = sessions.sync_local(tabs);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->added, std::vector{first});

  const PaneId right = tabs.split(SplitDirection::Right, PaneSource::local());
  // The remote source makes no difference to sync_local: this pane is expected among the added
  // ones just like the split next to it.
  const PaneId remote = tabs.add_surface(PaneSource::remote("mac", "t1"));
  synced = sessions.sync_local(tabs);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->added, (std::vector{right, remote})) << "every pane gets a local shell";
  EXPECT_EQ(sessions.pane_ids(), (std::vector{first, right, remote}));

  // The shell of a pane runs: it answers on its terminal.
  const auto* pane = sessions.get(right);
  ASSERT_TRUE(pane);
  // The terminal may echo the typed line, which holds the unevaluated $((6*7)). Only a shell that
  // really ran the command can print pane-42, so the search below cannot match the echo.
  const std::string command = "echo pane-$((6*7))\r";
  pane->pty->write(
      std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
  // get() returns a const pane, and the cast lets wait_for_screen work on the pane's own output
  // and session.
  auto& shown = const_cast<local_pty::SmokePane&>(*pane);
  EXPECT_TRUE(local_pty::wait_for_screen(std::chrono::seconds(20), shown.output, *shown.session,
                                         [](const std::vector<std::string>& rows) {
                                           for (const auto& r : rows)
                                             if (r.find("pane-42") != std::string::npos)
                                               return true;
                                           return false;
                                         }));

  tabs.close_pane(right);
  synced = sessions.sync_local(tabs);
  ASSERT_TRUE(synced);
  ASSERT_EQ(synced->removed.size(), 1u);
  EXPECT_EQ(synced->removed[0].first, right);
  EXPECT_TRUE(synced->added.empty());
  EXPECT_EQ(sessions.pane_ids(), (std::vector{first, remote}));
  // With no change in the model since the last sync, nothing may be started or removed a second
  // time.
  auto again = sessions.sync_local(tabs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->added.empty() && again->removed.empty());
}

TEST(PaneSessions, AFailedStartKeepsTheShellsAlreadyStarted) {
  // Declared before sessions because the starter lambda holds a reference to it and must not
  // outlive it.
  int calls = 0;
  PaneSessions sessions(
      [&calls](PaneId, const PaneSource&) -> std::expected<local_pty::SmokePane, PaneStartError> {
        // Call 1 starts the shell of first and call 2 fails for second, which ends that sync
        // before third is tried.
        if (++calls == 2) return std::unexpected(PaneStartError::shell_failed("no shell"));
        auto pane = local_pty::spawn_smoke_pane();
        if (!pane) return std::unexpected(PaneStartError::shell_failed(pane.error()));
        return std::move(*pane);
      });
  auto [tabs, first] = Tabs::create();
  const PaneId second = tabs.split(SplitDirection::Down, PaneSource::local());
  const PaneId third = tabs.split(SplitDirection::Down, PaneSource::local());
  auto synced = sessions.sync_local(tabs);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), PaneStartError::shell_failed("no shell"));
  EXPECT_EQ(sessions.pane_ids(), std::vector{first});
  // The retry skips first, which still has its shell, so calls 3 and 4 go to second and third and
  // both succeed.
  synced = sessions.sync_local(tabs);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(synced->added, (std::vector{second, third}));
}

}  // namespace
}  // namespace korvik
