/*
 * Keeps the latest shell detection with the shell it resolves to, and turns it into the commands a
 * new terminal runs. A lookup takes a generation number under the lock, scans without it, then
 * publishes; the number decides whether its result is stored, partly used or dropped. Until
 * something is published, terminals start from the login shell. A missing custom or override
 * program gives way to the automatic pick.
 */
#include "model/shell/shell_state.h"

#include <thread>

#include "model/i18n/messages.h"
#include "model/settings/settings_store.h"
#include "platform/codec/utf8.h"
#include "platform/os/environment.h"
#include "platform/os/thread.h"

namespace korvik::shells {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// No path, an unreadable file, an absent or null member and an invalid value all end in the
// automatic choice.
ShellChoice stored_choice(const std::optional<std::filesystem::path>& settings_path) {
  if (!settings_path) return ShellChoice::automatic();
  auto read = settings_store::read(*settings_path);
  auto* doc = std::get_if<settings_store::Document>(&read);
  if (!doc) return ShellChoice::automatic();
  auto member = doc->object.find("shell");
  if (member == doc->object.end() || member->is_null()) return ShellChoice::automatic();
  auto choice = shell::choice_from_json(*member);
  return choice ? *choice : ShellChoice::automatic();
}

bool resolves_without_files(const ShellChoice& choice) {
  return choice.kind != ShellChoice::Kind::Custom;
}

// Auto and Known never touch the file system, so they may be resolved under the lock.
ResolveResult quick_resolve(const ShellChoice& choice, const std::vector<ShellEntry>& detected,
                            const ShellEnvironment& env) {
  // The file test always says no, so a custom line must not come here; callers check
  // resolves_without_files first.
  return shell::resolve(choice, std::nullopt, detected, env,
                        [](const std::string&) { return false; });
}

}  // namespace

std::shared_ptr<ShellState> ShellState::global() {
  static const std::shared_ptr<ShellState> state = [] {
    Config config;
    config.settings_path = settings_store::path();
    config.environment = ShellEnvironment::read();
    if (auto value = os::get_env("KORVIK_SHELL")) {
      // A value that is not valid UTF-8 counts as unset, like a blank one.
      if (codec::is_valid_utf8(*value) && !trim(*value).empty()) config.shell_override = *value;
    }
    return create(std::move(config));
  }();
  return state;
}

std::shared_ptr<ShellState> ShellState::create(Config config) {
  // make_shared cannot reach the private constructor. The state must be owned by a shared_ptr,
  // since start_lookup_locked calls shared_from_this.
  return std::shared_ptr<ShellState>(new ShellState(std::move(config)));
}

// config_ is declared before choice_, so it is already filled when the stored choice is read from
// its path.
ShellState::ShellState(Config config)
    : config_(std::move(config)), choice_(stored_choice(config_.settings_path)) {}

// The caller holds lock_. The thread gets copies of the choice and generation, and its shared_ptr
// keeps the state alive although the thread is detached; config_ is const and is read without the
// lock.
void ShellState::start_lookup_locked() {
  ++generation_;
  ++pending_;
  auto self = shared_from_this();
  auto choice = choice_;
  auto generation = generation_;
  try {
    std::thread([self, choice, generation] {
      os::prepare_thread("shell-lookup");
      const auto& env = self->config_.environment;
      auto detected = shell::detect_shells(env, self->config_.file_test);
      auto resolution = shell::resolve(choice, self->config_.shell_override, detected, env,
                                       self->config_.file_test);
      self->publish(generation, std::move(detected), std::move(resolution));
    }).detach();
  } catch (const std::system_error&) {
    --pending_;  // the generation stays raised; the next launch starts another
  }
}

void ShellState::publish(std::uint64_t g, std::vector<ShellEntry> detected,
                         ResolveResult resolution) {
  {
    std::lock_guard guard(lock_);
    if (pending_ > 0) --pending_;
    // Example without an override: lookup 1 runs while the choice changes to a known kind, which
    // raises generation_ to 2. Lookup 1 fails this test but beats published generation 0, so its
    // list is stored with the new choice resolved against it, and the restart below becomes
    // generation 3. A result no newer than the published one is dropped.
    if (g == generation_) {
      lookup_ = ShellLookup{std::move(detected), std::move(resolution)};
      published_generation_ = g;
    } else if (g > published_generation_) {
      // Newer than what is stored, but a newer one was requested meanwhile.
      if (!config_.shell_override && resolves_without_files(choice_)) {
        auto fresh = quick_resolve(choice_, detected, config_.environment);
        lookup_ = ShellLookup{std::move(detected), std::move(fresh)};
        published_generation_ = g;
      } else if (lookup_) {
        // The list can be refreshed, but a custom line or an override needs file tests, so the
        // earlier resolution stays for now.
        lookup_->detected = std::move(detected);
        published_generation_ = g;
      }
    }
    // Waiting for zero lets several quick changes of choice share one further lookup.
    if (restart_requested_ && pending_ == 0) {
      restart_requested_ = false;
      start_lookup_locked();
    }
  }
  lookup_published_.notify_all();
}

