/*
 * Exercises the strict JSON reader from raw bytes up to typed records. Most tests pass text to
 * parse_strict and then look at the resulting tree directly or through the field, variant and
 * record readers, comparing error kinds and full message texts. Others start from a lenient Json
 * value, write strings and read them back, or feed mutated documents. Because messages are
 * compared word for word, a change in the reader's wording fails here too.
 */
#include "platform/codec/strict_json.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/thread_cpu_clock.h"

namespace korvik::codec {
namespace {

// Parse outcomes: which bytes are one value, and which error kind the others give.
TEST(StrictJson, ParseTable) {
  struct Case {
    std::string_view bytes;
    std::optional<ReadErrorKind> error;  // none: parses
  };
  using K = ReadErrorKind;
  // The two main error kinds split on what stopped the parser. Input that ends where more bytes
  // could still complete it gives EndOfInput, while a byte that cannot continue the value gives
  // Syntax: "1." stops where a digit is due, but "1.e3" has an "e" in that place. A complete value
  // followed by anything but whitespace gives TrailingCharacters.
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n[1, -0, 30.0, 1e3, -1.5E-7, \"x\", true, false, null] \n", {}},
      {R"("\u00e9\ud83d\ude00\n\/")", {}},
      {"\"caf\xc3\xa9\"", {}},
      {"", K::EndOfInput},
      {"   ", K::EndOfInput},
      {"[1,", K::EndOfInput},
      {"{\"a\"", K::EndOfInput},
      {"\"abc", K::EndOfInput},
      {"\"\\u12", K::EndOfInput},
      {"tru", K::EndOfInput},
      {"-", K::EndOfInput},
      {"{\"sent\":0}\n", {}},
      {"{\"sent\":0}x", K::TrailingCharacters},
      {"{} {}", K::TrailingCharacters},
      {"1 2", K::TrailingCharacters},
      {"\xef\xbb\xbf{}", K::Syntax},  // no byte-order mark
      {"[1,]", K::Syntax},
      {"{\"a\":1,}", K::Syntax},
      {"{a:1}", K::Syntax},
      {"{\"a\" 1}", K::Syntax},
      {"[1 2]", K::Syntax},
      {"01", K::Syntax},
      {"1.", K::EndOfInput},
      {"1.e3", K::Syntax},
      {"+1", K::Syntax},
      {".5", K::Syntax},
      {"NaN", K::Syntax},
      {"tru e", K::Syntax},
      {"\"a\tb\"", K::Syntax},
      {R"("\x")", K::Syntax},
      {R"("\ud800")", K::Syntax},
      {R"("\udc00")", K::Syntax},
      {R"("\ud800\u0041")", K::Syntax},
      {"\"\xc3\x28\"", K::Syntax},
      {"\"\xed\xa0\x80\"", K::Syntax},  // surrogate in UTF-8
      {"\"\xc0\xaf\"", K::Syntax},      // overlong
      {"// c\n{}", K::Syntax},
      {"\v{}", K::Syntax},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.bytes, {});
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so v.error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(v) << c.bytes << ": " << v.error().text();
    } else {
      // ASSERT rather than EXPECT, because the lines below call v.error(), which is valid only
      // when the parse failed.
      ASSERT_FALSE(v) << c.bytes;
      EXPECT_EQ(v.error().kind, *c.error) << c.bytes << ": " << v.error().text();
      EXPECT_GE(v.error().line, 1u);
    }
  }
}

// The tree keeps what a map of converted values would lose: repeated names, their order, and the
// literal text of numbers.
TEST(StrictJson, KeepsMembersAsWritten) {
  auto v = parse_strict(R"({"k":"1","n":-0,"k":"2","f":30.0,"s":"a\"b"})", {});
  ASSERT_TRUE(v);
  // Both "k" members count, so a duplicate is not merged or refused at this stage. Refusing it is
  // left to read_record.
  ASSERT_EQ(v->members().size(), 5u);
  EXPECT_EQ(v->members()[0].name, "k");
  EXPECT_EQ(v->members()[2].name, "k");
  // With a repeated name the later member wins: "2", not "1".
  EXPECT_EQ(v->find_last("k")->string_value(), "2");
  // The sign of "-0" survives only because the literal is kept as text; converting it to an
  // integer would give plain 0.
  EXPECT_EQ(v->find_last("n")->number_text(), "-0");
  EXPECT_TRUE(v->find_last("n")->is_integer_literal());
  // The fraction decides, not the value: 30.0 is a whole number but not an integer literal.
  EXPECT_FALSE(v->find_last("f")->is_integer_literal());
  EXPECT_EQ(v->find_last("s")->string_value(), "a\"b");
  // An absent name gives a null pointer, so the dereferences above rely on the member being in the
  // input.
  EXPECT_EQ(v->find_last("missing"), nullptr);
}

