// The error of every core call: a short snake_case code that callers branch on and an
// English message for logs and diagnostics. User texts are chosen by the code alone.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvik {

struct CoreErr {
  std::string code;     // "invalid_params", "not_logged_in", "http_401", ...
  std::string message;  // English detail, never shown as is

  CoreErr() = default;
  CoreErr(std::string_view c, std::string_view m) : code(c), message(m) {}

  // Both texts copied.
  static CoreErr make(std::string_view code, std::string_view message) { return {code, message}; }
  // The message already formatted and handed over.
  static CoreErr with_message(std::string_view code, std::string&& message) {
    CoreErr e;
    e.code = std::string(code);
    e.message = std::move(message);
    return e;
  }

  // "{code}: {message}", for logs and diagnostics.
  std::string text() const { return code + ": " + message; }

  friend bool operator==(const CoreErr&, const CoreErr&) = default;
};

inline CoreErr api_error_clone(const CoreErr& error) { return error; }

// "{code}: {message}".
inline void api_error_display(const CoreErr& error, std::string& out) {
  out += error.code;
  out += ": ";
  out += error.message;
}
inline std::string api_error_display(const CoreErr& error) { return error.text(); }

}  // namespace korvik
