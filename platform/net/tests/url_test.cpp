/*
 * Checks URL parsing, the read accessors and the edits against literal expected text. Inputs sit
 * in tables, and a trace or message names the row that failed. Accessors that return raw text keep
 * percent-encoding, while segments and query parameters come back decoded, so the edit tests
 * compare both forms. The last case checks the round trip: the text of an edited URL has to parse
 * back to an equal URL.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace korvik::net {
namespace {

struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  HostKind kind;
  std::optional<std::uint16_t> port;
  // The named port, or else the scheme's own: 443 for wss and https, 80 for http. It stays empty
  // for a scheme without a known port, such as relay+do.
  std::optional<std::uint16_t> effective_port;
  // Path plus query as a request line needs it, so a text without a path gives "/".
  const char* target;
  // An IPv6 host gets its brackets back, and the port appears only if the text named one:
  // "[::1]:9" but "[2001:db8::1]".
  const char* host_header;
  bool loopback;
};

TEST(Url, ParsesParts) {
  const ParseCase cases[] = {
      {"wss://Relay.Example.COM/v1/relay",
       "wss",
       "relay.example.com",
       HostKind::Name,
       {},
       443,
       "/v1/relay",
       "relay.example.com",
       false},
      {"WS://localhost:8080", "ws", "localhost", HostKind::Name, 8080, 8080, "/", "localhost:8080",
       true},
      {"https://127.0.0.9:1/a%20b?x=1&y", "https", "127.0.0.9", HostKind::Ipv4, 1, 1,
       "/a%20b?x=1&y", "127.0.0.9:1", true},
      {"ws://[::1]:9/p", "ws", "::1", HostKind::Ipv6, 9, 9, "/p", "[::1]:9", true},
      {"http://[2001:db8::1]/",
       "http",
       "2001:db8::1",
       HostKind::Ipv6,
       {},
       80,
       "/",
       "[2001:db8::1]",
       false},
      {"relay+do://user:pw@host/slot",
       "relay+do",
       "host",
       HostKind::Name,
       {},
       {},
       "/slot",
       "host",
       false},
      {"https://localhost.example/",
       "https",
       "localhost.example",
       HostKind::Name,
       {},
       443,
       "/",
       "localhost.example",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->host_kind(), c.kind);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->effective_port(), c.effective_port);
    EXPECT_EQ(url->target(), c.target);
    EXPECT_EQ(url->host_header(), c.host_header);
    EXPECT_EQ(url->is_loopback_host(), c.loopback);
  }
}

TEST(Url, RefusesMalformedText) {
  // The reasons differ: no scheme, a port above 65535, a space in the host or before the scheme, a
  // letter in the port.
  for (const char* text : {"", "no scheme", "/relative/path", "http://host:99999/", "http://ho st/",
                           " wss://x/", "wss://x:1a/"}) {
    auto url = Url::parse(text);
    EXPECT_FALSE(url.has_value()) << text;
    if (!url) {
      EXPECT_TRUE(url.error().message.starts_with("invalid url: ")) << url.error().message;
    }
  }
}

TEST(Url, QueryAndFragmentAccessors) {
  auto url = Url::parse("wss://h/p?a=1&b=x%2Fy&c#frag");
  ASSERT_TRUE(url);
  // The raw query keeps %2F; query_params decodes it to "/" and gives the bare key "c" an empty
  // value.
  EXPECT_EQ(url->query(), "a=1&b=x%2Fy&c");
  EXPECT_EQ(url->fragment(), "frag");
  const std::vector<std::pair<std::string, std::string>> expected{
      {"a", "1"}, {"b", "x/y"}, {"c", ""}};
  EXPECT_EQ(url->query_params(), expected);
  url->remove_query();
  url->remove_fragment();
  EXPECT_EQ(url->text(), "wss://h/p");
  EXPECT_FALSE(url->query().has_value());
}

TEST(Url, BuildsEncodedSegmentsAndQueries) {
  auto url = Url::parse("wss://relay.example/v1/relay?old=1");
  ASSERT_TRUE(url);
  // Each segment is encoded as a unit, so the "/" inside "a/b c?" becomes %2F and does not split
  // it in two.
  url->set_segments({"v1", "circuits", "a/b c?"});
  EXPECT_EQ(url->path(), "/v1/circuits/a%2Fb%20c%3F");
  EXPECT_EQ(url->segments(), (std::vector<std::string>{"v1", "circuits", "a/b c?"}));
  url->append_segment("connect");
  EXPECT_EQ(url->path(), "/v1/circuits/a%2Fb%20c%3F/connect");

  const std::vector<std::pair<std::string, std::string>> params{{"role", "target"},
                                                                {"q", "a b&c=d"}};
  // Replaces the old query. "&" and "=" inside a value are escaped, or "a b&c=d" would read back
  // as two pairs.
  url->set_query_params(params);
  EXPECT_EQ(url->query(), "role=target&q=a%20b%26c%3Dd");
  EXPECT_EQ(url->query_params(), params);

  auto bare = Url::parse("wss://relay.example");
  ASSERT_TRUE(bare);
  // The base has no path, so the append also supplies the leading slash.
  bare->append_segment("v1");
  EXPECT_EQ(bare->text(), "wss://relay.example/v1");
  ASSERT_TRUE(bare->set_encoded_path("/v1/relay"));
  ASSERT_TRUE(bare->set_scheme("WS"));
  ASSERT_TRUE(bare->set_port(8443));
  EXPECT_EQ(bare->text(), "ws://relay.example:8443/v1/relay");
  ASSERT_TRUE(bare->set_port(std::nullopt));
  EXPECT_EQ(bare->text(), "ws://relay.example/v1/relay");
}

// Texts and edits that once crashed, asserted or broke the round trip.
TEST(Url, HostileTextAndEdits) {
  // An empty query before a fragment has no parameters (and is not read past its end).
  for (const char* text : {"https://relay.example.com/v1?#frag", "http://h/?#abc", "http://h/?"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->query(), "") << text;
    EXPECT_TRUE(url->query_params().empty()) << text;
  }
  // Pairs split at "&" and then at the first "=", so "c=d=e" gives "c" and "d=e", and the gap in
  // "&&" gives an empty pair. The "=" in the fragment plays no part.
  auto mixed = Url::parse("http://h/?a&&=b&c=d=e#x=y");
  ASSERT_TRUE(mixed);
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"a", ""}, {"", ""}, {"", "b"}, {"c", "d=e"}};
  EXPECT_EQ(mixed->query_params(), pairs);

  // Refused, as a release build of the parser refuses them, without its debug assertions.
  for (const char* text : {"us: ", "a:]", "a:[", "a:?q", "a:#f", "gsq:?", "wss://h/\x01",
                           "wss://h/\xc3\xa9", "wss://h/a b", "wss://h/\"x\""}) {
    auto url = Url::parse(text);
    EXPECT_FALSE(url) << text;
    if (!url) EXPECT_TRUE(url.error().message.starts_with("invalid url: ")) << text;
  }

  // Segments that are empty, dots, or contain ":" or "/" can change meaning once written into a
  // path, above all after a base without "//".
  struct Edit {
    const char* base;
    const char* segment;
  } edits[] = {{"hu0h:.", "x"},  {"hu0h:.", "a/b"},   {"hu0h:.", ".."},
               {"wss://h/", ""}, {"wss://h", ""},     {"a:b", ""},
               {"a:", "x:y"},    {"hu0h:.?q#f", "%"}, {"wss://h/a", "."}};
  for (const auto& e : edits) {
    auto url = Url::parse(e.base);
    ASSERT_TRUE(url) << e.base;
    url->append_segment(e.segment);
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again) << url->text();
    EXPECT_EQ(*again, *url) << e.base << " + \"" << e.segment << "\"";
    EXPECT_EQ(again->segments(), url->segments()) << url->text();
  }
  auto path = Url::parse("gsq:x/y?q");
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->set_encoded_path("")) << "it would read back as another URL";
  // A refused edit leaves the URL as it was.
  EXPECT_EQ(path->text(), "gsq:x/y?q");
}

}  // namespace
}  // namespace korvik::net
