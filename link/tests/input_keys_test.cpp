/*
 * Checks how a list of input units from a phone is decoded and how a key is turned into its spec
 * string. Decoding has two outcomes for input it cannot use: a malformed unit or an exceeded limit
 * refuses the whole list, while a well-formed unit of an unknown kind or key is skipped. The units
 * that remain keep their order.
 */
#include "link/input_keys.h"

#include <gtest/gtest.h>

namespace korvik::link {
namespace {

// A parse error is reported as a test failure and gives an empty list, so the caller can carry on.
std::vector<codec::Value> units_of(std::string_view json_array) {
  auto v = codec::parse_strict(json_array, {});
  EXPECT_TRUE(v && v->is_array()) << json_array;
  return v ? std::move(v->items()) : std::vector<codec::Value>{};
}

// The filler is ASCII, so `n` is the text's length in bytes as well as in characters.
std::string text_unit(std::size_t n, const char* k = "text") {
  return std::string(R"({"k":")") + k + R"(","text":")" + std::string(n, 'x') + "\"}";
}

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + unit;
  return out + "]";
}

TEST(DecodeViewInput, FrameRules) {
  struct Case {
    std::string units;
    bool accepted;
  };
  // The limits are tested on both sides: 64 units pass and 65 do not. Text is summed over the
  // list, so 2048 + 2048 = 4096 passes and one more character fails. Paste has its own limit of
  // 16384, since a full text and a full paste pass together. A repeated modifier refuses the list
  // even on an unknown key such as "zz".
  Case cases[] = {
      {"[]", false},
      {repeat(R"({"k":"text","text":"a"})", 64), true},
      {repeat(R"({"k":"text","text":"a"})", 65), false},
      {"[" + text_unit(2048) + "," + text_unit(2048) + "]", true},
      {"[" + text_unit(2048) + "," + text_unit(2048) + "," + text_unit(1) + "]", false},
      {"[" + text_unit(4096) + "," + text_unit(16384, "paste") + "]", true},
      {"[" + text_unit(16385, "paste") + "]", false},
      {R"([{"k":"text","text":"a\nb"}])", false},
      {R"([{"k":"paste","text":"a\nb\tc\r"}])", true},
      {R"([{"k":"text","text":"\u0085"}])", false},
      {R"([{"k":"text","text":"\u007f"}])", false},
      {R"([{"k":"text","text":"é"}])", true},
      {R"([{"k":"text","text":""}])", false},
      {R"([{"k":"paste","text":""}])", false},
      {R"([{"k":"scroll","lines":100},{"k":"scroll","lines":-100}])", true},
      {R"([{"k":"scroll","lines":0}])", false},
      {R"([{"k":"scroll","lines":101}])", false},
      {R"([{"k":"scroll","lines":-101}])", false},
      {R"([{"k":"key","key":"zz","mods":["ctrl","ctrl"]}])", false},
      {R"([{"k":"key","key":"a","mods":"ctrl"}])", false},
      {R"([{"k":"key","key":"a","mods":["meta","meta"]}])", false},
      {R"([5])", false},
      {R"([{"k":3}])", false},
      {R"([{"text":"a"}])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_input::decode_view_input(units_of(c.units)).has_value(), c.accepted)
        << c.units.substr(0, 80);
}

TEST(DecodeViewInput, UnitsKeptSkippedAndInOrder) {
  auto got = link_input::decode_view_input(units_of(
      R"([{"k":"text","text":"ls"},{"k":"key","key":"c","mods":["shift","ctrl"]},)"
      R"({"k":"key","key":"f5"},{"k":"key","key":"A"},{"k":"key","key":"a","mods":["meta"]},)"
      R"({"k":"wave"},{"k":"key","key":"enter","mods":null},{"k":"paste","text":"x"},)"
      R"({"k":"scroll","lines":-3}])"));
  ASSERT_TRUE(got);
  // Five of the nine units remain: "f5", "A", the key with meta and "wave" are skipped. Null
  // modifiers count as none, and the flags in `Key` stand for ctrl, alt and shift.
  std::vector<InputUnit> want = {input::Text{"ls"}, input::Key{"c", true, false, true},
                                 input::Key{"enter"}, input::Paste{"x"}, input::Scroll{-3}};
  EXPECT_EQ(*got, want);

  auto only_unknown = link_input::decode_view_input(units_of(R"([{"k":"wave"},{"k":""}])"));
  ASSERT_TRUE(only_unknown);
  // A list whose units are all skipped is accepted as empty, unlike a list that arrives empty,
  // which is refused.
  EXPECT_TRUE(only_unknown->empty());
}

TEST(KeySpec, NamesAndModifierOrder) {
  struct Case {
    const char* name;
    bool ctrl, alt, shift;
    std::optional<std::string> want;
  };
  // Modifiers are written in the order ctrl, alt, shift. The page keys lose their underscore in
  // the spec, but "pageup" is not accepted as a name. Upper-case letters and digits have no spec
  // either.
  Case cases[] = {
      {"c", true, false, true, "ctrl+shift+c"},
      {"page_down", false, true, false, "alt+pagedown"},
      {"page_up", true, true, true, "ctrl+alt+shift+pageup"},
      {"enter", false, false, false, "enter"},
      {"backspace", false, false, false, "backspace"},
      {"z", false, false, false, "z"},
      {"pageup", false, false, false, std::nullopt},
      {"A", false, false, false, std::nullopt},
      {"f5", false, false, false, std::nullopt},
      {"1", false, false, false, std::nullopt},
      {"", false, false, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_input::key_spec(c.name, c.ctrl, c.alt, c.shift), c.want) << c.name;
}

}  // namespace
}  // namespace korvik::link
