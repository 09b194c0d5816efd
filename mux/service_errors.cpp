/*
 * Renders service, client and bridge errors as messages for people, and a ServiceError also in a
 * structured debug form. Each renderer visits the variant with one lambda per alternative, so a
 * new alternative stops the build until it gets its own. Errors that wrap another error with a
 * text() of its own pass that text on without a prefix, so the innermost wording is what the
 * reader sees. The functions read the error without changing it and return a new string.
 */
#include "mux/service_errors.h"

#include <fmt/format.h>

namespace korvik::mux {

namespace {

// Joins several lambdas into one callable for std::visit. The using-declaration puts their call
// operators into a single overload set; without it the name would be found in several bases and
// the call would be ambiguous. std::visit also wants one return type from all of them, so the
// lambdas with fixed texts build a std::string instead of returning a literal.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang does not deduce aggregate template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Other characters, line
// breaks included, are copied as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// An absent JsonFailure means that there is no JSON message to quote, so a fixed text is given.
// BridgeError::text() builds the same two texts itself for BridgeCompactInput; a change of wording
// here has to be repeated there to keep them equal.
std::string compact_input_text(const std::optional<JsonFailure>& error) {
  if (!error) return "invalid compact mux input packet";
  return fmt::format("mux input JSON failed: {}", error->message);
}

}  // namespace

std::string ServiceError::text() const {
  return std::visit(
      Overloaded{
          [](const ServiceClient& e) { return e.error.text(); },
          [](const ServiceDaemon& e) { return e.error.text(); },
          [](const ServiceJson& e) {
            return fmt::format("service control JSON failed: {}", e.error.message);
          },
          [](const ServiceTransportFailed& e) {
            return fmt::format("service transport failed: {}", e.reason);
          },
          [](const ServiceStreamIdsExhausted&) {
            return std::string("service stream identifiers exhausted");
          },
          [](const ServiceTooManyStreams&) { return std::string("too many open service streams"); },
          [](const ServiceClosed&) { return std::string("service stream is closed"); },
          [](const ServiceReset& e) {
            return fmt::format("service stream was reset: {}", e.reason);
          },
          [](const ServiceGenerationChanged& e) {
            return fmt::format("service stream generation changed from {} to {}", e.expected,
                               e.actual);
          },
      },
      value);
}

// Names the alternatives without their "Service" prefix, and ServiceTransportFailed as just
// Transport. Plain strings are quoted, while a nested client or daemon error is inserted unquoted
// because its debug() already yields a structured form.
std::string ServiceError::debug() const {
  return std::visit(
      Overloaded{
          [](const ServiceClient& e) { return fmt::format("Client({})", e.error.debug()); },
          [](const ServiceDaemon& e) { return fmt::format("Daemon({})", e.error.debug()); },
          [](const ServiceJson& e) { return fmt::format("Json({})", quoted(e.error.message)); },
          [](const ServiceTransportFailed& e) {
            return fmt::format("Transport({})", quoted(e.reason));
          },
          [](const ServiceStreamIdsExhausted&) { return std::string("StreamIdsExhausted"); },
          [](const ServiceTooManyStreams&) { return std::string("TooManyStreams"); },
          [](const ServiceClosed&) { return std::string("Closed"); },
          [](const ServiceReset& e) { return fmt::format("Reset({})", quoted(e.reason)); },
          [](const ServiceGenerationChanged& e) {
            // Doubled braces are how fmt writes a literal brace: expected 3 and actual 4 give
            // "GenerationChanged { expected: 3, actual: 4 }".
            return fmt::format("GenerationChanged {{ expected: {}, actual: {} }}", e.expected,
                               e.actual);
          },
      },
      value);
}

// Finds the connection error behind this one, whether held directly by ServiceClient or one level
// deeper, in a ServiceDaemon whose own cause is DaemonConnection. A daemon error with another
// cause gives null, as do the remaining alternatives. The pointer leads into this object, so it
// must not be used after the error is destroyed or its value replaced.
const ConnectionError* ServiceError::connection() const {
  if (auto* c = get<ServiceClient>()) return &c->error;
  if (auto* d = get<ServiceDaemon>())
    if (auto* c = d->error.get<DaemonConnection>()) return &c->error;
  return nullptr;
}

std::string ServiceClientError::text() const {
  return std::visit(
      Overloaded{
          [](const ClientService& e) { return e.error.text(); },
          [](const ClientJson& e) {
            // The wording differs from "service control JSON failed" in ServiceError::text(), so
            // the two JSON failures can be told apart in a log.
            return fmt::format("service JSON failed: {}", e.error.message);
          },
          [](const ClientIo& e) {
            return fmt::format("service I/O failed: {}", e.error.message());
          },
          [](const ClientInvalidMetadata& e) {
            return fmt::format("invalid service metadata: {}", e.text);
          },
          [](const ClientRemote& e) { return fmt::format("remote service failed: {}", e.text); },
          [](const ClientUnavailable& e) { return fmt::format("service unavailable: {}", e.text); },
          [](const ClientMessageTooLarge& e) {
            // Reports the offending size alone; the limit it exceeded is not part of the message.
            return fmt::format("service message is too large: {}", e.size);
          },
          [](const ClientMessageTruncated&) {
            return std::string("service message ended before its declared length");
          },
          [](const ClientMuxLine& e) { return e.error.text(); },
          [](const ClientMuxInput& e) { return compact_input_text(e.error); },
          [](const ClientMessageIdsExhausted&) {
            return std::string("service message identifiers exhausted");
          },
          [](const ClientTaskFailed& e) {
            return fmt::format("workspace request task failed: {}", e.text);
          },
          [](const ClientWrongLane& e) {
            // The lane that was used comes first and the wanted one second, the reverse of the
            // generation message above, which starts with the expected value. Swapping the
            // arguments would still compile and turn the meaning round.
            return fmt::format("service message used {} instead of {}", lane_debug_name(e.actual),
                               lane_debug_name(e.expected));
          },
      },
      value);
}

// I/O and JSON failures appear here as their bare message, whereas ServiceClientError puts
// "service I/O failed" or "service JSON failed" in front. A caller that needs to show where such a
// failure arose has to add that itself.
std::string BridgeError::text() const {
  return std::visit(Overloaded{
                        [](const BridgeService& e) { return e.error.text(); },
                        [](const BridgeServiceMessage& e) { return e.error.text(); },
                        [](const BridgeIo& e) { return e.error.message(); },
                        [](const BridgeJson& e) { return e.error.message; },
                        [](const BridgeLocalForwardNotLoopback& e) {
                          return fmt::format("local forward must bind loopback, got {}", e.address);
                        },
                        [](const BridgeLocalForwardLimit&) {
                          return std::string("local forward connection limit must be positive");
                        },
                        [](const BridgeUnsupportedWebViewScheme& e) {
                          return fmt::format("unsupported WebView scheme {}", e.scheme);
                        },
                        [](const BridgeRejected& e) {
                          // The text given by the remote side follows a fixed prefix, which keeps
                          // a refusal from the peer distinct from the local failures in this list.
                          return fmt::format("remote service rejected the stream: {}", e.text);
                        },
                        [](const BridgeLineTooLarge& e) {
                          return fmt::format("mux control line is too large: {}", e.length);
                        },
                        [](const BridgeLinePacket& e) { return e.error.text(); },
                        [](const BridgeCompactInput& e) {
                          if (!e.error) return std::string("invalid compact mux input packet");
                          return fmt::format("mux input JSON failed: {}", e.error->message);
                        },
                        [](const BridgeMessageIdsExhausted&) {
                          return std::string("mux control message identifiers exhausted");
                        },
                    },
                    value);
}

}  // namespace korvik::mux
