// The self-tests' own checks through their seams: missing or broken icons and blank
// texts, font headers, the prompt rule, shells that show no prompt, report no OSC 7,
// exit early or survive their session, the input, pairing and account checks, and the
// remote scenarios with their fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/src/services/embedded_assets.h"
#include "app/src/smoke/remote_fakes.h"
#include "app/src/smoke/remote_scenarios.h"
#include "app/src/smoke/smoke_panes.h"
#include "app/src/smoke/smoke_run.h"
#include "app/src/smoke/smoke_shell.h"
#include "app/src/smoke/smoke_text.h"
#include "app/src/smoke/ticket_core.h"
#include "app/src/smoke/ui_assets_check.h"
#include "model/i18n/messages.h"
#include "model/theme/terminal_colors.h"
#include "platform/os/folders.h"
#include "platform/os/system_facts.h"
#include "testing/temp_folder.h"

namespace korvik::smoke {
namespace {

using namespace std::chrono_literals;

// The check reads icons and texts through replaceable functions. Each case copies the embedded
// sources and overrides one function for a chosen icon or text, so the error must name exactly
// that item.
TEST(Smoke, UiAssetsFailuresThroughSeams) {
  std::FILE* out = std::tmpfile();
  auto sources = embedded_ui_assets();
  EXPECT_TRUE(check_ui_assets_with(sources, out));

  auto missing = sources;
  // The override hands all other paths on to sources, captured by reference, so sources has to
  // outlive the copies made from it.
  missing.asset = [&](std::string_view path) -> std::optional<std::span<const std::uint8_t>> {
    if (path == "icons/cloud.svg") return std::nullopt;
    return sources.asset(path);
  };
  EXPECT_EQ(check_ui_assets_with(missing, out).error().text(),
            "Cloud: icons/cloud.svg is not embedded");

  // Static because the span given out below points into this string. It has an XML declaration, a
  // comment and an svg element, and lacks only the viewBox.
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
  // Docs is blank in both languages, and AppName only in English. The no-break space between plain
  // ones shows that blank means more than an empty string.
  blank.text = [&](bool english, i18n::MessageId id) -> std::string_view {
    if (id == i18n::MessageId::Docs) return " \u00A0 ";
    if (english && id == i18n::MessageId::AppName) return "";
    return sources.text(english, id);
  };
  EXPECT_EQ(check_ui_assets_with(blank, out).error().text(), "Docs is empty in Vi");
  std::fclose(out);
}

TEST(Smoke, TextsFontsAndThePromptRule) {
  // The unit is the largest one that gives at least 1, and the fraction carries no trailing zeros:
  // 12500us becomes 12.5ms, while 850us stays below a millisecond.
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(12500us), "12.5ms");
  EXPECT_EQ(duration_text(850us), "850\u00B5s");
  EXPECT_EQ(duration_text(42ns), "42ns");
  // Backslash, quote and newline each come out escaped, inside added outer quotes.
  EXPECT_EQ(debug_quoted("C:\\a \"b\"\n"), "\"C:\\\\a \\\"b\\\"\\n\"");
  EXPECT_EQ(id_list({}), "[]");
  EXPECT_EQ(id_list({PaneId{1}, PaneId{4}}), "[PaneId(1), PaneId(4)]");

  // A font is judged by its first four bytes: the 9 after the first header does no harm, and three
  // bytes are too few to hold one. The last array is a web font's signature, which is refused.
  const std::uint8_t ttf[] = {0, 1, 0, 0, 9}, otf[] = {'O', 'T', 'T', 'O'},
                     mac[] = {'t', 'r', 'u', 'e'}, shortf[] = {0, 1, 0},
                     bad[] = {'w', 'O', 'F', 'F'};
  // An empty list passes, and a single bad font fails the whole list, whatever stands before it.
  EXPECT_TRUE(font_headers_ok({}));
  EXPECT_TRUE(font_headers_ok({ttf, otf, mac}));
  EXPECT_FALSE(font_headers_ok({ttf, shortf}));
  EXPECT_FALSE(font_headers_ok({bad}));

