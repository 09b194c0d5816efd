// The routing members of one mux request line ("id", "cmd", "event", "scope", "mode",
// "op"), read once per request to choose its lane. A single pass over the line: unknown
// members are skipped whatever their depth, without recursion and without building them,
// and texts written without escapes point into the line, so the envelope must not
// outlive the line it was read from.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/codec/strict_json.h"

namespace korvik::mux {

// A decoded JSON string: a view into the line, or its own storage when it had escapes.
class EnvelopeText {
 public:
  explicit EnvelopeText(std::string_view in_line) : text_(in_line) {}
  explicit EnvelopeText(std::string decoded) : text_(std::move(decoded)) {}
  std::string_view view() const {
    return std::visit([](const auto& t) { return std::string_view(t); }, text_);
  }
  bool points_into_line() const { return std::holds_alternative<std::string_view>(text_); }
  friend bool operator==(const EnvelopeText& a, std::string_view b) { return a.view() == b; }

 private:
  std::variant<std::string_view, std::string> text_;
};

struct MuxEnvelope {
  std::optional<std::uint64_t> id;
  std::optional<EnvelopeText> cmd;
  std::optional<EnvelopeText> event;
  std::optional<EnvelopeText> scope;
  std::optional<EnvelopeText> mode;
  std::optional<EnvelopeText> op;
};

}  // namespace korvik::mux

namespace korvik::mux_wire {

// The whole request line, its trailing line feed included.
std::expected<mux::MuxEnvelope, codec::ReadError> parse_mux_envelope(std::string_view line);

}  // namespace korvik::mux_wire
