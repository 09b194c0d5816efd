/*
 * Finds the shells a pane can start and turns a stored choice into a program with its arguments.
 * ShellEnvironment::read gathers the search path, the login shell and the bash startup file,
 * detect_shells makes an ordered list from them, and resolve picks from that list or parses a
 * command line, adding another detected shell as fallback. The list's order is the order of
 * preference, because the automatic choice and the fallback both take the first entry that fits.
 * Detection and parsing look at the disk through the FileTest they are given, while read() uses
 * the real environment and may write the startup file. Failures come back as values that say which
 * input was wrong.
 */
#include "model/shell/shell_catalogue.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>

#include "model/data_folder.h"
#include "model/file_store.h"
#include "platform/os/environment.h"

namespace korvik::shell {
namespace {

struct KindInfo {
  ShellKind kind;
  std::string_view json;
  std::string_view display;
};

// Rows stand in the order of the ShellKind values, because info() uses the value as the index. A
// row out of place would give a kind another kind's stored name and label.
constexpr KindInfo kKinds[] = {
    {ShellKind::Pwsh, "pwsh", "PowerShell 7"},
    {ShellKind::WindowsPowershell, "windows_powershell", "Windows PowerShell"},
    {ShellKind::Cmd, "cmd", "Command Prompt"},
    {ShellKind::GitBash, "git_bash", "Git Bash"},
    {ShellKind::Wsl, "wsl", "WSL"},
};

// The index is not range-checked, so a new ShellKind needs its row in kKinds before it is passed
// here.
const KindInfo& info(ShellKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The prompt hook keeps a prompt the user's profile defined and, after it, writes the
// current file-system location as an OSC 7 "file://" URL ended by ST. POSIX paths are
// split at '/' so each component is escaped on its own.
constexpr std::string_view kPromptHook =
    "if ($function:prompt) { $__korvikPrompt = $function:prompt; function global:prompt { $p = & "
    "$__korvikPrompt; "
    "$l = $ExecutionContext.SessionState.Path.CurrentLocation; if ($l.Provider.Name -eq "
    "'FileSystem') { "
    "[Console]::Write([char]27 + ']7;file://' + [System.Net.Dns]::GetHostName() + "
    "((($l.ProviderPath -split '/') | "
    "ForEach-Object { [uri]::EscapeDataString($_) }) -join '/') + [char]27 + '\\') }; $p } } else "
    "{ function "
    "global:prompt { $l = $ExecutionContext.SessionState.Path.CurrentLocation; if "
    "($l.Provider.Name -eq "
    "'FileSystem') { [Console]::Write([char]27 + ']7;file://' + [System.Net.Dns]::GetHostName() + "
    "((($l.ProviderPath -split '/') | ForEach-Object { [uri]::EscapeDataString($_) }) -join '/') + "
    "[char]27 + "
    "'\\') }; \"PS $($l.Path)> \" } }";

// Sourced by bash in place of ~/.bashrc: the user's own files run first, then the hook
// is put in front of whatever PROMPT_COMMAND they set. Bytes are escaped one by one so
// any folder name survives the URL.
constexpr std::string_view kBashRc =
    R"(# Korvik shell integration for bash: reports the working directory after every prompt.
[ -r /etc/bash.bashrc ] && . /etc/bash.bashrc
[ -r "$HOME/.bashrc" ] && . "$HOME/.bashrc"
__korvik_osc7() {
  local LC_ALL=C p="$PWD" out="" c i
  for ((i = 0; i < ${#p}; i++)); do
    c="${p:i:1}"
    case "$c" in
      [a-zA-Z0-9/._~-]) out+="$c" ;;
      *) printf -v c '%%%02X' "'$c"; out+="$c" ;;
    esac
  done
  printf '\033]7;file://%s%s\033\\' "${HOSTNAME:-}" "$out"
}
case ";${PROMPT_COMMAND:-};" in
  *";__korvik_osc7;"*) ;;
  *) PROMPT_COMMAND="__korvik_osc7${PROMPT_COMMAND:+;$PROMPT_COMMAND}" ;;
esac
)";

// The result is a view into the argument, so it lives no longer than the text it was cut from.
// Text that is all white space gives an empty view.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// "/usr/bin/bash" gives "bash", and a name without a slash comes back whole.
std::string_view base_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Git Bash and WSL are left out: they start when chosen by kind, but neither the automatic choice
// nor a fallback lands on them.
bool is_automatic_kind(const ShellEntry& entry) {
  // The login shell (no kind) stands where Command Prompt stands on Windows.
  return !entry.kind || *entry.kind == ShellKind::Pwsh ||
         *entry.kind == ShellKind::WindowsPowershell || *entry.kind == ShellKind::Cmd;
}

// Custom entries never appear in a detected list; an entry without a kind there is the
// login shell.
std::optional<ShellEntry> first_automatic(const std::vector<ShellEntry>& detected,
                                          std::string_view not_program) {
  for (const auto& entry : detected) {
    if (!is_automatic_kind(entry)) continue;
    // An empty not_program excludes nothing, which is how first_detected asks for the plain first
    // choice.
    if (!not_program.empty() && entry.program == not_program) continue;
    return entry;
  }
  return std::nullopt;
}

ResolveResult with_fallback(const std::vector<ShellEntry>& detected, ShellEntry entry) {
  // The fallback is looked up before the entry is moved into the result, since the lookup reads
  // entry.program.
  auto fallback = fallback_entry(detected, entry.program);
  return ShellResolution{std::move(entry), std::move(fallback)};
}

// A reading error of the choice's JSON tree: no line or column to name.
codec::ReadError json_error(codec::ReadErrorKind kind, std::string message) {
  return codec::ReadError{kind, std::move(message)};
}

}  // namespace

