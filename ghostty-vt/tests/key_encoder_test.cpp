/*
 * Checks both steps from a key's name to the bytes a program receives: parsing the name into a key
 * spec, then encoding that spec under a terminal's keyboard modes. The parse tests need no
 * terminal. The byte tests share a fixture that copies the modes from its terminal before each
 * key, so feeding a mode sequence changes what the next key sends.
 */
#include "ghostty-vt/key_encoder.h"

#include <gtest/gtest.h>

#include "ghostty-vt/tests/support.h"

namespace korvik::ghostty {
namespace {

using testing::make_terminal;
using testing::text_of;

TEST(KeySpec, ParseTable) {
  struct Case {
    const char* text;
    std::uint32_t key;
    std::uint16_t mods;
    const char* typed;
    std::uint16_t consumed;
    std::uint32_t unshifted;
  };
  // Modifiers are bits: shift 1, ctrl 2, alt 4, so control+option+c gives 2 + 4 = 6. Shift counts
  // as consumed only when it went into typed text: shift+c types C and consumes 1, ctrl+shift+c
  // types nothing and consumes 0. Function keys are consecutive, so f24 is 121 + 23 = 144.
  const Case cases[] = {
      {"enter", 58, 0, "", 0, 0},
      {"return", 58, 0, "", 0, 0},
      {"ctrl+c", 22, 2, "", 0, 'c'},
      {"c+ctrl", 22, 2, "", 0, 'c'},
      {"control+option+c", 22, 6, "", 0, 'c'},
      {"C", 22, 0, "C", 0, 'c'},
      {"shift+c", 22, 1, "C", 1, 'c'},  // a shifted letter types its capital
      {"shift+C", 22, 1, "C", 1, 'c'},
      {"ctrl+shift+c", 22, 3, "", 0, 'c'},
      {"shift+shift+a", 20, 1, "A", 1, 'a'},
      {"shift+1", 7, 1, "1", 1, '1'},
      {"backtab", 64, 1, "", 0, 0},
      {"shift+backtab", 64, 1, "", 0, 0},
      {"space", 63, 0, " ", 0, 32},
      {"ctrl+space", 63, 2, "", 0, 32},
      {" ", 63, 0, " ", 0, 32},
      {"f1", 121, 0, "", 0, 0},
      {"f01", 121, 0, "", 0, 0},
      {"f24", 144, 0, "", 0, 0},
      {"alt+f5", 125, 4, "", 0, 0},
      {"`", 1, 0, "`", 0, '`'},
      {"\\", 2, 0, "\\", 0, '\\'},
      {"/", 50, 0, "/", 0, '/'},
      {"pagedown", 73, 0, "", 0, 0},
      {"esc", 120, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    auto spec = key_spec::parse(c.text);
    ASSERT_TRUE(spec) << c.text;
    EXPECT_EQ(spec->key, c.key) << c.text;
    EXPECT_EQ(spec->mods, c.mods) << c.text;
    EXPECT_EQ(spec->text, c.typed) << c.text;
    EXPECT_EQ(spec->consumed_mods, c.consumed) << c.text;
    EXPECT_EQ(spec->unshifted_codepoint, c.unshifted) << c.text;
    EXPECT_EQ(spec->action, 0);
    EXPECT_EQ(spec->alt_sends_escape, 1);
    EXPECT_FALSE(spec->composing);
  }
  // Names are case-sensitive, exactly one part must be a key, and function keys run from f1 to
  // f24.
  for (const char* bad : {"", "+", "ctrl+", "ctrl++", "ctrl", "shift", "a+b", "Ctrl+c", "Enter",
                          "!", "?", "f0", "f25", "F5", "\xc3\xa9", "pageUp"})
    EXPECT_FALSE(key_spec::parse(bad)) << bad;
}

// A key name with its modifiers gives the same key spec as the key written as text; a name
// the encoder has no value for gives none.
TEST(KeySpec, FromKeyAndModifiers) {
  struct Case {
    const char* key;
    bool ctrl, alt, shift;
    const char* text;
  };
  const Case cases[] = {
      {"enter", false, false, false, "enter"},     {"c", true, false, true, "ctrl+shift+c"},
      {"a", false, false, true, "shift+a"},        {"space", true, false, false, "ctrl+space"},
      {"f5", false, true, false, "alt+f5"},        {"x", true, true, false, "ctrl+alt+x"},
      {"backtab", false, false, false, "backtab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_spec::of(c.key, c.ctrl, c.alt, c.shift), key_spec::parse(c.text)) << c.text;
  // Ctrl is set for each of these, so a modifier cannot make up for a missing or unknown key name.
  for (const char* bad : {"", "+", "ctrl", "shift", "pageUp", "f25", "\xc3\xa9"})
    EXPECT_FALSE(key_spec::of(bad, true, false, false)) << bad;
}

class KeyBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = KeyEncoder::create();
    ASSERT_TRUE(k);
    keys.emplace(std::move(*k));
  }
  std::string encode(const char* text) {
    keys->sync_from_terminal(term);
    std::vector<std::uint8_t> out;
    auto spec = key_spec::parse(text);
    EXPECT_TRUE(spec) << text;
    // Returning here avoids reading an empty optional; the caller's comparison then fails too.
    if (!spec) return "<none>";
    EXPECT_TRUE(keys->encode(*spec, out)) << text;
    return text_of(out);
  }
  Terminal term = make_terminal();
  // Optional because SetUp creates the encoder; if that fails, the test body does not run.
  std::optional<KeyEncoder> keys;
};

TEST_F(KeyBytes, LegacyKeys) {
  // The modifier parameter is 1 plus xterm's own bits, where ctrl is 4, not the spec's 2: ctrl+up
  // sends 1 + 4 = 5. The ctrl+space entry builds its string by length, since a literal holding
  // only NUL would convert to an empty string.
  const std::pair<const char*, std::string> cases[] = {
      {"enter", "\r"},
      {"tab", "\t"},
      {"backtab", "\x1b[Z"},
      {"escape", "\x1b"},
      {"backspace", "\x7f"},
      {"up", "\x1b[A"},
      {"left", "\x1b[D"},
      {"ctrl+up", "\x1b[1;5A"},
      {"home", "\x1b[H"},
      {"delete", "\x1b[3~"},
      {"pageup", "\x1b[5~"},
      {"f1", "\x1bOP"},
      {"f5", "\x1b[15~"},
      {"f12", "\x1b[24~"},
      {"shift+f5", "\x1b[15;2~"},
      {"a", "a"},
      {"shift+a", "A"},
      {"ctrl+c", "\x03"},
      {"ctrl+space", std::string(1, '\0')},
      {"alt+x", "\x1bx"},
      {"ctrl+alt+c", "\x1b\x03"},
      {"space", " "},
  };
  for (const auto& [spec, bytes] : cases) EXPECT_EQ(encode(spec), bytes) << spec;
}

TEST_F(KeyBytes, CursorKeyModeAndKittyFlags) {
  term.feed("\x1b[?1h");
  EXPECT_EQ(encode("up"), "\x1bOA");
  EXPECT_EQ(encode("right"), "\x1bOC");
  term.feed("\x1b[?1l");
  EXPECT_EQ(encode("up"), "\x1b[A") << "sync runs before every key";
  // This pushes the flag and CSI < u pops it. While it is set, ctrl+c is sent as code point 99
  // with parameter 1 + 4 = 5, but plain text stays as typed.
  term.feed("\x1b[>1u");  // disambiguate escape codes
  EXPECT_EQ(encode("escape"), "\x1b[27u");
  EXPECT_EQ(encode("ctrl+c"), "\x1b[99;5u");
  EXPECT_EQ(encode("a"), "a");
  term.feed("\x1b[<u");
  EXPECT_EQ(encode("escape"), "\x1b");
}

}  // namespace
}  // namespace korvik::ghostty
