// The errors above the connection: of the service streams (ServiceError), of the clients
// that speak messages and lines over them (ServiceClientError) and of the mux-control
// client (BridgeError). Each outer error holds an inner one whole and, where it only
// wraps, shows the inner text unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "mux/errors.h"
#include "mux/line_packet.h"

namespace korvik::mux {

// ServiceError::connection() reaches this error and one nested in a ServiceDaemon alike, so
// callers need not walk both paths themselves.
struct ServiceClient {
  ConnectionError error;
};
struct ServiceDaemon {
  DaemonError error;
};
struct ServiceJson {
  JsonFailure error;
};
// Carries the text the reader stopped with, both for the streams it failed and for opens tried
// afterwards.
struct ServiceTransportFailed {
  std::string reason;
};
// ServiceMux::open returns this once the next id is UINT64_MAX - 1 or more, where adding 2 would
// wrap.
struct ServiceStreamIdsExhausted {};
// Refuses a local open while the table is at MAX_SERVICE_STREAMS; a peer's open at that limit is
// answered with a RESET instead.
struct ServiceTooManyStreams {};
struct ServiceClosed {};
struct ServiceReset {
  std::string reason;
};
// The generation a stream was bound to and the one that replaced it. For an unbound stream
// status_error() puts the new number in both.
struct ServiceGenerationChanged {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};

// classify() in service_mux.cpp branches on these alternatives. One it does not name falls through
// to Failure, which shuts the transport down.
struct ServiceError
    : ErrorVariant<ServiceClient, ServiceDaemon, ServiceJson, ServiceTransportFailed,
                   ServiceStreamIdsExhausted, ServiceTooManyStreams, ServiceClosed, ServiceReset,
                   ServiceGenerationChanged> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
  std::string debug() const;
  // The connection error inside, directly or through a daemon error.
  const ConnectionError* connection() const;
};

struct ClientService {
  ServiceError error;
};
struct ClientJson {
  JsonFailure error;
};
struct ClientIo {
  std::error_code error;
};
struct ClientInvalidMetadata {
  std::string text;
};
struct ClientRemote {
  std::string text;
};
struct ClientUnavailable {
  std::string text;
};
struct ClientMessageTooLarge {
  std::uint64_t size = 0;
};
struct ClientMessageTruncated {};
struct ClientMuxLine {
  MuxLineError error;
};
struct ClientMuxInput {
  // May be empty, so test it before reading the failure.
  std::optional<JsonFailure> error;
};
struct ClientMessageIdsExhausted {};
struct ClientTaskFailed {
  std::string text;
};
// Both lanes default to Interactive, so a value built without arguments shows no mismatch; set
// both.
struct ClientWrongLane {
  Lane expected = Lane::Interactive;
  Lane actual = Lane::Interactive;
};

struct ServiceClientError
    : ErrorVariant<ClientService, ClientJson, ClientIo, ClientInvalidMetadata, ClientRemote,
                   ClientUnavailable, ClientMessageTooLarge, ClientMessageTruncated, ClientMuxLine,
                   ClientMuxInput, ClientMessageIdsExhausted, ClientTaskFailed, ClientWrongLane> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
};

struct BridgeService {
  ServiceError error;
};
struct BridgeServiceMessage {
  ServiceClientError error;
};
struct BridgeIo {
  std::error_code error;
};
struct BridgeJson {
  JsonFailure error;
};
struct BridgeLocalForwardNotLoopback {
  std::string address;
};
struct BridgeLocalForwardLimit {};
struct BridgeUnsupportedWebViewScheme {
  std::string scheme;
};
struct BridgeRejected {
  std::string text;
};
struct BridgeLineTooLarge {
  std::uint64_t length = 0;
};
struct BridgeLinePacket {
  MuxLineError error;
};
struct BridgeCompactInput {
  std::optional<JsonFailure> error;
};
struct BridgeMessageIdsExhausted {};

// A ServiceError can sit here at two depths: directly in BridgeService, or in BridgeServiceMessage
// through ClientService. Code that looks for the cause must try both.
struct BridgeError
    : ErrorVariant<BridgeService, BridgeServiceMessage, BridgeIo, BridgeJson,
                   BridgeLocalForwardNotLoopback, BridgeLocalForwardLimit,
                   BridgeUnsupportedWebViewScheme, BridgeRejected, BridgeLineTooLarge,
                   BridgeLinePacket, BridgeCompactInput, BridgeMessageIdsExhausted> {
  using ErrorVariant::ErrorVariant;
  std::string text() const;
};

}  // namespace korvik::mux