// The view points into the constant table, so callers may keep it.
std::string_view json_name(ShellKind kind) { return info(kind).json; }
std::string_view kind_display_name(ShellKind kind) { return info(kind).display; }
codec::Json to_json(ShellKind kind) { return std::string(json_name(kind)); }

// The inverse of to_json(ShellKind): names match exactly, case included. The error text lists the
// names by hand, so a new row in kKinds has to be added there as well.
std::expected<ShellKind, codec::ReadError> kind_from_json(const codec::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& k : kKinds)
      if (text == k.json) return k.kind;
    return std::unexpected(json_error(
        codec::ReadErrorKind::UnknownVariant,
        fmt::format("unknown variant `{}`, expected one of `pwsh`, `windows_powershell`, `cmd`, "
                    "`git_bash`, `wsl`",
                    text)));
  }
  return std::unexpected(
      json_error(codec::ReadErrorKind::InvalidType, "invalid type: expected a shell kind string"));
}

// Writes the field that belongs to the kind and no other, so a command line left in a choice of
// kind Known is not saved.
codec::Json to_json(const ShellChoice& choice) {
  codec::Json out = codec::Json::object();
  switch (choice.kind) {
    case ShellChoice::Kind::Auto:
      out["kind"] = "auto";
      break;
    case ShellChoice::Kind::Known:
      out["kind"] = "known";
      out["shell"] = to_json(choice.shell);
      break;
    case ShellChoice::Kind::Custom:
      out["kind"] = "custom";
      out["command_line"] = choice.command_line;
      break;
  }
  return out;
}

// Reads what to_json(ShellChoice) writes. Keys the kind does not use are ignored, and an error
// from the nested shell name is passed on unchanged.
std::expected<ShellChoice, codec::ReadError> choice_from_json(const codec::Json& value) {
  using K = codec::ReadErrorKind;
  if (!value.is_object())
    return std::unexpected(
        json_error(K::InvalidType, "invalid type: expected a shell choice object"));
  auto kind = value.find("kind");
  if (kind == value.end())
    return std::unexpected(json_error(K::MissingField, "missing field `kind`"));
  // A JSON value that is not a string compares unequal to each of these names, so a numeric kind
  // ends at the unknown variant error below.
  if (*kind == "auto") return ShellChoice::automatic();
  if (*kind == "known") {
    auto shell = value.find("shell");
    if (shell == value.end())
      return std::unexpected(json_error(K::MissingField, "missing field `shell`"));
    auto k = kind_from_json(*shell);
    if (!k) return std::unexpected(std::move(k.error()));
    return ShellChoice::known(*k);
  }
  if (*kind == "custom") {
    auto line = value.find("command_line");
    if (line == value.end())
      return std::unexpected(json_error(K::MissingField, "missing field `command_line`"));
    if (!line->is_string())
      return std::unexpected(
          json_error(K::InvalidType, "invalid type: expected a command line string"));
    return ShellChoice::custom(line->get<std::string>());
  }
  return std::unexpected(
      json_error(K::UnknownVariant, "unknown variant, expected one of `auto`, `known`, `custom`"));
}