  // A row counts as a prompt when it ends in ">" once trailing blanks, no-break spaces included,
  // are dropped. "x PS y" has no ">" and passes on its PS, while "a > b" fails because text
  // follows the sign.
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

  // The quotes inside the message must be escaped in the text, or the end of the field could not
  // be told from its content.
  AccountState error{AccountState::Error{CoreErr("network", "no \"route\"")}};
  EXPECT_EQ(state_text(error),
            "Error(CoreErr { code: \"network\", message: \"no \\\"route\\\"\" })");
  EXPECT_EQ(state_text(AccountState{AccountState::LoggedIn{"m-1"}}),
            "LoggedIn { machine_id: \"m-1\" }");
}

// Both shells start without profile or rc files, so the PS1 given here is the prompt that appears.
// The first fails at the prompt wait; the second gets past it and fails at the working directory.
TEST(Smoke, ShellWithoutPromptOrOsc7FailsWithTheScreen) {
  // Short limits, since both shells are meant to run into one of them.
  ShellWaits quick{2s, 1s, 1s};
  // A prompt without ">": the time-out names the wait.
  auto dollar = start_shell_with(PtyCommand{
      "/bin/bash", {"--noprofile", "--norc", "-i"}, {{"PS1", "$ "}, {"HISTFILE", ""}}, "bash", {}});
  ASSERT_TRUE(dollar) << dollar.error().text();
  ::testing::internal::CaptureStderr();
  // The failing check prints the screen to standard error, so that stream is captured around the
  // call and released before the first assertion.
  auto timed_out = run_shell_checks(*dollar, std::chrono::steady_clock::now(), quick);
  std::string dump = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timed out waiting for the shell prompt");
  EXPECT_NE(dump.find("---- grid ----\n"), std::string::npos) << dump;
  // The dump has to show what the shell really displayed, here the dollar prompt that the rule did
  // not accept.
  EXPECT_NE(dump.find("$"), std::string::npos) << dump;

  // A prompt but no OSC 7 hook.
  auto plain = start_shell_with(PtyCommand{
      "/bin/bash", {"--noprofile", "--norc", "-i"}, {{"PS1", "> "}, {"HISTFILE", ""}}, "bash", {}});
  ASSERT_TRUE(plain);
  ::testing::internal::CaptureStderr();
  // "> " satisfies the prompt rule, so this run reaches the next wait, where no OSC 7 report
  // arrives from a shell that has no hook for it.
  auto no_osc7 = run_shell_checks(*plain, std::chrono::steady_clock::now(), quick);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_osc7);
  EXPECT_TRUE(no_osc7.error().text().starts_with("no working directory (OSC 7) from the shell"))
      << no_osc7.error().text();
}

