/*
 * Checks path_matches against a table of patterns and paths, one expectation per row, naming the
 * path when a row fails.
 */
#include <gtest/gtest.h>

#include "testing/https_server.h"

namespace korvik::testing {
namespace {

TEST(HttpsServerRoutes, PathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  // The rows expect `*` to stand for exactly one non-empty segment: "m-1" matches, while "", "a/b"
  // and a trailing slash do not.
  const Case cases[] = {
      {"/v2/machines/*/heartbeat", "/v2/machines/m-1/heartbeat", true},
      {"/v2/machines/*/heartbeat", "/v2/machines//heartbeat", false},
      {"/v2/machines/*/heartbeat", "/v2/machines/a/b/heartbeat", false},
      {"/v2/machines/*/heartbeat", "/v2/machines/m/heartbeat/", false},
      {"/v2/machines/*/heartbeat", "/v2/machines/m", false},
      {"/v2/*", "/v2/x", true},
      {"/v2/*", "/v2", false},
      {"/a", "/a", true},
      {"/a", "/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches(c.pattern, c.path), c.match) << c.path;
}

}  // namespace
}  // namespace korvik::testing
