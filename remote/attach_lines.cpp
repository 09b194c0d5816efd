/*
 * Reads the daemon's JSON into the client's own values: a workspace tree into a flat list, a reply
 * into data or a refusal, a stream line into events. A stream line goes first to a scanner that
 * works on its raw bytes; when that declines, the line is parsed as a JSON tree. Both paths fill
 * the same EventFields, and event_line alone holds the rules for events. Fields borrow their text
 * from the line or the tree, which must stay alive until the base64 has been decoded into the
 * events' own vectors.
 */
#include "remote/attach_lines.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "model/file_store.h"
#include "platform/codec/base64.h"

namespace korvik::remote {

namespace {

using codec::Json;

// A non-object gives null just as a missing name does, so callers can walk input of any shape. The
// pointer points into `object` and is good only while that stays alive and unchanged.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const Json* array_member(const Json& object, const char* name) {
  const Json* m = member(object, name);
  return m && m->is_array() ? m : nullptr;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  const Json* m = member(object, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A non-negative whole number of at most `max`.
std::optional<std::uint64_t> whole(const Json* value, std::uint64_t max) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    return v <= max ? std::optional(v) : std::nullopt;
  }
  auto v = value->get<std::int64_t>();
  // The sign is tested before the cast, since -1 as unsigned would be the largest value and pass
  // when `max` is kMaxU64.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A level whose array is missing or of another type is passed over and its siblings are still
// read, so one bad entry costs only itself.
std::vector<RemoteSurface> parse_workspaces(const Json& data) {
  std::vector<RemoteSurface> out;
  const Json* workspaces = array_member(data, "workspaces");
  if (!workspaces) return out;
  for (const Json& workspace : *workspaces) {
    std::string workspace_name = text_member(workspace, "name").value_or("");
    const Json* screens = array_member(workspace, "screens");
    if (!screens) continue;
    for (const Json& screen : *screens) {
      const Json* panes = array_member(screen, "panes");
      if (!panes) continue;
      for (const Json& pane : *panes) {
        const Json* tabs = array_member(pane, "tabs");
        if (!tabs) continue;
        for (const Json& tab : *tabs) {
          if (text_member(tab, "kind") != "pty") continue;
          const Json* dead = member(tab, "dead");
          if (dead && dead->is_boolean() && dead->get<bool>()) continue;
          auto surface = whole(member(tab, "surface"), kMaxU64);
          if (!surface) continue;
          RemoteSurface entry;
          entry.id = std::to_string(*surface);
          auto name = text_member(tab, "name");
          auto title = text_member(tab, "title");
          // An empty name or title counts as missing, so the title falls from tab name to tab
          // title to workspace name, which may itself be empty.
          if (name && !name->empty())
            entry.title = *name;
          else if (title && !title->empty())
            entry.title = *title;
          else
            entry.title = workspace_name;
          // Each side is read alone: 70000 columns fail the bound and become 0, where a bare cast
          // would have kept 4464, and the rows are still taken.
          if (const Json* size = member(tab, "size"); size && size->is_object()) {
            entry.cols =
                static_cast<std::uint16_t>(whole(member(*size, "cols"), 65'535).value_or(0));
            entry.rows =
                static_cast<std::uint16_t>(whole(member(*size, "rows"), 65'535).value_or(0));
          }
          out.push_back(std::move(entry));
        }
      }
    }
  }
  return out;
}

// Success needs "ok" to be the boolean true; 1 or "true" is a refusal. The refusal's text is the
// error itself if that is a string, else its "message", else the whole error as JSON, as for
// {"code":5}.
std::expected<Json, RemoteError> parse_reply(const Json& reply) {
  const Json* ok = member(reply, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    const Json* data = member(reply, "data");
    return data ? *data : Json(nullptr);
  }
  const Json* error = member(reply, "error");
  if (!error) return std::unexpected(RemoteError::refused("daemon rejected the request"));
  if (error->is_string()) return std::unexpected(RemoteError::refused(error->get<std::string>()));
  if (error->is_object()) {
    if (auto message = text_member(*error, "message"))
      return std::unexpected(RemoteError::refused(*message));
  }
  return std::unexpected(RemoteError::refused(codec::to_compact(*error)));
}

namespace {

// An attach event's member as the event rules read it. A text is the member's JSON text
// between its quotes; `escaped` says it holds "\/", the one escape the flat reader takes
// (encoders that escape slashes write base64 so).
struct Field {
  // Absent and Null both mean "not given" to append_base64 but are invalid to size_member. Other
  // is present yet of no use to the event rules, such as true, -1, 1.5 or an array.
  enum class Kind : std::uint8_t { Absent, Null, Text, Whole, Other };
  Kind kind = Kind::Absent;
  std::string_view text = {};
  bool escaped = false;
  std::uint64_t whole = 0;
};

struct EventFields {
  Field event, cols, rows, data, replay, pending;
  // Other names are ignored. A repeated name overwrites, so the last one wins.
  void set(std::string_view name, const Field& value) {
    if (name == "event")
      event = value;
    else if (name == "data")
      data = value;
    else if (name == "cols")
      cols = value;
    else if (name == "rows")
      rows = value;
    else if (name == "replay")
      replay = value;
    else if (name == "pending")
      pending = value;
  }
};

Field field_of(const Json& object, const char* name) {
  const Json* m = member(object, name);
  if (!m) return {};
  if (m->is_null()) return {Field::Kind::Null};
  if (m->is_string()) return {Field::Kind::Text, m->get_ref<const std::string&>()};
  if (auto w = whole(m, kMaxU64)) return {Field::Kind::Whole, {}, false, *w};
  return {Field::Kind::Other};
}

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

#if defined(__SSE2__)
// Tested once, during static initialisation, where __builtin_cpu_init has to come before
// __builtin_cpu_supports. It guards decode_base64_blocks, whose AVX2 instructions would fault on a
// processor without them.
const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Decodes 32 characters at a time while at least 44 are left before `last`, so each
// 32-byte store (24 bytes of output) stays inside what the whole text decodes to. Stops
// at a block with anything outside the alphabet ('=' included) for the scalar loop to
// judge. The nibble lookups are Muła and Lemire's.
__attribute__((target("avx2"))) void decode_base64_blocks(const unsigned char*& in,
                                                          const unsigned char* last,
                                                          std::uint8_t*& o) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  // With 44 characters before the final group, 48 remain, giving 36 bytes or 34 after two pads, so
  // a 32-byte store fits. With 40 it would be 33, or 31 after two pads, one byte too few.
  while (last - in >= 44) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    // SSE and AVX2 have no byte-wise shift, so this 32-bit one pulls in bits of the neighbouring
    // byte. The mask 0x2f keeps the nibble and one stray bit, bit 5, which the shuffle ignores.
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), slash);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(s, slash));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    // A character is in the alphabet when its two lookups share no bit. 'A' (0x41) gives 0x11 and
    // 0x04, which share none; '=' (0x3D) gives 0x1B and 0x02, which share one. Returning leaves
    // `in` and `o` at the start of this block.
    if (!_mm256_testz_si256(lo, hi)) return;
    // The high nibble picks the offset from character to value: 4 picks -65, taking 'A' to 0. '+'
    // and '/' share nibble 2, so the compare adds -1 for '/', which then picks 16 and becomes 63,
    // while '+' picks 19 and becomes 62.
    const __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), hi_nibbles));
    const __m256i values = _mm256_add_epi8(s, roll);
    // Joins each four six-bit values into 24 bits: first a * 64 + b in 16-bit lanes, then ab *
    // 4096 + cd in 32-bit ones.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // The shuffle puts each group's three bytes into output order and leaves four unused bytes at
    // the top of each 128-bit half. The permute closes that gap, so the 24 decoded bytes come
    // first and the filler after them is overwritten later.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), bytes);
    in += 32;
    o += 24;
  }
}
#endif

