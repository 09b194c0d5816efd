// The Google sign-in flows in progress: one record per flow, shared between the core's
// flow table and a running finish, and the table itself under one lock. The table lock
// is held only to clean up, cancel, insert, look up or remove entries, never across a
// network request or the redirect wait; a flow's listener lock only to close or take
// the socket. When both are held, the table lock comes first.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/records_io.h"
#include "platform/net/loopback_listener.h"

namespace korvik {

struct GoogleFlow {
  WipedText state;     // 43 characters of base64url
  WipedText verifier;  // the PKCE code verifier, 43 characters
  WipedText nonce;     // the account server's, 43 characters
  std::string redirect_uri;
  std::chrono::steady_clock::time_point deadline;
  std::mutex listener_mutex;
  std::optional<net::LoopbackListener> listener;  // empty once closed or taken by finish
  bool link = false;                              // purpose "link", else "sign_in"
  std::atomic<bool> cancelled{false};             // never cleared once set

  // Sets the flag and closes a socket still in the slot.
  void cancel();
};

struct GoogleFlowTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<GoogleFlow>, std::less<>> flows;
};

}  // namespace korvik
