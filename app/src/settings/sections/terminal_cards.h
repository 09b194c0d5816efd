// The Terminal section: the shell card (which shell new terminals start: automatic, a
// detected shell or a custom command line checked while it is typed), the display card
// (this run's display mode, with a way back to the standard mode) and the cards of
// ordinary rows, the font row with its picker among them.
//
// The card's background work: one "shell-line-check" thread per settings view parses
// the typed line off the UI thread, keeping only the newest request of a burst; a
// "shell-refresh" thread re-detects the installed shells each time the settings open.
// Both report back through posted UI tasks that hold a weak handle of the view, and a
// generation number drops the verdicts of lines typed over since.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/src/startup.h"
#include "app/src/widgets/picker.h"
#include "app/src/widgets/text_field.h"
#include "model/shell/shell_catalogue.h"
#include "model/shell/shell_state.h"
#include "platform/ui/app.h"
#include "platform/ui/element.h"

namespace korvik {

class SettingsView;

// What the card shows under the command field.
struct CommandCheck {
  enum class Kind : std::uint8_t { Idle, Runs, Failed };
  Kind kind = Kind::Idle;
  std::string program;            // Runs: the resolved program
  shell::CommandLineError error;  // Failed
  bool operator==(const CommandCheck&) const = default;
};

struct LineCheckRequest {
  std::uint64_t generation = 0;
  std::string line;
};

struct LineCheckOutcome {
  std::uint64_t generation = 0;
  std::string line;
  std::expected<std::string, shell::CommandLineError> result;  // the program path
};

// The request channel of the line-check worker. It holds only the newest request: the
// worker checks the last line of a burst once. Dropping the sending end ends the worker.
class LineCheckChannel {
 public:
  // False once the worker has ended.
  bool send(LineCheckRequest request);
  // Blocks for the next request; none once the sender is gone.
  std::optional<LineCheckRequest> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::optional<LineCheckRequest> newest_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

class LineCheckSender {
 public:
  explicit LineCheckSender(std::shared_ptr<LineCheckChannel> channel)
      : channel_(std::move(channel)) {}
  ~LineCheckSender() { channel_->close_sender(); }
  LineCheckSender(const LineCheckSender&) = delete;
  LineCheckSender& operator=(const LineCheckSender&) = delete;
  bool send(LineCheckRequest request) { return channel_->send(std::move(request)); }

 private:
  std::shared_ptr<LineCheckChannel> channel_;
};

namespace terminal_cards {
// This run's display mode as start-up decided it; standard when nothing was decided.
startup::Decision run_decision();
}  // namespace terminal_cards

// The Terminal section's fields of the settings view.
struct TerminalCardState {
  CommandCheck check_status;
  std::string last_checked_line;
  std::optional<ui::Entity<TextField>> command_field;
  std::uint64_t check_generation = 0;
  std::unique_ptr<LineCheckSender> line_check_sender;
  bool custom_mode = false;
  bool refresh_running = false;
  bool save_failed = false;
  // The font picker with the view's subscription to it, made on the section's first render.
  std::optional<std::pair<ui::Entity<Picker>, ui::Subscription>> font_picker;
  bool standard_mode_requested = false;
  // This run's display mode, as start-up decided it (it does not change while running).
  startup::Decision display = terminal_cards::run_decision();
  // The shell state the card reads and writes; none: the process's.
  std::shared_ptr<shells::ShellState> shell_state;
};

namespace terminal_cards {

inline constexpr const char* kLogTarget = "korvik_desktop::ui::settings::sections::terminal_cards";

// Which row of the shell card.
struct ShellChoiceItem {
  enum class Kind : std::uint8_t { Auto, Known, Custom };
  Kind kind = Kind::Auto;
  std::optional<std::string> automatic_name;  // Auto: the label's shell name
  shell::ShellKind shell = shell::ShellKind::Pwsh;
};

std::shared_ptr<shells::ShellState> shell_state(const SettingsView& view);

// The view's command field with its observer and event subscription.
std::pair<ui::Entity<TextField>, std::vector<ui::Subscription>> new_command_field(
    ui::Context<SettingsView>& cx);
void sync_command_field(SettingsView& view, ui::Context<SettingsView>& cx);
void refresh_shells(SettingsView& view, ui::Context<SettingsView>& cx);
void apply_shell_refresh(SettingsView& view, ui::Context<SettingsView>& cx);
void check_command_line(SettingsView& view, bool force, ui::Context<SettingsView>& cx);
void apply_command_check(SettingsView& view, const LineCheckOutcome& outcome,
                         ui::Context<SettingsView>& cx);

// The clicks of the cards.
void on_shell_choice_click(SettingsView& view, const ShellChoiceItem& item, ui::Window& window,
                           ui::Context<SettingsView>& cx);
void on_try_standard_mode_click(SettingsView& view, ui::Context<SettingsView>& cx);
void on_font_family_picked(const std::string& value, ui::App& app);

ui::Div card_heading(std::string text);
ui::AnyElement shell_card(SettingsView& view, bool english, ui::Context<SettingsView>& cx);
ui::AnyElement display_mode_card(SettingsView& view, bool english, ui::Context<SettingsView>& cx);
ui::AnyElement render_section(SettingsView& view, ui::Context<SettingsView>& cx);

}  // namespace terminal_cards
}  // namespace korvik
