/*
 * Builds the user texts that carry values, by filling a template pair, English first and
 * Vietnamese second, with the caller's values. Some templates also take a fixed catalogue text as
 * their first value, so those words stay the same as elsewhere in the UI. The code helpers at the
 * end work on characters rather than bytes: `device_code_text` relies on `group_code`, which trims
 * the code and joins the pieces from `chunk_text`. The functions keep no state and return new
 * strings, except `save_access_failed_text`, which returns a view of the catalogue text.
 */
#include "model/i18n/formatting.h"

#include "model/i18n/messages.h"
#include "model/i18n/template_text.h"
#include "model/text/utf8_text.h"

namespace korvik::i18n {
namespace {

constexpr TemplateText kAddedFrom{"Added from {}", "Thêm từ {}"};
constexpr TemplateText kBaseLabel{"Base: {}", "Gốc: {}"};
constexpr TemplateText kCodeSent{
    "We sent a 6-digit code to {}. If it isn't there in a minute, check your spam folder.",
    "Đã gửi mã 6 chữ số tới {}. Nếu sau một phút chưa thấy, hãy xem cả thư rác."};
constexpr TemplateText kResendCountdown{"Resend code in {} s", "Gửi lại mã sau {} giây"};
constexpr TemplateText kMinVersion{"Version {} or newer is required", "Cần phiên bản {} trở lên"};
// Placeholders carry no numbers, so both languages must name the failed shell first and the
// running one second. A translation that needs the other order cannot simply swap the words.
constexpr TemplateText kShellFallback{"{} couldn't start, so {} is running instead.",
                                      "Không khởi động được {}, đang dùng {}."};
constexpr TemplateText kPasteLinesConfirm{
    "Paste {} lines? Each line will run as a command right away.",
    "Dán {} dòng? Mỗi dòng sẽ chạy ngay như một lệnh."};
constexpr TemplateText kWantsControl{"{} wants to control this PC", "{} muốn điều khiển PC này"};
constexpr TemplateText kRunsCommand{"Runs {}.", "Sẽ chạy {}."};
// The two languages take different numbers of values: English has only the machine, Vietnamese has
// the catalogue's `RequestAccess` text and then the machine. `request_access_to_text` must pass
// values to match.
constexpr TemplateText kRequestAccessTo{"Request access to {}", "{} {}"};
constexpr TemplateText kUpdateAvailable{"{}: {}", "{} {}"};
constexpr TemplateText kWithDetail{"{}: {}", "{}: {}"};
constexpr TemplateText kAutomatic{"Automatic", "Tự động"};
constexpr TemplateText kAutomaticNamed{"Automatic ({})", "Tự động ({})"};
constexpr TemplateText kThemePair{"Light: {} · Dark: {}", "Sáng: {} · Tối: {}"};

// A catalogue text, followed by ": " and the trimmed detail when there is one.
std::string message_with_detail(bool english, MessageId id, std::string_view detail) {
  // A detail of nothing but white space counts as absent, so the text never ends in a dangling ":
  // ".
  const auto trimmed = trim_white_space(detail);
  if (trimmed.empty()) return std::string(text(english, id));
  return fill(english, kWithDetail, text(english, id), trimmed);
}

}  // namespace

std::string added_from_text(bool english, std::string_view source) {
  return fill(english, kAddedFrom, source);
}

std::string base_label(bool english, std::string_view base) {
  return fill(english, kBaseLabel, base);
}

std::string code_sent_text(bool english, std::string_view email) {
  return fill(english, kCodeSent, email);
}

std::string resend_countdown_text(bool english, std::uint64_t seconds) {
  return fill(english, kResendCountdown, seconds);
}

std::string min_version_text(bool english, std::string_view version) {
  return fill(english, kMinVersion, version);
}

std::string shell_fallback_text(bool english, std::string_view failed_shell,
                                std::string_view running_shell) {
  return fill(english, kShellFallback, failed_shell, running_shell);
}

std::string paste_lines_confirm_text(bool english, std::uint64_t lines) {
  return fill(english, kPasteLinesConfirm, lines);
}

std::string wants_control_text(bool english, std::string_view device) {
  return fill(english, kWantsControl, device);
}

std::string runs_command_text(bool english, std::string_view command) {
  return fill(english, kRunsCommand, command);
}

std::string request_access_to_text(bool english, std::string_view machine) {
  // English has the verb in the template itself, so passing the catalogue text as well would put
  // it where the machine name belongs.
  if (english) return fill(english, kRequestAccessTo, machine);
  return fill(english, kRequestAccessTo, text(english, MessageId::RequestAccess), machine);
}

std::string update_available_text(bool english, std::string_view version) {
  return fill(english, kUpdateAvailable, text(english, MessageId::UpdateAvailable), version);
}

std::string sign_in_failed_text(bool english, std::string_view detail) {
  return message_with_detail(english, MessageId::LoginFailed, detail);
}

std::string_view save_access_failed_text(bool english) {
  return text(english, MessageId::SaveLinkFailed);
}

std::string save_access_failed_detail_text(bool english, std::string_view detail) {
  return message_with_detail(english, MessageId::SaveLinkFailed, detail);
}

// No name and an empty name differ: the first gives "Automatic", the second "Automatic ()". A
// caller without a name must pass an empty optional, not an empty string.
std::string automatic_shell_text(bool english, std::optional<std::string_view> shell_name) {
  if (!shell_name) return fill(english, kAutomatic);
  return fill(english, kAutomaticNamed, *shell_name);
}

std::string theme_pair_text(bool english, std::string_view light, std::string_view dark) {
  // The names are compared exactly, so two that differ only in letter case are shown as a pair.
  if (light == dark) return std::string(light);
  return fill(english, kThemePair, light, dark);
}

std::string device_code_text(bool english, std::string_view code) {
  return fill(english, kWithDetail, text(english, MessageId::YourDeviceCode), group_code(code));
}

std::string group_code(std::string_view code) {
  std::string grouped;
  for (const auto& group : chunk_text(trim_white_space(code), 4)) {
    // The separator goes before each group but the first, which leaves no space at the end. With
    // "ABCD1234EF" the result is "ABCD 1234 EF".
    if (!grouped.empty()) grouped += ' ';
    grouped += group;
  }
  return grouped;
}

std::vector<std::string> chunk_text(std::string_view characters, std::size_t group_size) {
  std::vector<std::string> groups;
  // A step of 0 would never advance the loop below, which would add empty groups without end.
  if (group_size == 0) return groups;
  const auto chars = split_characters(characters);
  // Ten characters in groups of 4 start at 0, 4 and 8 and give lengths 4, 4 and 2; the inner bound
  // on `chars.size()` is what lets the last group be short.
  for (std::size_t i = 0; i < chars.size(); i += group_size) {
    std::string group;
    for (std::size_t j = i; j < chars.size() && j < i + group_size; ++j) group += chars[j];
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string split_six_char_code(std::string_view code) {
  const auto trimmed = trim_white_space(code);
  const auto chars = split_characters(trimmed);
  // Counts characters, not bytes, so a code with a multi-byte character is still recognised, and
  // one of six bytes but fewer characters is left unsplit.
  if (chars.size() != 6) return std::string(trimmed);
  // The views are consecutive in `trimmed`, so the halves are plain substrings.
  const std::size_t half = static_cast<std::size_t>(chars[3].data() - trimmed.data());
  // `half` is a byte offset: 3 for "ABCDEF", giving "ABC DEF", but 4 when one of the first three
  // characters takes two bytes.
  return fmt::format("{} {}", trimmed.substr(0, half), trimmed.substr(half));
}

}  // namespace korvik::i18n
