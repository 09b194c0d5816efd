/*
 * Compares user-facing sentences in English and Vietnamese with their exact expected text. Most
 * tests are tables whose rows go through the same function once per language, selected by a bool
 * that is true for English. The first tests cover templates with inserted values and the grouping
 * of codes. The others cover the choice of message: from a server error code, where the answer
 * depends on which screen asks, and from a shell that could not be resolved.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/i18n/error_text.h"
#include "model/i18n/formatting.h"
#include "model/i18n/messages.h"
#include "model/shell/shell_catalogue.h"
#include "model/shell/shell_problem_text.h"

namespace korvik::i18n {
namespace {

// One row: a call with its arguments already filled in, and the sentence it must give in each
// language.
struct FormatCase {
  const char* name;
  // Wrapping the call lets one table hold functions that take a string, a number, an optional or
  // no value at all; the language is the only argument left open.
  std::function<std::string(bool english)> make;
  std::string english;
  std::string vietnamese;
};

TEST(I18nFormat, TemplatesInBothLanguages) {
  // Several rows pin edge cases. Error details are trimmed, and a blank one removes the colon too.
  // A missing shell name gives "Automatic", but an empty one still prints its brackets. A theme
  // pair with equal names shrinks to the single name. The device code is trimmed and then grouped
  // in fours.
  const std::vector<FormatCase> cases = {
      {"added_from", [](bool en) { return added_from_text(en, "iTerm"); }, "Added from iTerm",
       "Thêm từ iTerm"},
      {"base", [](bool en) { return base_label(en, "Nord"); }, "Base: Nord", "Gốc: Nord"},
      {"code_sent", [](bool en) { return code_sent_text(en, "a@b.test"); },
       "We sent a 6-digit code to a@b.test. If it isn't there in a minute, check your spam folder.",
       "Đã gửi mã 6 chữ số tới a@b.test. Nếu sau một phút chưa thấy, hãy xem cả thư rác."},
      {"resend", [](bool en) { return resend_countdown_text(en, 42); }, "Resend code in 42 s",
       "Gửi lại mã sau 42 giây"},
      {"min_version", [](bool en) { return min_version_text(en, "1.8.0"); },
       "Version 1.8.0 or newer is required", "Cần phiên bản 1.8.0 trở lên"},
      {"fallback", [](bool en) { return shell_fallback_text(en, "pwsh", "cmd"); },
       "pwsh couldn't start, so cmd is running instead.",
       "Không khởi động được pwsh, đang dùng cmd."},
      {"paste_lines", [](bool en) { return paste_lines_confirm_text(en, 3); },
       "Paste 3 lines? Each line will run as a command right away.",
       "Dán 3 dòng? Mỗi dòng sẽ chạy ngay như một lệnh."},
      {"wants_control", [](bool en) { return wants_control_text(en, "Pixel"); },
       "Pixel wants to control this PC", "Pixel muốn điều khiển PC này"},
      // Values are inserted verbatim, braces included.
      {"runs_command", [](bool en) { return runs_command_text(en, "echo {}"); }, "Runs echo {}.",
       "Sẽ chạy echo {}."},
      {"request_access", [](bool en) { return request_access_to_text(en, "Mac mini"); },
       "Request access to Mac mini", "Xin quyền truy cập Mac mini"},
      {"update", [](bool en) { return update_available_text(en, "1.8.0"); },
       "Update available: 1.8.0", "Có bản cập nhật 1.8.0"},
      {"sign_in_failed", [](bool en) { return sign_in_failed_text(en, "  bad password \n"); },
       "Sign-in failed: bad password", "Đăng nhập không thành công: bad password"},
      {"sign_in_failed_blank", [](bool en) { return sign_in_failed_text(en, " \t"); },
       "Sign-in failed", "Đăng nhập không thành công"},
      {"save_access", [](bool en) { return std::string(save_access_failed_text(en)); },
       "Could not save the access", "Không lưu được quyền truy cập"},
      {"save_access_detail",
       [](bool en) { return save_access_failed_detail_text(en, " disk full "); },
       "Could not save the access: disk full", "Không lưu được quyền truy cập: disk full"},
      {"save_access_detail_blank", [](bool en) { return save_access_failed_detail_text(en, ""); },
       "Could not save the access", "Không lưu được quyền truy cập"},
      {"automatic", [](bool en) { return automatic_shell_text(en, std::nullopt); }, "Automatic",
       "Tự động"},
      {"automatic_named", [](bool en) { return automatic_shell_text(en, "PowerShell 7"); },
       "Automatic (PowerShell 7)", "Tự động (PowerShell 7)"},
      {"automatic_empty_name", [](bool en) { return automatic_shell_text(en, ""); }, "Automatic ()",
       "Tự động ()"},
      {"theme_pair", [](bool en) { return theme_pair_text(en, "Korvik Light", "Korvik"); },
       "Light: Korvik Light · Dark: Korvik", "Sáng: Korvik Light · Tối: Korvik"},
      {"theme_pair_same", [](bool en) { return theme_pair_text(en, "Nord", "Nord"); }, "Nord",
       "Nord"},
      {"device_code", [](bool en) { return device_code_text(en, " ABCD1234 "); },
       "Your device code: ABCD 1234", "Mã thiết bị của bạn: ABCD 1234"},
  };
  // The row's name goes into the failure message, since the sentences alone may not tell which
  // template broke.
  for (const auto& c : cases) {
    EXPECT_EQ(c.make(true), c.english) << c.name;
    EXPECT_EQ(c.make(false), c.vietnamese) << c.name;
  }
}

TEST(I18nFormat, CodeGrouping) {
  // Both functions trim first. group_code cuts after every fourth character, so "ABCDEFGHIJ"
  // becomes "ABCD EFGH IJ". split_six_char_code acts on codes of exactly six characters: " AB12CD
  // " becomes "AB1 2CD", while five or seven characters come back whole. The accented row has six
  // characters in ten bytes, so counting bytes would leave it unsplit.
  struct Case {
    std::string_view code;
    std::string grouped;
    std::string split_six;
  };
  const Case cases[] = {
      {"ABCD1234", "ABCD 1234", "ABCD1234"},
      {"ABCDEFGHIJ", "ABCD EFGH IJ", "ABCDEFGHIJ"},
      {" AB12CD ", "AB12 CD", "AB1 2CD"},
      {"AB12C", "AB12 C", "AB12C"},
      {"AB12CDE", "AB12 CDE", "AB12CDE"},
      {"ĐÊ12ÂƠ", "ĐÊ12 ÂƠ", "ĐÊ1 2ÂƠ"},  // characters, not bytes
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_code(c.code), c.grouped) << c.code;
    EXPECT_EQ(split_six_char_code(c.code), c.split_six) << c.code;
  }
  // Empty text gives no pieces rather than one empty piece.
  EXPECT_TRUE(chunk_text("", 4).empty());
  // The last piece may be shorter than the chunk size.
  EXPECT_EQ(chunk_text("abcde", 2), (std::vector<std::string>{"ab", "cd", "e"}));
}

TEST(I18nErrorText, MappingsByCode) {
  // Expected sentences are looked up by id, so rewording a message does not break this test; it
  // checks which message is chosen.
  const auto en = [](MessageId id) { return text(true, id); };
  // One server code with the message each of four functions must choose for it: email code
  // sign-in, Google sign-in, general API calls and access requests.
  struct Case {
    std::string_view code;
    MessageId email;
    // Empty when nothing should be shown, as when the user cancels the Google sign-in.
    std::optional<MessageId> google;
    MessageId api;
    MessageId access;
  };
  using M = MessageId;
  // The same code can mean different things to different callers. "http_401" is an expired session
  // for Google and API calls, an expired pairing session for access requests, and a plain server
  // problem for the email code. "invalid_code" has its own message for email alone. Codes that a
  // function does not list, the empty one included, fall back to ServerProblem.
  const Case cases[] = {
      {"network", M::RelayUnreachable, M::RelayUnreachable, M::RelayUnreachable,
       M::RelayUnreachable},
      {"invalid_code", M::InvalidCode, M::ServerProblem, M::ServerProblem, M::ServerProblem},
      {"email_sign_in_disabled", M::SignInUnavailable, M::SignInUnavailable, M::SignInUnavailable,
       M::ServerProblem},
      {"http_401", M::ServerProblem, M::SessionExpired, M::SessionExpired,
       M::PairingSessionExpired},
      {"not_logged_in", M::ServerProblem, M::ServerProblem, M::ServerProblem,
       M::PairingSessionExpired},
      {"invalid_credentials", M::ServerProblem, M::GoogleFailed, M::ServerProblem,
       M::ServerProblem},
      {"google_cancelled", M::ServerProblem, std::nullopt, M::ServerProblem, M::ServerProblem},
      {"rate_limited", M::RateLimited, M::RateLimited, M::RateLimited, M::RateLimited},
      {"switch_from_signed_in_device", M::SwitchFromSignedInDevice, M::SwitchFromSignedInDevice,
       M::SwitchFromSignedInDevice, M::ServerProblem},
      {"password_sign_in_removed", M::ServerProblem, M::SignInUnavailable, M::SignInUnavailable,
       M::ServerProblem},
      {"desktop_only", M::ServerProblem, M::ServerProblem, M::ServerProblem, M::PairingRefused},
      {"pairing_not_found", M::ServerProblem, M::ServerProblem, M::ServerProblem, M::RequestGone},
      {"pairing_expired", M::ServerProblem, M::ServerProblem, M::ServerProblem, M::Expired},
      {"pairing_not_pending", M::ServerProblem, M::ServerProblem, M::ServerProblem,
       M::RequestAlreadyAnswered},
      {"Network", M::ServerProblem, M::ServerProblem, M::ServerProblem,
       M::ServerProblem},  // exact match only
      {"", M::ServerProblem, M::ServerProblem, M::ServerProblem, M::ServerProblem},
  };
  for (const auto& c : cases) {
    // Adds the code to each failure below, which would otherwise show only the two sentences.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(email_code_error_text(true, c.code), en(c.email));
    EXPECT_EQ(api_error_text(true, c.code), en(c.api));
    EXPECT_EQ(access_request_error_text(true, c.code), en(c.access));
    const auto google = google_sign_in_error_text(true, c.code);
    // Presence is asserted before the value is read, because dereferencing an empty optional is
    // undefined.
    ASSERT_EQ(google.has_value(), c.google.has_value());
    if (google) {
      EXPECT_EQ(*google, en(*c.google));
    }
  }
  // The table runs in English; this line shows that the language flag reaches the lookup as well.
  EXPECT_EQ(access_request_error_text(false, "host_offline"), text(false, MessageId::HostOffline));
}

TEST(I18nShellProblem, TextsForEachProblem) {
  using Kind = shell::CommandLineError::Kind;
  using Source = shell::ResolveError::Kind;
  // A problem pairs where the command line came from with what was wrong in it. The inner part is
  // left empty when no shell was found, since there is no command line to blame.
  struct Case {
    shell::ResolveError problem;
    std::string english;
    std::string vietnamese;
  };
  // A missing program gets one of two sentences. A path that depends on the current folder, such
  // as tools\nu.exe or the drive-relative D:nu.exe, asks for a full path and repeats the file name
  // in the example. A bare name, a path from a drive root and a \\server path are just reported as
  // not found. An override puts KORVIK_SHELL in front, so the user knows which setting to change.
  const Case cases[] = {
      {{Source::NoShell, {}},
       "No shell was found on this PC.",
       "Không tìm thấy shell nào trên máy này."},
      {{Source::Choice, {Kind::Empty, ""}},
       "Type a command line, for example zsh -l.",
       "Nhập một dòng lệnh, ví dụ zsh -l."},
      {{Source::Choice, {Kind::UnclosedQuote, ""}},
       "A closing quotation mark is missing.",
       "Thiếu dấu ngoặc kép đóng."},
      {{Source::Choice, {Kind::ProgramNotFound, "tools\\nu.exe"}},
       "Use a full path such as C:\\…\\nu.exe instead of tools\\nu.exe.",
       "Hãy ghi đường dẫn đầy đủ, ví dụ C:\\…\\nu.exe, thay cho tools\\nu.exe."},
      {{Source::Choice, {Kind::ProgramNotFound, "D:nu.exe"}},
       "Use a full path such as C:\\…\\nu.exe instead of D:nu.exe.",
       "Hãy ghi đường dẫn đầy đủ, ví dụ C:\\…\\nu.exe, thay cho D:nu.exe."},
      {{Source::Choice, {Kind::ProgramNotFound, "C:\\Tools\\nu.exe"}},
       "Can't find the program C:\\Tools\\nu.exe.",
       "Không tìm thấy chương trình C:\\Tools\\nu.exe."},
      {{Source::Choice, {Kind::ProgramNotFound, "\\\\server\\nu.exe"}},
       "Can't find the program \\\\server\\nu.exe.",
       "Không tìm thấy chương trình \\\\server\\nu.exe."},
      {{Source::Choice, {Kind::ProgramNotFound, "nu.exe"}},
       "Can't find the program nu.exe.",
       "Không tìm thấy chương trình nu.exe."},
      {{Source::Override, {Kind::ProgramNotFound, "nu"}},
       "KORVIK_SHELL: Can't find the program nu.",
       "KORVIK_SHELL: Không tìm thấy chương trình nu."},
  };
  for (const auto& c : cases) {
    // The program name marks the failing row; it is empty for the rows that have no program.
    SCOPED_TRACE(c.problem.line.program);
    EXPECT_EQ(shell::shell_problem_text(true, c.problem), c.english);
    EXPECT_EQ(shell::shell_problem_text(false, c.problem), c.vietnamese);
  }
}

#ifndef _WIN32
// A leading slash makes a path absolute on POSIX but not on Windows, where the drive is missing,
// so this expectation holds only outside Windows.
TEST(I18nShellProblem, PosixRootPathIsNotCalledRelative) {
  EXPECT_EQ(shell::program_not_found_text(
                true, shell::CommandLineError{shell::CommandLineError::Kind::ProgramNotFound,
                                              "/usr/bin/nu"}),
            "Can't find the program /usr/bin/nu.");
}
#endif

}  // namespace
}  // namespace korvik::i18n
