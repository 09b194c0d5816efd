/*
 * A key event is turned into a byte string by one of two encoders, chosen in encode_key by whether
 * any kitty flag is set. Both read the same lookup helpers: a table of named keys, a
 * key-to-character map and the modifier parameter. The kitty encoder hands plain text and
 * unmodified Enter, Tab and Backspace back to the legacy one unless the program asked for every
 * key. The C functions at the end keep options and an event behind handles, so a caller sets both
 * up, encodes into its own buffer and may reuse them for the next key.
 */
#include "platform/vt/key_encoder.h"
#include "platform/codec/utf8.h"

#include <fmt/format.h>

#include <cstring>
#include <new>

#include "platform/vt/c_api_internal.h"
#include "platform/vt/terminal.h"

namespace korvik::vt {

namespace {

// How a named key is sent: CSI <num> ~, or a final letter (CSI 1;m X / SS3 X).
struct NamedKey {
  uint32_t key;
  uint16_t num;  // for '~' keys
  char letter;   // for letter keys, else 0
  bool
      ss3;  // the unmodified form uses SS3 in cursor-key mode (arrows, Home, End) or always (F1-F4)
  // Nonzero for keys 133 to 144. The legacy encoder ignores it and still sends num for them.
  uint32_t kitty;  // kitty code for keys sent as CSI code u (0: use num/letter)
};

// A nonzero letter takes priority over num, which is then 1 and goes unread. Key 123 has no
// letter, unlike 122 and 124, so it goes out as CSI 13 ~.
constexpr NamedKey kNamed[] = {
    {KVT_KEY_UP, 1, 'A', true, 0},
    {KVT_KEY_DOWN, 1, 'B', true, 0},
    {KVT_KEY_RIGHT, 1, 'C', true, 0},
    {KVT_KEY_LEFT, 1, 'D', true, 0},
    {KVT_KEY_HOME, 1, 'H', true, 0},
    {KVT_KEY_END, 1, 'F', true, 0},
    {KVT_KEY_INSERT, 2, 0, false, 0},
    {KVT_KEY_DELETE, 3, 0, false, 0},
    {KVT_KEY_PAGE_UP, 5, 0, false, 0},
    {KVT_KEY_PAGE_DOWN, 6, 0, false, 0},
    {121, 1, 'P', true, 0},
    {122, 1, 'Q', true, 0},
    {123, 13, 0, false, 0},
    {124, 1, 'S', true, 0},
    {125, 15, 0, false, 0},
    {126, 17, 0, false, 0},
    {127, 18, 0, false, 0},
    {128, 19, 0, false, 0},
    {129, 20, 0, false, 0},
    {130, 21, 0, false, 0},
    {131, 23, 0, false, 0},
    {132, 24, 0, false, 0},
    {133, 25, 0, false, 57376},
    {134, 26, 0, false, 57377},
    {135, 28, 0, false, 57378},
    {136, 29, 0, false, 57379},
    {137, 31, 0, false, 57380},
    {138, 32, 0, false, 57381},
    {139, 33, 0, false, 57382},
    {140, 34, 0, false, 57383},
    {141, 42, 0, false, 57384},
    {142, 43, 0, false, 57385},
    {143, 44, 0, false, 57386},
    {144, 45, 0, false, 57387},
};

// Null means the key is not in the table, and both encoders take that as leave to treat it as a
// character or control key.
const NamedKey* named(uint32_t key) {
  for (auto& n : kNamed)
    if (n.key == key) return &n;
  return nullptr;
}

// Character keys: key value → unshifted character.
uint32_t key_char(uint32_t key) {
  static constexpr char kChars[] = "`\\[],0123456789=";
  // Key 1 is the first character of the string, so key 6 gives '0' and key 16 gives '='.
  if (key >= 1 && key <= 16) return static_cast<uint8_t>(kChars[key - 1]);
  if (key >= 20 && key <= 45) return 'a' + (key - 20);
  switch (key) {
    case 46:
      return '-';
    case 47:
      return '.';
    case 48:
      return '\'';
    case 49:
      return ';';
    case 50:
      return '/';
    case KVT_KEY_SPACE:
      return ' ';
    default:
      // Zero stands for no character, and callers test for it before using the result.
      return 0;
  }
}

// xterm modifier parameter: 1 + shift 1, alt 2, ctrl 4, super 8.
int mod_param(uint16_t mods) {
  // The event's own bits are ordered differently (ctrl 2, alt 4), so they are mapped one by one.
  // Ctrl+Shift arrives as 3, becomes 1 | 4 = 5 here and returns 6. A result of 1 means no
  // modifier, which is why callers compare with > 1.
  int v = 0;
  if (mods & KVT_MOD_SHIFT) v |= 1;
  if (mods & KVT_MOD_ALT) v |= 2;
  if (mods & KVT_MOD_CTRL) v |= 4;
  if (mods & KVT_MOD_SUPER) v |= 8;
  return v + 1;
}

// Control byte for an unshifted character, or -1 when there is none. Failure can't be 0, because 0
// is the valid NUL of Ctrl+Space. Letters count from 1, so 'c' gives 3.
int ctrl_byte(uint32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 1);
  switch (c) {
    case ' ':
    case '2':
    case '@':
      return 0;
    case '[':
    case '3':
      return 0x1b;
    case '\\':
    case '4':
      return 0x1c;
    case ']':
    case '5':
      return 0x1d;
    case '6':
    case '^':
      return 0x1e;
    case '/':
    case '7':
    case '-':
    case '_':
      return 0x1f;
    case '8':
      return 0x7f;
    default:
      return -1;
  }
}

// First code point of UTF-8 text (0 when empty or invalid).
uint32_t first_cp(const std::string& s) {
  if (s.empty()) return 0;
  auto b = static_cast<uint8_t>(s[0]);
  if (b < 0x80) return b;
  // n is the number of continuation bytes the lead byte announces. A lone continuation byte (0x80
  // to 0xbf) gets 0 and is refused below, as is text that ends too early.
  size_t n = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
  if (n == 0 || s.size() <= n) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1f for n = 1, 0x0f for 2, 0x07 for 3. For
  // C3 A9 that leaves 3, and 3 << 6 | 0x29 is 0xe9.
  uint32_t cp = b & (0x3f >> n);
  for (size_t i = 1; i <= n; ++i) cp = cp << 6 | (static_cast<uint8_t>(s[i]) & 0x3f);
  return cp;
}

// Cases are tried in order: named keys, the four control keys, ctrl combinations, then text. A
// repeat is encoded just like a press.
std::string legacy(const KeyEncoderOptions& o, const KeyEvent& e) {
  if (e.action == KVT_KEY_RELEASE) return {};
  uint16_t mods = e.mods;
  bool alt = mods & KVT_MOD_ALT, ctrl = mods & KVT_MOD_CTRL, shift = mods & KVT_MOD_SHIFT;
  // Prefix for the forms that have no modifier field. Sequences that carry mp must not get it too,
  // or alt would be sent twice.
  std::string esc = alt && o.alt_esc ? "\x1b" : "";
  int mp = mod_param(mods);
  if (const NamedKey* n = named(e.key)) {
    if (n->letter) {
      // The leading 1 is a placeholder that makes room for the modifier: Ctrl+Up is CSI 1;5A.
      if (mp > 1) return fmt::format("\x1b[1;{}{}", mp, n->letter);
      // Letter keys from 121 up use SS3 in either cursor mode; arrows, Home and End follow
      // cursor_keys.
      bool ss3 = e.key >= 121 || o.cursor_keys;
      return fmt::format("{}{}", ss3 ? "\x1bO" : "\x1b[", n->letter);
    }
    if (mp > 1) return fmt::format("\x1b[{};{}~", n->num, mp);
    return fmt::format("\x1b[{}~", n->num);
  }
  auto other = [&](uint32_t cp) { return fmt::format("\x1b[{};{}u", cp, mp); };
  switch (e.key) {
    case KVT_KEY_ENTER:
      if (o.modify_other == 2 && (ctrl || shift)) return other(13);
      return esc + (o.lnm ? "\r\n" : "\r");
    case KVT_KEY_TAB:
      // Shift+Tab keeps its back-tab sequence even at modify_other 2, so it is tested before that.
      if (shift && !ctrl) return esc + "\x1b[Z";
      if (o.modify_other == 2 && ctrl) return other(9);
      return esc + "\t";
    case KVT_KEY_BACKSPACE:
      if (o.modify_other == 2 && (shift || ctrl)) return other(127);
      // Ctrl and backarrow_bs each swap the two bytes, so both together give DEL again.
      return esc + (ctrl != o.backarrow_bs ? "\x08" : "\x7f");
    case KVT_KEY_ESCAPE:
      if (o.modify_other == 2 && (shift || ctrl)) return other(27);
      return esc + "\x1b";
    default:
      break;
  }
  // The character reported with the event wins over the table, which knows one fixed layout.
  uint32_t base = e.unshifted ? e.unshifted : key_char(e.key);
  if (ctrl) {
    int cb = base ? ctrl_byte(base) : -1;
    bool ambiguous = cb < 0 || (shift && base >= 'a' && base <= 'z');
    if (o.modify_other >= 1 && base && (ambiguous || o.modify_other == 2)) return other(base);
    // Built with an explicit length of one so that a NUL byte survives.
    if (cb >= 0) return esc + std::string(1, static_cast<char>(cb));
    if (base) return esc + (e.text.empty() ? std::string() : e.text);
    return {};
  }
  if (o.modify_other == 2 && alt && base) return other(base);
  std::string text = e.text;
  if (text.empty() && base) {
    uint32_t cp = base;
    // Without text from the event, shift is applied to the letters a to z; other characters go out
    // unshifted.
    if (shift && cp >= 'a' && cp <= 'z') cp -= 32;
    codec::append_utf8(text, cp);
  }
  // Returning before the prefix is added keeps alt with a textless key from sending a lone ESC.
  if (text.empty()) return {};
  return esc + text;
}

std::string kitty(const KeyEncoderOptions& o, const KeyEvent& e) {
  uint8_t f = o.kitty_flags;
  // Bit 1 has no variable of its own: any nonzero flag value already leads into this function.
  bool report_events = f & 2, alternates = f & 4, all = f & 8, with_text = f & 16;
  if (e.action == KVT_KEY_RELEASE && !report_events) return {};
  uint16_t mods = e.mods;
  // Modifiers used up in producing the text don't stop a key from counting as plain text. The
  // sequence itself still reports all of mods through mp.
  uint16_t effective = static_cast<uint16_t>(mods & ~e.consumed);
  int mp = mod_param(mods);
  // The protocol numbers press, repeat and release 1, 2, 3, while the event uses 1, 2, 0.
  int event = e.action == KVT_KEY_RELEASE ? 3 : e.action == KVT_KEY_REPEAT ? 2 : 1;
  uint32_t base = e.unshifted ? e.unshifted : key_char(e.key);
  const NamedKey* n = named(e.key);
  uint32_t code = 0;
  switch (e.key) {
    case KVT_KEY_ENTER:
      code = 13;
      break;
    case KVT_KEY_TAB:
      code = 9;
      break;
    case KVT_KEY_BACKSPACE:
      code = 127;
      break;
    case KVT_KEY_ESCAPE:
      code = 27;
      break;
    default:
      // A named key without a kitty code gets 0 here and leaves through the letter or num branch
      // further down.
      code = n ? n->kitty : base;
      break;
  }
  // Text-producing keys and the classic control keys stay as they are unless
  // every key is to be reported.
  if (!all && event != 3) {
    bool plain_text = !n && code != 13 && code != 9 && code != 127 && code != 27 &&
                      (effective & ~KVT_MOD_SHIFT) == 0 && (!e.text.empty() || base);
    if (plain_text) return legacy(o, e);
    // Escape is left out on purpose of this test, so it goes on to become CSI 27u and can't be
    // mistaken for the start of a sequence.
    bool classic = (code == 13 || code == 9 || code == 127) && mods == 0;
    if (classic) return legacy(o, e);
  }
  if (!all && event == 3 && !n && (code == 13 || code == 9 || code == 127)) return {};
  std::string params;
  // The event type is a suffix of the modifier field, so that field must be present even when it
  // is 1: releasing 'a' gives CSI 97;1:3u.
  bool need_mods = mp > 1 || (report_events && event != 1);
  std::string text_part;
  if (with_text && all && !e.text.empty() && event != 3) {
    // Associated text as code points.
    size_t i = 0;
    const std::string& t = e.text;
    while (i < t.size()) {
      auto b = static_cast<uint8_t>(t[i]);
      size_t len = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
      uint32_t cp = first_cp(t.substr(i, len));
      // Control characters and undecodable bytes (0) are dropped; the rest are joined with colons.
      if (cp >= 0x20) text_part += fmt::format("{}{}", text_part.empty() ? "" : ":", cp);
      i += len;
    }
  }
  // Text is the third field, so the modifier field is filled in before it: CSI 97;1;97u for a
  // plain 'a'.
  std::string mods_part = need_mods || !text_part.empty() ? fmt::format("{}", mp) : "";
  if (report_events && event != 1) mods_part += fmt::format(":{}", event);
  // These keys use CSI here whatever cursor_keys says, so Up is CSI A.
  if (n && n->letter && !n->kitty) {
    if (mods_part.empty()) return fmt::format("\x1b[{}", n->letter);
    return fmt::format("\x1b[1;{}{}", mods_part, n->letter);
  }
  if (n && !n->kitty) {
    return mods_part.empty() ? fmt::format("\x1b[{}~", n->num)
                             : fmt::format("\x1b[{};{}~", n->num, mods_part);
  }
  // Neither a table entry nor a character: there is nothing to report.
  if (code == 0) return {};
  std::string key_part = fmt::format("{}", code);
  if (alternates && (mods & KVT_MOD_SHIFT)) {
    uint32_t shifted = first_cp(e.text);
    // The shifted character follows the key code when it differs: Shift+A with text "A" gives
    // 97:65.
    if (shifted && shifted != code) key_part += fmt::format(":{}", shifted);
  }
  std::string out = "\x1b[" + key_part;
  if (!mods_part.empty()) out += ";" + mods_part;
  if (!text_part.empty()) out += ";" + text_part;
  return out + "u";
}

}  // namespace

