#include "mux/relay_url.h"

#include <gtest/gtest.h>

namespace korvik::mux_relay {
namespace {

TEST(MuxRelayUrl, KeepsOnlySchemeHostAndPort) {
  struct Row {
    const char* url;
    const char* redacted;
  };
  const Row rows[] = {
      {"wss://user:secret@relay.example.com:8443/v1/slots/s?ticket=t#frag",
       "wss://relay.example.com:8443/"},
      {"wss://relay.example.com:443/x", "wss://relay.example.com/"},
      {"relay+wss://u:p@relay.example.com:9000/route?q=1#f", "relay+wss://relay.example.com:9000"},
      {"relay+do://Relay.Example.com/slot", "relay+do://relay.example.com"},
      {"https://[::1]:8080/a", "https://[::1]:8080/"},
  };
  for (const auto& row : rows) {
    auto url = net::Url::parse(row.url);
    ASSERT_TRUE(url) << row.url;
    EXPECT_EQ(redacted_url(*url), row.redacted) << row.url;
  }
}

}  // namespace
}  // namespace korvik::mux_relay
