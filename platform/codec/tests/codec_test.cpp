/*
 * Checks the JSON codec and both Base64 alphabets against fixed expectations and round trips. The
 * JSON tests parse text, then print it again or read fields from the tree, while the error tables
 * pair each input with the error kind wanted. The Base64 tests encode samples and decode them
 * back, then feed malformed text to the decoders.
 */
#include "platform/codec/base64.h"
#include "platform/codec/json.h"

#include <gtest/gtest.h>

namespace korvik::codec {
namespace {

TEST(Json, KeepsInsertionOrderAndPrettyForm) {
  auto parsed = parse_json(R"({"z":1,"a":{"y":[1,2],"b":"x"}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_compact(*parsed), R"({"z":1,"a":{"y":[1,2],"b":"x"}})");
  EXPECT_EQ(to_pretty(*parsed),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"b\": "
            "\"x\"\n  }\n}");
}

TEST(Json, Errors) {
  struct Case {
    const char* text;
    ParseOptions options;
    bool ok;
    JsonErrorKind kind;
  };
  // Repeats count per object, so a name shared by an outer and a nested object passes even with
  // rejection on. A cap of 3 admits three nested arrays and refuses four.
  const Case cases[] = {
      {"{\"a\":1,\"a\":2}", {}, true, {}},
      {"{\"a\":1,\"a\":2}", {.reject_duplicate_keys = true}, false, JsonErrorKind::DuplicateKey},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", {.reject_duplicate_keys = true}, true, {}},
      {"[[[1]]]", {.max_depth = 3}, true, {}},
      {"[[[[1]]]]", {.max_depth = 3}, false, JsonErrorKind::TooDeep},
      {"{", {}, false, JsonErrorKind::Syntax},
      {"", {}, false, JsonErrorKind::Syntax},
      {"{} x", {}, false, JsonErrorKind::Syntax},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, c.options);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // A failed EXPECT does not end the test, so the error is read only when there is one.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.text;
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  auto last = parse_json("{\"a\":1,\"a\":2}");
  EXPECT_EQ((*last)["a"], 2);
}

TEST(Json, RecordFieldReadsObjectOrArrayForm) {
  auto obj = *parse_json(R"({"pid":7,"mode":"standard"})");
  auto arr = *parse_json(R"([7,"standard"])");
  // The object is looked up by name and the array by index; index 2 is past its two elements, so
  // both forms give null.
  for (const auto& rec : {obj, arr}) {
    ASSERT_NE(record_field(rec, 0, "pid"), nullptr);
    EXPECT_EQ(get_u64(*record_field(rec, 0, "pid")), 7u);
    EXPECT_EQ(get_string(*record_field(rec, 1, "mode")), "standard");
    EXPECT_EQ(record_field(rec, 2, "other"), nullptr);
  }
  EXPECT_EQ(get_u64(Json(-1)), std::nullopt);
  EXPECT_EQ(get_string(Json(1)), std::nullopt);
}

TEST(Base64, RoundTripBothAlphabets) {
  // The last sample splits into the six-bit values 62, 63, 63, 62, the two where the alphabets
  // differ.
  const std::string samples[] = {"",     "f",     "fo",     "foo",
                                 "foob", "fooba", "foobar", std::string("\xfb\xff\xfe", 3)};
  const char* standard[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "+//+"};
  const char* url[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "-__-"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(base64_encode(samples[i]), standard[i]);
    EXPECT_EQ(base64url_encode(samples[i]), url[i]);
    auto a = base64_decode(standard[i]);
    auto b = base64url_decode(url[i]);
    ASSERT_TRUE(a && b) << i;
    EXPECT_EQ(std::string(a->begin(), a->end()), samples[i]);
    EXPECT_EQ(std::string(b->begin(), b->end()), samples[i]);
  }
  // Every byte value in every position of a group, at each length of the last group.
  std::string all;
  // 256 leaves 1 when divided by 3, so three runs move each byte value through all three positions
  // of a group.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (std::size_t cut = all.size() - 3; cut <= all.size(); ++cut) {
    const std::string plain = all.substr(all.size() - cut);
    for (bool url : {false, true}) {
      auto back =
          url ? base64url_decode(base64url_encode(plain)) : base64_decode(base64_encode(plain));
      ASSERT_TRUE(back) << cut << url;
      EXPECT_EQ(std::string(back->begin(), back->end()), plain) << cut << url;
    }
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool url;
    Base64Error error;
  };
  // In Zh the h is 33, binary 100001: one output byte uses its top two bits, and the low four are
  // not zero, hence InvalidPadding. A lone Z carries six bits, too few for a byte.
  const Case cases[] = {
      {"Zg=", false, Base64Error::InvalidLength},
      {"Zg", false, Base64Error::InvalidLength},
      {"Zh==", false, Base64Error::InvalidPadding},
      {"Z===", false, Base64Error::InvalidPadding},
      {"Zm 9", false, Base64Error::InvalidCharacter},
      {"-_8=", false, Base64Error::InvalidCharacter},
      {"Zg==", true, Base64Error::InvalidPadding},
      {"Z", true, Base64Error::InvalidLength},
      {"+/8", true, Base64Error::InvalidCharacter},
      {"Zh", true, Base64Error::InvalidPadding},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace korvik::codec
