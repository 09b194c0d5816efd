/*
 * Draws the Terminal page and runs its slow work, shell detection and command line checks, on
 * background threads. A typed line goes from check_command_line through a one-slot channel to a
 * checking thread, and the outcome is posted back to apply_command_check, which updates the status
 * and may store the choice. Both threads reach the view only through a weak handle in a posted
 * callback. The card's state lives in the view's terminal_card(), while the stored shell choice
 * lives in the ShellState.
 */
#include "app/src/settings/sections/terminal_cards.h"

#include <algorithm>
#include <thread>

#include "app/src/services/services.h"
#include "app/src/services/settings_service.h"
#include "app/src/settings/settings_pages.h"
#include "app/src/settings/settings_view.h"
#include "app/src/widgets/button.h"
#include "app/src/widgets/card.h"
#include "app/src/widgets/fonts.h"
#include "app/src/widgets/theme_colors.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/logger.h"
#include "model/settings/settings_search.h"
#include "model/shell/shell_problem_text.h"
#include "platform/os/thread.h"

namespace korvik {

// ---- the line-check channel

bool LineCheckChannel::send(LineCheckRequest request) {
  // Returns false once the receiver has closed; the request is then dropped. The slot holds one
  // request, so typing faster than the checks run never builds up a queue.
  std::lock_guard lock(lock_);
  if (receiver_gone_) return false;
  newest_ = std::move(request);  // an unread older line is superseded
  ready_.notify_one();
  return true;
}

// Blocks until a request waits or the sender closes. An empty result means the sender is gone, and
// it ends the checking thread's loop.
std::optional<LineCheckRequest> LineCheckChannel::receive() {
  std::unique_lock lock(lock_);
  // The predicate covers a request or a close that came before the wait began, as well as spurious
  // wakeups.
  ready_.wait(lock, [&] { return newest_ || sender_gone_; });
  if (!newest_) return std::nullopt;
  auto out = std::move(newest_);
  // Moving from an optional leaves it engaged. Without the reset the next call would return at
  // once with the moved-from request.
  newest_.reset();
  return out;
}

// Also discards a request not yet picked up, so the thread stops without checking a line nobody
// waits for. A check already under way still finishes.
void LineCheckChannel::close_sender() {
  std::lock_guard lock(lock_);
  sender_gone_ = true;
  newest_.reset();
  ready_.notify_one();
}

// Nothing needs waking here, because send never waits; it only reads this flag under the same
// lock.
void LineCheckChannel::close_receiver() {
  std::lock_guard lock(lock_);
  receiver_gone_ = true;
}

namespace terminal_cards {
namespace {

using i18n::MessageId;
using ui::px;

std::string msg(bool english, MessageId id) { return std::string(i18n::text(english, id)); }
bool english(ui::App& app) { return app.global<Services>().english; }

ui::Div note(std::string text, ui::Hsla color) {
  ui::Div n = ui::div();
  n.text_size(11).text_color(color).child(std::move(text));
  return n;
}

// A pasted line can be huge; the status names at most this much of its program, so a
// wrapped line of text stays cheap to lay out.
constexpr std::size_t kShownProgramBytes = 256;

std::string shown_text(std::string_view text) {
  if (text.size() <= kShownProgramBytes) return std::string(text);
  // Steps back from the limit while the byte there is a UTF-8 continuation byte, so no character
  // is split. If a two-byte character fills bytes 255 and 256, end moves from 256 to 255 and the
  // whole character is left out. text[256] exists because the text is longer than the limit.
  std::size_t end = kShownProgramBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

// Takes the error by value and shortens that copy, so the status kept in the card retains the full
// program name.
shell::CommandLineError shown_error(shell::CommandLineError error) {
  error.program = shown_text(error.program);
  return error;
}

// Element ids that stay the same between renders and languages. Custom leaves the switch and uses
// the final return.
std::string item_id(const ShellChoiceItem& item) {
  switch (item.kind) {
    case ShellChoiceItem::Kind::Auto:
      return "settings-shell-auto";
    case ShellChoiceItem::Kind::Known:
      return "settings-shell-" + std::string(shell::json_name(item.shell));
    case ShellChoiceItem::Kind::Custom:
      break;
  }
  return "settings-shell-custom";
}

// Automatic carries the name of the shell it would pick when one is known. Known shells use their
// display name, which takes no language argument.
std::string item_label(const ShellChoiceItem& item, bool en) {
  switch (item.kind) {
    case ShellChoiceItem::Kind::Auto:
      return i18n::automatic_shell_text(
          en, item.automatic_name ? std::optional<std::string_view>(*item.automatic_name)
                                  : std::nullopt);
    case ShellChoiceItem::Kind::Known:
      return std::string(shell::kind_display_name(item.shell));
    case ShellChoiceItem::Kind::Custom:
      break;
  }
  return msg(en, MessageId::CustomCommandLine);
}

// Runs on "shell-line-check": the newest waiting line each time, until the view goes.
void line_check_thread_main(std::shared_ptr<LineCheckChannel> channel, shell::ShellEnvironment env,
                            ui::PostFn post, ui::App* app, ui::WeakEntity<SettingsView> view) {
  os::prepare_thread("shell-line-check");
  while (auto request = channel->receive()) {
    // The generation travels with the line, so the view can tell whether the outcome still belongs
    // to what is in the field.
    LineCheckOutcome outcome{request->generation, std::move(request->line), {}};
    auto parsed = shell::parse_custom_command_line(outcome.line, env, shell::is_file);
    if (parsed)
      outcome.result = std::move(parsed->program);
    else
      outcome.result = std::unexpected(parsed.error());
    // The view may be touched only from a posted callback, not from this thread. The outcome is
    // moved into the callback because the loop goes on to the next line without waiting.
    post([app, view, outcome = std::move(outcome)] {
      view.update(*app, [&](SettingsView& v, ui::Context<SettingsView>& cx) {
        apply_command_check(v, outcome, cx);
      });
    });
  }
  // From here on send reports false instead of filling a slot that nobody reads.
  channel->close_receiver();
}

// The row keys of the two cards of ordinary rows, in the order shown.
constexpr std::string_view kFirstCard[] = {"terminalConfig.surface-tab-bar-font-size",
                                           "terminal.scrollSpeed", "terminal.copyOnSelect",
                                           "terminal.confirmUnsafePaste"};
// The font family entry is drawn by font_row and the others by the view's render_row.
constexpr std::string_view kSecondCard[] = {
    "terminalConfig.font-family",        "terminalConfig.font-size",
    "terminalConfig.cursor-style",       "terminalConfig.window-padding-x",
    "terminalConfig.window-padding-y",   "terminalConfig.scrollback-limit",
    "terminalConfig.middle-click-action"};

// The picker is created on the first render and kept in the card's state together with its
// subscription. Later renders only bring its value in line with the setting, so the list of
// options stays as it was first built.
ui::AnyElement font_row(SettingsView& view, const SettingsRow& row, bool en,
                        ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const std::string configured = SettingsService::global(app).font_family.value_or("");
  if (!view.terminal_card().font_picker) {
    std::vector<PickerOption> options{{msg(en, MessageId::SettingsDefault), ""}};
    // A configured font that is not installed gets an entry of its own, so the picker can still
    // show the current value. The label carries the extra note, while the stored value is the
    // plain name.
    if (!configured.empty() && !fonts::is_installed(configured, app.text_system()))
      options.push_back(
          {configured + " " + msg(en, MessageId::SettingsFontNotInstalled), configured});
    for (std::string& name : fonts::monospace_families(app.text_system()))
      options.push_back({name, name});
    auto picker = Picker::create(app, std::move(options), configured);
    auto sub = cx.subscribe<PickerEvent>(
        picker, [](SettingsView&, const auto&, const PickerEvent& e, ui::Context<SettingsView>& c) {
          on_font_family_picked(e.value, c.app());
        });
    view.terminal_card().font_picker.emplace(std::move(picker), std::move(sub));
  }
  const ui::Entity<Picker>& picker = view.terminal_card().font_picker->first;
  picker.update(app, [&](Picker& p, ui::Context<Picker>& pcx) {
    // The setting can change outside the picker, for example through a reset. Comparing first
    // leaves the picker untouched when nothing differs.
    if (p.value != configured) p.set_value(configured, pcx);
  });
  return view.setting_row(row.key, card::row(msg(en, row.title), std::nullopt, picker), app);
}

}  // namespace

// Falls back to a default-constructed decision when no startup state is stored.
startup::Decision run_decision() {
  if (const startup::StartupState* state = startup::stored_state()) return state->decision;
  return {};
}

// A state set on the view takes precedence over the global one. All shell reads and writes here go
// through this function, so that they reach the same state.
std::shared_ptr<shells::ShellState> shell_state(const SettingsView& view) {
  return view.terminal_card().shell_state ? view.terminal_card().shell_state
                                          : shells::ShellState::global();
}

std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx) {
  auto field =
      TextField::create(cx.app(), msg(english(cx.app()), MessageId::CustomShellPlaceholder));
  std::vector<ui::Subscription> subs;
  // Runs on any notification of the field, not only on new text; check_command_line sorts out the
  // repeats.
  subs.push_back(cx.observe(field, [](SettingsView& v, const auto&, ui::Context<SettingsView>& c) {
    check_command_line(v, false, c);
  }));
  subs.push_back(cx.subscribe<TextFieldEvent>(
      field, [](SettingsView& v, const auto&, const TextFieldEvent& e,
                ui::Context<SettingsView>& c) { v.on_command_field_event(e, c); }));
  return {std::move(field), std::move(subs)};
}

// Ends a pending custom selection and clears the failure note, whatever the stored choice is. The
// field's text is replaced only when the stored choice is a custom line; otherwise it keeps what
// it had.
void sync_command_field(SettingsView& view, ui::Context<SettingsView>& cx) {
  view.terminal_card().custom_mode = false;
  view.terminal_card().save_failed = false;
  const shell::ShellChoice choice = shell_state(view)->choice();
  if (choice.kind != shell::ShellChoice::Kind::Custom || !view.terminal_card().command_field)
    return;
  view.terminal_card().command_field->update(
      cx.app(),
      [&](TextField& f, ui::Context<TextField>& fcx) { f.set_text(choice.command_line, fcx); });
}

// Allows one detection at a time. The thread runs the report on the shared state and posts back,
// and the following render reads the new summary.
void refresh_shells(SettingsView& view, ui::Context<SettingsView>& cx) {
  if (view.terminal_card().refresh_running) return;
  ui::App* app = &cx.app();
  ui::PostFn post = app->poster();
  auto state = shell_state(view);
  try {
    // The thread is detached and may outlive the view. It therefore shares ownership of the shell
    // state and holds the view only weakly.
    std::thread([state, post, app, weak = cx.weak_entity()] {
      os::prepare_thread("shell-refresh");
      (void)shells::status_report(*state);
      post([app, weak] {
        weak.update(
            *app, [](SettingsView& v, ui::Context<SettingsView>& c) { apply_shell_refresh(v, c); });
      });
    }).detach();
  } catch (const std::system_error&) {
    return;  // no refresh this time; the card shows what it has
  }
  // Set only once the thread has started: after a failed start the flag stays false and a later
  // call can try again.
  view.terminal_card().refresh_running = true;
}

// Carries no data, because shell_card takes the detected shells from the state's summary when it
// renders.
void apply_shell_refresh(SettingsView& view, ui::Context<SettingsView>& cx) {
  view.terminal_card().refresh_running = false;
  cx.notify();
}

// Starts a check of the field's line and returns without waiting for it. Unchanged text is skipped
// unless `force` is set.
void check_command_line(SettingsView& view, bool force, ui::Context<SettingsView>& cx) {
  TerminalCardState& t = view.terminal_card();
  if (!t.command_field) return;
  const TextField& field = t.command_field->read(cx.app());
  // This comes before last_checked_line is touched, so the committed text still counts as new when
  // the composition ends.
  if (field.edit().marked_range()) return;  // wait for the composition to be committed
  std::string text = field.edit().text();
  if (text == t.last_checked_line && !force) return;
  t.last_checked_line = text;
  // The old verdict is removed at once, since it describes a line that is no longer current.
  // Raising the generation makes outcomes still on their way stale: if check 4 is running when
  // check 5 starts, the outcome of 4 no longer matches and is dropped.
  t.check_status = {};
  ++t.check_generation;
  cx.notify();
  LineCheckRequest request{t.check_generation, std::move(text)};
  // The thread is started by the first check and serves all later ones through this sender.
  if (t.line_check_sender) {
    (void)t.line_check_sender->send(std::move(request));  // a closed channel drops it
    return;
  }
  auto channel = std::make_shared<LineCheckChannel>();
  ui::App* app = &cx.app();
  try {
    // The thread keeps this environment snapshot for every line it checks.
    std::thread(line_check_thread_main, channel, shell_state(view)->environment_snapshot(),
                app->poster(), app, cx.weak_entity())
        .detach();
  } catch (const std::system_error&) {
    return;  // no check runs; the status stays idle
  }
  // Stored only after the thread has started. A failed start leaves the sender empty, so the next
  // check tries to start a thread again.
  t.line_check_sender = std::make_unique<LineCheckSender>(channel);
  (void)t.line_check_sender->send(std::move(request));
}

// Shows the outcome and, for a line that runs, may store it as the shell choice. A failed line
// only changes the status; the stored choice stays.
void apply_command_check(SettingsView& view, const LineCheckOutcome& outcome,
                         ui::Context<SettingsView>& cx) {
  TerminalCardState& t = view.terminal_card();
  if (outcome.generation != t.check_generation) return;  // typed over since
  if (outcome.result)
    t.check_status = {CommandCheck::Kind::Runs, *outcome.result, {}};
  else
    t.check_status = {CommandCheck::Kind::Failed, {}, outcome.result.error()};
  if (outcome.result) {
    auto state = shell_state(view);
    const shell::ShellChoice stored = state->choice();
    // Without this test a late outcome could overwrite another selection. If Custom is clicked and
    // then a known shell before the check ends, custom_mode is false and the stored kind is Known,
    // so the outcome changes the status and nothing else.
    if (t.custom_mode || stored.kind == shell::ShellChoice::Kind::Custom) {
      const shell::ShellChoice wanted = shell::ShellChoice::custom(outcome.line);
      // A line equal to the stored one is not written again, and save_failed keeps its value.
      if (stored != wanted) t.save_failed = !shells::set_shell_choice(*state, wanted);
      // The pending selection is over, and the card goes back to following the stored choice.
      t.custom_mode = false;
    }
  }
  cx.notify();
}

// Automatic and known shells are stored at once. Custom only enters custom_mode and asks for a
// check; apply_command_check stores the line if it runs.
void on_shell_choice_click(SettingsView& view, const ShellChoiceItem& item, ui::Window& window,
                           ui::Context<SettingsView>& cx) {
  TerminalCardState& t = view.terminal_card();
  if (item.kind == ShellChoiceItem::Kind::Custom) {
    t.custom_mode = true;
    if (t.command_field) window.focus(t.command_field->read(cx.app()).focus_handle());
    // Forced because the text may be the same as at the last check, and without a new outcome the
    // line would never be stored.
    check_command_line(view, true, cx);
  } else {
    t.custom_mode = false;
    const shell::ShellChoice choice = item.kind == ShellChoiceItem::Kind::Auto
                                          ? shell::ShellChoice::automatic()
                                          : shell::ShellChoice::known(item.shell);
    // Assigned on both results, so a successful save also removes the note of an earlier failure.
    t.save_failed = !shells::set_shell_choice(*shell_state(view), choice);
  }
  cx.notify();
}

// The flag is set only when the reset was stored, since it makes display_mode_card replace the
// button with the note about the next start. On failure the button stays, and the click can be
// repeated.
void on_try_standard_mode_click(SettingsView& view, ui::Context<SettingsView>& cx) {
  if (auto stored = startup::reset_render_mode())
    view.terminal_card().standard_mode_requested = true;
  else
    log::warn(kLogTarget, "the standard display mode was not stored: {}", stored.error().text());
  cx.notify();
}

// Reached through the font picker's subscription. The picker's own value then matches the setting,
// so the next font_row has nothing to correct.
void on_font_family_picked(const std::string& value, ui::App& app) {
  settings_service::set_setting(app, SettingId::FontFamily, codec::Json(value));
}

ui::Div card_heading(std::string text) {
  ui::Div h = ui::div();
  h.text_size(13).font_weight(500).text_color(theme::text_strong()).child(std::move(text));
  return h;
}

ui::AnyElement shell_card(SettingsView& view, bool en, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  TerminalCardState& t = view.terminal_card();
  const shells::ShellSummary summary = shell_state(view)->summary();
  shell::ShellChoice displayed = summary.choice;
  // A stored known shell that is not among the detected ones is shown as Automatic, provided the
  // summary has a resolution. Only this local copy changes; the stored choice remains.
  if (displayed.kind == shell::ShellChoice::Kind::Known && summary.resolution &&
      std::ranges::none_of(summary.detected,
                           [&](const shell::ShellEntry& e) { return e.kind == displayed.shell; }))
    displayed = shell::ShellChoice::automatic();
  // True for a stored custom line and also from the click on Custom until its line has been
  // checked and accepted.
  const bool custom = t.custom_mode || summary.choice.kind == shell::ShellChoice::Kind::Custom;

  ui::Div body = settings::card_body();
  body.child(card_heading(msg(en, MessageId::SettingsShell)));
  for (const shell::ShellOption& o : shell::picker_options(summary.detected)) {
    ShellChoiceItem item;
    bool selected = false;
    switch (o.kind) {
      case shell::ShellOption::Kind::Automatic:
        item = {ShellChoiceItem::Kind::Auto, o.automatic_name, {}};
        // While custom_mode is on, neither Automatic nor a known shell is marked, although one of
        // them may still be the stored choice.
        selected = !t.custom_mode && displayed.kind == shell::ShellChoice::Kind::Auto;
        break;
      case shell::ShellOption::Kind::Known:
        item = {ShellChoiceItem::Kind::Known, std::nullopt, o.shell};
        selected = !t.custom_mode && displayed.kind == shell::ShellChoice::Kind::Known &&
                   displayed.shell == o.shell;
        break;
      case shell::ShellOption::Kind::Custom:
        item = {ShellChoiceItem::Kind::Custom, std::nullopt, {}};
        selected = custom;
        break;
    }
    ui::Div slot = ui::div();
    // The slot keeps its 14 px even when empty, so the labels line up whether or not a row has the
    // check mark.
    slot.flex_none().w(px(14)).h(px(14));
    if (selected)
      slot.id("settings-shell-check")
          .child(
              ui::svg().path("icons/circle_check.svg").w(px(14)).h(px(14)).color(theme::accent()));
    ui::Div row = ui::div();
    // The click handler captures the item by value because it runs long after this loop iteration
    // has ended.
    row.id(item_id(item))
        .flex()
        .flex_row()
        .items_center()
        .gap(px(8))
        .py(px(4))
        .px(px(6))
        .rounded(px(6))
        .cursor_pointer()
        .hover([c = theme::background()](ui::StyleRefinement& s) { s.bg(c); })
        .on_click(cx.listener<ui::ClickEvent>(
            [item](SettingsView& v, const ui::ClickEvent&, ui::Window& w,
                   ui::Context<SettingsView>& c) { on_shell_choice_click(v, item, w, c); }))
        .child(std::move(slot))
        .child(ui::div()
                   .text_color(selected ? theme::text_strong() : theme::text())
                   .child(item_label(item, en)));
    body.child(std::move(row));
  }
  if (t.command_field) {
    // Done even while the field is hidden, so it has the right language when it appears.
    t.command_field->update(app, [&](TextField& f, ui::Context<TextField>& fcx) {
      f.set_placeholder(msg(en, MessageId::CustomShellPlaceholder), fcx);
    });
    if (custom) {
      body.child(ui::div().pl(px(22)).child(*t.command_field));
      // While a check is pending the status is neither Runs nor Failed, and no line is shown under
      // the field.
      if (t.check_status.kind == CommandCheck::Kind::Runs)
        body.child(note(i18n::runs_command_text(en, shown_text(t.check_status.program)),
                        theme::text_muted())
                       .ml(px(22)));
      else if (t.check_status.kind == CommandCheck::Kind::Failed)
        body.child(note(shell::program_not_found_text(en, shown_error(t.check_status.error)),
                        theme::danger_text())
                       .ml(px(22)));
    }
  }
  body.child(note(msg(en, MessageId::AppliesToNewTerminals), theme::text_muted()));
  if (summary.shell_override) body.child(note(msg(en, MessageId::ShellEnvOverride), theme::text()));
  if (t.save_failed)
    body.child(note(msg(en, MessageId::ShellChoiceNotSaved), theme::danger_text()));
  return body;
}

// Adds parts step by step and returns as soon as the rest does not apply. Standard mode shows only
// its name, and compatible mode adds the reason.
ui::AnyElement display_mode_card(SettingsView& view, bool en, ui::Context<SettingsView>& cx) {
  const startup::Decision& d = view.terminal_card().display;
  const bool compatible = d.mode == startup::RenderMode::Compatible;
  const bool by_switch = d.reason == startup::RenderReason::SetBySwitch;
  ui::Div body = settings::card_body();
  body.child(card_heading(msg(en, MessageId::Display)));
  body.child(
      ui::div()
          .text_color(theme::text())
          .child(msg(en, compatible ? MessageId::DisplayCompatible : MessageId::DisplayStandard)));
  if (!compatible) return body;
  body.child(
      note(msg(en, by_switch ? MessageId::DisplayCompatibleByEnv : MessageId::DisplayCompatibleWhy),
           theme::text_muted()));
  // A mode set by the switch gets the explanation but no button. For any other reason the button
  // is offered until its request has been stored.
  if (by_switch) return body;
  if (view.terminal_card().standard_mode_requested) {
    body.child(note(msg(en, MessageId::TakesEffectNextStart), theme::text_muted()));
  } else {
    ui::Div b = button::button("settings-try-standard", msg(en, MessageId::TryStandardDisplay),
                               true, false);
    b.on_click(cx.listener<ui::ClickEvent>(
        [](SettingsView& v, const ui::ClickEvent&, ui::Window&, ui::Context<SettingsView>& c) {
          on_try_standard_mode_click(v, c);
        }));
    body.child(ui::div().flex().flex_row().child(std::move(b)));
  }
  return body;
}

// Puts the page together from top to bottom: the shell card, the display card and then two cards
// of ordinary rows taken from the key tables above.
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx) {
  ui::App& app = cx.app();
  const bool en = english(app);
  ui::Div page = settings::section_page();
  page.child(card::section_title(msg(en, MessageId::Terminal)));
  ui::Div shell = card::card();
  shell.flex_none();  // the page scrolls; its cards keep their height
  shell.child(shell_card(view, en, cx));
  page.child(view.setting_row("shell", std::move(shell), app));
  ui::Div display = card::card();
  display.flex_none();  // the page scrolls; its cards keep their height
  display.child(display_mode_card(view, en, cx));
  page.child(view.setting_row("display", std::move(display), app));
  // No card is added when the view returns none for these keys.
  if (auto c = view.card_from_rows(kFirstCard, cx))
    page.child(ui::div().flex_none().child(std::move(*c)));
  // The rows are collected first, so that no empty card appears when every one of them is left
  // out.
  std::vector<ui::AnyElement> rows;
  for (std::string_view key : kSecondCard) {
    const SettingsRow* row = settings_search::row_entry(key);
    // A key without an entry in the settings search table is skipped, and the rows after it keep
    // their order.
    if (!row) continue;
    if (row->setting == SettingId::FontFamily)
      rows.push_back(font_row(view, *row, en, cx));
    else if (auto el = view.render_row(*row, cx))
      rows.push_back(std::move(*el));
  }
  if (!rows.empty()) {
    ui::Div c = card::card();
    c.flex_none();  // the page scrolls; its cards keep their height
    for (auto& r : rows) c.child(std::move(r));
    page.child(std::move(c));
  }
  return page;
}

}  // namespace terminal_cards
}  // namespace korvik