// The cap is inclusive: max_depth is the deepest nesting still accepted, so 128 levels pass a cap
// of 128 and 129 do not.
TEST(StrictJson, NestingCapIsTheFormats) {
  // Builds `depth` arrays inside one another around `inner`; nested(2, "") is "[[]]", which is two
  // levels.
  auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_strict(nested(128, ""), {.max_depth = 128}));
  auto deep = parse_strict(nested(129, ""), {.max_depth = 128});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::TooDeep);
  // A format that refuses 128 levels reads 127.
  EXPECT_TRUE(parse_strict(nested(127, ""), {.max_depth = 127}));
  EXPECT_FALSE(parse_strict(nested(128, ""), {.max_depth = 127}));
  // The cap holds inside members that a record would skip.
  std::string skipped = "{\"unknown\":" + nested(200, "") + ",\"a\":1}";
  // The array of 200 levels sits one level down, under a name that no reader asks for. The error
  // still comes from parse_strict, before any record rule could skip the member.
  EXPECT_EQ(parse_strict(skipped, {.max_depth = 128}).error().kind, ReadErrorKind::TooDeep);
  // Objects count as levels too.
  std::string objects;
  for (int i = 0; i < 10; ++i) objects += "{\"a\":";
  // The innermost 1 is a scalar and adds no level, so ten objects fit a cap of exactly 10.
  objects += "1" + std::string(10, '}');
  EXPECT_TRUE(parse_strict(objects, {.max_depth = 10}));
  EXPECT_FALSE(parse_strict(objects, {.max_depth = 9}));
}

