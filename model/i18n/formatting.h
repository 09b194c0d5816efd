#pragma once

// User texts with values in them (an e-mail address, a version, a count). Each
// operation holds one template per language; the values are inserted as given, so a
// value that itself contains braces is shown literally.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvik::i18n {

std::string added_from_text(bool english, std::string_view source);
std::string base_label(bool english, std::string_view base);
std::string code_sent_text(bool english, std::string_view email);
std::string resend_countdown_text(bool english, std::uint64_t seconds);
std::string min_version_text(bool english, std::string_view version);
std::string shell_fallback_text(bool english, std::string_view failed_shell,
                                std::string_view running_shell);
std::string paste_lines_confirm_text(bool english, std::uint64_t lines);
std::string wants_control_text(bool english, std::string_view device);
std::string runs_command_text(bool english, std::string_view command);
std::string request_access_to_text(bool english, std::string_view machine);
std::string update_available_text(bool english, std::string_view version);

// `LoginFailed`, followed by ": " and the trimmed detail unless that is empty.
std::string sign_in_failed_text(bool english, std::string_view detail);
// `SaveLinkFailed`, alone or with the trimmed detail as above.
std::string_view save_access_failed_text(bool english);
std::string save_access_failed_detail_text(bool english, std::string_view detail);

// "Automatic", or "Automatic (name)" when a name is given (even an empty one).
std::string automatic_shell_text(bool english, std::optional<std::string_view> shell_name);
// One name when light and dark are the same theme, else both with their labels.
std::string theme_pair_text(bool english, std::string_view light, std::string_view dark);

// `YourDeviceCode`, ": " and the code in groups of four.
std::string device_code_text(bool english, std::string_view code);
// The trimmed code cut into groups of 4 characters joined by single spaces.
std::string group_code(std::string_view code);
// Consecutive groups of `group_size` characters (code points); the last may be
// shorter; an empty input or a group size of 0 gives no groups.
std::vector<std::string> chunk_text(std::string_view characters, std::size_t group_size);
// A trimmed 6-character code as "ABC DEF"; any other length comes back trimmed.
std::string split_six_char_code(std::string_view code);

}  // namespace korvik::i18n
