/*
 * Checks the shared parameter readers, which take a Json and, for most of them, a member name, and
 * return the value or an invalid_params error. One table runs the string rules through a common
 * signature; require_object and share_id, which lack that signature, are called directly.
 */
#include "core/params.h"

#include <gtest/gtest.h>

namespace korvik {
namespace {

using codec::Json;

// The member name is an argument of the rule and opens its message, so "email" stands for any
// member here.
TEST(CoreParams, SharedRules) {
  using Rule = std::expected<std::string, CoreErr> (*)(const Json&, std::string_view);
  struct Case {
    Rule rule;
    Json params;
    std::string_view want;  // the value read, or the error message
    bool ok;
  };
  // The longest accepted id and one character more. They are declared before the table because
  // want is a view and points into id128.
  const std::string id128(128, 'a'), id129(129, 'a');
  const Case cases[] = {
      {params::string, {{"email", "a"}}, "a", true},
      {params::string, {{"email", ""}}, "", true},
      {params::string, {{"email", nullptr}}, "email is required and must be a string", false},
      {params::string, {{"email", 1}}, "email is required and must be a string", false},
      {params::string, Json::array(), "email is required and must be a string", false},
      {params::non_empty_string,
       {{"email", ""}},
       "email is required and must be a non-empty string",
       false},
      {params::trimmed_non_empty_string, {{"email", " \u3000a b\t"}}, "a b", true},
      {params::trimmed_non_empty_string,
       {{"email", " \t "}},
       "email is required and must be a non-empty string",
       false},
      {params::path_safe_id, {{"email", "Ab_9-z"}}, "Ab_9-z", true},
      {params::path_safe_id,
       {{"email", "a/b"}},
       "email is required and must match [A-Za-z0-9_-]{1,128}",
       false},
      {params::path_safe_id,
       {{"email", id129}},
       "email is required and must match [A-Za-z0-9_-]{1,128}",
       false},
      {params::path_safe_id, {{"email", id128}}, id128, true},
  };
  for (const auto& c : cases) {
    auto got = c.rule(c.params, "email");
    if (c.ok) {
      // Stops the test before a failed result is dereferenced.
      ASSERT_TRUE(got) << c.params.dump();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.params.dump();
      EXPECT_EQ(got.error(), CoreErr("invalid_params", c.want)) << c.params.dump();
    }
  }
  // The string rules report a missing member when given an array, so a method that wants this
  // message has to call require_object first.
  EXPECT_EQ(params::require_object(Json::array()).error(),
            CoreErr("invalid_params", "params must be an object"));
  EXPECT_TRUE(params::require_object(Json::object()));
}

TEST(CoreParams, ShareId) {
  EXPECT_EQ(params::share_id({{"id", "k7f29qd1"}}).value(), "k7f29qd1");
  // Upper case is lowered and the hyphen dropped before the length is judged: nine characters come
  // in, eight go out.
  EXPECT_EQ(params::share_id({{"id", "K7F2-9QD1"}}).value(), "k7f29qd1");
  EXPECT_EQ(params::share_id({{"id", 5}}).error().message, "id must be a string");
  // Seven and nine characters, then the letters i, l, o and u, then an underscore.
  for (std::string_view bad :
       {"k7f29qd", "k7f29qd1x", "k7f29qdi", "k7f29qdl", "k7f29qdo", "k7f29qdu", "k7f29qd_"})
    EXPECT_EQ(params::share_id({{"id", bad}}).error().message,
              "id must be 8 characters like k7f29qd1")
        << bad;
}

}  // namespace
}  // namespace korvik
