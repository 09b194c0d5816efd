/*
 * Turns a key name or short spec text into a KeySpec, then into the bytes the engine's key encoder
 * gives for it. Both ways in, separate flags or text, collect a modifier mask and meet in one
 * builder that tries the key as a name, a function key and a single character. The encoder object
 * keeps one engine encoder and one engine event and refills the event on each call. Sync from a
 * terminal before encoding, since the modes stay as the last sync left them.
 */
#include "ghostty-vt/key_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ghostty-vt/terminal.h"

namespace korvik::ghostty {

namespace {

struct NamedKey {
  std::string_view name;
  std::uint32_t key;
};

// Names match exactly and in lower case, so "Enter" is not found here. "backtab" shares Tab's
// value, and spec_of adds the shift that sets it apart.
constexpr NamedKey kNamedKeys[] = {
    {"enter", KVT_KEY_ENTER},         {"return", KVT_KEY_ENTER},  {"escape", KVT_KEY_ESCAPE},
    {"esc", KVT_KEY_ESCAPE},          {"tab", KVT_KEY_TAB},       {"backtab", KVT_KEY_TAB},
    {"backspace", KVT_KEY_BACKSPACE}, {"delete", KVT_KEY_DELETE}, {"insert", KVT_KEY_INSERT},
    {"home", KVT_KEY_HOME},           {"end", KVT_KEY_END},       {"pageup", KVT_KEY_PAGE_UP},
    {"pagedown", KVT_KEY_PAGE_DOWN},  {"up", KVT_KEY_UP},         {"down", KVT_KEY_DOWN},
    {"left", KVT_KEY_LEFT},           {"right", KVT_KEY_RIGHT},   {"space", KVT_KEY_SPACE},
};

// The key value of a one-byte key (letters already folded to lower case), or 0.
std::uint32_t character_key(char c) {
  // Relies on the engine numbering its letter keys in a row, and its digit keys too: 'c' gives
  // KVT_KEY_A + 2.
  if (c >= 'a' && c <= 'z') return KVT_KEY_A + static_cast<std::uint32_t>(c - 'a');
  if (c >= '0' && c <= '9') return KVT_KEY_DIGIT_0 + static_cast<std::uint32_t>(c - '0');
  switch (c) {
    case '`':
      return KVT_KEY_BACKQUOTE;
    case '\\':
      return KVT_KEY_BACKSLASH;
    case '[':
      return KVT_KEY_BRACKET_LEFT;
    case ']':
      return KVT_KEY_BRACKET_RIGHT;
    case ',':
      return KVT_KEY_COMMA;
    case '=':
      return KVT_KEY_EQUAL;
    case '-':
      return KVT_KEY_MINUS;
    case '.':
      return KVT_KEY_PERIOD;
    case '\'':
      return KVT_KEY_QUOTE;
    case ';':
      return KVT_KEY_SEMICOLON;
    case '/':
      return KVT_KEY_SLASH;
    case ' ':
      return KVT_KEY_SPACE;
    default:
      return 0;
  }
}

// "f1" to "f24", leading zeros allowed.
std::optional<std::uint32_t> function_key(std::string_view piece) {
  if (piece.size() < 2 || piece[0] != 'f') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : piece.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap at 1000 keeps a long run of digits from wrapping round into the valid range, while
    // "f005" still gives 5.
    n = std::min<std::uint32_t>(n * 10 + static_cast<std::uint32_t>(c - '0'), 1000);
  }
  if (n < 1 || n > 24) return std::nullopt;
  // Needs the engine's function keys to follow Escape directly: f5 is KVT_KEY_ESCAPE + 5.
  return KVT_KEY_ESCAPE + n;
}

}  // namespace

namespace {

std::optional<KeySpec> spec_of(std::string_view piece, std::uint16_t mods) {
  KeySpec spec;
  const bool ctrl = (mods & KVT_MOD_CTRL) != 0;
  const bool shift = (mods & KVT_MOD_SHIFT) != 0;
  const auto named = std::find_if(std::begin(kNamedKeys), std::end(kNamedKeys),
                                  [&](const NamedKey& k) { return k.name == piece; });
  if (named != std::end(kNamedKeys)) {
    spec.key = named->key;
    if (piece == "backtab") mods |= KVT_MOD_SHIFT;
    if (piece == "space") {
      spec.unshifted_codepoint = ' ';
      // With ctrl held no text is set, here or for single characters; the spec then describes the
      // key by its value, modifiers and unshifted codepoint.
      if (!ctrl) spec.text.push_back(' ');
    }
  } else if (auto f = function_key(piece)) {
    spec.key = *f;
  } else if (piece.size() == 1) {
    const char written = piece[0];
    const char folded =
        (written >= 'A' && written <= 'Z') ? static_cast<char>(written - 'A' + 'a') : written;
    spec.key = character_key(folded);
    if (spec.key == 0) return std::nullopt;
    spec.unshifted_codepoint = static_cast<unsigned char>(folded);
    if (!ctrl) {
      // A shifted letter types its capital, as it would on a keyboard.
      const bool capital = shift && folded >= 'a' && folded <= 'z';
      spec.text = std::string(1, capital ? static_cast<char>(folded - 'a' + 'A') : written);
      spec.consumed_mods = shift ? KVT_MOD_SHIFT : 0;
    }
  } else {
    return std::nullopt;
  }
  // Stored last because "backtab" may have added shift to the mask above.
  spec.mods = mods;
  return spec;
}

}  // namespace

