// Every failure of the multiplexer stack as a value. Each enumeration is a closed set of
// variants carrying what its text needs; an outer error holds an inner one whole, and a
// variant that only wraps shows the inner text unchanged. No text is built until text()
// or debug() is asked for.
//
// debug() is the variant name followed by its fields: unnamed ones in parentheses, named
// ones as "name: value" in braces, e.g. Truncated { expected: 60, actual: 59 }.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "mux/lane.h"
#include "mux/link_auth.h"
#include "platform/codec/base64.h"
#include "platform/crypto/crypto_error.h"

namespace korvik::mux {

using Duration = std::chrono::nanoseconds;

// The JSON reader's error as the wrapping variants keep it: the reader's own message.
struct JsonFailure {
  std::string message;
};

// Builds one variant over the alternatives and the two text forms over it.
template <class... Alternatives>
struct ErrorVariant {
  // A user-declared constructor removes the default one, so an error cannot be made without
  // choosing an alternative.
  std::variant<Alternatives...> value;

  // The constraint accepts only a listed type, once references and const are stripped. Without it
  // this forwarding template would beat the copy constructor when copying a non-const error. Being
  // implicit lets return std::unexpected(FrameBadMagic{}) convert to a std::expected whose error
  // type is FrameError.
  template <class T>
    requires(std::is_same_v<std::remove_cvref_t<T>, Alternatives> || ...)
  ErrorVariant(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Null when another alternative is held. The pointer leads into this object, so it must not
  // outlive the error or an assignment to it.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Means the buffer cannot hold even the header. A whole header with a short payload is a
// FrameLengthMismatch instead.
struct FrameTruncated {
  // Equals FRAME_HEADER_LEN, which cannot be named here because mux/frame.h includes this header;
  // keep the two equal.
  std::size_t expected = 60;
  std::size_t actual = 0;
};
struct FrameBadMagic {};
struct FrameUnsupportedVersion {
  std::uint8_t version = 0;
};
struct FrameUnknownLane {
  std::uint8_t lane = 0;
};
struct FrameUnknownFlags {
  // Decoding stores just the unknown bits: flags 0x0201 are reported as 0x0200.
  std::uint16_t flags = 0;
};
struct FramePayloadTooLarge {
  // The payload's size when encoding, but the header's length field when decoding, where it may
  // exceed the bytes received.
  std::size_t length = 0;
};
struct FrameLengthMismatch {
  // Header included: a length field of 10 gives 70 here, whatever the buffer's size in actual.
  std::size_t expected = 0;
  std::size_t actual = 0;
};
struct FrameAckHasPayload {};
struct FrameInvalidSessionClose {};
struct FrameInvalidHeartbeat {};
struct FrameError
    : ErrorVariant<FrameTruncated, FrameBadMagic, FrameUnsupportedVersion, FrameUnknownLane,
                   FrameUnknownFlags, FramePayloadTooLarge, FrameLengthMismatch, FrameAckHasPayload,
                   FrameInvalidSessionClose, FrameInvalidHeartbeat> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct LinkClosed {};
struct LinkFrameTooLarge {
  std::uint64_t actual = 0;
  std::uint64_t maximum = 0;
};
struct LinkTransport {
  std::string message;
};
struct LinkProtocol {
  std::string message;
};

// Held by value in the transport, handshake, session, connection and daemon errors, so it must
// stay defined above them.
struct LinkError : ErrorVariant<LinkClosed, LinkFrameTooLarge, LinkTransport, LinkProtocol> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct TransportUnsupportedScheme {
  std::string scheme;
};
struct TransportUnsupportedClientAuth {
  std::string scheme;
  LinkAuth auth = LinkAuth::Enrolled;
};
struct TransportConfiguration {
  std::string message;
};
struct TransportLink {
  LinkError error;
};
// Debug name "Transport": a provider's own failure.
struct TransportProviderFailure {
  std::string message;
};

struct TransportError
    : ErrorVariant<TransportUnsupportedScheme, TransportUnsupportedClientAuth,
                   TransportConfiguration, TransportLink, TransportProviderFailure> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct HandshakeRandom {
  std::string message;
};
struct HandshakeJson {
  JsonFailure error;
};
struct HandshakeNoise {
  crypto::CryptoError error{};
};
// Carries the typed link error, whereas HandshakeLink has only a message. A test for LinkClosed
// can succeed through this one alone.
struct HandshakeLinkError {
  LinkError error;
};
struct HandshakeLink {
  std::string message;
};
// validate_physical_lanes returns this when the primary lane is absent or a lane comes twice.
struct HandshakeBadPrelude {
  std::string message;
};
struct HandshakePayloadTooLarge {
  std::size_t length = 0;
};
struct HandshakeMissingRemoteStatic {};
struct HandshakeUnexpectedEof {};
struct HandshakeDaemonKeyMismatch {
  std::string expected;
  std::string actual;
};
struct HandshakeUnauthorized {
  std::string message;
};
struct HandshakeTimeout {
  // Coarser durations convert to this without loss, so 10 s is stored as 10,000,000,000 ns. The
  // braces give zero; without them a plain HandshakeTimeout t; would hold an indeterminate count.
  Duration timeout{};
};

struct HandshakeError
    : ErrorVariant<HandshakeRandom, HandshakeJson, HandshakeNoise, HandshakeLinkError,
                   HandshakeLink, HandshakeBadPrelude, HandshakePayloadTooLarge,
                   HandshakeMissingRemoteStatic, HandshakeUnexpectedEof, HandshakeDaemonKeyMismatch,
                   HandshakeUnauthorized, HandshakeTimeout> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct SessionLink {
  LinkError error;
};
struct SessionLinkMessage {
  std::string message;
};
// Reached in two steps: get<SessionFrame>() and then error.get<FrameTruncated>() on the result,
// with a null check after each.
struct SessionFrame {
  FrameError error;
};
// A separate type from FramePayloadTooLarge: a frame's own size error enters a session error only
// wrapped, first in FrameError and then in SessionFrame.
struct SessionPayloadTooLarge {
  std::size_t length = 0;
};
struct SessionDeliveryWindowFull {
  Lane lane{};
};
struct SessionReplayFull {
  Lane lane{};
};
struct SessionQueueFull {
  Lane lane{};
};
struct SessionSchedulerClosed {};
// Names a lane because sequences run per lane; the generation belongs to the whole connection, so
// its exhausted variant names none.
struct SessionSequenceExhausted {
  Lane lane{};
};
struct SessionGenerationExhausted {};
struct SessionWrongSession {};
struct SessionStaleGeneration {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
struct SessionZeroSequence {};
struct SessionSequenceGap {
  Lane lane{};
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
struct SessionInvalidAcknowledgement {
  Lane lane{};
  std::uint64_t acknowledgement = 0;
  std::uint64_t next_sequence = 0;
};

struct MuxSessionError
    : ErrorVariant<SessionLink, SessionLinkMessage, SessionFrame, SessionPayloadTooLarge,
                   SessionDeliveryWindowFull, SessionReplayFull, SessionQueueFull,
                   SessionSchedulerClosed, SessionSequenceExhausted, SessionGenerationExhausted,
                   SessionWrongSession, SessionStaleGeneration, SessionZeroSequence,
                   SessionSequenceGap, SessionInvalidAcknowledgement> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct ConnectionProvider {
  TransportError error;
};
struct ConnectionCrypto {
  HandshakeError error;
};
struct ConnectionLink {
  LinkError error;
};
struct ConnectionSession {
  MuxSessionError error;
};
struct ConnectionProtocol {
  std::string message;
};
struct ConnectionGenerationExhausted {};
struct ConnectionGenerationChanged {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
struct ConnectionReconnectExhausted {
  std::uint32_t attempts = 0;
  // Text, not a ConnectionError, which cannot contain itself by value; no error kind can therefore
  // be tested from here.
  std::string last;
};
struct ConnectionReconnectAttemptTimedOut {
  Duration timeout{};
};
struct ConnectionReconnectDeadlineExceeded {
  std::uint32_t attempts = 0;
};
struct ConnectionShutdownTimedOut {};
struct ConnectionClosed {};

// LinkClosed can sit at four places in this error: in ConnectionLink, in ConnectionProvider
// through TransportLink, in ConnectionCrypto through HandshakeLinkError, and in ConnectionSession
// through SessionLink. Code that reacts to a closed link has to look in each.
struct ConnectionError
    : ErrorVariant<ConnectionProvider, ConnectionCrypto, ConnectionLink, ConnectionSession,
                   ConnectionProtocol, ConnectionGenerationExhausted, ConnectionGenerationChanged,
                   ConnectionReconnectExhausted, ConnectionReconnectAttemptTimedOut,
                   ConnectionReconnectDeadlineExceeded, ConnectionShutdownTimedOut,
                   ConnectionClosed> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct IdentityIo {
  // Keeps the category beside the number, so it can be compared with a std::errc value such as
  // no_such_file_or_directory.
  std::error_code error;
};
struct IdentityJson {
  JsonFailure error;
};
struct IdentityBase64 {
  codec::Base64Error error{};
};
struct IdentityCrypto {
  HandshakeError error;
};
struct IdentityRandom {
  std::string message;
};
struct IdentityPersistence {
  std::string message;
};
struct IdentityCommitted {
  std::string message;
};
struct IdentityInvalid {
  std::string message;
};
struct IdentityInvitationExpired {
  std::string invitation_id;
};
struct IdentityUnknownPending {
  std::string device;
};
struct IdentityUnknownDevice {
  std::string device;
};
struct IdentityTimeout {};

struct IdentityError
    : ErrorVariant<IdentityIo, IdentityJson, IdentityBase64, IdentityCrypto, IdentityRandom,
                   IdentityPersistence, IdentityCommitted, IdentityInvalid,
                   IdentityInvitationExpired, IdentityUnknownPending, IdentityUnknownDevice,
                   IdentityTimeout> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
struct DaemonCrypto {
  HandshakeError error;
};
struct DaemonIdentity {
  IdentityError error;
};
struct DaemonConnection {
  ConnectionError error;
};
struct DaemonLink {
  LinkError error;
};
struct DaemonSession {
  MuxSessionError error;
};
struct DaemonProtocol {
  std::string message;
};
struct DaemonGeneration {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
struct DaemonGenerationExhausted {};
struct DaemonHandshakeBusy {};
struct DaemonApprovalBusy {};
struct DaemonHandshakeTimeout {};
struct DaemonClosed {};

// Inner errors lie inline in the variant, so a DaemonError is at least as large as the biggest
// error it wraps. A HandshakeError can arrive through DaemonCrypto, through DaemonIdentity and
// IdentityCrypto, or through DaemonConnection and ConnectionCrypto.
struct DaemonError
    : ErrorVariant<DaemonCrypto, DaemonIdentity, DaemonConnection, DaemonLink, DaemonSession,
                   DaemonProtocol, DaemonGeneration, DaemonGenerationExhausted, DaemonHandshakeBusy,
                   DaemonApprovalBusy, DaemonHandshakeTimeout, DaemonClosed> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
};
// The text the service stream reader gives a peer that opens a live stream id again.
std::string stream_opened_twice_text(std::uint64_t stream_id);

// Whole milliseconds of a duration, as the texts print it (negative counts as 0).
std::uint64_t whole_milliseconds(Duration duration);

}  // namespace korvik::mux
