/*
 * Tells the user about a report and opens its folder if they agree. show_crash_report picks the
 * language, builds the message and asks through an SDL box. An empty answer means that no box
 * appeared, and the same text then goes to standard error. A Yes hands the report's folder to
 * xdg-open, which runs on its own while a detached thread collects its exit status.
 */
#include "app/src/crash/reporter.h"

#include <SDL2/SDL.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cstdio>
#include <optional>
#include <thread>

#include "model/crash_report/crash_report.h"
#include "model/i18n/language.h"
#include "platform/codec/utf8.h"
#include "platform/os/environment.h"
#include "platform/os/thread.h"
#include "platform/os/ui_language.h"

extern char** environ;

namespace korvik::crash {

namespace {

constexpr int kNo = 0;
constexpr int kYes = 1;

bool has_display() {
  return os::get_env_nonempty("DISPLAY") || os::get_env_nonempty("WAYLAND_DISPLAY");
}

// Yes, No, or nullopt when no box could be shown.
std::optional<bool> ask(const crash_report::ReporterMessage& message, bool english) {
  const std::string title = box_text(message.title);
  const std::string text = box_text(message.text);
  // Escape answers No and Return answers Yes.
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, kNo, english ? "No" : "Không"},
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, kYes, english ? "Yes" : "Có"},
  };
  const SDL_MessageBoxData data{SDL_MESSAGEBOX_ERROR,   nullptr, title.c_str(), text.c_str(),
                                SDL_arraysize(buttons), buttons, nullptr};
  // SDL shows the box from a child process of its own, which a busy machine sometimes
  // loses; a failed box is tried again before the text falls back to standard error.
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    int answer = -1;
    // Success means the box was shown, not that Yes was pressed. Any answer other than kYes,
    // including the initial -1, counts as No.
    if (SDL_ShowMessageBox(&data, &answer) == 0) return answer == kYes;
    std::fprintf(stderr, "korvik-desktop: the message box could not be shown: %s\n",
                 SDL_GetError());
    // Pauses only between attempts, so three failures cost two pauses, 400 ms in all.
    if (attempt < kAttempts) SDL_Delay(200);
  }
  return std::nullopt;
}

void open_folder(const std::filesystem::path& folder) {
  const std::string target = folder.string();
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(target.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Without a wait the ended child would stay a zombie while this process lives; waiting on a
  // detached thread keeps the caller from blocking until xdg-open ends.
  std::thread([pid] {
    os::prepare_thread("xdg-open-reap");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

std::string box_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The text is handed on through c_str(), which would end at the first NUL and lose the rest.
    if (c == '\0') c = ' ';
  }
  return out;
}

// With /tmp as the working folder, "crash.txt" becomes "/tmp/crash.txt" and gives "/tmp". If the
// path cannot be made absolute it is used as given, and a bare name, which has no parent, gives
// "/".
std::filesystem::path report_folder(const std::filesystem::path& report) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(report, ec);
  if (ec) absolute = report;
  std::filesystem::path folder = absolute.parent_path();
  return folder.empty() ? std::filesystem::path("/") : folder;
}

void show_crash_report(ReportViewKind kind, const std::filesystem::path& report) {
  auto lang = os::get_env("KORVIK_LANG");
  // A language value that is not valid UTF-8 is treated as unset, so the system's language
  // decides.
  if (lang && !codec::is_valid_utf8(*lang)) lang.reset();
  const bool english = i18n::english_from_env_or_system(
      lang ? std::optional<std::string_view>(*lang) : std::nullopt, os::user_default_ui_language());
  // Only the displayed path is converted to valid UTF-8; the folder is opened from the original
  // bytes, which may differ.
  const crash_report::ReporterMessage message = crash_report::reporter_message(
      english, kind == ReportViewKind::Window, codec::to_valid_utf8(report.string()));
  std::optional<bool> yes = has_display() ? ask(message, english) : std::nullopt;
  if (!yes) {
    // No box: the text where a person running it from a terminal sees it.
    std::fprintf(stderr, "%s\n\n%s\n", box_text(message.title).c_str(),
                 box_text(message.text).c_str());
    std::fflush(stderr);
    return;
  }
  if (*yes) open_folder(report_folder(report));
  SDL_Quit();
}

}  // namespace korvik::crash
