/*
 * Runs the smoke checks one after another on the calling thread and hands back the first error.
 * The checks for the core, account, pairing and input each build their own service, scripted core
 * or recording terminal, so they pass no state to each other. Those that write files use a scratch
 * folder named after the process. run_smoke then starts one real shell, tests palette, fonts and
 * key encoding before any shell output reaches its terminal, and goes on to the shell checks and
 * the pane run.
 */
#include "app/src/smoke/smoke_run.h"

#include <chrono>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "app/src/core/core_client.h"
#include "app/src/core/core_hook.h"
#include "app/src/services/sysinfo.h"
#include "app/src/smoke/remote_scenarios.h"
#include "app/src/smoke/smoke_panes.h"
#include "app/src/smoke/smoke_shell.h"
#include "app/src/smoke/smoke_text.h"
#include "app/src/widgets/fonts.h"
#include "core/core_service.h"
#include "ghostty-vt/recording_io.h"
#include "ghostty-vt/terminal_session.h"
#include "ghostty-vt/terminal_settings.h"
#include "model/core_api/scripted_core.h"
#include "model/core_api/typed_client.h"
#include "model/i18n/formatting.h"
#include "model/text_edit/grid_text.h"
#include "model/theme/terminal_colors.h"
#include "model/theme/themes.h"
#include "platform/codec/utf8.h"
#include "platform/os/folders.h"
#include "platform/os/system_facts.h"
#include "remote/links_store.h"
#include "remote/pairing_flow.h"

namespace korvik::smoke {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using Clock = std::chrono::steady_clock;

std::unexpected<ChainError> fail(std::string text, std::vector<std::string> causes = {}) {
  return std::unexpected(ChainError{std::move(text), std::move(causes)});
}

// The process id keeps two runs at the same time apart. Within one process the same kind gives the
// same path, which offline_core_config and check_account both rely on.
fs::path scratch(std::string_view kind) {
  return os::temp_dir() / fmt::format("korvik-smoke-{}-{}", kind, os::process_id());
}

std::string plain(const CoreErr& error) { return fmt::format("{}: {}", error.code, error.message); }

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Keeps one entry per write instead of joining the bytes, so a check can also see how many writes
// the text took.
std::vector<std::vector<std::uint8_t>> writes_of(const RecordingIo& io) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& w : io.writes()) out.push_back(bytes(w));
  return out;
}

AccountDevice device_facts() {
  return {sysinfo::windows_version(), sysinfo::computer_name(), std::string(app::kAppVersion)};
}

}  // namespace

// Commands wait in a first-in, first-out queue. If the event yields A and B, and A's result yields
// C, they run as A, B, C. The call returns once the queue is empty, so the model's state is then
// settled and can be read at once.
void drive_account(CoreApi& core, const AccountDevice& device, AccountModel& model,
                   AccountEvent event) {
  std::deque<AccountCommand> queue;
  for (auto& c : model.apply(std::move(event), 0)) queue.push_back(std::move(c));
  while (!queue.empty()) {
    AccountCommand command = std::move(queue.front());
    queue.pop_front();
    // A command may end without an event, in which case it adds nothing to the queue.
    if (auto next = account::run_command(core, device, std::move(command))) {
      for (auto& c : model.apply(std::move(*next), 0)) queue.push_back(std::move(c));
    }
  }
}

// The scratch kind must stay the one check_account uses, as that check removes this folder
// afterwards.
std::expected<CoreSetup, CoreErr> offline_core_config() {
  // Port 9 on the loopback interface: nothing listens, nothing leaves the machine.
  return CoreSetup{"http://127.0.0.1:9", codec::to_valid_utf8(scratch("account").string()),
                   std::string(app::kAppVersion), sysinfo::windows_version(),
                   sysinfo::computer_name()};
}

