// The frames of the phone link: what the desktop sends (HostFrame) and what a phone
// sends (PhoneFrame). A frame is one compact JSON object of at most kMaxFrame bytes,
// the whole plaintext of one transport message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "link/protocol.h"
#include "platform/codec/json.h"
#include "platform/codec/strict_json.h"

namespace korvik::link {

// ---- Host frames ----

struct WelcomeFrame {
  std::uint64_t protocol_version = kProtocolVersion;
  std::string host_version;
  std::string machine_name;
  std::vector<std::string> features;  // left out of the text when empty
};
struct ErrorFrame {
  std::string code;
  std::string message;
  std::optional<std::string> call_id;
};
struct WorkspaceListFrame {
  std::string call_id;
  std::uint64_t revision = 0;
  std::vector<codec::Json> workspaces;  // finished listing entries
};
struct WorkspaceChangedFrame {
  std::uint64_t revision = 0;
  std::vector<codec::Json> upserted;
  std::vector<std::string> removed;
};
// "<request>.result": call_id, outcome and at most one extra text field.
struct ResultFrame {
  std::string type;
  std::string call_id;
  std::string outcome;
  std::optional<std::pair<std::string, std::string>> extra;
};
struct ViewFrame {
  codec::Json payload;  // an object without "v" and "t"
};
struct ViewEndedFrame {
  std::string terminal_id;
  std::string reason;
};
struct HostPingFrame {
  std::uint64_t nonce = 0;
};
struct HostPongFrame {
  std::uint64_t nonce = 0;
};
struct AgentSnapshotFrame {
  std::string call_id;
  std::uint64_t revision = 0;
};
struct AgentSessionsFrame {
  std::string call_id;
  std::uint64_t revision = 0;
};
struct AgentReplyResultFrame {
  std::string call_id;
  std::string request_id;
  std::string outcome;
};
struct ChatHistoryFrame {
  std::string call_id;
  std::string session_id;
};
struct ChatSendResultFrame {
  std::string call_id;
  std::string outcome;
};
struct ChatInterruptResultFrame {
  std::string call_id;
  std::string outcome;
};

struct HostFrame {
  std::variant<WelcomeFrame, ErrorFrame, WorkspaceListFrame, WorkspaceChangedFrame, ResultFrame,
               ViewFrame, ViewEndedFrame, HostPingFrame, HostPongFrame, AgentSnapshotFrame,
               AgentSessionsFrame, AgentReplyResultFrame, ChatHistoryFrame, ChatSendResultFrame,
               ChatInterruptResultFrame>
      value;

  // The frame's text, or none when it is longer than kMaxFrame.
  std::optional<std::string> encode() const;
  // The text without the size test (for callers that measure themselves).
  std::string encode_unchecked() const;
};

// ---- Phone frames ----

enum class DecodeError { TooLarge, Malformed, Version };

namespace phone {
struct Hello {
  std::string client_version;
  std::string device_name;
};
struct AgentSnapshotGet {
  std::string call_id;
};
struct AgentSessionsGet {
  std::string call_id;
};
struct AgentReply {
  std::string call_id;
  std::string request_id;
  codec::Value decision;
};
struct ChatHistoryGet {
  std::string call_id;
  std::string session_id;
  std::optional<std::uint64_t> before_seq;
  std::uint32_t limit = 0;
};
struct ChatSend {
  std::string call_id;
  std::string session_id;
  std::string text;
  std::vector<std::string> attachments;
};
struct ChatInterrupt {
  std::string call_id;
  std::string session_id;
  bool hard = false;
};
struct AttachBegin {
  std::string call_id;
};
struct AttachChunk {
  std::string call_id;
};
struct AttachEnd {
  std::string call_id;
};
struct WorkspaceListGet {
  std::string call_id;
};
struct WorkspaceCreate {
  std::string call_id;
};
struct WorkspaceRename {
  std::string call_id;
  std::string workspace_id;
  std::string title;
};
struct WorkspaceClose {
  std::string call_id;
  std::string workspace_id;
};
struct AgentClose {
  std::string call_id;
  std::string session_id;
};
struct TerminalClose {
  std::string call_id;
  std::string workspace_id;
  std::string terminal_id;
};
struct TerminalCreate {
  std::string call_id;
  std::string workspace_id;
};
struct ViewOpen {
  std::string call_id;
  std::string terminal_id;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
};
struct ViewInput {
  std::string terminal_id;
  std::vector<codec::Value> units;
};
struct ViewResize {
  std::string terminal_id;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
};
struct ViewResync {
  std::string terminal_id;
};
struct ViewClose {
  std::string terminal_id;
};
struct Ping {
  std::uint64_t nonce = 0;
};
struct Pong {
  std::uint64_t nonce = 0;
};
struct Error {
  std::string code;
  std::string message;
  std::optional<std::string> call_id;
};
// A type this desktop does not know.
struct Other {
  std::string type;
  std::optional<std::string> call_id;
};
}  // namespace phone

struct PhoneFrame {
  std::variant<phone::Hello, phone::AgentSnapshotGet, phone::AgentSessionsGet, phone::AgentReply,
               phone::ChatHistoryGet, phone::ChatSend, phone::ChatInterrupt, phone::AttachBegin,
               phone::AttachChunk, phone::AttachEnd, phone::WorkspaceListGet,
               phone::WorkspaceCreate, phone::WorkspaceRename, phone::WorkspaceClose,
               phone::AgentClose, phone::TerminalClose, phone::TerminalCreate, phone::ViewOpen,
               phone::ViewInput, phone::ViewResize, phone::ViewResync, phone::ViewClose,
               phone::Ping, phone::Pong, phone::Error, phone::Other>
      value;

  static std::expected<PhoneFrame, DecodeError> decode(std::string_view bytes);
};

// A JSON integer literal in the signed 64-bit range, or none.
std::optional<std::int64_t> json_integer(const codec::Value* value);

// The call_id of a frame that did not decode, so its error can still be addressed.
std::optional<std::string> recover_call_id(std::string_view bytes);

}  // namespace korvik::link
