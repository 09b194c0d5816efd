// The message that opens a stream of the service multiplexer and the open markers that
// answer it. An Open is the whole payload of an OPEN frame; "opened" and "rejected"
// markers come back in the stream's data, one per lane of "mux-control".
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "mux/lane.h"
#include "platform/codec/strict_json.h"

namespace korvik::mux {

struct ServiceControl {
  struct Open {
    ServiceKind service = ServiceKind::MuxControl;
    std::map<std::string, std::string> metadata;  // sorted by bytes
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Opened {
    ServiceKind service = ServiceKind::MuxControl;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  struct Rejected {
    std::string code;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<Open, Opened, Rejected> value;

  // Compact JSON appended to `out`, members in declaration order; it cannot fail.
  void to_json(std::string& out) const;

  friend bool operator==(const ServiceControl&, const ServiceControl&) = default;
};

}  // namespace korvik::mux

namespace korvik::mux_wire {

// One message from an OPEN frame's payload; a known member given twice is an error.
std::expected<mux::ServiceControl, codec::ReadError> parse_service_control(std::string_view bytes);

// One open marker already read as a generic value (consumed). A generic value holds a
// name once, so here a repeated member is no error and its last value counts.
std::expected<mux::ServiceControl, codec::ReadError> service_control_from_value(
    codec::Value&& value);

}  // namespace korvik::mux_wire