ShellSummary ShellState::summary() {
  std::lock_guard guard(lock_);
  ShellSummary out{{}, config_.shell_override, choice_, std::nullopt};
  if (lookup_) {
    out.detected = lookup_->detected;
    out.resolution = lookup_->resolution;
  }
  return out;
}

ShellChoice ShellState::choice() {
  std::lock_guard guard(lock_);
  return choice_;
}

ShellState::Counters ShellState::counters() {
  std::lock_guard guard(lock_);
  return {generation_, published_generation_, pending_, restart_requested_};
}

LaunchPlan launch_command_for_new_terminal(ShellState& state) {
  std::unique_lock guard(state.lock_);
  if (!state.lookup_ && state.pending_ == 0) state.start_lookup_locked();
  if (!state.waited_once_) {
    // Set before the wait, which releases the lock, so a second terminal opened meanwhile does not
    // wait as well.
    state.waited_once_ = true;
    state.lookup_published_.wait_for(guard, state.config_.first_wait,
                                     [&] { return state.lookup_.has_value(); });
  }
  const auto& env = state.config_.environment;
  if (!state.lookup_) {
    auto [command, fallback] = fallback_launch_command(env);
    return LaunchCommands{std::move(command), std::move(fallback), std::nullopt};
  }
  if (state.lookup_->resolution)
    return launch_plan(state.lookup_->resolution, state.lookup_->detected, env);
  // summary() takes lock_ again and the mutex is not recursive, so the error is copied and the
  // lock released first.
  auto resolution = state.lookup_->resolution;
  guard.unlock();
  return launch_plan(resolution, state.summary().detected, env);
}

std::expected<void, os::IoError> set_shell_choice(ShellState& state, ShellChoice choice) {
  std::lock_guard guard(state.lock_);
  // Written first: if this fails, the choice in memory stays as it was.
  auto written =
      settings_store::write(state.config_.settings_path, {{"shell", shell::to_json(choice)}});
  if (!written) return std::unexpected(written.error());
  if (!state.config_.shell_override && resolves_without_files(choice) && state.lookup_) {
    state.lookup_->resolution =
        quick_resolve(choice, state.lookup_->detected, state.config_.environment);
  }
  state.choice_ = std::move(choice);
  if (state.pending_ > 0) {
    // The pending lookup started with an older choice; raising the generation keeps it from
    // counting as the newest.
    ++state.generation_;
    state.restart_requested_ = true;
  } else {
    state.start_lookup_locked();
  }
  return {};
}

ShellSummary status_report(ShellState& state) {
  std::uint64_t generation;
  ShellChoice choice;
  {
    // Registers like a background lookup, so a choice changed during the scan leaves the next
    // lookup to be started by publish.
    std::lock_guard guard(state.lock_);
    ++state.generation_;
    ++state.pending_;
    generation = state.generation_;
    choice = state.choice_;
  }
  const auto& env = state.config_.environment;
  auto detected = shell::detect_shells(env, state.config_.file_test);
  auto resolution =
      shell::resolve(choice, state.config_.shell_override, detected, env, state.config_.file_test);
  // Built before publish takes both values by move; the caller gets its own result even when
  // publish drops it.
  ShellSummary summary{detected, state.config_.shell_override, choice, resolution};
  state.publish(generation, std::move(detected), std::move(resolution));
  return summary;
}

std::string label_or_default(const std::optional<std::string>& label, bool english,
                             std::string_view shell_name) {
  if (label && !trim(*label).empty()) return std::string(trim(*label));
  if (!trim(shell_name).empty()) return std::string(trim(shell_name));
  return std::string(i18n::text(english, i18n::MessageId::LocalShell));
}

std::pair<PtyCommand, PtyCommand> fallback_launch_command(const ShellEnvironment& env) {
  ShellEnvironment plain = env;
  plain.login_shell = "/bin/sh";
  return {PtyCommand::from_entry(ShellEntry::login(env)),
          PtyCommand::from_entry(ShellEntry::login(plain))};
}

LaunchPlan launch_plan(const ResolveResult& resolution, const std::vector<ShellEntry>& detected,
                       const ShellEnvironment& env) {
  auto commands = [](const shell::ShellResolution& r) {
    std::optional<PtyCommand> fallback;
    if (r.fallback) fallback = PtyCommand::from_entry(*r.fallback);
    return LaunchCommands{PtyCommand::from_entry(r.entry), std::move(fallback), std::nullopt};
  };
  if (resolution) return commands(*resolution);
  const auto& error = resolution.error();
  // Only a missing program is replaced; an empty line or an open quote goes back to the caller as
  // an error.
  if (error.kind == ResolveError::Kind::NoShell ||
      error.line.kind != shell::CommandLineError::Kind::ProgramNotFound) {
    return std::unexpected(error);
  }
  auto automatic = shell::first_detected(detected);
  // The first error is returned because it names the missing program, which a plain lack of shells
  // would not.
  if (!automatic) return std::unexpected(error);
  auto plan = commands(*automatic);
  plan.replaced = shell::display_name(ShellEntry{std::nullopt, error.line.program, {}, false});
  (void)env;
  return plan;
}

}  // namespace korvik::shells