// An empty list passes, so the caller has to check the number of fonts itself.
bool font_headers_ok(const std::vector<std::span<const std::uint8_t>>& fonts) {
  for (const auto& font : fonts) {
    if (font.size() < 4) return false;
    std::string_view head(reinterpret_cast<const char*>(font.data()), 4);
    // The explicit length is needed because the tag starts with a zero byte; built from the bare
    // literal, the view would be empty. This tag and "true" mark TrueType outlines, "OTTO" marks
    // CFF outlines.
    if (head != std::string_view("\x00\x01\x00\x00", 4) && head != "OTTO" && head != "true") {
      return false;
    }
  }
  return true;
}

// There is no final return behind the branches, so each alternative of the state needs a branch
// here.
std::string state_text(const AccountState& state) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AccountState::Unknown>) return "Unknown";
        if constexpr (std::is_same_v<T, AccountState::LoggedOut>) return "LoggedOut";
        if constexpr (std::is_same_v<T, AccountState::LoggingIn>) return "LoggingIn";
        if constexpr (std::is_same_v<T, AccountState::LoggedIn>) {
          return fmt::format("LoggedIn {{ machine_id: {} }}", debug_quoted(v.machine_id));
        }
        if constexpr (std::is_same_v<T, AccountState::Error>) {
          return fmt::format("Error(CoreErr {{ code: {}, message: {} }})",
                             debug_quoted(v.error.code), debug_quoted(v.error.message));
        }
      },
      state.value);
}

// Asks a real CoreService for something that needs a session, without signing in, and takes the
// right error code as success. The folder in the setup is a scratch one, so no stored session of
// the user comes into play.
std::expected<void, ChainError> check_core_api() {
  fs::path folder = scratch("core");
  CoreService core;
  CoreSetup setup{std::string(app::kApiBase), codec::to_valid_utf8(folder.string()),
                  std::string(app::kAppVersion), sysinfo::windows_version(),
                  sysinfo::computer_name()};
  if (auto set = core_api::config_set(core, setup); !set) {
    return fail(fmt::format("config.set: {}", plain(set.error())));
  }
  auto machines = core_api::machines_list(core);
  std::error_code ignored;
  // Removed before the answer is judged, so the failures below leave no folder behind. A failed
  // removal is ignored, since it says nothing about the core.
  fs::remove_all(folder, ignored);
  if (machines) return fail("machines.list succeeded without a session");
  const auto& code = machines.error().code;
  // Either code is a proper refusal; the success line prints which one came.
  if (code != "not_logged_in" && code != "unknown_method") {
    return fail(fmt::format("machines.list: unexpected error {}", plain(machines.error())));
  }
  // A made-up name must give exactly unknown_method, unlike the call above, where two codes pass.
  auto unknown = core.dispatch("no.such.method", Json::object());
  if (unknown || unknown.error().code != "unknown_method") {
    return fail("unknown method did not map to unknown_method");
  }
  say(fmt::format("smoke-core: config.set OK, machines.list -> {}", code));
  return {};
}

// Sends two events through one model and one hook: a refresh without a session, then a sign-in
// that can't reach a server. The states are copied after each event and judged only after the
// folder is removed.
std::expected<void, ChainError> check_account() {
  fs::path folder = scratch("account");
  AccountDevice device = device_facts();
  CoreHook hook(std::make_unique<CoreService>(), offline_core_config);
  AccountModel model;
  drive_account(hook, device, model, AccountEvent::RefreshMachines{});
  AccountState first = model.state;
  // A reserved test domain and a dummy password of 14 characters.
  drive_account(hook, device, model,
                AccountEvent::PasswordSignIn{"smoke@example.invalid", "korvik-smoke-1"});
  AccountState second = model.state;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!first.is<AccountState::LoggedOut>()) {
    return fail(
        fmt::format("account start without a session: {}, want LoggedOut", state_text(first)));
  }
  // Null unless the state is Error, so a sign-in that ends in another state fails here with that
  // state in the text.
  const CoreErr* error = second.error();
  if (!error) {
    return fail(fmt::format("login against a closed port: {}, want Error", state_text(second)));
  }
  if (error->code.empty()) return fail("login error without a code");
  std::string text = i18n::sign_in_failed_text(false, error->message);
  say(fmt::format("smoke-account: start -> LoggedOut (sign-in card); login offline -> {} ({})",
                  error->code, text));
  return {};
}

