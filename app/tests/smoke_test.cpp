// The self-tests' own checks through their seams: missing or broken icons and blank
// texts, font headers, the prompt rule, shells that show no prompt, report no OSC 7,
// exit early or survive their session, and the input, pairing and account checks.
#include <gtest/gtest.h>

#include <chrono>

#include "app/src/services/embedded_assets.h"
#include "app/src/smoke/smoke_panes.h"
#include "app/src/smoke/smoke_run.h"
#include "app/src/smoke/smoke_shell.h"
#include "app/src/smoke/smoke_text.h"
#include "app/src/smoke/ui_assets_check.h"
#include "model/i18n/messages.h"
#include "model/theme/terminal_colors.h"

namespace korvik::smoke {
namespace {

using namespace std::chrono_literals;

TEST(Smoke, UiAssetsFailuresThroughSeams) {
  std::FILE* out = std::tmpfile();
  auto sources = embedded_ui_assets();
  EXPECT_TRUE(check_ui_assets_with(sources, out));

  auto missing = sources;
  missing.asset = [&](std::string_view path) -> std::optional<std::span<const std::uint8_t>> {
    if (path == "icons/cloud.svg") return std::nullopt;
    return sources.asset(path);
  };
  EXPECT_EQ(check_ui_assets_with(missing, out).error().text(),
            "Cloud: icons/cloud.svg is not embedded");

  static const std::string no_box = "<?xml version=\"1.0\"?><!-- c --><svg width=\"2\"></svg>";
  auto broken = sources;
  broken.asset = [&](std::string_view path) -> std::optional<std::span<const std::uint8_t>> {
    if (path == "icons/rows.svg") {
      return std::span(reinterpret_cast<const std::uint8_t*>(no_box.data()), no_box.size());
    }
    return sources.asset(path);
  };
  EXPECT_EQ(check_ui_assets_with(broken, out).error().text(),
            "Rows: icons/rows.svg is not an SVG with a viewBox");

  // A blank Vietnamese text is reported before any English one.
  auto blank = sources;
  blank.text = [&](bool english, i18n::MessageId id) -> std::string_view {
    if (id == i18n::MessageId::Docs) return " \u00A0 ";
    if (english && id == i18n::MessageId::AppName) return "";
    return sources.text(english, id);
  };
  EXPECT_EQ(check_ui_assets_with(blank, out).error().text(), "Docs is empty in Vi");
  std::fclose(out);
}

TEST(Smoke, TextsFontsAndThePromptRule) {
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(12500us), "12.5ms");
  EXPECT_EQ(duration_text(850us), "850\u00B5s");
  EXPECT_EQ(duration_text(42ns), "42ns");
  EXPECT_EQ(debug_quoted("C:\\a \"b\"\n"), "\"C:\\\\a \\\"b\\\"\\n\"");
  EXPECT_EQ(id_list({}), "[]");
  EXPECT_EQ(id_list({PaneId{1}, PaneId{4}}), "[PaneId(1), PaneId(4)]");

  const std::uint8_t ttf[] = {0, 1, 0, 0, 9}, otf[] = {'O', 'T', 'T', 'O'},
                     mac[] = {'t', 'r', 'u', 'e'}, shortf[] = {0, 1, 0},
                     bad[] = {'w', 'O', 'F', 'F'};
  EXPECT_TRUE(font_headers_ok({}));
  EXPECT_TRUE(font_headers_ok({ttf, otf, mac}));
  EXPECT_FALSE(font_headers_ok({ttf, shortf}));
  EXPECT_FALSE(font_headers_ok({bad}));

  struct Case {
    const char* row;
    bool prompt;
  } cases[] = {{"PS C:\\Users\\me>   ", true},
               {"/root/x> ", true},
               {"a > b", false},
               {"x PS y", true},
               {"", false},
               {"   ", false},
               {"> \u00A0", true}};
  for (const auto& c : cases) EXPECT_EQ(is_prompt_row(c.row), c.prompt) << c.row;