ShellEnvironment ShellEnvironment::read() {
  ShellEnvironment env;
  // An unset or blank PATH leaves env.path at its default. The value is kept as it stands, because
  // find_program trims each piece itself.
  if (auto path = os::get_env("PATH"); path && !trim(*path).empty()) env.path = *path;
  env.program_files = "/opt/microsoft/powershell/7";
  auto shell = os::get_env("SHELL");
  // SHELL counts when it is an absolute path after trimming. A bare name such as "zsh" is not
  // looked up but replaced by /bin/sh.
  env.login_shell = shell && is_absolute_path(trim(*shell)) ? std::string(trim(*shell)) : "/bin/sh";

  // The rc file lives in the data folder so a shell can read it at any later time.
  if (auto data = paths::data_dir()) {
    auto dir = *data / "shell-integration";
    auto rc = dir / "bashrc";
    // A FIFO or a huge file planted there reads as out of date and is replaced.
    auto existing = file_store::read_bounded(rc, kBashRc.size());
    // The whole text is compared, so a change to kBashRc replaces a file written with the earlier
    // text.
    bool current =
        existing.status == file_store::FileRead::Status::Read && existing.bytes == kBashRc;
    if (!current) {
      static std::atomic<std::uint64_t> counter{0};
      auto written = file_store::write_atomically(
          rc, kBashRc, file_store::TempName::pid_and_counter(counter), true);
      current = written.has_value();
    }
    // Set only when the file is known to hold the current text. Without it login() starts bash
    // with plain "-i", so the user's own ~/.bashrc is still read.
    if (current) env.integration_dir = dir.string();
  }
  return env;
}

// Sets the arguments that each kind starts with. For both PowerShells "-Command" and the hook come
// last, because PowerShell takes what follows "-Command" as command text;
// local_pty::arguments_with_extra inserts extra arguments before it for the same reason. "-NoExit"
// keeps the shell open once the hook has been installed.
ShellEntry ShellEntry::make(ShellKind kind, std::string program) {
  ShellEntry entry{kind, std::move(program), {}, false};
  switch (kind) {
    case ShellKind::Pwsh:
    case ShellKind::WindowsPowershell:
      entry.args = {"-NoLogo", "-NoExit", "-Command", std::string(kPromptHook)};
      entry.shell_integration = true;
      break;
    case ShellKind::GitBash:
      entry.args = {"--login", "-i"};
      break;
    case ShellKind::Cmd:
    case ShellKind::Wsl:
      break;
  }
  return entry;
}

ShellEntry ShellEntry::login(const ShellEnvironment& env) {
  ShellEntry entry{std::nullopt, env.login_shell, {"-i"}, false};
  // The file name decides, so /bin/bash and /usr/local/bin/bash both get the integration, while
  // any other shell keeps "-i" alone.
  if (base_name(env.login_shell) == "bash" && env.integration_dir) {
    // Bash wants its long options ahead of the single-letter ones, so "-i" stays last.
    entry.args = {"--rcfile", *env.integration_dir + "/bashrc", "-i"};
    entry.shell_integration = true;
  }
  return entry;
}

std::string_view powershell_prompt_hook() { return kPromptHook; }
std::string_view bash_integration_rc() { return kBashRc; }

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Symbolic links are followed, and whatever exists and is not a directory passes. A failed stat,
// as on a dangling link, counts as no file.
bool is_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Returns at most two entries, PowerShell 7 ahead of the login shell, so the automatic choice
// prefers PowerShell when it is installed.
std::vector<ShellEntry> detect_shells(const ShellEnvironment& env, const FileTest& file_test) {
  std::vector<ShellEntry> found;
  auto pwsh = find_program("pwsh", env, file_test);
  // The fixed install folder is tried only after the search path has given nothing.
  if (!pwsh && env.program_files) {
    std::string candidate = *env.program_files + "/pwsh";
    if (file_test(candidate)) pwsh = candidate;
  }
  if (pwsh) found.push_back(ShellEntry::make(ShellKind::Pwsh, *pwsh));

  // The copy lets /bin/sh replace a login shell that does not exist, and login() then picks
  // arguments for the program that will really run. If /bin/sh is missing too, no login entry is
  // added and the list may be empty.
  ShellEnvironment login = env;
  if (!file_test(login.login_shell)) login.login_shell = "/bin/sh";
  if (file_test(login.login_shell)) found.push_back(ShellEntry::login(login));
  return found;
}

