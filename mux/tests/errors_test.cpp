/*
 * Pins the exact wording of the mux error families, from frame and link errors up to connection,
 * daemon, identity and line errors. Each table entry pairs one error value with two strings: a
 * readable sentence from text() and a structural form from debug(). A helper hides the error's
 * type behind two callables, so a single table and a single loop can cover unrelated families.
 * Many entries wrap an error of one family inside another, which shows how wording travels outward
 * through the layers.
 */
#include "mux/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mux/line_packet.h"

namespace korvik::mux {
namespace {

using namespace std::chrono_literals;

// The error families are distinct types, yet a vector needs one element type. Storing callables
// instead of the errors solves this: each entry keeps its own copy of the error inside the two
// functions, and nothing is formatted until the loop calls them. A new family needs no change here
// as long as it offers text() and debug().
struct Row {
  std::function<std::string()> text;
  std::function<std::string()> debug;
  // Compared in full, so a change in punctuation fails the test. Lanes appear in lower case here,
  // as in "bulk delivery window is full", and unknown flags are hexadecimal padded to four digits:
  // 0x1 becomes 0x0001. Strings carried by an error are inserted as they are, so quotes inside a
  // transport message stay unescaped.
  std::string expected_text;
  // Names the case and then its data. A case without data is a bare name such as `BadMagic`, a
  // single value may sit in parentheses as in `UnknownFlags(512)`, and named fields go in braces
  // as in `StaleGeneration { expected: 7, actual: 6 }`. Strings are quoted with inner quotes
  // escaped, lanes are capitalised, and flags are decimal, so 0x0200 reads 512 here. Wrapped
  // errors nest, giving `Session(Frame(BadMagic))`.
  std::string expected_debug;
};

// Works for any copyable type whose text() and debug() can be called on a const object and return
// something convertible to std::string. Const matters because a lambda that is not mutable treats
// its by-value captures as const. The type is deduced from the argument, which is why table
// entries name the family explicitly, as in `FrameError(FrameBadMagic{})`: a bare case would
// deduce the case's own type instead.
template <class E>
Row row(E error, std::string text, std::string debug) {
  // Both lambdas capture the error by value, so an entry holds two independent copies. Capturing
  // by reference would leave them pointing at the parameter, which is gone once this function
  // returns, long before the loop calls them. The expected strings are already owned by the
  // parameters, so moving them avoids another copy.
  return {[error] { return error.text(); }, [error] { return error.debug(); }, std::move(text),
          std::move(debug)};
}

// Wrapping affects the two forms differently. Some wrappers pass the inner sentence through
// unchanged: a closed link inside a connection error still reads "link is closed". Others add a
// prefix, as a session error does with "invalid session frame: frame has invalid magic". The debug
// form shows the layer in both cases, so `Link(Closed)` stays distinguishable from a plain
// `Closed`.
TEST(MuxErrors, TextsAndDebugForms) {
  // Declared as the family type, not the bare case, and reused in the handshake, transport,
  // session, connection and daemon entries. Sharing one value shows that the same inner error
  // reads alike under each of them. The handshake family has two link cases that differ in debug
  // form: this value gives `LinkError(Closed)`, while a plain message gives `Link("eof")`.
  const LinkError link_closed = LinkClosed{};
  // Used alone and again inside a connection error, where the sentence must stay the same. The
  // sentence gives whole milliseconds, 15000ms, while the debug form picks a fitting unit, 15s.
  // Entries further down probe the same split: 1500ms is shown as 1.5s in debug, and a count of
  // 999'999 nanoseconds is cut down to 0ms in the sentence but kept as 999.999µs in debug.
  const HandshakeError timeout = HandshakeTimeout{15s};
  // Initialisers are positional, and the sentence may reverse their order: a stale generation of
  // {7, 6} reads "generation 6, current is 7". The acknowledgement entries store the next sequence
  // but report the last one sent, so 5 gives 4, and 0 must stay 0 instead of wrapping below zero.
  // Wording owned by the crypto, base64 and system error code is fetched at run time, since system
  // messages differ between platforms. A line error's number appears only for TooLarge.
  const std::vector<Row> rows = {
      row(FrameError(FrameTruncated{60, 59}), "frame needs at least 60 bytes, got 59",
          "Truncated { expected: 60, actual: 59 }"),
      row(FrameError(FrameBadMagic{}), "frame has invalid magic", "BadMagic"),
      row(FrameError(FrameUnsupportedVersion{4}), "unsupported remote protocol version 4",
          "UnsupportedVersion(4)"),
      row(FrameError(FrameUnknownLane{9}), "frame has unknown lane 9", "UnknownLane(9)"),
      row(FrameError(FrameUnknownFlags{0x0200}), "frame has unknown flags 0x0200",
          "UnknownFlags(512)"),
      row(FrameError(FrameUnknownFlags{0x8000}), "frame has unknown flags 0x8000",
          "UnknownFlags(32768)"),
      row(FrameError(FrameUnknownFlags{0x1}), "frame has unknown flags 0x0001", "UnknownFlags(1)"),
      row(FrameError(FramePayloadTooLarge{49153}), "frame payload is 49153 bytes, maximum is 49152",
          "PayloadTooLarge(49153)"),
      row(FrameError(FrameLengthMismatch{70, 60}), "frame length is 60 bytes, header declares 70",
          "LengthMismatch { expected: 70, actual: 60 }"),
      row(FrameError(FrameAckHasPayload{}), "ack-only frame cannot contain a payload",
          "AckHasPayload"),
      row(FrameError(FrameInvalidSessionClose{}),
          "session-close frame must be empty control-lane stream zero without stream flags",
          "InvalidSessionClose"),
      row(FrameError(FrameInvalidHeartbeat{}),
          "heartbeat frame must have one heartbeat flag on empty control-lane stream zero",
          "InvalidHeartbeat"),

      row(link_closed, "link is closed", "Closed"),
      row(LinkError(LinkFrameTooLarge{70000, 65535}), "link frame is 70000 bytes, maximum is 65535",
          "FrameTooLarge { actual: 70000, maximum: 65535 }"),
      row(LinkError(LinkTransport{"reset \"by\" peer"}), "link transport failed: reset \"by\" peer",
          "Transport(\"reset \\\"by\\\" peer\")"),
      row(LinkError(LinkProtocol{"x"}), "link protocol failed: x", "Protocol(\"x\")"),

      row(TransportError(TransportUnsupportedScheme{"gopher"}),
          "no transport provider handles scheme gopher", "UnsupportedScheme(\"gopher\")"),
      row(TransportError(TransportUnsupportedClientAuth{"relay+ws", LinkAuth::Enrolled}),
          "transport scheme relay+ws does not support enrolled-device client authentication",
          "UnsupportedClientAuth { scheme: \"relay+ws\", auth: Enrolled }"),
      row(TransportError(TransportUnsupportedClientAuth{"tcp", LinkAuth::Carrier}),
          "transport scheme tcp does not support carrier client authentication",
          "UnsupportedClientAuth { scheme: \"tcp\", auth: Carrier }"),
      row(TransportError(TransportConfiguration{"no slot"}),
          "invalid transport configuration: no slot", "Configuration(\"no slot\")"),
      row(TransportError(TransportLink{link_closed}), "link is closed", "Link(Closed)"),
      row(TransportError(TransportProviderFailure{"refused"}), "transport provider failed: refused",
          "Transport(\"refused\")"),

      row(HandshakeError(HandshakeRandom{"no entropy"}), "secure randomness failed: no entropy",
          "Random(\"no entropy\")"),
      row(HandshakeError(HandshakeJson{{"missing field `accepted`"}}),
          "handshake JSON failed: missing field `accepted`", "Json(\"missing field `accepted`\")"),
      row(HandshakeError(HandshakeNoise{crypto::CryptoError::DecryptFailed}),
          "Noise handshake failed: " +
              std::string(crypto::text(crypto::CryptoError::DecryptFailed)),
          "Noise(\"" + std::string(crypto::text(crypto::CryptoError::DecryptFailed)) + "\")"),
      row(HandshakeError(HandshakeLinkError{link_closed}), "link is closed", "LinkError(Closed)"),
      row(HandshakeError(HandshakeLink{"eof"}), "secure link failed: eof", "Link(\"eof\")"),
      row(HandshakeError(HandshakeBadPrelude{"physical link lanes contain duplicates"}),
          "invalid handshake prelude: physical link lanes contain duplicates",
          "BadPrelude(\"physical link lanes contain duplicates\")"),
      row(HandshakeError(HandshakePayloadTooLarge{16385}), "handshake payload is too large: 16385",
          "PayloadTooLarge(16385)"),
      row(HandshakeError(HandshakeMissingRemoteStatic{}),
          "Noise handshake omitted remote static key", "MissingRemoteStatic"),
      row(HandshakeError(HandshakeUnexpectedEof{}), "link closed during handshake",
          "UnexpectedEof"),
      row(HandshakeError(HandshakeDaemonKeyMismatch{"AAAA", "BBBB"}),
          "daemon key mismatch: expected AAAA, got BBBB",
          "DaemonKeyMismatch { expected: \"AAAA\", actual: \"BBBB\" }"),
      row(HandshakeError(HandshakeUnauthorized{"daemon rejected device"}),
          "authorization failed: daemon rejected device",
          "Unauthorized(\"daemon rejected device\")"),
      row(timeout,
          "secure link handshake timed out after 15000ms: the endpoint accepted the connection "
          "but never completed the qern remote handshake",
          "HandshakeTimeout { timeout: 15s }"),

      row(MuxSessionError(SessionLink{link_closed}), "link is closed", "Link(Closed)"),
      row(MuxSessionError(SessionLinkMessage{"gone"}), "link failed: gone",
          "LinkMessage(\"gone\")"),
      row(MuxSessionError(SessionFrame{FrameBadMagic{}}),
          "invalid session frame: frame has invalid magic", "Frame(BadMagic)"),
      row(MuxSessionError(SessionPayloadTooLarge{50000}),
          "session payload is 50000 bytes, maximum is 49152", "PayloadTooLarge(50000)"),
      row(MuxSessionError(SessionDeliveryWindowFull{Lane::Bulk}), "bulk delivery window is full",
          "DeliveryWindowFull(Bulk)"),
      row(MuxSessionError(SessionReplayFull{Lane::Control}), "control replay buffer is full",
          "ReplayFull(Control)"),
      row(MuxSessionError(SessionQueueFull{Lane::Tunnel}), "tunnel outbound queue is full",
          "QueueFull(Tunnel)"),
      row(MuxSessionError(SessionSchedulerClosed{}), "outbound scheduler closed",
          "SchedulerClosed"),
      row(MuxSessionError(SessionSequenceExhausted{Lane::Interactive}),
          "interactive sequence exhausted", "SequenceExhausted(Interactive)"),
      row(MuxSessionError(SessionGenerationExhausted{}), "connection generation exhausted",
          "GenerationExhausted"),
      row(MuxSessionError(SessionWrongSession{}), "frame belongs to another session",
          "WrongSession"),
      row(MuxSessionError(SessionStaleGeneration{7, 6}),
          "stale connection generation 6, current is 7",
          "StaleGeneration { expected: 7, actual: 6 }"),
      row(MuxSessionError(SessionZeroSequence{}), "data frame has sequence zero", "ZeroSequence"),
      row(MuxSessionError(SessionSequenceGap{Lane::Bulk, 4, 6}),
          "bulk sequence gap: expected 4, got 6",
          "SequenceGap { lane: Bulk, expected: 4, actual: 6 }"),
      row(MuxSessionError(SessionInvalidAcknowledgement{Lane::Control, 9, 5}),
          "control acknowledgement 9 exceeds last sent sequence 4",
          "InvalidAcknowledgement { lane: Control, acknowledgement: 9, next_sequence: 5 }"),
      row(MuxSessionError(SessionInvalidAcknowledgement{Lane::Control, 9, 0}),
          "control acknowledgement 9 exceeds last sent sequence 0",
          "InvalidAcknowledgement { lane: Control, acknowledgement: 9, next_sequence: 0 }"),

      row(ConnectionError(ConnectionProvider{TransportProviderFailure{"down"}}),
          "transport provider failed: down", "Provider(Transport(\"down\"))"),
      row(ConnectionError(ConnectionCrypto{timeout}),
          "secure link handshake timed out after 15000ms: the endpoint accepted the connection "
          "but never completed the qern remote handshake",
          "Crypto(HandshakeTimeout { timeout: 15s })"),
      row(ConnectionError(ConnectionLink{link_closed}), "link is closed", "Link(Closed)"),
      row(ConnectionError(ConnectionSession{SessionFrame{FrameBadMagic{}}}),
          "invalid session frame: frame has invalid magic", "Session(Frame(BadMagic))"),
      row(ConnectionError(ConnectionProtocol{"daemon no longer has the requested logical session"}),
          "connection protocol failed: daemon no longer has the requested logical session",
          "Protocol(\"daemon no longer has the requested logical session\")"),
      row(ConnectionError(ConnectionGenerationExhausted{}), "connection generation exhausted",
          "GenerationExhausted"),
      row(ConnectionError(ConnectionGenerationChanged{3, 4}),
          "connection generation changed from 3 to 4",
          "GenerationChanged { expected: 3, actual: 4 }"),
      row(ConnectionError(ConnectionReconnectExhausted{5, "link is closed"}),
          "reconnect failed after 5 attempts: link is closed",
          "ReconnectExhausted { attempts: 5, last: \"link is closed\" }"),
      row(ConnectionError(ConnectionReconnectAttemptTimedOut{1500ms}),
          "reconnect attempt timed out after 1500ms", "ReconnectAttemptTimedOut { timeout: 1.5s }"),
      row(ConnectionError(ConnectionReconnectAttemptTimedOut{Duration(999'999)}),
          "reconnect attempt timed out after 0ms",
          "ReconnectAttemptTimedOut { timeout: 999.999\u00b5s }"),
      row(ConnectionError(ConnectionReconnectDeadlineExceeded{8}),
          "reconnect deadline expired after 8 attempts",
          "ReconnectDeadlineExceeded { attempts: 8 }"),
      row(ConnectionError(ConnectionShutdownTimedOut{}), "connection shutdown timed out",
          "ShutdownTimedOut"),
      row(ConnectionError(ConnectionClosed{}), "connection is closed", "Closed"),

      row(DaemonError(DaemonCrypto{HandshakeUnexpectedEof{}}), "link closed during handshake",
          "Crypto(UnexpectedEof)"),
      row(DaemonError(DaemonIdentity{IdentityTimeout{}}), "timed out waiting for enrollment",
          "Identity(Timeout)"),
      row(DaemonError(DaemonConnection{ConnectionClosed{}}), "connection is closed",
          "Connection(Closed)"),
      row(DaemonError(DaemonLink{link_closed}), "link is closed", "Link(Closed)"),
      row(DaemonError(DaemonSession{SessionZeroSequence{}}), "data frame has sequence zero",
          "Session(ZeroSequence)"),
      row(DaemonError(DaemonProtocol{"bad"}), "daemon protocol failed: bad", "Protocol(\"bad\")"),
      row(DaemonError(DaemonGeneration{7, 6}), "connection generation 6 does not match expected 7",
          "Generation { expected: 7, actual: 6 }"),
      row(DaemonError(DaemonGenerationExhausted{}), "connection generation exhausted",
          "GenerationExhausted"),
      row(DaemonError(DaemonHandshakeBusy{}), "too many concurrent remote handshakes",
          "HandshakeBusy"),
      row(DaemonError(DaemonApprovalBusy{}), "too many pending enrollment approvals",
          "ApprovalBusy"),
      row(DaemonError(DaemonHandshakeTimeout{}), "remote handshake timed out", "HandshakeTimeout"),
      row(DaemonError(DaemonClosed{}), "daemon connection is closed", "Closed"),

      row(IdentityError(IdentityIo{std::make_error_code(std::errc::permission_denied)}),
          "identity storage failed: " +
              std::make_error_code(std::errc::permission_denied).message(),
          "Io(\"" + std::make_error_code(std::errc::permission_denied).message() + "\")"),
      row(IdentityError(IdentityJson{{"trailing characters"}}),
          "identity JSON failed: trailing characters", "Json(\"trailing characters\")"),
      row(IdentityError(IdentityBase64{codec::Base64Error::InvalidPadding}),
          "identity key encoding failed: " +
              std::string(codec::text(codec::Base64Error::InvalidPadding)),
          "Base64(\"" + std::string(codec::text(codec::Base64Error::InvalidPadding)) + "\")"),
      row(IdentityError(IdentityCrypto{HandshakeMissingRemoteStatic{}}),
          "identity crypto failed: Noise handshake omitted remote static key",
          "Crypto(MissingRemoteStatic)"),
      row(IdentityError(IdentityRandom{"x"}), "secure randomness failed: x", "Random(\"x\")"),
      row(IdentityError(IdentityPersistence{"disk full"}), "identity persistence failed: disk full",
          "Persistence(\"disk full\")"),
      row(IdentityError(IdentityCommitted{"fsync"}),
          "identity state was committed but durability confirmation failed: fsync",
          "Committed(\"fsync\")"),
      row(IdentityError(IdentityInvalid{"enrollment URI has the wrong scheme"}),
          "invalid identity state: enrollment URI has the wrong scheme",
          "Invalid(\"enrollment URI has the wrong scheme\")"),
      row(IdentityError(IdentityInvitationExpired{"inv-1"}), "invitation inv-1 is expired",
          "InvitationExpired(\"inv-1\")"),
      row(IdentityError(IdentityUnknownPending{"pc"}), "no pending enrollment for pc",
          "UnknownPending(\"pc\")"),
      row(IdentityError(IdentityUnknownDevice{"pc"}), "unknown device pc", "UnknownDevice(\"pc\")"),
      row(IdentityError(IdentityTimeout{}), "timed out waiting for enrollment", "Timeout"),

      row(MuxLineError{MuxLineError::Kind::InvalidPacket, 0}, "invalid mux line packet",
          "InvalidPacket"),
      row(MuxLineError{MuxLineError::Kind::TooLarge, 16777218}, "mux line is too large: 16777218",
          "TooLarge(16777218)"),
      row(MuxLineError{MuxLineError::Kind::TooManyIncomplete, 0}, "too many incomplete mux lines",
          "TooManyIncomplete"),
  };
  for (const auto& r : rows) {
    // EXPECT lets the loop continue after a mismatch, so one run reports all differing entries.
    // Entries carry no label; the expected string printed on failure is what identifies the one at
    // fault.
    EXPECT_EQ(r.text(), r.expected_text);
    EXPECT_EQ(r.debug(), r.expected_debug);
  }
  // Checked outside the table because this is a free function returning only a sentence, with no
  // error object whose debug form could fill the second column.
  EXPECT_EQ(stream_opened_twice_text(42), "stream 42 was opened twice");
}

}  // namespace
}  // namespace korvik::mux