std::optional<KeySpec> key_spec::of(std::string_view key, bool ctrl, bool alt, bool shift) {
  std::uint16_t mods = 0;
  if (shift) mods |= KVT_MOD_SHIFT;
  if (ctrl) mods |= KVT_MOD_CTRL;
  if (alt) mods |= KVT_MOD_ALT;
  return spec_of(key, mods);
}

// Modifiers may come in any order, even after the key, and may repeat: "c+ctrl" equals "ctrl+c". A
// second piece that is not a modifier fails the whole text.
std::optional<KeySpec> key_spec::parse(std::string_view text) {
  std::uint16_t mods = 0;
  std::optional<std::string_view> key_piece;
  std::size_t pos = 0;
  while (true) {
    const std::size_t plus = text.find('+', pos);
    const std::string_view piece =
        text.substr(pos, plus == std::string_view::npos ? text.npos : plus - pos);
    // An empty piece covers empty text, "ctrl+" and "ctrl++", so the plus sign itself cannot be
    // named as a key.
    if (piece.empty()) return std::nullopt;
    if (piece == "shift")
      mods |= KVT_MOD_SHIFT;
    else if (piece == "ctrl" || piece == "control")
      mods |= KVT_MOD_CTRL;
    else if (piece == "alt" || piece == "option")
      mods |= KVT_MOD_ALT;
    else if (key_piece)
      return std::nullopt;
    else
      key_piece = piece;
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  if (!key_piece) return std::nullopt;
  return spec_of(*key_piece, mods);
}

VtResult<KeyEncoder> KeyEncoder::create() {
  KeyEncoder k;
  KvtKeyEncoder enc = nullptr;
  if (auto r = check(kvt_key_encoder_new(nullptr, &enc)); !r) return std::unexpected(r.error());
  // Ownership is taken before the event is created, so a failure there still frees the encoder.
  k.encoder_.reset(enc);
  KvtKeyEvent ev = nullptr;
  if (auto r = check(kvt_key_event_new(nullptr, &ev)); !r) return std::unexpected(r.error());
  k.event_.reset(ev);
  return k;
}

void KeyEncoder::sync_from_terminal(const Terminal& terminal) {
  kvt_key_encoder_from_terminal(encoder_.get(), terminal.raw());
  // Set after the sync so that it wins over whatever the sync left; encode sets the option again
  // from each spec.
  const std::uint8_t off = 0;
  kvt_key_encoder_set(encoder_.get(), KVT_KEY_OPT_ALT_ESC, &off);
}

VtResult<void> KeyEncoder::encode(const KeySpec& spec, std::vector<std::uint8_t>& out) {
  kvt_key_encoder_set(encoder_.get(), KVT_KEY_OPT_ALT_ESC, &spec.alt_sends_escape);
  // The event is reused, so each field is written even when empty or zero; one left out would
  // carry over from the previous key.
  KvtKeyEvent ev = event_.get();
  static constexpr int kActions[] = {KVT_KEY_PRESS, KVT_KEY_RELEASE, KVT_KEY_REPEAT};
  kvt_key_event_set_action(ev, kActions[spec.action <= 2 ? spec.action : 0]);
  kvt_key_event_set_key(ev, spec.key);
  kvt_key_event_set_mods(ev, spec.mods);
  kvt_key_event_set_consumed_mods(ev, spec.consumed_mods);
  kvt_key_event_set_composing(ev, spec.composing);
  kvt_key_event_set_unshifted(ev, spec.unshifted_codepoint);
  if (spec.text.empty())
    kvt_key_event_set_text(ev, nullptr, 0);
  else
    kvt_key_event_set_text(ev, reinterpret_cast<const std::uint8_t*>(spec.text.data()),
                           spec.text.size());

  std::array<std::uint8_t, 256> buf{};
  std::size_t written = 0;
  int rc = kvt_key_encode(encoder_.get(), ev, buf.data(), buf.size(), &written);
  if (rc == 0) {
    out.insert(out.end(), buf.begin(),
               buf.begin() + static_cast<std::ptrdiff_t>(std::min(written, buf.size())));
    return {};
  }
  // -3 is the one code that earns a second try, with a buffer of the size the first call reported
  // but at least 512 bytes: 700 gives 700, 0 gives 512. Other codes return with out untouched.
  if (rc != -3) return std::unexpected(VtError::from_code(rc));
  std::vector<std::uint8_t> big(std::max<std::size_t>(512, written), 0);
  std::size_t written2 = 0;
  rc = kvt_key_encode(encoder_.get(), ev, big.data(), big.size(), &written2);
  if (rc != 0) return std::unexpected(VtError::from_code(rc));
  out.insert(out.end(), big.begin(),
             big.begin() + static_cast<std::ptrdiff_t>(std::min(written2, big.size())));
  return {};
}

}  // namespace korvik::ghostty