std::string display_name(const ShellEntry& entry) {
  if (entry.kind) return std::string(kind_display_name(*entry.kind));
  return std::string(base_name(entry.program));
}

// A name with a slash is tested as that one path; a bare name is tried in each PATH folder in turn
// and the first hit wins.
std::optional<std::string> find_program(std::string_view name, const ShellEnvironment& env,
                                        const FileTest& file_test) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    // Relative paths are never searched.
    if (!is_absolute_path(name)) return std::nullopt;
    std::string path(name);
    if (file_test(path)) return path;
    return std::nullopt;
  }
  std::string_view rest = env.path;
  // With PATH "/usr/bin/:bin:/opt" and the name "pwsh" this tries /usr/bin/pwsh, skips the
  // relative "bin" and tries /opt/pwsh. Empty pieces are skipped as well, so the current directory
  // is not searched.
  while (true) {
    auto colon = rest.find(':');
    std::string_view piece = trim(rest.substr(0, colon));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    if (is_absolute_path(piece)) {
      while (piece.size() > 1 && piece.back() == '/') piece.remove_suffix(1);
      std::string candidate(piece);
      // The root folder already ends in a slash; a second one would make "//pwsh".
      if (candidate != "/") candidate += '/';
      candidate += name;
      if (file_test(candidate)) return candidate;
    }
    // This has to come before the step past the colon: npos + 1 wraps to 0, so the last piece
    // would be searched again without end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Splits a line by Windows-style quoting rules: the program is read first with simple quoting,
// then each argument with backslash and quote escapes. The line `sh -c "a b"` gives sh, -c and a
// b.
std::expected<std::vector<std::string>, CommandLineError> split_command_line(
    std::string_view line) {
  using K = CommandLineError::Kind;
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && is_ws(line[i])) ++i;
  if (i == line.size()) return std::unexpected(CommandLineError{K::Empty, {}});

  std::vector<std::string> words;
  std::string program;
  // Within the program word a backslash is an ordinary character, and quotes serve only to let the
  // path hold spaces.
  if (line[i] == '"') {
    auto close = line.find('"', i + 1);
    if (close == std::string_view::npos)
      return std::unexpected(CommandLineError{K::UnclosedQuote, {}});
    program = std::string(line.substr(i + 1, close - i - 1));
    i = close + 1;
  } else {
    auto start = i;
    while (i < line.size() && !is_ws(line[i])) ++i;
    program = std::string(line.substr(start, i - start));
  }
  // Reached with an empty program by a line that starts with "", which is reported like a blank
  // line.
  if (program.empty()) return std::unexpected(CommandLineError{K::Empty, {}});
  words.push_back(std::move(program));

  while (true) {
    while (i < line.size() && is_ws(line[i])) ++i;
    if (i >= line.size()) return words;
    std::string arg;
    bool quoted = false;
    // Quotes may open and close anywhere within an argument, and the text around them joins into
    // one word. A lone "" gives an empty argument, which is kept.
    while (i < line.size()) {
      char c = line[i];
      // Backslashes are special only in front of a quote, where each pair gives one backslash and
      // an odd one left over makes the quote literal. So \" gives a quote, \\" gives one backslash
      // followed by a quote that opens or closes, and a\b stays as it is.
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // After an even count the quote is not consumed here; the next round handles it as a
          // delimiter.
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (!quoted) {
          quoted = true;
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          // A doubled quote inside quotes stands for one quote and leaves the quoting open: "a""b"
          // gives a"b.
          arg += '"';
          ++i;
        } else {
          quoted = false;
        }
        ++i;
        continue;
      }
      if (!quoted && is_ws(c)) break;
      arg += c;
      ++i;
    }
    if (quoted) return std::unexpected(CommandLineError{K::UnclosedQuote, {}});
    words.push_back(std::move(arg));
  }
}