// Runs the shell that start_shell picks through the full set of checks with the default limits,
// then stops it.
TEST(Smoke, TheFallbackShellPassesItsChecks) {
  auto shell = start_shell();
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_EQ(shell->command.program, "/bin/bash");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto ok = run_shell_checks(*shell, std::chrono::steady_clock::now());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Both captures have ended by now, so a failure here can quote the collected standard error and
  // still reach the terminal.
  ASSERT_TRUE(ok) << ok.error().text() << "\n" << err;
  for (const char* line : {"smoke: prompt after ", "smoke: OSC 7 working directory \"",
                           "smoke: echo ok (korvik-ok-42 in grid) after ",
                           "smoke: unicode ok (ti\u1EBFng Vi\u1EC7t echoed by the shell)\n",
                           "smoke: resize ok (shell reports 120 columns)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // The first and last positions are equal when the dump occurs once, and differ as soon as there
  // is a second one.
  EXPECT_EQ(err.find("---- grid ----"), err.rfind("---- grid ----")) << "one dump: " << err;
  // Kept before the struct is moved into stop_shell, so that the terminal can still be asked about
  // its child afterwards.
  auto pty = shell->pty;
  stop_shell(std::move(*shell));
  // stop_shell may return only after the child has ended; there is no waiting at this point.
  EXPECT_TRUE(pty->has_exited());
}

// Pane shells that misbehave, through the sessions' starter.
PaneSessions starting(PtyCommand command) {
  // Builds sessions whose starter ignores the pane's id and source and runs the same command for
  // each pane. Output travels from the reader thread through the sink into the channel that the
  // pane holds, and a failed step is reported as a shell failure with its text.
  return PaneSessions(
      [command](PaneId, const PaneSource&) -> std::expected<local_pty::SmokePane, PaneStartError> {
        auto opened = local_pty::spawn(command, {}, 80, 24, std::nullopt);
        if (!opened) return std::unexpected(PaneStartError::shell_failed(opened.error().text()));
        // The session gets the PTY too, so that the terminal's replies to queries can go back to
        // the shell.
        auto session = ghostty::TerminalSession::create_with_replies(
            opened->pty, 80, 24, theme::active_terminal_colors());
        if (!session) return std::unexpected(PaneStartError::shell_failed(session.error().text()));
        // The two ends part here: the sink goes to the reader thread, and the channel goes into
        // the pane.
        auto [sink, channel] = ChunkChannel::make();
        local_pty::spawn_reader_thread(std::move(opened->reader), std::move(sink));
        // The child is taken out first, because the return statement moves opened->pty away.
        auto child = opened->pty->child();
        return local_pty::SmokePane{std::make_unique<ghostty::TerminalSession>(std::move(*session)),
                                    PtyOutput{std::move(channel)}, std::move(opened->pty),
                                    std::move(child)};
      });
}

// Two shells that break the pane steps in opposite ways: one is gone before the panes can be used,
// the other stays when it is told to go. Both must give an error, not a hang, within the short
// limits.
TEST(Smoke, PaneShellsThatExitEarlyOrSurviveFailTheirStep) {
  PaneWaits quick{3s, 3s, 1s};
  ::testing::internal::CaptureStdout();
  // A shell that ends by itself right away.
  auto early =
      run_smoke_panes_with(starting(PtyCommand{"/bin/sh", {"-c", "exit 0"}, {}, "sh", {}}), quick);
  // The text must name the open step and a pane. Which pane is left open, since all of the shells
  // exit by themselves.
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
  // The loop prints "> " first, so its row looks like a prompt. Signals ignored with trap '' stay
  // ignored in the sleep processes it starts, so a hangup ends neither. Only the failure and a
  // non-empty text are required.
  ASSERT_FALSE(stubborn);
  EXPECT_FALSE(stubborn.error().text().empty());
}

// The four checks run back to back under one capture, which ends before the first expectation.
// Each must succeed and also print its summary line.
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
  // Only the start of this line is compared; what follows the last arrow is the outcome of the
  // offline login and is left open.
  EXPECT_NE(out.find("smoke-account: start -> LoggedOut (sign-in card); login offline -> "),
            std::string::npos)
      << out;
}

// Reads the file byte for byte, with no newline conversion. A file that cannot be opened gives an
// empty string, so comparing with the expected text fails in that case too.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One core takes all the calls in turn, so the table also shows that a refused call leaves the
// count alone. Only tickets.mint with the permission "connect" is served; a missing permission,
// another one or a number is refused.
TEST(SmokeRemote, TicketCoreMintsOnlyConnectTickets) {
  korvik::testing::TempFolder dir{"korvik-smoke-ticket"};
  const auto file = dir / "connect-m1.ticket";
  SmokeTicketCore core(file);
  struct Case {
    std::string method;
    codec::Json params;
    std::string code, message;  // empty code: minted
  } cases[] = {
      {"config.set", {{"permission", "connect"}}, "unknown_method", "config.set"},
      {"tickets.mint", {{"permission", "register"}}, "invalid_params", "permission"},
      {"tickets.mint", {{"permission", 1}}, "invalid_params", "permission"},
      {"tickets.mint", codec::Json::object(), "invalid_params", "permission"},
      {"tickets.mint", {{"permission", "connect"}, {"write_to", "a.ticket"}}, "", ""},
      {"tickets.mint", {{"permission", "connect"}}, "", ""},
      {"tickets.mint", {{"permission", "connect"}, {"write_to", 7}}, "", ""},
  };
  // The count expected by the test, compared with the core's after each call. The fifth case is
  // the first to mint and writes "ticket-1"; the next two replace it with "ticket-2" and
  // "ticket-3".
  std::uint64_t minted = 0;
  for (const auto& c : cases) {
    auto got = core.call(c.method, c.params);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.params.dump();
      ++minted;
      // The path in the answer is the one given to the constructor, even when the call asks for
      // "a.ticket".
      EXPECT_EQ(got->dump(), codec::Json({{"path", file.string()},
                                          {"expires_at_unix", 4000000000},
                                          {"relay_url", "wss://relay.example.com/v2/relay"}})
                                 .dump());
      EXPECT_EQ(file_text(file), "ticket-" + std::to_string(minted));
    } else {
      ASSERT_FALSE(got) << c.method;
      EXPECT_EQ(got.error().code, c.code) << c.params.dump();
      EXPECT_EQ(got.error().message, c.message);
    }
    EXPECT_EQ(core.mints(), minted) << c.params.dump();
  }
  // The requested paths are kept for the minted calls only. A missing write_to and one that is a
  // number are both recorded as an empty string, and neither is refused.
  EXPECT_EQ(core.asked_paths(), (std::vector<std::string>{"a.ticket", "", ""}));

  // A folder that is not there: the count has moved all the same.
  SmokeTicketCore lost(dir / "missing" / "t.ticket");
  auto failed = lost.call("tickets.mint", {{"permission", "connect"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_FALSE(failed.error().message.empty());
  // The count is raised although the write failed, so it tells how often a mint was attempted with
  // valid parameters, not how many ticket files exist.
  EXPECT_EQ(lost.mints(), 1u);
}

// A ticket source that names the given file, or fails.
class SmokeTestTickets final : public remote::TicketSource {
 public:
  explicit SmokeTestTickets(std::expected<std::string, remote::ConnectTicketError> answer)
      : answer_(std::move(answer)) {}
  // Returns a copy of the stored answer, so repeated calls give the same path or the same error.
  // The path names a ticket file; the ticket text itself is not passed here.
  std::expected<std::string, remote::ConnectTicketError> mint() override { return answer_; }

 private:
  std::expected<std::string, remote::ConnectTicketError> answer_;
};

// Turns an event into a short text, so that a whole sequence can be compared as a list of strings:
// a Resize of 100 by 30 becomes "resize 100x30". An alternative not tested for above the last line
// comes out as "replay".
std::string attach_event_text(const remote::AttachEvent& e) {
  if (auto* r = std::get_if<remote::AttachEvent::Resize>(&e.value))
    return "resize " + std::to_string(r->cols) + "x" + std::to_string(r->rows);
  if (auto* o = std::get_if<remote::AttachEvent::Output>(&e.value))
    return "output " + std::string(o->bytes.begin(), o->bytes.end());
  if (auto* c = std::get_if<remote::AttachEvent::Closed>(&e.value)) return "closed " + c->reason;
  if (std::holds_alternative<remote::AttachEvent::Detached>(e.value)) return "ended";
  return "replay";
}

// Takes out what is waiting at this moment and stops at the first empty answer. The events are
// consumed, so a second call shows only what has arrived since.
std::vector<std::string> waiting_events(remote::Receiver<remote::AttachEvent>& events) {
  std::vector<std::string> out;
  while (auto e = events.try_recv()) out.push_back(attach_event_text(*e));
  return out;
}

// Follows one fixture through a refused connect and two successful ones, then checks that the two
// Macs it handed out are separate objects with their own terminals.
TEST(SmokeRemote, FixtureRecordsConnectsAndHandsOutANewMacEachTime) {
  korvik::testing::TempFolder dir{"korvik-smoke-fixture"};
  { std::ofstream(dir / "t.ticket") << "ticket-1"; }
  auto fixture = std::make_shared<SmokeRemoteFixture>("fp-1", 1);
  // Only the invite and the ticket answer differ between requests; each request gets a ticket
  // source of its own.
  auto request = [&](std::optional<std::filesystem::path> invite,
                     std::expected<std::string, remote::ConnectTicketError> ticket) {
    return remote::ConnectRequest{
        dir.path(), "PC test",         "wss://r/v2/relay",
        "slot-1",   std::move(invite), std::make_shared<SmokeTestTickets>(std::move(ticket))};
  };

  // The ticket source fails, so its text becomes the connect error. Such an attempt must leave
  // neither a record nor a Mac behind.
  auto refused = fixture->connect(request(
      std::nullopt, std::unexpected(remote::ConnectTicketError::source("no ticket today"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no ticket today");
  EXPECT_TRUE(fixture->snapshot().empty());
  EXPECT_EQ(fixture->terminal_at(0), nullptr);

  // The slot becomes known with the first successful connect. The check after it passes another
  // fingerprint and is still answered yes, so the fixture does not tell fingerprints apart.
  EXPECT_FALSE(fixture->slot_is_known(dir.path(), "fp-1"));
  ASSERT_TRUE(fixture->connect(request(dir / "invite-m1.uri", (dir / "t.ticket").string())));
  EXPECT_TRUE(fixture->slot_is_known(dir.path(), "another"));
  // An index past the last connect gives null, not an error.
  EXPECT_EQ(fixture->terminal_at(1), nullptr);
  ASSERT_TRUE(fixture->connect(request(std::nullopt, (dir / "t.ticket").string())));
  const auto invite = (dir / "invite-m1.uri").string();
  // The record holds the text read from the ticket file, "ticket-1", and not its path. The absent
  // invite of the second connect must show as None.
  EXPECT_EQ(debug_list(fixture->snapshot()),
            "[SeenConnect { invite_path: Some(" + debug_quoted(invite) +
                "), relay_route: \"wss://r/v2/relay\", relay_slot: \"slot-1\", device_name: "
                "\"PC test\", tickets: [\"ticket-1\"] }, SeenConnect { invite_path: None, "
                "relay_route: \"wss://r/v2/relay\", relay_slot: \"slot-1\", device_name: \"PC "
                "test\", tickets: [\"ticket-1\"] }]");

  auto first = fixture->terminal_at(0);
  auto second = fixture->terminal_at(1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->name(), "fp-1");
  EXPECT_EQ(first->list_workspaces(), (std::vector<remote::RemoteSurface>{{"1", "t1", 80, 24}}));
  // The terminal that was there from the start is not counted; only new_terminal moves this
  // number, as the calls below show.
  EXPECT_EQ(first->new_terminal_calls(), 0u);
  EXPECT_EQ(first->entry_at(0), nullptr);
  EXPECT_EQ(first->new_terminal(), "2");
  EXPECT_EQ(first->new_terminal_calls(), 1u);
  EXPECT_EQ(first->list_workspaces()->back(), (remote::RemoteSurface{"2", "t2", 80, 24}));
  EXPECT_EQ(second->list_workspaces()->size(), 1u) << "each Mac keeps its own terminals";
}

// Takes one client through its whole life: attach, input, the end of a single terminal, then the
// loss of the relay, after which each request is refused with the same error.
TEST(SmokeRemote, MacAttachesEndsTerminalsAndLosesItsRelay) {
  SmokeMacClient mac("fp-1");
  // Creates terminal "1" without counting as a new_terminal call, which is why the count at the
  // end is 1.
  mac.add_terminal();
  ASSERT_EQ(mac.new_terminal(), "2");
  EXPECT_EQ(mac.attach("7", 80, 24).error(), RemoteError::bad_terminal("no terminal 7"));
  auto one = mac.attach("1", 100, 30);
  auto two = mac.attach("2", 80, 24);
  ASSERT_TRUE(one && two);
  // An attachment opens with the size that was asked for, 100x30 here and not the listed 80x24,
  // followed by the snapshot of that terminal.
  EXPECT_EQ(waiting_events(one->events),
            (std::vector<std::string>{"resize 100x30", "output snapshot 1\r\n"}));
  (void)waiting_events(two->events);
  // Each send is recorded as an entry of its own, even an empty one, so a caller can count writes
  // as well as compare bytes.
  ASSERT_TRUE(one->sink->send_input(std::span<const std::uint8_t>()));
  ASSERT_TRUE(one->sink->send_input(std::vector<std::uint8_t>{'o', 'k'}));
  EXPECT_EQ(mac.entry_at(0)->entries(), (std::vector<std::vector<std::uint8_t>>{{}, {'o', 'k'}}));
  // entry_at goes by the order of attaching, entry_for by the terminal's name; here both lead to
  // the same record.
  EXPECT_EQ(mac.entry_for("2"), mac.entry_at(1));

  mac.close_named("2");
  EXPECT_EQ(mac.list_workspaces(), (std::vector<remote::RemoteSurface>{{"1", "t1", 80, 24}}));
  // The opening events of this attachment were drained above, so "ended" is the only news left.
  // The other attachment must have heard nothing.
  EXPECT_EQ(waiting_events(two->events), std::vector<std::string>{"ended"});
  EXPECT_TRUE(waiting_events(one->events).empty());

  { auto gone = std::move(two->events); }  // a receiver that is gone stops no one's news
  // Closes the client as well as telling the attachments: the one still listening gets the reason
  // in its closed event.
  mac.broadcast_text("relay restarted");
  EXPECT_TRUE(mac.is_closed());
  EXPECT_EQ(waiting_events(one->events), std::vector<std::string>{"closed relay restarted"});
  const auto closed = RemoteError::closed("the connection to the Mac is closed");
  EXPECT_EQ(mac.attach("1", 80, 24).error(), closed);
  EXPECT_EQ(mac.list_workspaces().error(), closed);
  // A refused call on the closed client is not counted, so the number checked next still stands at
  // 1.
  EXPECT_EQ(mac.new_terminal().error(), closed);
  EXPECT_EQ(mac.new_terminal_calls(), 1u);
  EXPECT_EQ(mac.name(), "fp-1");
  EXPECT_NE(mac.entry_at(1), nullptr) << "the attachments stay on record";
}

// Lists the scratch folders of this kind that carry this process's id, for example
// "korvik-smoke-tabs-4242-" and whatever follows. Other processes share the temporary folder, and
// the id keeps theirs out of the result.
std::vector<std::filesystem::path> smoke_folders_left(std::string_view kind) {
  const std::string prefix =
      "korvik-smoke-" + std::string(kind) + "-" + std::to_string(os::process_id()) + "-";
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(os::temp_dir()))
    if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
  return left;
}

// The returned texts are the ones the executable prints after "smoke-remote: " and
// "smoke-remote-tabs: ", so a change of wording has to be made in both tests.
TEST(SmokeRemote, BothScenariosPassOverTheRealSessionsAndLeaveNoFolder) {
  RemoteScenarioOptions patient;
  patient.limit = 60s;  // a loaded machine; the session clock still runs 50 times as fast
  // The second round shows that nothing left by the first one in this process, such as a session
  // or a folder, changes the result.
  for (int run = 0; run < 2; ++run) {
    auto reconnect = remote_smoke_reconnect(patient);
    ASSERT_TRUE(reconnect) << reconnect.error();
    EXPECT_EQ(*reconnect,
              "enrolled (invite deleted), \"ti\u1EBFng Vi\u1EC7t\" = 1 write, input refused "
              "while reconnecting, reconnected with a fresh ticket (2 mints)");
    auto split = remote_smoke_split(patient);
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split,
              "open -> terminal 1, links reloaded once; split -> terminal 2 on the same session, "
              "1 write; its end closed only that pane; sign-out closed the session");
  }
  EXPECT_TRUE(smoke_folders_left("remote").empty());
  EXPECT_TRUE(smoke_folders_left("tabs").empty());
}

// Proves that the split scenario can fail: the hook runs before the split opens and clears the
// sessions, so the split finds none to share, and the scenario must report the second session.
TEST(SmokeRemote, ASessionPerPaneFailsTheSplit) {
  RemoteScenarioOptions forgetful;
  forgetful.limit = 60s;
  // Bookkeeping that lost the Mac's session makes the split start another one.
  forgetful.before_split_open = [](RemoteTabs& tabs) { tabs.sessions().clear(); };
  auto split = remote_smoke_split(forgetful);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error(), "the split started a second session");
}

}  // namespace
}  // namespace korvik::smoke