  AccountState error{AccountState::Error{CoreErr("network", "no \"route\"")}};
  EXPECT_EQ(state_text(error),
            "Error(CoreErr { code: \"network\", message: \"no \\\"route\\\"\" })");
  EXPECT_EQ(state_text(AccountState{AccountState::LoggedIn{"m-1"}}),
            "LoggedIn { machine_id: \"m-1\" }");
}

TEST(Smoke, ShellWithoutPromptOrOsc7FailsWithTheScreen) {
  ShellWaits quick{2s, 1s, 1s};
  // A prompt without ">": the time-out names the wait.
  auto dollar = start_shell_with(PtyCommand{
      "/bin/bash", {"--noprofile", "--norc", "-i"}, {{"PS1", "$ "}, {"HISTFILE", ""}}, "bash", {}});
  ASSERT_TRUE(dollar) << dollar.error().text();
  ::testing::internal::CaptureStderr();
  auto timed_out = run_shell_checks(*dollar, std::chrono::steady_clock::now(), quick);
  std::string dump = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timed out waiting for the shell prompt");
  EXPECT_NE(dump.find("---- grid ----\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("$"), std::string::npos) << dump;

  // A prompt but no OSC 7 hook.
  auto plain = start_shell_with(PtyCommand{
      "/bin/bash", {"--noprofile", "--norc", "-i"}, {{"PS1", "> "}, {"HISTFILE", ""}}, "bash", {}});
  ASSERT_TRUE(plain);
  ::testing::internal::CaptureStderr();
  auto no_osc7 = run_shell_checks(*plain, std::chrono::steady_clock::now(), quick);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_osc7);
  EXPECT_TRUE(no_osc7.error().text().starts_with("no working directory (OSC 7) from the shell"))
      << no_osc7.error().text();
}

TEST(Smoke, TheFallbackShellPassesItsChecks) {
  auto shell = start_shell();
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_EQ(shell->command.program, "/bin/bash");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto ok = run_shell_checks(*shell, std::chrono::steady_clock::now());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok) << ok.error().text() << "\n" << err;
  for (const char* line : {"smoke: prompt after ", "smoke: OSC 7 working directory \"",
                           "smoke: echo ok (korvik-ok-42 in grid) after ",
                           "smoke: unicode ok (ti\u1EBFng Vi\u1EC7t echoed by the shell)\n",
                           "smoke: resize ok (shell reports 120 columns)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(err.find("---- grid ----"), err.rfind("---- grid ----")) << "one dump: " << err;
  auto pty = shell->pty;
  stop_shell(std::move(*shell));
  EXPECT_TRUE(pty->has_exited());
}

// Pane shells that misbehave, through the sessions' starter.
PaneSessions starting(PtyCommand command) {
  return PaneSessions(
      [command](PaneId, const PaneSource&) -> std::expected<local_pty::SmokePane, std::string> {
        auto opened = local_pty::spawn(command, {}, 80, 24, std::nullopt);
        if (!opened) return std::unexpected(opened.error().text());
        auto session = ghostty::TerminalSession::create_with_replies(
            opened->pty, 80, 24, theme::active_terminal_colors());
        if (!session) return std::unexpected(session.error().text());
        auto [sink, channel] = ChunkChannel::make();
        local_pty::spawn_reader_thread(std::move(opened->reader), std::move(sink));
        auto child = opened->pty->child();
        return local_pty::SmokePane{std::make_unique<ghostty::TerminalSession>(std::move(*session)),
                                    PtyOutput{std::move(channel)}, std::move(opened->pty),
                                    std::move(child)};
      });
}

TEST(Smoke, PaneShellsThatExitEarlyOrSurviveFailTheirStep) {
  PaneWaits quick{3s, 3s, 1s};
  ::testing::internal::CaptureStdout();
  // A shell that ends by itself right away.
  auto early =
      run_smoke_panes_with(starting(PtyCommand{"/bin/sh", {"-c", "exit 0"}, {}, "sh", {}}), quick);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text().starts_with("open: the shell of PaneId("))
      << early.error().text();

  // A shell whose job ignores the hangup and keeps the child's process alive.
  auto stubborn = run_smoke_panes_with(
      starting(PtyCommand{"/bin/sh",
                          {"-c", "trap '' HUP TERM; printf '> '; while :; do sleep 1; done"},
                          {},
                          "sh",
                          {}}),
      quick);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stubborn);
  EXPECT_FALSE(stubborn.error().text().empty());
}

TEST(Smoke, InputPairingCoreAndAccountChecks) {
  ::testing::internal::CaptureStdout();
  auto input = check_input();
  auto pairing = check_pairing();
  auto core = check_core_api();
  auto account = check_account();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(input) << input.error().text();
  EXPECT_TRUE(pairing) << pairing.error().text();
  EXPECT_TRUE(core) << core.error().text();
  EXPECT_TRUE(account) << account.error().text();
  EXPECT_NE(out.find("smoke-input: bracketed paste, IME commit (one UTF-8 write), copy ok\n"),
            std::string::npos);
  EXPECT_NE(out.find("smoke-pairing: denied -> no link, approved -> link saved\n"),
            std::string::npos);
  EXPECT_NE(out.find("smoke-core: config.set OK, machines.list -> not_logged_in\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("smoke-account: start -> LoggedOut (sign-in card); login offline -> "),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace korvik::smoke
