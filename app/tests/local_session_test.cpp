/*
 * Opens local sessions with /bin/sh and with a path expected not to exist, each as first choice
 * and as fallback, to check that the result names the shell that runs and lists the attempts that
 * failed before it.
 */
#include "app/src/term/local_session.h"

#include <gtest/gtest.h>

namespace korvik::workspace {
namespace {

PtyCommand missing() { return PtyCommand{"/korvik/none", {}, {}, "none", std::nullopt}; }
PtyCommand sh() { return PtyCommand{"/bin/sh", {"-i"}, {{"PS1", "$ "}}, "sh", std::nullopt}; }

TEST(LocalSession, ReportsTheShellThatStartedAndTheAttemptsBeforeIt) {
  auto direct = open_local_session(sh(), missing(), 80, 24, {}, std::nullopt);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->shell_name, "sh");
  EXPECT_TRUE(direct->failed_before.empty());

  auto fell_back = open_local_session(missing(), sh(), 80, 24, {}, std::nullopt);
  ASSERT_TRUE(fell_back.has_value());
  EXPECT_EQ(fell_back->shell_name, "sh");
  ASSERT_EQ(fell_back->failed_before.size(), 1u);
  EXPECT_EQ(fell_back->failed_before[0].display_name, "none");

  // Without a fallback there is no session to report on, so the error itself carries the failed
  // attempts.
  auto none = open_local_session(missing(), std::nullopt, 80, 24, {}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().size(), 1u);
}

}  // namespace
}  // namespace korvik::workspace