std::expected<ShellEntry, CommandLineError> parse_custom_command_line(std::string_view line,
                                                                      const ShellEnvironment& env,
                                                                      const FileTest& file_test) {
  auto trimmed = trim(line);
  // The whole line is tried as one path first, so a path with spaces works without quotes:
  // "/opt/my shell/zsh" is found as it stands. If no such file exists, the line is split into
  // words.
  if (is_absolute_path(trimmed)) {
    if (auto found = find_program(trimmed, env, file_test))
      return ShellEntry{std::nullopt, *found, {}, false};
  }
  auto words = split_command_line(line);
  if (!words) return std::unexpected(words.error());
  auto found = find_program(words->front(), env, file_test);
  if (!found)
    return std::unexpected(
        CommandLineError{CommandLineError::Kind::ProgramNotFound, words->front()});
  // The entry has no kind and no shell integration, and its arguments are exactly those of the
  // line, even when the program is bash or pwsh.
  return ShellEntry{std::nullopt, *found,
                    std::vector<std::string>(words->begin() + 1, words->end()), false};
}

// A non-blank override wins over the stored choice. If it cannot be parsed or its program is not
// found, the result is an error and the choice is not tried; the error's kind tells whether the
// override or the choice was at fault.
ResolveResult resolve(const ShellChoice& choice, std::optional<std::string_view> override_line,
                      const std::vector<ShellEntry>& detected, const ShellEnvironment& env,
                      const FileTest& file_test) {
  if (override_line && !trim(*override_line).empty()) {
    auto entry = parse_custom_command_line(trim(*override_line), env, file_test);
    if (!entry) return std::unexpected(ResolveError{ResolveError::Kind::Override, entry.error()});
    return with_fallback(detected, std::move(*entry));
  }
  switch (choice.kind) {
    case ShellChoice::Kind::Auto:
      return first_detected(detected);
    case ShellChoice::Kind::Known:
      // The login shell has no kind and so matches no Known choice. A kind that is not detected
      // here, such as a stored "cmd", falls through to the automatic shell instead of failing.
      for (const auto& entry : detected)
        if (entry.kind == choice.shell) return with_fallback(detected, entry);
      return first_detected(detected);
    case ShellChoice::Kind::Custom: {
      auto entry = parse_custom_command_line(choice.command_line, env, file_test);
      if (!entry) return std::unexpected(ResolveError{ResolveError::Kind::Choice, entry.error()});
      return with_fallback(detected, std::move(*entry));
    }
  }
  // Each case above returns, so this is reached only when choice.kind holds none of the listed
  // values.
  return first_detected(detected);
}

ResolveResult first_detected(const std::vector<ShellEntry>& detected) {
  auto entry = first_automatic(detected, {});
  // An empty list, or one with nothing but Git Bash and WSL, ends here.
  if (!entry) return std::unexpected(ResolveError{});
  return with_fallback(detected, std::move(*entry));
}

// Gives the first automatic shell that runs another program; arguments play no part in the
// comparison. With pwsh and sh detected, pwsh falls back to sh and sh to pwsh, and when nothing
// else is detected there is no fallback.
std::optional<ShellEntry> fallback_entry(const std::vector<ShellEntry>& detected,
                                         std::string_view program) {
  // POSIX paths are case-sensitive: programs are compared exactly.
  return first_automatic(detected, program.empty() ? std::string_view("\0", 1) : program);
}

// The automatic option comes first, labelled with the shell it would start now, and the custom one
// last. The login shell has no kind and gets no row of its own: with PowerShell 7 and bash
// detected, the options are automatic (PowerShell 7), PowerShell 7 and custom.
std::vector<ShellOption> picker_options(const std::vector<ShellEntry>& detected) {
  std::vector<ShellOption> options;
  auto first = first_detected(detected);
  options.push_back({ShellOption::Kind::Automatic,
                     first ? std::optional<std::string>(display_name(first->entry)) : std::nullopt,
                     {}});
  for (const auto& entry : detected)
    if (entry.kind) options.push_back({ShellOption::Kind::Known, std::nullopt, *entry.kind});
  options.push_back({ShellOption::Kind::Custom, std::nullopt, {}});
  return options;
}

}  // namespace korvik::shell
