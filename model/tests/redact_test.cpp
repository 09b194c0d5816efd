/*
 * Pins the masking of e-mail addresses, keys, long tokens and six-digit codes in free text, and
 * just as much what has to stay readable. The table runs redact() on whole strings, while smaller
 * tests reach has_code_word() and the single-pass scan() that redact() repeats until the text
 * settles. The final test bounds the processor time on input built to provoke repeated rescanning.
 */
#include "model/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/thread_cpu_clock.h"

namespace korvik::redact {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, MasksByTheFourRules) {
  // Purely hexadecimal runs, with or without dashes, stay readable although they are longer than
  // the 32 characters a token needs. Changing the last character to z makes the same 40 characters
  // a token.
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789ab";
  const std::string g_to_z = "ghijklmnopqrstuvwxyzghijklmnopqr";  // 32 letters, no digit
  // 33 characters with digits, enough to be masked. Trailing "=" and a leading "ab+" are swallowed
  // by the same mask. A run joined only by a slash is judged piece by piece, so pieces of 16 and
  // 17 characters stay.
  const std::string b64 = "QWxhZGRpbjpvcGVuIHNlc2FtZQ1234567";
  const Case cases[] = {
      {"plain text", "nothing secret here: 12345 and 1234567",
       "nothing secret here: 12345 and 1234567"},
      {"empty", "", ""},
      {"address", "mail bob.smith+x@example.co.uk now", "mail <email> now"},
      {"single-label domain", "user@localhost", "user@localhost"},
      {"at sign at start or after space", "@example.com and x @example.com",
       "@example.com and x @example.com"},
      {"full stop after address", "write to a@b.com.", "write to <email>."},
      {"dash ends last label", "a@b.com- next", "<email>- next"},
      {"dash ends first label", "a@b-.com", "a@b-.com"},
      {"chained addresses", "a@b.c@d.e", "<email>"},
      {"key with 8 characters", "key re_abcdefgh", "key <key>"},
      {"key with 7 characters", "key re_abcdefg", "key re_abcdefg"},
      {"key in upper case", "RE_abcdefghij", "RE_abcdefghij"},
      {"key after letter, digit, dash, underscore",
       "xre_abcdefgh 1re_abcdefgh -re_abcdefgh _re_abcdefgh",
       "xre_abcdefgh 1re_abcdefgh -re_abcdefgh _re_abcdefgh"},
      {"key after = : quote", "k=re_abcdefgh k:re_abcdefgh \"re_abcdefgh\"",
       "k=<key> k:<key> \"<key>\""},
      {"commit hash", "rev " + hex40, "rev " + hex40},
      {"hex uuid", "id " + uuid, "id " + uuid},
      {"40 letters and digits", "t " + hex40.substr(0, 39) + "z", "t <token>"},
      {"31 token characters", "t " + std::string(30, 'a') + "1", "t " + std::string(30, 'a') + "1"},
      {"32 letters g-z", g_to_z, g_to_z},
      {"32 letters with a digit", "1" + g_to_z.substr(1), "<token>"},
      {"base64 with padding", "blob " + b64 + "==", "blob <token>"},
      {"base64 with plus", "blob ab+" + b64, "blob <token>"},
      {"base64 with slash only, short pieces", "aB3dEfGh1jKlMnOp/qRsTuVwXyZ0123456",
       "aB3dEfGh1jKlMnOp/qRsTuVwXyZ0123456"},
      {"code word before", "your code: 123456", "your code: <code>"},
      {"code word after", "123456 is your OTP", "<code> is your OTP"},
      {"otp colon", "otp: 654321", "otp: <code>"},
      {"codes", "codes 111222", "codes <code>"},
      {"vietnamese precomposed", "m\u00e3 x\u00e1c minh 482913", "m\u00e3 x\u00e1c minh <code>"},
      {"vietnamese decomposed", "ma\u0303 482913", "ma\u0303 <code>"},
      {"camel case", "myCode=482913", "myCode=<code>"},
      {"coder encode barcode", "coder 111111 encode 222222 barcode 333333",
       "coder 111111 encode 222222 barcode 333333"},
      {"upper-case run", "ZIPCODE 482913", "ZIPCODE 482913"},
      {"five and seven digits", "code 12345 code 1234567", "code 12345 code 1234567"},
      {"word on previous line", "code\n482913", "code\n482913"},
      {"word too far away", "code is written far away here: 482913",
       "code is written far away here: 482913"},
      {"only earlier mask nearby", "<code> 482913", "<code> 482913"},
  };
  // The cases come in pairs around each limit, for example a key with 8 characters after its
  // prefix against one with 7, or six digits against five and seven.
  for (const Case& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(Redact, CodeWordWindowBounds) {
  std::u32string search = U"the code";
  // The bounds are a half-open range of code points. "code" fills positions 4 to 7, so an end of 8
  // includes it and an end of 7 cuts off its last letter.
  EXPECT_TRUE(has_code_word(search, 0, search.size()));
  EXPECT_FALSE(has_code_word(search, 0, search.size() - 1));  // the word must fit
  EXPECT_FALSE(has_code_word(search, 3, 3));
  // A start beyond the end must count as an empty window, not as a huge one.
  EXPECT_FALSE(has_code_word(search, 5, 2));
}

TEST(Redact, RescansUntilStable) {
  // The code mask of the first pass frees the key prefix from the digit before it, so
  // only a second pass masks the key.
  const std::string text = "code 123456re_abcdefgh";
  EXPECT_EQ(scan(text), "code <code>re_abcdefgh");
  EXPECT_EQ(redact(text), "code <code><key>");
}

TEST(Redact, KeepsInvalidUtf8WhenNothingIsMasked) {
  // The byte 0xff can't occur in UTF-8. Text without a match has to come back byte for byte, with
  // no replacement character.
  std::string bytes = "caf\xff ok";
  EXPECT_EQ(redact(bytes), bytes);
}

TEST(Redact, HostileInputStaysLinear) {
  // Each pattern is the start of a rule that a naive scan would retry at every position.
  const std::string patterns[] = {
      "@", "a@", "a.b@c", "re_", "re_x", "123456", "code ", "ABCDEFabcdef0123", "-_-_/+"};
  for (const auto& pattern : patterns) {
    std::string text;
    while (text.size() < (1u << 20)) text += pattern;
    // Time is measured as CPU time of this thread, so a busy machine does not fail the test. With
    // about a million bytes of input, quadratic work would far exceed two seconds.
    const auto start = testing::ThreadCpuClock::now();
    const std::string masked = redact(text);
    const auto took = testing::ThreadCpuClock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << pattern;
    EXPECT_LE(masked.size(), text.size() * 4) << pattern;
  }
}

}  // namespace
}  // namespace korvik::redact