// Runs the pairing flow twice against scripted replies, first denied, then approved. The order
// matters: the links file must still be absent after the denial, which could not be seen once the
// approval has written it.
std::expected<void, ChainError> check_pairing() {
  fs::path folder = scratch("pair");
  std::error_code ignored;
  // Clears what an earlier process with the same id may have left, as an old links file would make
  // the denied run fail.
  fs::remove_all(folder, ignored);
  fs::path links_file = folder / "links.json";
  ScriptedCore core;
  core.set_reply("pair.request",
                 Json{{"pairing_id", "p1"}, {"code", "482913"}, {"fingerprint", "ab"}});
  core.set_reply("pair.poll", Json{{"status", "denied"}});
  // Each call makes a fresh flow with its clock at 0, so the second run shares just the scripted
  // core and the links path with the first.
  auto run_flow = [&] {
    remote::PairingFlow flow;
    flow.links_path = remote::LinksLocation::at(links_file);
    std::uint64_t clock = 0;
    return remote::pairing_service::run_flow(flow, core, "m1", "Mac", clock, clock);
  };
  auto denied = run_flow();
  if (!std::holds_alternative<remote::access::Denied>(denied) || fs::exists(links_file)) {
    return fail("denied must not save a link");
  }
  // Two pending answers come before the approval, so the flow has to keep polling: the third poll
  // is the one that ends it.
  core.set_replies("pair.poll", {Json{{"status", "pending"}}, Json{{"status", "pending"}},
                                 Json{{"status", "approved"},
                                      {"invite_path", "i.uri"},
                                      {"relay_route", "r"},
                                      {"relay_slot", "s"},
                                      {"daemon_fingerprint", "d"}}});
  auto approved = run_flow();
  if (!std::holds_alternative<remote::access::Approved>(approved)) {
    return fail("pairing did not approve");
  }
  // Read back from disk, so this tests what was saved and not what the flow holds in memory.
  auto links = remote::links_store::load_locked(remote::LinksLocation::at(links_file));
  if (!links) return fail(links.error().text());
  fs::remove_all(folder, ignored);
  const remote::RemoteLink* link = links->find("m1");
  // The slot must be the "s" of the scripted approval, and the link must not be enrolled yet:
  // approval only saves it.
  if (!link || link->relay_slot != "s" || link->enrolled) return fail("link not saved");
  say("smoke-pairing: denied -> no link, approved -> link saved");
  return {};
}

// Checks paste, committed text and copy on one 80 by 24 terminal whose writes go to a recorder
// instead of a shell. The recorder keeps earlier writes, so the later check counts on the paste
// having made exactly one.
std::expected<void, ChainError> check_input() {
  auto io = std::make_shared<RecordingIo>();
  auto made = ghostty::TerminalSession::create(
      io, 80, 24, true, terminal_settings::scrollback_bytes(), theme::active_terminal_colors());
  if (!made) return fail(made.error().text());
  auto& session = *made;
  // Turns on bracketed paste, as a shell would; without the mode the paste would not get its start
  // and end markers.
  session.terminal().feed(std::string_view("\x1b[?2004h"));
  if (!session.terminal().mode(2004)) return fail("mode 2004 not set");

  // The text carries an end marker of its own, which would close the paste early and let the rest
  // count as typed input. It must be dropped and the newline become CR: "echo a", marker, "b",
  // newline turns into "echo ab" and CR between one pair of markers.
  session.paste(std::string_view("echo a\x1b[201~b\n"));
  auto writes = writes_of(*io);
  if (writes != std::vector<std::vector<std::uint8_t>>{bytes("\x1b[200~echo ab\r\x1b[201~")}) {
    return fail(fmt::format("bracketed paste: {}", bytes_list(writes)));
  }

  session.terminal().scroll_to_bottom();
  const std::string_view commit = "ti\u1EBFng Vi\u1EC7t";
  io->write({reinterpret_cast<const std::uint8_t*>(commit.data()), commit.size()});
  writes = writes_of(*io);
  // The second entry must hold the whole text. Split into several writes, it would raise the count
  // above 2.
  if (writes.size() != 2 || writes[1] != bytes(commit)) {
    return fail(fmt::format("IME commit: {}", bytes_list(writes)));
  }

  // Nothing fed so far has printed, so the text starts in the top left cell. The two Chinese
  // characters take two cells each, and the copy must not show the extra cells as blanks.
  session.terminal().feed(std::string_view("ab\u6F22\u5B57c\r\nok"));
  auto copied = session.terminal().selection_text(0, 0, 1, 1);
  std::optional<std::string> text;
  if (copied) text = text_edit::to_crlf(*copied);
  // An empty optional never equals a string, so a missing selection fails here too.
  if (text != std::string("ab\u6F22\u5B57c\r\nok")) {
    return fail(
        fmt::format("copy: {}", text ? fmt::format("Some({})", debug_quoted(*text)) : "None"));
  }
  say("smoke-input: bracketed paste, IME commit (one UTF-8 write), copy ok");
  return {};
}