// Appends what well-formed standard base64 decodes to, straight into `out`; false (and
// `out` as it was) for anything else, which the strict decoder then names.
bool append_plain_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t old = out.size();
  // Sized exactly before writing: 8 characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes. The
  // growth may move the buffer, so `o` is taken only afterwards.
  out.resize(old + text.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data() + old;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The final group is kept out of both loops because it alone may hold padding.
  const auto* last = in + text.size() - 4;
#if defined(__SSE2__)
  if (kAvx2) decode_base64_blocks(in, last, o);
#endif
  for (; in < last; in += 4, o += 3) {
    const int a = kBase64Values[in[0]], b = kBase64Values[in[1]], c = kBase64Values[in[2]],
              d = kBase64Values[in[3]];
    if ((a | b | c | d) < 0) {
      // Drops what was written here, the blocks' output included, since the caller decodes the
      // text again from its start.
      out.resize(old);
      return false;
    }
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Padding counts as 0 in the final group. "QQ==" gives a = 16 and b = 16, thus the single byte
  // 0x41; "QR==" gives b = 17, whose low four bits would be lost, and is refused.
  const int a = kBase64Values[in[0]], b = kBase64Values[in[1]];
  const int c = pad == 2 ? 0 : kBase64Values[in[2]];
  const int d = pad >= 1 ? 0 : kBase64Values[in[3]];
  // Spare bits must be zero, as the strict decoder wants: one spelling per value.
  if ((a | b | c | d) < 0 || (pad == 2 && (b & 15) != 0) || (pad == 1 && (c & 3) != 0)) {
    out.resize(old);
    return false;
  }
  const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  return true;
}

// Appends a base64 member's bytes; false when it is absent or null.
std::expected<bool, RemoteError> append_base64(const Field& field, const char* name,
                                               std::vector<std::uint8_t>& out) {
  // False leaves `out` untouched. An empty string is not absent: it appends nothing and gives
  // true, so in event_line an empty "replay" still takes the place of "data".
  if (field.kind == Field::Kind::Absent || field.kind == Field::Kind::Null) return false;
  if (field.kind != Field::Kind::Text)
    return std::unexpected(
        RemoteError::malformed(fmt::format("attach event field {} is not a string", name)));
  std::string_view text = field.text;
  thread_local std::string unescaped;
  if (field.escaped) {
    unescaped.clear();
    // Dropping each backslash is a full unescape here, because the scanner accepts no escape but
    // "\/": "ab\/c" becomes "ab/c".
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] != '\\') unescaped.push_back(text[i]);
    text = unescaped;
  }
  // The fast decoder says only yes or no. After a no the strict one names the error or, if it does
  // accept the text, supplies the bytes.
  if (append_plain_base64(text, out)) return true;
  auto bytes = codec::base64_decode(text);
  if (!bytes)
    return std::unexpected(RemoteError::malformed(
        fmt::format("attach event field {} is not base64: {}", name, codec::text(bytes.error()))));
  out.insert(out.end(), bytes->begin(), bytes->end());
  return true;
}

