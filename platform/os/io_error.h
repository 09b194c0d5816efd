// The I/O error that the platform layer and the state-file code hand upwards: the
// system's error code plus the text to show or log.
#pragma once

#include <string>
#include <system_error>

namespace korvik::os {

struct IoError {
  std::error_code code;
  std::string message;

  // The text callers log or show: the message when one was given, else the system's.
  std::string text() const { return message.empty() ? code.message() : message; }
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }

  static IoError from_errno(int err) { return {std::error_code(err, std::generic_category()), {}}; }
  static IoError from_code(std::error_code ec) { return {ec, {}}; }
};

}  // namespace korvik::os