TEST(StrictJson, ErrorsCarryPosition) {
  auto v = parse_strict("{\n  \"a\": x\n}", {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 8u);
  EXPECT_EQ(v.error().text(), "expected value at line 2 column 8");
}

// Hostile sizes stay linear: a megabyte of open brackets, of commas and of escapes.
TEST(StrictJson, HostileInputIsLinear) {
  using Clock = korvik::testing::ThreadCpuClock;
  auto start = Clock::now();
  // 4 << 20 is 4194304 brackets, none of them closed, so this cannot parse whatever the default
  // cap is.
  EXPECT_FALSE(parse_strict(std::string(4 << 20, '['), {}));
  std::string list = "[";
  // Each round leaves a trailing comma, which strict parsing refuses; the final "0]" completes the
  // list at 500001 elements.
  for (int i = 0; i < 500000; ++i) list += "0,";
  list += "0]";
  EXPECT_TRUE(parse_strict(list, {}));
  std::string escapes = "\"";
  // Six input bytes per escape, so the string body is 1.2 million bytes long.
  for (int i = 0; i < 200000; ++i) escapes += "\\u00e9";
  EXPECT_TRUE(parse_strict(escapes + "\"", {}));
  // The limit covers building the inputs as well as the three parses.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// Field readers: which literals each type takes, and which error kind and expectation
// the others give.
TEST(StrictJson, FieldReaders) {
  struct Case {
    std::string_view json;
    char reader;  // 's' string, 'b' bool, 'u' u64, 'i' i64
    std::optional<ReadErrorKind> error;
    std::string_view message;  // expected text, or the value read
  };
  using K = ReadErrorKind;
  // InvalidValue means the right sort of literal with a value the type cannot take; InvalidType
  // means another sort of value altogether. 18446744073709551615 is 2^64-1 and reads as u64, while
  // the next integer is an InvalidValue. "-0" is refused for u64 because of its sign, and 30.0
  // because it is written as a floating point literal.
  const Case cases[] = {
      {"\"x\"", 's', {}, "x"},
      {"null", 's', K::InvalidType, "invalid type: null, expected a string"},
      {"1", 's', K::InvalidType, "invalid type: integer `1`, expected a string"},
      {"true", 'b', {}, "true"},
      {"\"true\"", 'b', K::InvalidType, "invalid type: string \"true\", expected a boolean"},
      {"0", 'u', {}, "0"},
      {"18446744073709551615", 'u', {}, "18446744073709551615"},
      {"18446744073709551616", 'u', K::InvalidValue,
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"-1", 'u', K::InvalidValue, "invalid value: integer `-1`, expected u64"},
      {"-0", 'u', K::InvalidValue, "invalid value: integer `-0`, expected u64"},
      {"30.0", 'u', K::InvalidType, "invalid type: floating point `30.0`, expected u64"},
      {"1e3", 'u', K::InvalidType, "invalid type: floating point `1e3`, expected u64"},
      {"\"5\"", 'u', K::InvalidType, "invalid type: string \"5\", expected u64"},
      {"[]", 'u', K::InvalidType, "invalid type: sequence, expected u64"},
      {"-9223372036854775808", 'i', {}, "-9223372036854775808"},
      {"9223372036854775808", 'i', K::InvalidValue,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", 'i', K::InvalidType, "invalid type: floating point `1.5`, expected i64"},
      {"{}", 'i', K::InvalidType, "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json, {});
    ASSERT_TRUE(v) << c.json;
    // Brings the bool, u64 and i64 results to one type so that a single comparison serves every
    // row. The bool branch is needed because std::to_string(true) would give "1", not "true".
    auto text = [](auto r) -> std::expected<std::string, ReadError> {
      if (!r) return std::unexpected(r.error());
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>)
        return std::string(*r ? "true" : "false");
      else
        return std::to_string(*r);
    };
    std::expected<std::string, ReadError> got;
    switch (c.reader) {
      case 's':
        got = read_string(*v);
        break;
      case 'b':
        got = text(read_bool(*v));
        break;
      case 'u':
        got = text(read_u64(*v));
        break;
      // Covers 'i', the one remaining reader letter in the table.
      default:
        got = text(read_i64(*v));
    }
    if (!c.error) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().text();
      EXPECT_EQ(*got, c.message);
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().kind, *c.error) << c.json;
      EXPECT_EQ(got.error().text(), c.message);
      EXPECT_EQ(got.error().line, 0u);
    }
  }
}

// A variant without data may be written as its bare name or as a map with one member whose value
// is null. Names match case-sensitively, so "Approved" is unknown.
TEST(StrictJson, Variants) {
  // The order matters: a successful read returns the position in this array, and the error text
  // lists the names in the same order.
  const std::string_view names[] = {"pending", "approved", "denied", "expired"};
  struct Case {
    std::string_view json;
    std::optional<std::size_t> index;
    std::string_view message;
  };
  // A map must have exactly one member, so both {} and two members fail with the same text. In
  // {"approved":1} the name is known and the payload is what gets refused.
  const Case cases[] = {
      {R"("approved")", 1, ""},
      {R"({"approved":null})", 1, ""},
      {R"("Approved")",
       {},
       "unknown variant `Approved`, expected one of `pending`, `approved`, `denied` or "
       "`expired`"},
      {R"({})", {}, "invalid value: map, expected map with a single key"},
      {R"({"approved":null,"denied":null})",
       {},
       "invalid value: map, expected map with a single key"},
      {R"({"approved":1})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"x":null})",
       {},
       "unknown variant `x`, expected one of `pending`, `approved`, "
       "`denied` or `expired`"},
      {"null", {}, "invalid type: null, expected string or map"},
      {"3", {}, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json, {});
    ASSERT_TRUE(v);
    auto got = read_unit_variant(*v, names);
    if (c.index) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().text();
      EXPECT_EQ(*got, *c.index);
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().text(), c.message);
    }
  }
  // With data: the payload is the member's value.
  auto v = parse_strict(R"({"denied":{"why":"busy"}})", {});
  // Unlike read_unit_variant, this accepts a payload that is not null and hands it back beside the
  // index; "denied" is the third name, hence 2.
  auto form = read_variant(*v, names);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->index, 2u);
  EXPECT_EQ(form->payload->find_last("why")->string_value(), "busy");
}

// A record with a required text, a defaulted text, an optional text and a defaulted
// count, in both forms.
struct Sample {
  std::string id;
  // The initial value is the default: when the field is absent nothing is stored, and "unset"
  // stays. The same holds for the 60 in `count`.
  std::string name = "unset";
  std::optional<std::string> note;
  std::uint64_t count = 60;
  std::string extra;
};

