/*
 * Turns a failed shell start into the text shown to the user, in English or Vietnamese. An
 * override problem puts its prefix before the command-line text, so both entry points share one
 * wording for empty lines, open quotes and missing programs. The helpers decide whether a missing
 * program was typed as a relative path, which earns its own hint.
 */
#include "model/shell/shell_problem_text.h"

#include "model/i18n/messages.h"
#include "model/i18n/template_text.h"
#include "model/shell/shell_catalogue.h"

namespace korvik::shell {
namespace {

using i18n::fill;
using i18n::MessageId;
using i18n::TemplateText;

constexpr TemplateText kEmptyLine{"Type a command line, for example zsh -l.",
                                  "Nhập một dòng lệnh, ví dụ zsh -l."};
constexpr TemplateText kUnclosedQuote{"A closing quotation mark is missing.",
                                      "Thiếu dấu ngoặc kép đóng."};
// The first gap takes the bare file name and the second the program as typed, so a translation
// must keep that order.
constexpr TemplateText kUseFullPath{"Use a full path such as C:\\…\\{} instead of {}.",
                                    "Hãy ghi đường dẫn đầy đủ, ví dụ C:\\…\\{}, thay cho {}."};
constexpr TemplateText kProgramNotFound{"Can't find the program {}.",
                                        "Không tìm thấy chương trình {}."};
constexpr TemplateText kOverridePrefix{"KORVIK_SHELL: {}", "KORVIK_SHELL: {}"};

constexpr std::string_view kPathSeparators = "\\/:";

bool is_slash(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:\x", "C:/x", or a UNC-style "\\server".
bool is_absolute_windows_path(std::string_view path) {
  if (path.size() < 3) return false;
  if (is_ascii_letter(path[0]) && path[1] == ':' && is_slash(path[2])) return true;
  return is_slash(path[0]) && is_slash(path[1]) && !is_slash(path[2]);
}

// Hides the catalogue's function of the same name for callers inside this unnamed namespace, and
// accepts the Windows forms on POSIX as well.
bool is_absolute_path(std::string_view path) {
#ifdef _WIN32
  return is_absolute_windows_path(path);
#else
  // Here a POSIX root path is absolute too; it must not be taken for a relative one.
  return is_absolute_windows_path(path) || (!path.empty() && path[0] == '/');
#endif
}

// A bare name such as zsh has no separator and is not relative; bin/zsh is, and so is C:zsh,
// because no slash follows the colon.
bool is_relative_path(std::string_view program) {
  return program.find_first_of(kPathSeparators) != std::string_view::npos &&
         !is_absolute_path(program);
}

}  // namespace

std::string program_not_found_text(bool english, const CommandLineError& problem) {
  switch (problem.kind) {
    case CommandLineError::Kind::Empty:
      return fill(english, kEmptyLine);
    case CommandLineError::Kind::UnclosedQuote:
      return fill(english, kUnclosedQuote);
    case CommandLineError::Kind::ProgramNotFound:
      break;
  }
  const std::string_view program = problem.program;
  if (!is_relative_path(program)) return fill(english, kProgramNotFound, program);
  // For bin/zsh this leaves zsh; is_relative_path has already proved that a separator exists.
  const auto file_name = program.substr(program.find_last_of(kPathSeparators) + 1);
  return fill(english, kUseFullPath, file_name, program);
}

std::string shell_problem_text(bool english, const ResolveError& problem) {
  switch (problem.kind) {
    case ResolveError::Kind::NoShell:
      return std::string(i18n::text(english, MessageId::NoShellFound));
    case ResolveError::Kind::Choice:
      return program_not_found_text(english, problem.line);
    case ResolveError::Kind::Override:
      break;
  }
  return fill(english, kOverridePrefix, program_not_found_text(english, problem.line));
}

}  // namespace korvik::shell
