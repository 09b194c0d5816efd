// The model of local shells: which shells this machine offers and in which order, how
// each is started (program, arguments and the prompt hook that reports the working
// directory through OSC 7), the user's shell choice in JSON, how a typed command line
// becomes a program with arguments, and which shell a new terminal starts with a second
// one to fall back to.
//
// Everything here is a pure function of its inputs (an environment snapshot, a file test
// and the choice); the cache and the lookup thread live in shell_state.h.
//
// Linux: the catalogue keeps its five kinds, but only PowerShell 7 ("pwsh") can be
// detected. Where Windows would start Command Prompt (the automatic pick without a
// PowerShell, and the fallback), the detected list ends with the user's login shell as
// an entry without a kind, started interactive with our OSC 7 hook where the shell
// allows it. Paths are POSIX paths and PATH is split at ':'.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/strict_json.h"

namespace korvik::shell {

enum class ShellKind : std::uint8_t { Pwsh, WindowsPowershell, Cmd, GitBash, Wsl };

inline constexpr std::array<ShellKind, 5> kAllKinds = {ShellKind::Pwsh,
                                                       ShellKind::WindowsPowershell, ShellKind::Cmd,
                                                       ShellKind::GitBash, ShellKind::Wsl};

std::string_view json_name(ShellKind kind);
std::string_view kind_display_name(ShellKind kind);
codec::Json to_json(ShellKind kind);
// Exactly the five JSON names; anything else is an UnknownVariant error naming them (or
// InvalidType for no text).
std::expected<ShellKind, codec::ReadError> kind_from_json(const codec::Json& value);

struct ShellChoice {
  enum class Kind : std::uint8_t { Auto, Known, Custom };
  Kind kind = Kind::Auto;
  ShellKind shell = ShellKind::Pwsh;  // Known only
  std::string command_line;           // Custom only, exactly as typed

  static ShellChoice automatic() { return {}; }
  static ShellChoice known(ShellKind k) { return {Kind::Known, k, {}}; }
  static ShellChoice custom(std::string line) {
    return {Kind::Custom, ShellKind::Pwsh, std::move(line)};
  }
  bool operator==(const ShellChoice&) const = default;
};

codec::Json to_json(const ShellChoice& choice);
// InvalidType, MissingField or UnknownVariant, with the text that names the member.
std::expected<ShellChoice, codec::ReadError> choice_from_json(const codec::Json& value);

// What detection and program lookup read, taken once as a snapshot.
struct ShellEnvironment {
  std::string path;                            // PATH, empty when unset or blank
  std::optional<std::string> program_files;    // where PowerShell 7 installs outside PATH
  std::string login_shell;                     // $SHELL when absolute, else /bin/sh
  std::optional<std::string> integration_dir;  // folder of our shell rc files, when written

  // Reads the variables and writes the shell-integration files into the data folder.
  static ShellEnvironment read();
};

// A path test handed down so tests can describe a machine.
using FileTest = std::function<bool(const std::string&)>;

struct ShellEntry {
  std::optional<ShellKind> kind;  // none for a custom line or the login shell
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;
  bool shell_integration = false;

  // The kind's arguments and integration flag.
  static ShellEntry make(ShellKind kind, std::string program);
  // The login shell as the stand-in for Command Prompt.
  static ShellEntry login(const ShellEnvironment& env);
  bool operator==(const ShellEntry&) const = default;
};

// The prompt hook of the PowerShell kinds, one line.
std::string_view powershell_prompt_hook();
// The bash rc file that sources the user's own start-up files and adds the OSC 7 hook.
std::string_view bash_integration_rc();

bool is_absolute_path(std::string_view path);
// True for an existing file that is not a folder (links followed).
bool is_file(const std::string& path);

std::vector<ShellEntry> detect_shells(const ShellEnvironment& env, const FileTest& file_test);
std::string display_name(const ShellEntry& entry);
std::optional<std::string> find_program(std::string_view name, const ShellEnvironment& env,
                                        const FileTest& file_test);

struct CommandLineError {
  enum class Kind : std::uint8_t { Empty, UnclosedQuote, ProgramNotFound };
  Kind kind = Kind::Empty;
  std::string program;  // ProgramNotFound: the name as written
  bool operator==(const CommandLineError&) const = default;
};

// The Windows C run-time rules, kept exactly so a line means the same on every platform.
std::expected<std::vector<std::string>, CommandLineError> split_command_line(std::string_view line);
std::expected<ShellEntry, CommandLineError> parse_custom_command_line(std::string_view line,
                                                                      const ShellEnvironment& env,
                                                                      const FileTest& file_test);

struct ShellResolution {
  ShellEntry entry;
  std::optional<ShellEntry> fallback;
  bool operator==(const ShellResolution&) const = default;
};

struct ResolveError {
  enum class Kind : std::uint8_t { NoShell, Choice, Override };
  Kind kind = Kind::NoShell;
  CommandLineError line;  // Choice and Override
  bool operator==(const ResolveError&) const = default;
};

using ResolveResult = std::expected<ShellResolution, ResolveError>;

ResolveResult resolve(const ShellChoice& choice, std::optional<std::string_view> override_line,
                      const std::vector<ShellEntry>& detected, const ShellEnvironment& env,
                      const FileTest& file_test);
ResolveResult first_detected(const std::vector<ShellEntry>& detected);
std::optional<ShellEntry> fallback_entry(const std::vector<ShellEntry>& detected,
                                         std::string_view program);

struct ShellOption {
  enum class Kind : std::uint8_t { Automatic, Known, Custom };
  Kind kind = Kind::Automatic;
  std::optional<std::string> automatic_name;  // Automatic
  ShellKind shell = ShellKind::Pwsh;          // Known
  bool operator==(const ShellOption&) const = default;
};

std::vector<ShellOption> picker_options(const std::vector<ShellEntry>& detected);

}  // namespace korvik::shell