// Uses the default options, so each wait in the scenario has ten seconds.
std::expected<void, ChainError> run_remote_reconnect_check() {
  auto report = remote_smoke_reconnect();
  if (!report) return fail(std::move(report.error()));
  say(fmt::format("smoke-remote: {}", *report));
  return {};
}

std::expected<void, ChainError> run_remote_tabs_check() {
  auto report = remote_smoke_split();
  if (!report) return fail(std::move(report.error()));
  say(fmt::format("smoke-remote-tabs: {}", *report));
  return {};
}

std::expected<void, ChainError> run_smoke() {
  // The shell isn't started until these have passed, so a failure here ends the run without one.
  for (auto check : {check_ui_assets, check_core_api, check_account, check_pairing,
                     run_remote_reconnect_check, run_remote_tabs_check, check_input}) {
    if (auto ok = check(); !ok) return ok;
  }
  // Taken after the checks above, so the times printed from here on leave them out.
  const auto start = Clock::now();
  auto shell = start_shell();
  if (!shell) return std::unexpected(shell.error());

  // Nothing has fed shell output to the terminal yet, so the background is still the default one
  // and no escape sequence can have changed it.
  auto snapshot = shell->session->render_screen();
  if (!snapshot) return fail(snapshot.error().text());
  auto theme = themes::builtin_default();
  const auto& bg = snapshot->background;
  if (bg.r != theme.background.red || bg.g != theme.background.green ||
      bg.b != theme.background.blue) {
    return fail("default background is not the Korvik theme's");
  }
  auto fonts = fonts::embedded_fonts();
  if (fonts.size() != 6) return fail("expected 5 embedded fonts (6 with Roboto)");
  // Comes after the count, because an empty list would pass this test.
  if (!font_headers_ok(fonts)) return fail("an embedded font lacks a TrueType/OpenType header");
  say("smoke: palette and fonts ok");

  // Compares the whole byte sequence; a key that can't be encoded counts as a mismatch.
  auto exactly = [&](std::string_view spec, std::vector<std::uint8_t> want) {
    auto got = shell->session->encode_key(spec);
    return got && *got == want;
  };
  if (!exactly("enter", {0x0D})) return fail("enter != CR");
  if (!exactly("ctrl+c", {0x03})) return fail("ctrl+c");
  if (!exactly("backspace", {0x7F})) return fail("bs");
  // The bytes for an arrow depend on the terminal's cursor key mode, so any non-empty encoding
  // passes.
  if (auto up = shell->session->encode_key("up"); !up || up->empty()) {
    return fail("up arrow not encodable");
  }
  say("smoke: key encoding ok");

  if (auto ok = run_shell_checks(*shell, start); !ok) return ok;
  // Ends this shell before the pane run starts shells of its own.
  stop_shell(std::move(*shell));
  if (auto ok = run_smoke_panes(); !ok) return ok;
  say(fmt::format("smoke: PASS in {}", duration_text(Clock::now() - start)));
  return {};
}

}  // namespace korvik::smoke
