/*
 * Checks which tickets TicketClaims::decode takes and which values it reads from them. The ticket
 * helper wraps claims in the three-part form, while rows that need a different envelope are put
 * together by hand. The last part is filler or empty, since decode does not read it.
 */
#include "link/ticket_claims.h"

#include <gtest/gtest.h>

#include "platform/codec/base64.h"

namespace korvik::link {
namespace {

// The tail brings its own dot, so "." gives an empty third part and ".sig." adds a fourth.
std::string ticket(std::string_view claims_json, std::string_view tail = ".sig") {
  return "v2." + codec::base64url_encode(claims_json) + std::string(tail);
}

// The expiry, 50, lies before the issue time, 100, and the claims still decode, because the two
// are not compared.
constexpr std::string_view kGood =
    R"({"slot":"s1","permission":"host","issued_at_unix":100,"expires_at_unix":50})";

TEST(TicketClaims, DecodeTable) {
  const std::string good = codec::base64url_encode(kGood);
  // kGood is 75 bytes, a multiple of three, and encodes without padding; one more byte makes 76
  // and brings two "=" signs.
  std::string padded = codec::base64_encode(std::string(kGood) + "x");  // has "=" padding
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
  };
  // The times have to be plain unsigned integers: a fraction, an exponent, a sign or quotes are
  // refused, and so is 18446744073709551616, one above the largest 64-bit value. For depth the
  // outer object counts as one level, so 126 arrays inside it reach the limit of 127 and 127
  // arrays pass it, even in a member that is skipped. The array form gives the values in field
  // order and needs exactly four.
  Case cases[] = {
      {"signature may be empty", ticket(kGood, "."), true},
      {"two parts", "v2." + good, false},
      {"four parts", ticket(kGood, ".sig."), false},
      {"V2", "V2." + good + ".s", false},
      {"v3", "v3." + good + ".s", false},
      {"space before v2", " v2." + good + ".s", false},
      {"padding", "v2." + good + "=.s", false},
      {"standard alphabet", "v2." + padded + ".s", false},
      {"stray character", "v2." + good + "+.s", false},
      {"empty claims", "v2..s", false},
      {"extra member skipped",
       ticket(
           R"({"lane":{"a":[1,2]},"slot":"s","permission":"p","issued_at_unix":0,"expires_at_unix":0})"),
       true},
      {"slot twice",
       ticket(R"({"slot":"s","slot":"t","permission":"p","issued_at_unix":0,"expires_at_unix":0})"),
       false},
      {"no permission", ticket(R"({"slot":"s","issued_at_unix":0,"expires_at_unix":0})"), false},
      {"fraction",
       ticket(R"({"slot":"s","permission":"p","issued_at_unix":1.0,"expires_at_unix":0})"), false},
      {"exponent",
       ticket(R"({"slot":"s","permission":"p","issued_at_unix":1e3,"expires_at_unix":0})"), false},
      {"negative zero",
       ticket(R"({"slot":"s","permission":"p","issued_at_unix":-0,"expires_at_unix":0})"), false},
      {"string number",
       ticket(R"({"slot":"s","permission":"p","issued_at_unix":"5","expires_at_unix":0})"), false},
      {"above u64",
       ticket(
           R"({"slot":"s","permission":"p","issued_at_unix":18446744073709551616,"expires_at_unix":0})"),
       false},
      {"null slot",
       ticket(R"({"slot":null,"permission":"p","issued_at_unix":0,"expires_at_unix":0})"), false},
      {"array form", ticket(R"(["s","p",1,2])"), true},
      {"array of three", ticket(R"(["s","p",1])"), false},
      {"array of five", ticket(R"(["s","p",1,2,3])"), false},
      {"trailing white space", ticket(std::string(kGood) + " \n"), true},
      {"trailing text", ticket(std::string(kGood) + "x"), false},
      {"not an object", ticket(R"("s")"), false},
      {"too deep in a skipped member",
       ticket(R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
              R"(,"slot":"s","permission":"p","issued_at_unix":0,"expires_at_unix":0})"),
       false},
      {"126 levels inside pass",
       ticket(R"({"x":)" + std::string(126, '[') + std::string(126, ']') +
              R"(,"slot":"s","permission":"p","issued_at_unix":0,"expires_at_unix":0})"),
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TicketClaims::decode(c.text).has_value(), c.decodes) << c.name;
}

TEST(TicketClaims, ValuesAreKeptAndTimesNotJudged) {
  auto c = TicketClaims::decode(
      ticket(R"({"slot":"s\u00e9","permission":"host","issued_at_unix":18446744073709551615,)"
             R"("expires_at_unix":0})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot, "sé");
  EXPECT_EQ(c->permission, "host");
  // This is the largest 64-bit value and has to survive exactly; on a way through a double it
  // would be rounded up by one.
  EXPECT_EQ(c->issued_at_unix, 18446744073709551615ull);
  EXPECT_EQ(c->expires_at_unix, 0u);
}

}  // namespace
}  // namespace korvik::link