// Gives parse errors and record errors back through one type, so a caller need not know which
// stage failed.
std::expected<Sample, ReadError> read_sample(std::string_view json) {
  auto v = parse_strict(json, {});
  if (!v) return std::unexpected(v.error());
  Sample s;
  // The order here is part of the behaviour. It fixes which element of the array form goes to
  // which member, and which missing field is named first: {} lacks both "id" and "extra" but
  // reports "id".
  RecordField fields[] = {
      {"id", Presence::Required, into(s.id)},       {"name", Presence::Defaulted, into(s.name)},
      {"note", Presence::Optional, into(s.note)},   {"count", Presence::Defaulted, into(s.count)},
      {"extra", Presence::Required, into(s.extra)},
  };
  // read_record returns the error, if there is one. `s` may be partly filled by then and is
  // dropped.
  if (auto err = read_record(*v, "Sample", fields)) return std::unexpected(*err);
  return s;
}

TEST(StrictJson, Records) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads; then `want` describes the record
    std::string_view want = "";
  };
  // A known field may appear once, even if its first value was null, while unknown ones may
  // repeat. In array form the reported length is the position of the first element that cannot be
  // left off: ["i"] lacks name, which has a default, then fails at note, index 2. ["i","n",null]
  // passes over count at index 3 and fails at extra, index 4.
  const Case cases[] = {
      {R"({"extra":"e","id":"i"})", "", "i|unset|-|60|e"},
      {R"({"id":"i","extra":"e","count":5,"note":null,"name":"n"})", "", "i|n|-|5|e"},
      {R"({"id":"i","extra":"e","u":1,"u":[1,{"a":2}],"u":null})", "", "i|unset|-|60|e"},
      {R"({"id":"i","id":"j","extra":"e"})", "duplicate field `id`"},
      {R"({"id":"i","note":null,"note":"x","extra":"e"})", "duplicate field `note`"},
      {R"({"extra":"e"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      // A member's error comes before any missing field.
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":"i","extra":"e","count":null})", "invalid type: null, expected u64"},
      {R"(["i","n","x",5,"e"])", "", "i|n|x|5|e"},
      // A defaulted element may be left off; an optional one without default may not.
      {R"(["i"])", "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["i","n",null])", "invalid length 4, expected struct Sample with 5 elements"},
      {R"(["i","n",null,1,"e",0])", "invalid length 6, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
      {R"("i")", "invalid type: string \"i\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.json << ": " << s.error().text();
      // Joins all five members so one comparison covers the whole record; "-" stands for a note
      // that is absent or null.
      std::string got = s->id + "|" + s->name + "|" + s->note.value_or("-") + "|" +
                        std::to_string(s->count) + "|" + s->extra;
      EXPECT_EQ(got, c.want) << c.json;
    } else {
      ASSERT_FALSE(s) << c.json;
      EXPECT_EQ(s.error().text(), c.error) << c.json;
    }
  }
}

TEST(StrictJson, RecordOfOneFieldAndLists) {
  auto read = [](std::string_view json) -> std::expected<std::vector<std::uint64_t>, ReadError> {
    auto v = parse_strict(json, {});
    if (!v) return std::unexpected(v.error());
    std::vector<std::uint64_t> list;
    // into_list takes the reader for one element, so an element is held to the same rules as a
    // single u64 field.
    RecordField fields[] = {{"list", Presence::Required, into_list(list, read_u64)}};
    if (auto err = read_record(*v, "Resp", fields)) return std::unexpected(*err);
    return list;
  };
  EXPECT_EQ(read(R"({"list":[1,2]})").value(), (std::vector<std::uint64_t>{1, 2}));
  // The outer array is the record in its array form and the inner one is the list. That makes
  // "[[]]" an empty list, while "[]" below is a record lacking its only element.
  EXPECT_EQ(read(R"([[]])").value(), std::vector<std::uint64_t>{});
  EXPECT_EQ(read("[]").error().text(), "invalid length 0, expected struct Resp with 1 element");
  EXPECT_EQ(read(R"({"list":null})").error().text(), "invalid type: null, expected a sequence");
  // The bad element's own error comes out unchanged, without its index.
  EXPECT_EQ(read(R"({"list":[1,-2]})").error().text(), "invalid value: integer `-2`, expected u64");
}