// Takes a snapshot, so later mode changes need another call. alt_esc is not read from the terminal
// and keeps its default.
KeyEncoderOptions KeyEncoderOptions::from(const Terminal& t) {
  KeyEncoderOptions o;
  o.cursor_keys = t.mode(Mode::CursorKeys);
  o.keypad = t.mode(Mode::Keypad);
  o.kitty_flags = t.kitty_keyboard_flags();
  o.modify_other = t.modify_other_keys();
  o.lnm = t.mode(Mode::Lnm);
  o.backarrow_bs = t.mode(Mode::BackarrowKey);
  return o;
}

std::string encode_key(const KeyEncoderOptions& o, const KeyEvent& e) {
  // While text is being composed nothing is sent, whichever encoder is active.
  if (e.composing) return {};
  return o.kitty_flags ? kitty(o, e) : legacy(o, e);
}

}  // namespace korvik::vt

using namespace korvik::vt;

struct KvtKeyEncoderImpl {
  KeyEncoderOptions options;
};
struct KvtKeyEventImpl {
  KeyEvent event;
};

extern "C" {

int kvt_key_encoder_new(const GhosttyAllocator* alloc, KvtKeyEncoder* out) {
  // Custom allocators are refused, so objects come from new and are freed with delete.
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtKeyEncoderImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_key_encoder_free(KvtKeyEncoder e) { delete e; }

int kvt_key_encoder_set(KvtKeyEncoder e, int option, const void* value) {
  if (!e || !value) return KVT_INVALID_VALUE;
  // Every option is read as a single byte, whatever the caller's type.
  auto byte = *static_cast<const uint8_t*>(value);
  KeyEncoderOptions& o = e->options;
  switch (option) {
    case KVT_KEY_OPT_CURSOR_KEYS:
      o.cursor_keys = byte;
      return KVT_SUCCESS;
    case KVT_KEY_OPT_KEYPAD:
      o.keypad = byte;
      return KVT_SUCCESS;
    case KVT_KEY_OPT_KITTY_FLAGS:
      o.kitty_flags = byte & 0x1f;
      // Keeps the five flag bits that the protocol defines.
      return KVT_SUCCESS;
    case KVT_KEY_OPT_MODIFY_OTHER:
      o.modify_other = byte > 2 ? 2 : byte;
      return KVT_SUCCESS;
    case KVT_KEY_OPT_LNM:
      o.lnm = byte;
      return KVT_SUCCESS;
    case KVT_KEY_OPT_ALT_ESC:
      o.alt_esc = byte;
      return KVT_SUCCESS;
    default:
      return KVT_INVALID_VALUE;
  }
}

int kvt_key_encoder_from_terminal(KvtKeyEncoder e, KvtTerminal t) {
  if (!e || !t) return KVT_INVALID_VALUE;
  // Assigning fresh options would reset alt_esc to its default, so the caller's choice is carried
  // across.
  bool alt_esc = e->options.alt_esc;
  e->options = KeyEncoderOptions::from(t->term);
  e->options.alt_esc = alt_esc;
  return KVT_SUCCESS;
}

int kvt_key_event_new(const GhosttyAllocator* alloc, KvtKeyEvent* out) {
  if (alloc || !out) return KVT_INVALID_VALUE;
  *out = new (std::nothrow) KvtKeyEventImpl;
  return *out ? KVT_SUCCESS : KVT_OUT_OF_MEMORY;
}

void kvt_key_event_free(KvtKeyEvent ev) { delete ev; }
// The setters ignore a null event. Fields keep their values between encodes, so a reused event
// must have each changed field set again.
void kvt_key_event_set_action(KvtKeyEvent ev, int action) {
  if (ev) ev->event.action = action;
}
void kvt_key_event_set_key(KvtKeyEvent ev, uint32_t key) {
  if (ev) ev->event.key = key;
}
void kvt_key_event_set_mods(KvtKeyEvent ev, uint16_t mods) {
  if (ev) ev->event.mods = mods;
}
void kvt_key_event_set_consumed_mods(KvtKeyEvent ev, uint16_t mods) {
  if (ev) ev->event.consumed = mods;
}
void kvt_key_event_set_composing(KvtKeyEvent ev, bool composing) {
  if (ev) ev->event.composing = composing;
}
void kvt_key_event_set_unshifted(KvtKeyEvent ev, uint32_t cp) {
  if (ev) ev->event.unshifted = cp;
}
// The bytes are copied, so the caller's buffer may go away afterwards. Null or zero length clears
// the text.
void kvt_key_event_set_text(KvtKeyEvent ev, const uint8_t* text, size_t len) {
  if (!ev) return;
  if (text && len)
    ev->event.text.assign(reinterpret_cast<const char*>(text), len);
  else
    ev->event.text.clear();
}

int kvt_key_encode(KvtKeyEncoder e, KvtKeyEvent ev, uint8_t* buf, size_t cap, size_t* written) {
  // written is set before the capacity check, so a call with no buffer returns KVT_OUT_OF_SPACE
  // and the size to allocate. Empty output succeeds even with a null buffer.
  if (!e || !ev || !written) return KVT_INVALID_VALUE;
  std::string out = encode_key(e->options, ev->event);
  *written = out.size();
  if (out.size() > cap || (!buf && !out.empty())) return KVT_OUT_OF_SPACE;
  if (!out.empty()) std::memcpy(buf, out.data(), out.size());
  return KVT_SUCCESS;
}

}  // extern "C"
