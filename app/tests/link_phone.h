// What the phone link's end-to-end and window tests share: the phone's frames, its
// screen as text, and the relay's registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/trust.h"
#include "platform/async/task.h"
#include "platform/codec/base64.h"
#include "testing/account_server.h"
#include "testing/test_phone.h"
#include "testing/test_relay.h"

namespace korvik::link_phone {

using testing::PhoneJson;

inline std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

inline PhoneJson hello() {
  return {{"v", 1}, {"t", "hello"}, {"client_version", "2.0"}, {"device_name", "pixel"}};
}

// A line typed on the phone: the text, then Enter.
inline PhoneJson typed(const std::string& terminal, const std::string& text) {
  return {{"v", 1},
          {"t", "terminal.view.input"},
          {"terminal_id", terminal},
          {"units", {{{"k", "text"}, {"text", text}}, {{"k", "key"}, {"key", "enter"}}}}};
}

inline std::vector<std::string> rows_of(const testing::PhoneScreen& s) {
  std::vector<std::string> out;
  for (int y = 0; y < s.rows; ++y) out.push_back(s.row_text(y));
  return out;
}

// A paired phone of user "u1": the server's grant, and the entry the host trusts.
inline link::TrustedPhone grant_phone(testing::AccountServer& server,
                                      const crypto::Bytes32& public_key) {
  testing::FakeGrant grant;
  grant.grant_id = "g-1";
  grant.owner = "u1";
  grant.device_id = "phone-1";
  grant.client_key_b64 = codec::base64_encode(public_key);
  server.add_grant(grant);
  return {public_key, "phone-1", "Pixel", unix_seconds()};
}

// Opens a view of the terminal; true once the host answered "ok".
// (Frames are built before each await: g++ 12 mishandles braced temporaries there.)
inline async::Task<bool> open_view(testing::TestPhone& phone, std::string terminal, int cols,
                                   int rows) {
  const PhoneJson open{{"v", 1},
                       {"t", "terminal.view.open"},
                       {"call_id", "open"},
                       {"terminal_id", terminal},
                       {"cols", cols},
                       {"rows", rows}};
  co_await phone.send_json(open);
  auto result = co_await phone.recv_type("terminal.view.open.result", std::chrono::seconds(30));
  co_return result && (*result)["outcome"] == "ok";
}

// The newest registration was answered "registered" and still runs.
inline bool relay_registered(const testing::TestRelay& relay, std::chrono::milliseconds limit) {
  return relay.wait(
      [&] {
        auto r = relay.registrations();
        return !r.empty() && r.back().registered && r.back().open;
      },
      limit);
}

}  // namespace korvik::link_phone