TEST(StrictJson, FromLenientValue) {
  auto json = Json::parse(R"({"a":30.0,"b":-3,"c":18446744073709551615,"d":["x",null,true]})");
  auto v = from_json(std::move(json));
  ASSERT_TRUE(v);
  // 30.0 must stay a floating point number through the conversion; if it became 30, read_u64 would
  // accept it.
  EXPECT_FALSE(read_u64(*v->find_last("a")));
  EXPECT_EQ(read_i64(*v->find_last("b")).value(), -3);
  // This value is above the i64 maximum, so it checks that unsigned numbers are not squeezed
  // through a signed type.
  EXPECT_EQ(read_u64(*v->find_last("c")).value(), 18446744073709551615u);
  EXPECT_EQ(v->find_last("d")->items()[0].string_value(), "x");
  // The cap holds for in-process values too.
  Json deep = Json::array();
  Json* at = &deep;
  for (int i = 0; i < 10; ++i) {
    at->push_back(Json::array());
    // Steps into the child just added. Later rounds grow only that child, so the pointer stays
    // valid; ten rounds give eleven nested arrays, well over the cap of 5.
    at = &(*at)[0];
  }
  EXPECT_EQ(from_json(std::move(deep), {.max_depth = 5}).error().kind, ReadErrorKind::TooDeep);
}

TEST(StrictJson, WritesStringsThatReadBack) {
  // Covers the characters that need escaping, control characters with and without a short escape,
  // and text of two, three and four UTF-8 bytes per character.
  const std::string_view texts[] = {"", "plain", "q\"b\\s/", "\n\r\t\b\f\x01\x1f\x7f", "é 中 😀"};
  for (auto text : texts) {
    std::string out;
    ASSERT_TRUE(append_json_string(out, text));
    auto back = parse_strict(out, {});
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->string_value(), text);
  }
  // Starts non-empty to show that a refused append leaves earlier output as it was, without even
  // an opening quote. The byte 0xFF cannot occur in UTF-8.
  std::string out = "x";
  EXPECT_FALSE(append_json_string(out, "\xff"));
  EXPECT_EQ(out, "x");
  out.clear();
  append_json_string(out, "\x01");
  // 0x01 has no short escape such as \n, so it takes the form with four hexadecimal digits.
  EXPECT_EQ(out, "\"\\u0001\"");
}

// Mutated documents: every outcome is a value or an error, never a crash or a hang.
TEST(StrictJson, MutatedInputNeverBreaksTheReader) {
  const std::string seeds[] = {
      R"({"a":[1,-0,2.5e3,"x\u00e9\ud83d\ude00"],"b":{"c":null,"c":true}})",
      R"([[[[{"k":"v"}]]]],"\\")",
      "[\"caf\xc3\xa9\", 18446744073709551616, {\"\": []}]",
  };
  // A fixed start value gives the same documents on each run, so a failure can be reproduced.
  std::uint32_t state = 12345;
  // The arithmetic is unsigned and wraps modulo 2^32, which is well defined.
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  // Mostly characters with a meaning in JSON, so that edits often land near valid input. The last
  // three bytes can form, split or break a UTF-8 sequence.
  const std::string alphabet = "{}[]\",:\\u0123456789.eE+-truefalsn \t\n\xc3\xa9\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string doc = seeds[next() % 3];
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      // The range includes doc.size(), which is a valid place to insert. Erasing and replacing
      // need an existing byte and skip that position, which also covers a document that has become
      // empty.
      std::size_t at = next() % (doc.size() + 1);
      switch (next() % 3) {
        case 0:
          doc.insert(doc.begin() + at, alphabet[next() % alphabet.size()]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1);
          break;
        default:
          if (at < doc.size()) doc[at] = alphabet[next() % alphabet.size()];
      }
    }
    // The second seed opens five levels, so a cap of 4 brings the depth check into play as well.
    auto v = parse_strict(doc, {.max_depth = 4});
    if (v) {
      // Whatever parsed reads through the record rules without trouble.
      RecordField fields[] = {
          {"a", Presence::Defaulted, [](Value&) { return std::optional<ReadError>{}; }}};
      (void)read_record(*v, "Any", fields);
    } else {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace korvik::codec
