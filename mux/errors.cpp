/*
 * Renders the error values of the mux layer as strings in two forms: text() gives a sentence for a
 * reader, debug() a structural form with the alternative's name and its fields. Both run one
 * std::visit over the error's variant with a lambda per alternative, so an alternative that no
 * lambda accepts stops the build. An error that wraps another calls the same method on it: text()
 * often passes the inner sentence on unchanged, while debug() nests it, as in Link(Closed). Small
 * helpers near the top build the debug shapes. No state is kept between calls.
 */
#include "mux/errors.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "platform/codec/debug_quoted.h"

namespace korvik::mux {

namespace {

using Field = std::pair<std::string_view, std::string>;

// Debug form of an alternative shown without fields: the bare name, e.g. BadMagic. It returns an
// owned string, like tuple and named, because std::visit needs the same return type from every
// lambda of one visitor.
std::string unit(std::string_view name) { return std::string(name); }

// Debug form with a single unnamed field, e.g. UnsupportedVersion(7). The field is inserted as it
// comes, so the caller must have rendered it already: strings go through codec::debug_quoted
// first, while a nested error's debug() goes in without quotes, giving shapes such as
// Link(Closed).
std::string tuple(std::string_view name, const std::string& field) {
  return fmt::format("{}({})", name, field);
}

// Debug form with named fields, written in list order: expected 24 and actual 10 under the name
// Truncated give "Truncated { expected: 24, actual: 10 }". Keys are views, here onto string
// literals, whereas values are owned strings and must be rendered beforehand, as for tuple.
std::string named(std::string_view name, std::initializer_list<Field> fields) {
  // The doubled brace is fmt's escape for one literal brace. The closing brace further down is
  // appended without fmt and is therefore written once.
  std::string out = fmt::format("{} {{ ", name);
  bool first = true;
  for (const auto& [key, value] : fields) {
    // The separator goes before each field except the first, so no comma is left hanging in front
    // of the closing brace.
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", key, value);
  }
  out += " }";
  return out;
}

// The parameter is 64 bits wide, so narrower unsigned fields such as small codes widen and print
// as decimal numbers rather than as characters.
std::string num(std::uint64_t value) { return std::to_string(value); }

// Durations in their debugging form: 15s, 1.5s, 250ms, 12µs, 7ns.
std::string duration_debug(Duration d) {
  // A negative duration becomes zero before the cast; converted to unsigned it would wrap to a
  // huge value. The count is taken as nanoseconds, which all the unit limits below rely on.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Writes whole, then the fraction without trailing zeros, then the suffix. The fraction is a
  // count of nanoseconds below unit_ns. For 1'500'000'000 ns, whole is 1 and frac is 500'000'000,
  // which trims to 5 and gives 1.5s.
  auto scaled = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t unit_ns,
                   std::string_view suffix) {
    std::string out = std::to_string(whole);
    // An exact multiple of the unit gets no decimal point, so 15 seconds prints as 15s. Past this
    // test the fraction has a non-zero digit, so trimming the zeros leaves at least one digit
    // after the point.
    if (frac != 0) {
      // The fraction is padded with leading zeros to the digit count of unit_ns - 1: 9 for
      // seconds, 6 for milliseconds, 3 for microseconds. Without the padding 1'050'000 ns would
      // come out as 1.5ms; with it the fraction is 050000, trimmed to 05, and the result is
      // 1.05ms.
      std::string digits = fmt::format("{:0{}}", frac, std::to_string(unit_ns - 1).size());
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + std::string(suffix);
  };
  // Limits are tested from the largest down, so the first match is the biggest unit with a
  // non-zero whole part. Exactly 1'000'000'000 ns gives 1s, and one nanosecond less gives
  // 999.999999ms.
  if (ns >= 1'000'000'000)
    return scaled(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return scaled(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  // The suffix begins with the micro sign, which is not ASCII; in UTF-8 it takes two bytes, so the
  // length of the result in bytes exceeds the number of characters.
  if (ns >= 1'000) return scaled(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  // Below one microsecond there is no fraction to show. Zero, and negative input clamped to zero,
  // end here as 0ns.
  return std::to_string(ns) + "ns";
}

// Lane spelling for debug(); the sentences of text() use lane_name instead. The copy into a string
// lets the result serve both as a tuple field and as a value in named.
std::string lane_debug(Lane lane) { return std::string(lane_debug_name(lane)); }

// Merges several lambdas into one visitor. The using declaration brings every base's call operator
// into a single overload set; without it, a call would be ambiguous between the bases. Overload
// resolution then picks the lambda by the type of the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang does not deduce aggregate template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Used by the text() messages that report a timeout. It rounds down, so 1'999'999 ns gives 1 and
// anything under a millisecond gives 0. Negative durations are caught before the cast to unsigned
// and also give 0.
std::uint64_t whole_milliseconds(Duration duration) {
  return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

// A standalone sentence: none of the error variants rendered below has an alternative for this
// case, so it has no matching debug form here.
std::string stream_opened_twice_text(std::uint64_t stream_id) {
  return fmt::format("stream {} was opened twice", stream_id);
}

// ---- FrameError

std::string FrameError::text() const {
  // These sentences are also used inside others: the session error puts its own prefix before the
  // text of a frame error, which is why they start in lower case and end without a full stop.
  return std::visit(
      Overloaded{
          [](const FrameTruncated& e) {
            return fmt::format("frame needs at least {} bytes, got {}", e.expected, e.actual);
          },
          [](const FrameBadMagic&) { return std::string("frame has invalid magic"); },
          [](const FrameUnsupportedVersion& e) {
            return fmt::format("unsupported remote protocol version {}", e.version);
          },
          [](const FrameUnknownLane& e) {
            return fmt::format("frame has unknown lane {}", e.lane);
          },
          [](const FrameUnknownFlags& e) {
            // Flags print as hexadecimal with at least four digits, so 0x20 reads 0x0020 and
            // single bits are easy to spot. debug() shows the same value in decimal, as
            // UnknownFlags(32).
            return fmt::format("frame has unknown flags 0x{:04x}", e.flags);
          },
          [](const FramePayloadTooLarge& e) {
            // The maximum is a literal in the message and not a field of the error.
            // MuxSessionError::text() repeats the same number for session payloads, so a change of
            // the limit has to reach both sentences.
            return fmt::format("frame payload is {} bytes, maximum is {}", e.length, 49152);
          },
          [](const FrameLengthMismatch& e) {
            // The sentence names the actual length first and the declared one second, the reverse
            // of the field order in debug(). Swapping the arguments would still compile and give a
            // plausible but false message.
            return fmt::format("frame length is {} bytes, header declares {}", e.actual,
                               e.expected);
          },
          [](const FrameAckHasPayload&) {
            return std::string("ack-only frame cannot contain a payload");
          },
          [](const FrameInvalidSessionClose&) {
            return std::string(
                "session-close frame must be empty control-lane stream zero without stream "
                "flags");
          },
          [](const FrameInvalidHeartbeat&) {
            return std::string(
                "heartbeat frame must have one heartbeat flag on empty control-lane stream zero");
          },
      },
      value);
}

// Names drop the Frame prefix of the C++ types. Numbers are all decimal here, flags included, and
// a payload that is too large shows its length without the maximum.
std::string FrameError::debug() const {
  return std::visit(
      Overloaded{
          [](const FrameTruncated& e) {
            return named("Truncated", {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [](const FrameBadMagic&) { return unit("BadMagic"); },
          [](const FrameUnsupportedVersion& e) {
            return tuple("UnsupportedVersion", num(e.version));
          },
          [](const FrameUnknownLane& e) { return tuple("UnknownLane", num(e.lane)); },
          [](const FrameUnknownFlags& e) { return tuple("UnknownFlags", num(e.flags)); },
          [](const FramePayloadTooLarge& e) { return tuple("PayloadTooLarge", num(e.length)); },
          [](const FrameLengthMismatch& e) {
            // With a declared length of 100 and 90 bytes received this gives "LengthMismatch {
            // expected: 100, actual: 90 }", while text() says "frame length is 90 bytes, header
            // declares 100".
            return named("LengthMismatch",
                         {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [](const FrameAckHasPayload&) { return unit("AckHasPayload"); },
          [](const FrameInvalidSessionClose&) { return unit("InvalidSessionClose"); },
          [](const FrameInvalidHeartbeat&) { return unit("InvalidHeartbeat"); },
      },
      value);
}

// ---- LinkError

std::string LinkError::text() const {
  // Unlike the frame payload message, the size limit printed here is carried by the error itself,
  // so it can differ from one error to the next.
  return std::visit(
      Overloaded{
          [](const LinkClosed&) { return std::string("link is closed"); },
          [](const LinkFrameTooLarge& e) {
            return fmt::format("link frame is {} bytes, maximum is {}", e.actual, e.maximum);
          },
          [](const LinkTransport& e) {
            return fmt::format("link transport failed: {}", e.message);
          },
          [](const LinkProtocol& e) { return fmt::format("link protocol failed: {}", e.message); },
      },
      value);
}

// Free-form messages are quoted through codec::debug_quoted, which keeps them apart from the
// surrounding structure. Errors that wrap this one place the result inside their own tuple
// unquoted.
std::string LinkError::debug() const {
  return std::visit(
      Overloaded{
          [](const LinkClosed&) { return unit("Closed"); },
          [](const LinkFrameTooLarge& e) {
            return named("FrameTooLarge", {{"actual", num(e.actual)}, {"maximum", num(e.maximum)}});
          },
          [](const LinkTransport& e) { return tuple("Transport", codec::debug_quoted(e.message)); },
          [](const LinkProtocol& e) { return tuple("Protocol", codec::debug_quoted(e.message)); },
      },
      value);
}

// ---- TransportError

std::string TransportError::text() const {
  // A wrapped link error keeps its own sentence with nothing added, so a reader of text() cannot
  // tell that it came through the transport layer; debug() shows this with Link(...).
  return std::visit(Overloaded{
                        [](const TransportUnsupportedScheme& e) {
                          return fmt::format("no transport provider handles scheme {}", e.scheme);
                        },
                        [](const TransportUnsupportedClientAuth& e) {
                          // The authentication kind uses its display name because it stands inside
                          // a sentence. debug() takes link_auth_debug_name for the same value, so
                          // the two spellings need not match.
                          return fmt::format(
                              "transport scheme {} does not support {} client authentication",
                              e.scheme, link_auth_display_name(e.auth));
                        },
                        [](const TransportConfiguration& e) {
                          return fmt::format("invalid transport configuration: {}", e.message);
                        },
                        [](const TransportLink& e) { return e.error.text(); },
                        [](const TransportProviderFailure& e) {
                          return fmt::format("transport provider failed: {}", e.message);
                        },
                    },
                    value);
}

std::string TransportError::debug() const {
  return std::visit(Overloaded{
                        [](const TransportUnsupportedScheme& e) {
                          return tuple("UnsupportedScheme", codec::debug_quoted(e.scheme));
                        },
                        [](const TransportUnsupportedClientAuth& e) {
                          // The scheme is free text and gets quoted, while the authentication kind
                          // comes from a name function and stays bare, as lanes do in the session
                          // errors.
                          return named("UnsupportedClientAuth",
                                       {{"scheme", codec::debug_quoted(e.scheme)},
                                        {"auth", std::string(link_auth_debug_name(e.auth))}});
                        },
                        [](const TransportConfiguration& e) {
                          return tuple("Configuration", codec::debug_quoted(e.message));
                        },
                        [](const TransportLink& e) { return tuple("Link", e.error.debug()); },
                        [](const TransportProviderFailure& e) {
                          // The printed name is Transport, not one derived from the type name
                          // TransportProviderFailure. Output names are separate literals, so
                          // renaming a C++ type leaves the debug strings as they are.
                          return tuple("Transport", codec::debug_quoted(e.message));
                        },
                    },
                    value);
}

// ---- HandshakeError

std::string HandshakeError::text() const {
  // Two alternatives concern the link: HandshakeLinkError wraps a full error and passes its
  // sentence on, whereas HandshakeLink holds just a message and gets the prefix "secure link
  // failed".
  return std::visit(
      Overloaded{
          [](const HandshakeRandom& e) {
            return fmt::format("secure randomness failed: {}", e.message);
          },
          [](const HandshakeJson& e) {
            return fmt::format("handshake JSON failed: {}", e.error.message);
          },
          [](const HandshakeNoise& e) {
            return fmt::format("Noise handshake failed: {}", crypto::text(e.error));
          },
          [](const HandshakeLinkError& e) { return e.error.text(); },
          [](const HandshakeLink& e) { return fmt::format("secure link failed: {}", e.message); },
          [](const HandshakeBadPrelude& e) {
            return fmt::format("invalid handshake prelude: {}", e.message);
          },
          [](const HandshakePayloadTooLarge& e) {
            return fmt::format("handshake payload is too large: {}", e.length);
          },
          [](const HandshakeMissingRemoteStatic&) {
            return std::string("Noise handshake omitted remote static key");
          },
          [](const HandshakeUnexpectedEof&) { return std::string("link closed during handshake"); },
          [](const HandshakeDaemonKeyMismatch& e) {
            // Both keys are placed in the message as they are held in the error, expected first;
            // debug() quotes the same two values.
            return fmt::format("daemon key mismatch: expected {}, got {}", e.expected, e.actual);
          },
          [](const HandshakeUnauthorized& e) {
            return fmt::format("authorization failed: {}", e.message);
          },
          [](const HandshakeTimeout& e) {
            // The timeout is cut to whole milliseconds: 1.5 seconds reads 1500ms, and 250
            // microseconds reads 0ms. debug() keeps the full precision for the same field.
            return fmt::format(
                "secure link handshake timed out after {}ms: the endpoint accepted the "
                "connection but never completed the qern remote handshake",
                whole_milliseconds(e.timeout));
          },
      },
      value);
}

// The two link alternatives stay distinguishable here: LinkError(...) holds the nested debug form
// of an error, Link(...) a quoted message.
std::string HandshakeError::debug() const {
  return std::visit(
      Overloaded{
          [](const HandshakeRandom& e) { return tuple("Random", codec::debug_quoted(e.message)); },
          [](const HandshakeJson& e) {
            return tuple("Json", codec::debug_quoted(e.error.message));
          },
          [](const HandshakeNoise& e) {
            // The Noise error is shown as its quoted text and not as a nested structure, because
            // the value comes from crypto::text and not from a debug() call.
            return tuple("Noise", codec::debug_quoted(crypto::text(e.error)));
          },
          [](const HandshakeLinkError& e) { return tuple("LinkError", e.error.debug()); },
          [](const HandshakeLink& e) { return tuple("Link", codec::debug_quoted(e.message)); },
          [](const HandshakeBadPrelude& e) {
            return tuple("BadPrelude", codec::debug_quoted(e.message));
          },
          [](const HandshakePayloadTooLarge& e) { return tuple("PayloadTooLarge", num(e.length)); },
          [](const HandshakeMissingRemoteStatic&) { return unit("MissingRemoteStatic"); },
          [](const HandshakeUnexpectedEof&) { return unit("UnexpectedEof"); },
          [](const HandshakeDaemonKeyMismatch& e) {
            return named("DaemonKeyMismatch", {{"expected", codec::debug_quoted(e.expected)},
                                               {"actual", codec::debug_quoted(e.actual)}});
          },
          [](const HandshakeUnauthorized& e) {
            return tuple("Unauthorized", codec::debug_quoted(e.message));
          },
          [](const HandshakeTimeout& e) {
            // This alternative keeps its full type name, where the others in this method drop the
            // Handshake prefix. A timeout of 1.5 seconds gives "HandshakeTimeout { timeout: 1.5s
            // }".
            return named("HandshakeTimeout", {{"timeout", duration_debug(e.timeout)}});
          },
      },
      value);
}

// ---- MuxSessionError

std::string MuxSessionError::text() const {
  // SessionLink passes the inner sentence on, while SessionLinkMessage and SessionFrame add a
  // prefix. A frame error for bad magic therefore reads "invalid session frame: frame has invalid
  // magic".
  return std::visit(
      Overloaded{
          [](const SessionLink& e) { return e.error.text(); },
          [](const SessionLinkMessage& e) { return fmt::format("link failed: {}", e.message); },
          [](const SessionFrame& e) {
            return fmt::format("invalid session frame: {}", e.error.text());
          },
          [](const SessionPayloadTooLarge& e) {
            // Same literal maximum as in FrameError::text(); the two sentences differ in speaking
            // of a session payload and a frame payload.
            return fmt::format("session payload is {} bytes, maximum is {}", e.length, 49152);
          },
          [](const SessionDeliveryWindowFull& e) {
            return fmt::format("{} delivery window is full", lane_name(e.lane));
          },
          [](const SessionReplayFull& e) {
            return fmt::format("{} replay buffer is full", lane_name(e.lane));
          },
          [](const SessionQueueFull& e) {
            return fmt::format("{} outbound queue is full", lane_name(e.lane));
          },
          [](const SessionSchedulerClosed&) { return std::string("outbound scheduler closed"); },
          [](const SessionSequenceExhausted& e) {
            return fmt::format("{} sequence exhausted", lane_name(e.lane));
          },
          [](const SessionGenerationExhausted&) {
            return std::string("connection generation exhausted");
          },
          [](const SessionWrongSession&) {
            return std::string("frame belongs to another session");
          },
          [](const SessionStaleGeneration& e) {
            // The frame's own generation comes first and the current one second, so actual
            // precedes expected. The sequence gap message below has them the other way round.
            return fmt::format("stale connection generation {}, current is {}", e.actual,
                               e.expected);
          },
          [](const SessionZeroSequence&) { return std::string("data frame has sequence zero"); },
          [](const SessionSequenceGap& e) {
            return fmt::format("{} sequence gap: expected {}, got {}", lane_name(e.lane),
                               e.expected, e.actual);
          },
          [](const SessionInvalidAcknowledgement& e) {
            // The error holds the next sequence to be sent, the sentence speaks of the last one
            // sent, hence the minus one. With acknowledgement 9 and next_sequence 5 it reads
            // "acknowledgement 9 exceeds last sent sequence 4". Zero is handled apart so that the
            // subtraction cannot go below zero; the message then shows 0.
            return fmt::format("{} acknowledgement {} exceeds last sent sequence {}",
                               lane_name(e.lane), e.acknowledgement,
                               e.next_sequence == 0 ? 0 : e.next_sequence - 1);
          },
      },
      value);
}

// Lanes appear through lane_debug, unquoted, since they come from a fixed name function. The
// nested link and frame errors are rendered by their own debug(), e.g. Frame(BadMagic).
std::string MuxSessionError::debug() const {
  return std::visit(
      Overloaded{
          [](const SessionLink& e) { return tuple("Link", e.error.debug()); },
          [](const SessionLinkMessage& e) {
            return tuple("LinkMessage", codec::debug_quoted(e.message));
          },
          [](const SessionFrame& e) { return tuple("Frame", e.error.debug()); },
          [](const SessionPayloadTooLarge& e) { return tuple("PayloadTooLarge", num(e.length)); },
          [](const SessionDeliveryWindowFull& e) {
            return tuple("DeliveryWindowFull", lane_debug(e.lane));
          },
          [](const SessionReplayFull& e) { return tuple("ReplayFull", lane_debug(e.lane)); },
          [](const SessionQueueFull& e) { return tuple("QueueFull", lane_debug(e.lane)); },
          [](const SessionSchedulerClosed&) { return unit("SchedulerClosed"); },
          [](const SessionSequenceExhausted& e) {
            return tuple("SequenceExhausted", lane_debug(e.lane));
          },
          [](const SessionGenerationExhausted&) { return unit("GenerationExhausted"); },
          [](const SessionWrongSession&) { return unit("WrongSession"); },
          [](const SessionStaleGeneration& e) {
            return named("StaleGeneration",
                         {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [](const SessionZeroSequence&) { return unit("ZeroSequence"); },
          [](const SessionSequenceGap& e) {
            return named("SequenceGap", {{"lane", lane_debug(e.lane)},
                                         {"expected", num(e.expected)},
                                         {"actual", num(e.actual)}});
          },
          [](const SessionInvalidAcknowledgement& e) {
            // next_sequence is shown raw, without the minus one that text() applies, so the two
            // forms of one error differ by one: 5 here where the sentence says 4.
            return named("InvalidAcknowledgement", {{"lane", lane_debug(e.lane)},
                                                    {"acknowledgement", num(e.acknowledgement)},
                                                    {"next_sequence", num(e.next_sequence)}});
          },
      },
      value);
}

// ---- ConnectionError

std::string ConnectionError::text() const {
  // The first four alternatives return the inner sentence unchanged, so the layer is lost in this
  // form. Distinct errors can also read alike: the session, connection and daemon errors all say
  // "connection generation exhausted".
  return std::visit(
      Overloaded{
          [](const ConnectionProvider& e) { return e.error.text(); },
          [](const ConnectionCrypto& e) { return e.error.text(); },
          [](const ConnectionLink& e) { return e.error.text(); },
          [](const ConnectionSession& e) { return e.error.text(); },
          [](const ConnectionProtocol& e) {
            return fmt::format("connection protocol failed: {}", e.message);
          },
          [](const ConnectionGenerationExhausted&) {
            return std::string("connection generation exhausted");
          },
          [](const ConnectionGenerationChanged& e) {
            return fmt::format("connection generation changed from {} to {}", e.expected, e.actual);
          },
          [](const ConnectionReconnectExhausted& e) {
            // The last failure is already held as text and ends the sentence unquoted, with the
            // attempt count ahead of it. debug() quotes it, as it does other free text.
            return fmt::format("reconnect failed after {} attempts: {}", e.attempts, e.last);
          },
          [](const ConnectionReconnectAttemptTimedOut& e) {
            // Whole milliseconds again, rounded down, so an attempt limit below one millisecond is
            // reported as 0ms.
            return fmt::format("reconnect attempt timed out after {}ms",
                               whole_milliseconds(e.timeout));
          },
          [](const ConnectionReconnectDeadlineExceeded& e) {
            return fmt::format("reconnect deadline expired after {} attempts", e.attempts);
          },
          [](const ConnectionShutdownTimedOut&) {
            return std::string("connection shutdown timed out");
          },
          [](const ConnectionClosed&) { return std::string("connection is closed"); },
      },
      value);
}

// The wrapper's name tells apart errors whose sentences are equal: an exhausted generation raised
// by the session prints Session(GenerationExhausted), one raised by the connection itself prints
// GenerationExhausted.
std::string ConnectionError::debug() const {
  return std::visit(
      Overloaded{
          [](const ConnectionProvider& e) { return tuple("Provider", e.error.debug()); },
          [](const ConnectionCrypto& e) { return tuple("Crypto", e.error.debug()); },
          [](const ConnectionLink& e) { return tuple("Link", e.error.debug()); },
          [](const ConnectionSession& e) { return tuple("Session", e.error.debug()); },
          [](const ConnectionProtocol& e) {
            return tuple("Protocol", codec::debug_quoted(e.message));
          },
          [](const ConnectionGenerationExhausted&) { return unit("GenerationExhausted"); },
          [](const ConnectionGenerationChanged& e) {
            return named("GenerationChanged",
                         {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [](const ConnectionReconnectExhausted& e) {
            return named("ReconnectExhausted",
                         {{"attempts", num(e.attempts)}, {"last", codec::debug_quoted(e.last)}});
          },
          [](const ConnectionReconnectAttemptTimedOut& e) {
            // duration_debug picks the unit by size, so 250 milliseconds prints as 250ms and 2
            // seconds as 2s, where text() would say 2000ms.
            return named("ReconnectAttemptTimedOut", {{"timeout", duration_debug(e.timeout)}});
          },
          [](const ConnectionReconnectDeadlineExceeded& e) {
            return named("ReconnectDeadlineExceeded", {{"attempts", num(e.attempts)}});
          },
          [](const ConnectionShutdownTimedOut&) { return unit("ShutdownTimedOut"); },
          [](const ConnectionClosed&) { return unit("Closed"); },
      },
      value);
}

// ---- IdentityError

std::string IdentityError::text() const {
  // Every alternative with an inner error gets a prefix naming the part of identity handling that
  // failed, unlike the connection and daemon errors, which pass inner sentences on as they are.
  return std::visit(
      Overloaded{
          [](const IdentityIo& e) {
            return fmt::format("identity storage failed: {}", e.error.message());
          },
          [](const IdentityJson& e) {
            return fmt::format("identity JSON failed: {}", e.error.message);
          },
          [](const IdentityBase64& e) {
            return fmt::format("identity key encoding failed: {}", codec::text(e.error));
          },
          [](const IdentityCrypto& e) {
            return fmt::format("identity crypto failed: {}", e.error.text());
          },
          [](const IdentityRandom& e) {
            return fmt::format("secure randomness failed: {}", e.message);
          },
          [](const IdentityPersistence& e) {
            return fmt::format("identity persistence failed: {}", e.message);
          },
          [](const IdentityCommitted& e) {
            // Must stay distinct from the persistence failure above: this sentence tells the
            // reader that the new state was committed and that just the confirmation of its
            // durability failed, so the old state should not be assumed to be still in place.
            return fmt::format(
                "identity state was committed but durability confirmation failed: {}", e.message);
          },
          [](const IdentityInvalid& e) {
            return fmt::format("invalid identity state: {}", e.message);
          },
          [](const IdentityInvitationExpired& e) {
            // Invitation and device identifiers appear bare in these sentences. In debug() they
            // are quoted, so an empty one can still be seen there.
            return fmt::format("invitation {} is expired", e.invitation_id);
          },
          [](const IdentityUnknownPending& e) {
            return fmt::format("no pending enrollment for {}", e.device);
          },
          [](const IdentityUnknownDevice& e) { return fmt::format("unknown device {}", e.device); },
          [](const IdentityTimeout&) { return std::string("timed out waiting for enrollment"); },
      },
      value);
}

// Only the crypto error nests as a structure. Storage, JSON and base64 errors are shown as their
// quoted message text, so their debug form tells no more than the sentence after the prefix in
// text().
std::string IdentityError::debug() const {
  return std::visit(
      Overloaded{
          [](const IdentityIo& e) { return tuple("Io", codec::debug_quoted(e.error.message())); },
          [](const IdentityJson& e) { return tuple("Json", codec::debug_quoted(e.error.message)); },
          [](const IdentityBase64& e) {
            return tuple("Base64", codec::debug_quoted(codec::text(e.error)));
          },
          [](const IdentityCrypto& e) { return tuple("Crypto", e.error.debug()); },
          [](const IdentityRandom& e) { return tuple("Random", codec::debug_quoted(e.message)); },
          [](const IdentityPersistence& e) {
            return tuple("Persistence", codec::debug_quoted(e.message));
          },
          [](const IdentityCommitted& e) {
            return tuple("Committed", codec::debug_quoted(e.message));
          },
          [](const IdentityInvalid& e) { return tuple("Invalid", codec::debug_quoted(e.message)); },
          [](const IdentityInvitationExpired& e) {
            return tuple("InvitationExpired", codec::debug_quoted(e.invitation_id));
          },
          [](const IdentityUnknownPending& e) {
            return tuple("UnknownPending", codec::debug_quoted(e.device));
          },
          [](const IdentityUnknownDevice& e) {
            return tuple("UnknownDevice", codec::debug_quoted(e.device));
          },
          [](const IdentityTimeout&) { return unit("Timeout"); },
      },
      value);
}

// ---- DaemonError

std::string DaemonError::text() const {
  // The outermost wrapper in this set: five alternatives hand over the inner sentence untouched. A
  // zero-sequence error wrapped by a session, connection and daemon error still reads "data frame
  // has sequence zero".
  return std::visit(
      Overloaded{
          [](const DaemonCrypto& e) { return e.error.text(); },
          [](const DaemonIdentity& e) { return e.error.text(); },
          [](const DaemonConnection& e) { return e.error.text(); },
          [](const DaemonLink& e) { return e.error.text(); },
          [](const DaemonSession& e) { return e.error.text(); },
          [](const DaemonProtocol& e) {
            return fmt::format("daemon protocol failed: {}", e.message);
          },
          [](const DaemonGeneration& e) {
            // The received generation comes first and the expected one second, while debug() lists
            // expected first.
            return fmt::format("connection generation {} does not match expected {}", e.actual,
                               e.expected);
          },
          [](const DaemonGenerationExhausted&) {
            return std::string("connection generation exhausted");
          },
          [](const DaemonHandshakeBusy&) {
            return std::string("too many concurrent remote handshakes");
          },
          [](const DaemonApprovalBusy&) {
            return std::string("too many pending enrollment approvals");
          },
          [](const DaemonHandshakeTimeout&) { return std::string("remote handshake timed out"); },
          [](const DaemonClosed&) { return std::string("daemon connection is closed"); },
      },
      value);
}

// Nesting shows the path an error took through the layers, outermost first: a zero-sequence
// session error inside a connection error prints Connection(Session(ZeroSequence)). This makes
// debug() the form to use when the origin matters.
std::string DaemonError::debug() const {
  return std::visit(
      Overloaded{
          [](const DaemonCrypto& e) { return tuple("Crypto", e.error.debug()); },
          [](const DaemonIdentity& e) { return tuple("Identity", e.error.debug()); },
          [](const DaemonConnection& e) { return tuple("Connection", e.error.debug()); },
          [](const DaemonLink& e) { return tuple("Link", e.error.debug()); },
          [](const DaemonSession& e) { return tuple("Session", e.error.debug()); },
          [](const DaemonProtocol& e) { return tuple("Protocol", codec::debug_quoted(e.message)); },
          [](const DaemonGeneration& e) {
            return named("Generation", {{"expected", num(e.expected)}, {"actual", num(e.actual)}});
          },
          [](const DaemonGenerationExhausted&) { return unit("GenerationExhausted"); },
          [](const DaemonHandshakeBusy&) { return unit("HandshakeBusy"); },
          [](const DaemonApprovalBusy&) { return unit("ApprovalBusy"); },
          [](const DaemonHandshakeTimeout&) { return unit("HandshakeTimeout"); },
          [](const DaemonClosed&) { return unit("Closed"); },
      },
      value);
}

}  // namespace korvik::mux