// Unlike a base64 member, a size is required: absent and null are errors. 65535 passes, 65536 does
// not, and 0 is let through.
std::expected<std::uint16_t, RemoteError> size_member(const Field& field, const char* name) {
  if (field.kind != Field::Kind::Whole || field.whole > 65'535)
    return std::unexpected(
        RemoteError::malformed(fmt::format("attach event has no valid {}", name)));
  return static_cast<std::uint16_t>(field.whole);
}

// The events of a line whose "event" is the text `event`.
std::expected<AttachLine, RemoteError> event_line(std::string_view event, const EventFields& f) {
  // An event name not matched below yields an empty list and no error, so an unknown kind of event
  // does not end the stream.
  AttachLine::Events out;
  if (event == "output") {
    std::vector<std::uint8_t> bytes;
    if (auto got = append_base64(f.data, "data", bytes); !got) return std::unexpected(got.error());
    out.events.push_back({AttachEvent::Output{std::move(bytes)}});
  } else if (event == "resized" || event == "vt-state") {
    auto cols = size_member(f.cols, "cols");
    if (!cols) return std::unexpected(cols.error());
    auto rows = size_member(f.rows, "rows");
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::uint8_t> bytes;
    bool body = false;
    // Only "resized" looks at "replay", and when that is given "data" is not read at all, even if
    // it is malformed.
    if (event == "resized") {
      auto replay = append_base64(f.replay, "replay", bytes);
      if (!replay) return std::unexpected(replay.error());
      body = *replay;
    }
    if (!body) {
      if (auto data = append_base64(f.data, "data", bytes); !data)
        return std::unexpected(data.error());
    }
    // Appended to the same buffer, so the pending bytes follow the replay or data within one
    // Replay event.
    if (auto pending = append_base64(f.pending, "pending", bytes); !pending)
      return std::unexpected(pending.error());
    // Both events are added only once the members have been read, so an error yields neither. The
    // new size comes first, and the Replay follows even when it has no bytes.
    out.events.push_back({AttachEvent::Resize{*cols, *rows}});
    out.events.push_back({AttachEvent::Replay{std::move(bytes)}});
  } else if (event == "detached") {
    out.events.push_back({AttachEvent::Detached{}});
  } else if (event == "overflow") {
    out.events.push_back({AttachEvent::Closed{"attach stream overflowed"}});
  }
  return AttachLine{std::move(out)};
}

// Where a text's body from `at` first has a quote, a backslash, a control byte or a byte
// past ASCII; the size when none. The body is most of the line, so sixteen bytes are
// looked at in one step.
std::size_t plain_run(std::string_view s, std::size_t at) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    // Signed: a byte past ASCII is below the space too.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    // Bit n of the mask stands for byte n, so the lowest set bit is the first byte to stop at: a
    // mask of 0b1000 gives at + 3.
    if (const int m = _mm_movemask_epi8(stop))
      return at + static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  for (; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return at;
}

// Reads the members of a flat event line (one object of texts, whole numbers, true, false
// and null, with a text "event") straight from its bytes. Anything else is none and goes
// to the JSON tree: replies, nesting, escapes other than "\/", non-ASCII or control bytes
// in texts, other numbers, malformed lines. So every line it reads, the tree reads the
// same, and every error about the JSON itself comes from the tree.
class FlatEventScan {
 public:
  explicit FlatEventScan(std::string_view line) : s_(line) {}

  std::optional<EventFields> run() {
    EventFields fields;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (!take('}')) {
      for (;;) {
        bool key_escaped = false;
        auto key = text(key_escaped);
        if (!key) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        auto value = scalar();
        if (!value) return std::nullopt;
        // A key with an escape names no member read here.
        if (!key_escaped) fields.set(*key, *value);
        skip_space();
        if (take(',')) {
          skip_space();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skip_space();
    if (at_ != s_.size()) return std::nullopt;
    // A flat reply such as {"id":3,"ok":true} scans well up to here, but without "event" it
    // belongs to the tree.
    if (fields.event.kind != Field::Kind::Text || fields.event.escaped) return std::nullopt;
    return fields;
  }

 private:
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void skip_space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }
  // A text's body, at a quote.
  std::optional<std::string_view> text(bool& escaped) {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    escaped = false;
    const std::size_t stop = plain_run(s_, start);
    if (stop < s_.size() && s_[stop] == '"') {
      at_ = stop + 1;
      return s_.substr(start, stop - start);
    }
    // The quote found may be an escaped one. The backslash before it then sits at end - 1, where
    // the loop finds no '/' left in the body and gives up, so the text is not cut short there.
    const void* quote = std::memchr(s_.data() + stop, '"', s_.size() - stop);
    if (!quote) return std::nullopt;
    const std::size_t end = static_cast<const char*>(quote) - s_.data();
    // Past the first backslash only "\/" is taken; "\"" and the rest go to the tree.
    for (std::size_t i = stop; i < end; ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20 || c >= 0x80) return std::nullopt;
      if (c == '\\') {
        if (i + 1 >= end || s_[i + 1] != '/') return std::nullopt;
        escaped = true;
        ++i;
      }
    }
    at_ = end + 1;
    return s_.substr(start, end - start);
  }
  std::optional<Field> scalar() {
    if (at_ >= s_.size()) return std::nullopt;
    const char c = s_[at_];
    if (c == '"') {
      bool escaped = false;
      auto body = text(escaped);
      if (!body) return std::nullopt;
      return Field{Field::Kind::Text, *body, escaped};
    }
    if (c >= '0' && c <= '9') {
      const std::size_t start = at_;
      std::uint64_t value = 0;
      // A long run of digits wraps round, which unsigned arithmetic permits; the digit count below
      // then throws the value away.
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
        value = value * 10 + static_cast<std::uint64_t>(s_[at_++] - '0');
      const std::size_t digits = at_ - start;
      // 19 digits always fit; fractions, exponents and leading zeros are the tree's.
      if (digits > 19 || (digits > 1 && s_[start] == '0')) return std::nullopt;
      if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E'))
        return std::nullopt;
      return Field{Field::Kind::Whole, {}, false, value};
    }
    for (auto [word, kind] : {std::pair{std::string_view("null"), Field::Kind::Null},
                              std::pair{std::string_view("true"), Field::Kind::Other},
                              std::pair{std::string_view("false"), Field::Kind::Other}}) {
      // What follows the word is not checked here: after the null of "nullx", run() finds 'x'
      // where it wants ',' or '}' and returns none.
      if (s_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return Field{kind};
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace

// Goes through the same field rules as the stream's events, so "" gives an empty vector, which is
// distinct from none.
std::expected<std::optional<std::vector<std::uint8_t>>, RemoteError> optional_base64_field(
    const Json& event, const char* name) {
  std::vector<std::uint8_t> bytes;
  auto got = append_base64(field_of(event, name), name, bytes);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional(std::move(bytes));
}

std::expected<std::pair<std::uint16_t, std::uint16_t>, RemoteError> parse_size(const Json& event) {
  auto cols = size_member(field_of(event, "cols"), "cols");
  if (!cols) return std::unexpected(cols.error());
  auto rows = size_member(field_of(event, "rows"), "rows");
  if (!rows) return std::unexpected(rows.error());
  return std::pair{*cols, *rows};
}

std::expected<AttachLine, RemoteError> parse_attach_line(std::span<const std::uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  // Once the scanner accepts a line, event_line's answer is final; a bad size or bad base64 is not
  // tried again through the tree. The events own their bytes, so the line may be released after
  // the call.
  if (auto fields = FlatEventScan(text).run()) return event_line(fields->event.text, *fields);
  return detail::parse_attach_line_tree(line);
}

namespace detail {

std::expected<AttachLine, RemoteError> parse_attach_line_tree(std::span<const std::uint8_t> line) {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  auto parsed = codec::parse_json(text, {.max_depth = file_store::kMaxJsonDepth});
  if (!parsed)
    return std::unexpected(
        RemoteError::malformed("daemon sent a non-JSON mux line: " + parsed.error().message));
  const Json& value = *parsed;
  // "event" is looked at first, so a line with both "event" and "id" is an event line. `fields`
  // points into `parsed`, which lives until event_line has returned.
  if (auto event = text_member(value, "event")) {
    EventFields fields;
    for (const char* name : {"cols", "rows", "data", "replay", "pending"})
      fields.set(name, field_of(value, name));
    return event_line(*event, fields);
  }
  if (auto id = whole(member(value, "id"), kMaxU64))
    return AttachLine{AttachLine::Reply{*id, parse_reply(value)}};
  return AttachLine{AttachLine::Unrecognised{}};
}

}  // namespace detail

}  // namespace korvik::remote
