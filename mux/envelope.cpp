/*
 * Parses one line of JSON into an envelope in a single forward pass, without building a tree.
 * Scanner::run accepts an object with named members or an array with the same members by position,
 * and both forms hand each known value to member. Unknown object members go through skip_value,
 * which checks their syntax and keeps nothing. All methods share one cursor, pos_, and each leaves
 * it just past what it read, so the order of calls is the grammar. The first error ends the parse,
 * and a partly filled envelope is never returned.
 */
#include "mux/envelope.h"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/codec/hex.h"
#include "platform/codec/utf8.h"

namespace korvik::mux_wire {

namespace {

using codec::ReadError;
using codec::ReadErrorKind;
using codec::Value;
using mux::EnvelopeText;
using mux::MuxEnvelope;

// The order is a contract: the index found here selects the slot in member and the flag in `seen`,
// and is also the element's position in the array form.
constexpr std::array<std::string_view, 6> member_names{"id", "cmd", "event", "scope", "mode", "op"};
constexpr std::string_view array_form = "struct MuxEnvelope with 6 elements";

// Open containers of a skipped value, one bit each (1: object). The first 512 levels
// need no allocation; deeper ones spill into the heap, so any depth the line holds is
// skipped without recursion.
class ContainerStack {
 public:
  void push(bool object) {
    const std::size_t word = depth_ / 64;
    // At depth 512 the word index is 8, one past the inline words, so the first spill word is
    // added. pop does not shrink the spill, so a later push to the same depth reuses its word.
    if (word >= inline_.size() && word - inline_.size() >= spill_.size()) spill_.push_back(0);
    std::uint64_t& w = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
    const std::uint64_t bit = std::uint64_t(1) << (depth_ % 64);
    // The bit has to be cleared for an array as well as set for an object, because pop leaves the
    // old bit behind.
    w = object ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool empty() const { return depth_ == 0; }
  bool top_is_object() const {
    // Needs a non-empty stack; at depth 0 the subtraction would wrap round.
    const std::size_t at = depth_ - 1;
    const std::size_t word = at / 64;
    const std::uint64_t w = word < inline_.size() ? inline_[word] : spill_[word - inline_.size()];
    return (w >> (at % 64)) & 1;
  }

 private:
  std::array<std::uint64_t, 8> inline_{};
  std::vector<std::uint64_t> spill_;
  std::size_t depth_ = 0;
};

// True when any of the 8 bytes is '"', '\\', below 0x20 or above 0x7f.
inline bool has_special_byte(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows and sets its high bit, and & ~v drops bytes whose high
  // bit was already set. A borrow can falsely mark a higher byte, but only above a real zero, so
  // the yes-or-no answer stays right.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // XOR with a word of eight quotes turns each quote byte into zero, which has_zero then finds.
  const std::uint64_t quote = has_zero(w ^ (ones * '"'));
  const std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
  // The same trick with 0x20: 0x1f - 0x20 wraps to 0xff and is marked, while 0x20 gives 0x00 and
  // is not.
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return (quote | backslash | control | (w & highs)) != 0;
}

class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  std::expected<MuxEnvelope, ReadError> run() {
    skip_ws();
    if (at_end()) return std::unexpected(eof("a value"));
    MuxEnvelope env;
    std::optional<ReadError> err;
    if (peek() == '{') {
      err = object(env);
    } else if (peek() == '[') {
      err = array(env);
    } else {
      // Another kind of value is described for the error text. If it is malformed itself, such as
      // `01`, its syntax error is returned instead of the type error.
      auto found = describe_value();
      if (!found) return std::unexpected(std::move(found.error()));
      return std::unexpected(codec::invalid_type(*found, "struct MuxEnvelope"));
    }
    if (err) return std::unexpected(std::move(*err));
    skip_ws();
    // Only whitespace may follow the envelope, so two objects on one line are refused.
    if (!at_end())
      return std::unexpected(fail(ReadErrorKind::TrailingCharacters, "trailing characters"));
    return env;
  }

 private:
  ReadError fail(ReadErrorKind kind, std::string message) const {
    // The last two fields stay 0 in every error built here; the cursor position is not reported.
    return {kind, std::move(message), 0, 0};
  }
  ReadError eof(std::string_view what) const {
    return fail(ReadErrorKind::EndOfInput, "EOF while parsing " + std::string(what));
  }
  ReadError syntax(std::string message) const {
    return fail(ReadErrorKind::Syntax, std::move(message));
  }
  bool at_end() const { return pos_ >= in_.size(); }
  // Does no bounds check, so callers must have ruled out at_end first.
  char peek() const { return in_[pos_]; }
  void skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  std::optional<ReadError> object(MuxEnvelope& env) {
    ++pos_;
    skip_ws();
    if (at_end()) return eof("an object");
    if (peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
    // Kept apart from the envelope because a null member leaves its field unset, yet a second
    // occurrence must still be refused.
    std::array<bool, 6> seen{};
    while (true) {
      // pos_ is inside the line here on every round, since both ways into the loop test at_end. A
      // trailing comma, as in `{"id":1,}`, fails at this line because `}` is not a quote.
      if (peek() != '"') return syntax("key must be a string");
      auto key = string(true);
      if (!key) return std::move(key.error());
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != ':') return syntax("expected `:`");
      ++pos_;
      skip_ws();
      std::size_t index = 0;
      while (index < member_names.size() && member_names[index] != key->view()) ++index;
      if (index < member_names.size()) {
        // Only known names are checked for repeats; an unknown name may occur any number of times.
        if (seen[index]) return codec::duplicate_field(member_names[index]);
        seen[index] = true;
        if (auto err = member(index, env)) return err;
      } else if (auto err = skip_value()) {
        return err;
      }
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() == '}') {
        ++pos_;
        return std::nullopt;
      }
      if (peek() != ',') return syntax("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (at_end()) return eof("an object");
    }
  }

  std::optional<ReadError> array(MuxEnvelope& env) {
    ++pos_;
    skip_ws();
    if (at_end()) return eof("a list");
    std::size_t count = 0;
    if (peek() == ']') {
      ++pos_;
      return codec::invalid_length(0, array_form);
    }
    while (true) {
      // Runs before the next element is read, so a seventh one is refused with length 7 whatever
      // it contains.
      if (count == member_names.size())
        return codec::invalid_length(count + 1, "fewer elements in array");
      if (auto err = member(count, env)) return err;
      ++count;
      skip_ws();
      if (at_end()) return eof("a list");
      if (peek() == ']') {
        ++pos_;
        // The array form has no optional tail: an absent member must be written as null to keep
        // the later ones in position.
        if (count < member_names.size()) return codec::invalid_length(count, array_form);
        return std::nullopt;
      }
      if (peek() != ',') return syntax("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (at_end()) return eof("a list");
    }
  }

  // One known member's value: null, or an unsigned integer for "id" and a string for the
  // others.
  std::optional<ReadError> member(std::size_t index, MuxEnvelope& env) {
    // Reached with the cursor at the end of the line for input such as `{"id":`, as object does
    // not test for the end after the colon.
    if (at_end()) return eof("a value");
    // Null consumes the word and leaves the field empty, just as a missing object member would.
    if (peek() == 'n') return literal("null");
    if (index == 0) {
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
        auto literal_text = number();
        if (!literal_text) return std::move(literal_text.error());
        const Value found = Value::number(std::string(*literal_text));
        // A number that is not an integer literal is a wrong type; an integer that does not fit is
        // a wrong value, tested below.
        if (!found.is_integer_literal()) return codec::invalid_type(found, "u64");
        std::uint64_t id = 0;
        const char* begin = literal_text->data();
        const char* end = begin + literal_text->size();
        auto [stop, ec] = std::from_chars(begin, end, id);
        // Refuses a minus sign and anything above 18446744073709551615, where from_chars reports
        // out of range. The stop test makes sure the whole literal was used.
        if (literal_text->starts_with('-') || ec != std::errc() || stop != end)
          return codec::invalid_value(found, "u64");
        env.id = id;
        return std::nullopt;
      }
      auto found = describe_value();
      if (!found) return std::move(found.error());
      return codec::invalid_type(*found, "u64");
    }
    if (peek() != '"') {
      auto found = describe_value();
      if (!found) return std::move(found.error());
      return codec::invalid_type(*found, "a string");
    }
    auto text = string(true);
    if (!text) return std::move(text.error());
    // Parallel to member_names. The null entry stands for "id", which has returned by now, so it
    // is never dereferenced.
    std::optional<EnvelopeText>* slots[] = {nullptr,    &env.cmd,  &env.event,
                                            &env.scope, &env.mode, &env.op};
    slots[index]->emplace(std::move(*text));
    return std::nullopt;
  }

  // What a wrong value was, for the error text; a container is not read any further.
  std::expected<Value, ReadError> describe_value() {
    // Needs a character at the cursor. Leaving a container unread is fine because callers turn the
    // result into an error and stop.
    switch (peek()) {
      case '{':
        return Value::object();
      case '[':
        return Value::array();
      case 'n':
        if (auto err = literal("null")) return std::unexpected(std::move(*err));
        return Value::null();
      case 't':
        if (auto err = literal("true")) return std::unexpected(std::move(*err));
        return Value::boolean(true);
      case 'f':
        if (auto err = literal("false")) return std::unexpected(std::move(*err));
        return Value::boolean(false);
      case '"': {
        auto text = string(true);
        if (!text) return std::unexpected(std::move(text.error()));
        return Value::string(std::string(text->view()));
      }
      default: {
        if (peek() != '-' && (peek() < '0' || peek() > '9'))
          return std::unexpected(syntax("expected value"));
        auto literal_text = number();
        if (!literal_text) return std::unexpected(std::move(literal_text.error()));
        return Value::number(std::string(*literal_text));
      }
    }
  }

  std::optional<ReadError> literal(std::string_view word) {
    for (char c : word) {
      // Running out inside the word is reported as end of input, so `nul` and `nux` give different
      // errors.
      if (at_end()) return eof("a value");
      if (peek() != c) return syntax("expected value");
      ++pos_;
    }
    return std::nullopt;
  }

  std::expected<std::string_view, ReadError> number() {
    // Starts on a minus sign or a digit and returns a view into the line, not a converted value.
    // What follows the number is left to the caller.
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
    if (in_[pos_] == '-') {
      ++pos_;
      if (at_end()) return std::unexpected(eof("a number"));
    }
    if (!digit()) return std::unexpected(syntax("invalid number"));
    // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
    if (in_[pos_] == '0') {
      ++pos_;
      if (digit()) return std::unexpected(syntax("invalid number"));
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      // A line ending right after the point is incomplete, as in `1.`, while `1.x` is an invalid
      // number.
      if (at_end()) return std::unexpected(eof("a number"));
      if (!digit()) return std::unexpected(syntax("invalid number"));
      while (digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (at_end()) return std::unexpected(eof("a number"));
      if (!digit()) return std::unexpected(syntax("invalid number"));
      while (digit()) ++pos_;
    }
    return in_.substr(start, pos_ - start);
  }

  // Four hexadecimal digits of a \u escape.
  std::expected<char32_t, ReadError> hex4() {
    // Fewer than four characters left counts as an unfinished string, whatever they are. The
    // subtraction cannot wrap because pos_ never exceeds the line length.
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      return std::unexpected(eof("a string"));
    }
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = codec::hex_digit_value(in_[pos_]);
      if (d < 0) return std::unexpected(syntax("invalid escape"));
      v = v * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return v;
  }

  // The escape after a backslash (pos_ is past it); appends its text when `out` is set.
  std::optional<ReadError> escape(std::string* out) {
    if (at_end()) return eof("a string");
    const char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        --pos_;
        return syntax("invalid escape");
    }
    if (simple != 0) {
      if (out) *out += simple;
      return std::nullopt;
    }
    auto first = hex4();
    if (!first) return std::move(first.error());
    char32_t cp = *first;
    // A trailing surrogate is legal only as the second half of a pair, which is consumed below, so
    // one met first is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.size() - pos_ < 2) {
        pos_ = in_.size();
        return eof("a string");
      }
      if (in_[pos_] != '\\' || in_[pos_ + 1] != 'u')
        return syntax("lone leading surrogate in hex escape");
      pos_ += 2;
      auto second = hex4();
      if (!second) return std::move(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF)
        return syntax("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (out) codec::append_utf8(*out, cp);
    return std::nullopt;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  std::size_t utf8_sequence() const {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in_[pos_ + i]); };
    const unsigned char c = b(0);
    const std::size_t left = in_.size() - pos_;
    // Tests the index against the bytes left before reading, so a sequence cut off by the end of
    // the line is invalid rather than read past it.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
      return i < left && b(i) >= lo && b(i) <= hi;
    };
    // Lead bytes 0xc0 and 0xc1 match no case, since they could only begin overlong forms. The
    // raised lower bounds after 0xe0 and 0xf0 exclude overlong forms too.
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    // The upper bound 0x9f keeps out the surrogates U+D800 to U+DFFF; 0x8f after 0xf4 likewise
    // stops at U+10FFFF.
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // A JSON string at pos_. With `want` its text: a view into the line when it holds no
  // escape, else the decoded copy. Without, it is only checked.
  std::expected<EnvelopeText, ReadError> string(bool want) {
    ++pos_;
    const std::size_t start = pos_;
    std::size_t run = pos_;  // start of the part not yet copied into `decoded`
    std::string decoded;
    bool escaped = false;
    while (true) {
      // Skips eight plain ASCII bytes at a time. A word with a special byte is left unconsumed for
      // the byte-wise code below, which also handles the last seven bytes or fewer. memcpy makes
      // the unaligned read legal.
      while (in_.size() - pos_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, in_.data() + pos_, 8);
        if (has_special_byte(w)) break;
        pos_ += 8;
      }
      if (at_end()) return std::unexpected(eof("a string"));
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        if (!want) {
          ++pos_;
          return EnvelopeText(std::string_view());
        }
        if (!escaped) {
          const std::string_view text = in_.substr(start, pos_ - start);
          ++pos_;
          return EnvelopeText(text);
        }
        // Adds the plain text since the last escape. For `ab\ncd`, "ab" and the newline are
        // already in `decoded`, and this appends "cd".
        decoded.append(in_, run, pos_ - run);
        ++pos_;
        return EnvelopeText(std::move(decoded));
      }
      if (c == '\\') {
        // The text before the backslash has to be copied before escape appends its own, or the
        // order would be wrong.
        if (want) decoded.append(in_, run, pos_ - run);
        escaped = true;
        ++pos_;
        // A null target still validates the escape, so a bad one inside a skipped value fails the
        // line.
        if (auto err = escape(want ? &decoded : nullptr)) return std::unexpected(std::move(*err));
        run = pos_;
        continue;
      }
      if (c < 0x20) return std::unexpected(syntax("control character found in a string"));
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      // Checks the whole sequence and steps over it at once, so no continuation byte is ever taken
      // for a lead byte.
      const std::size_t len = utf8_sequence();
      if (len == 0) return std::unexpected(syntax("invalid UTF-8 in a string"));
      pos_ += len;
    }
  }

  // Skips one value of any type and depth.
  std::optional<ReadError> skip_value() {
    // Nesting is kept here instead of on the call stack, so deep input cannot exhaust it.
    ContainerStack stack;
    while (true) {
      // A value starts here.
      skip_ws();
      if (at_end()) return eof("a value");
      const char c = peek();
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        ++pos_;
        skip_ws();
        if (at_end()) return eof(object ? "an object" : "a list");
        // An empty container is complete at once and is never pushed; control drops to the code
        // that follows a finished value.
        if (peek() == (object ? '}' : ']')) {
          ++pos_;
        } else {
          stack.push(object);
          if (object) {
            // In an object the cursor must pass the name and colon before the outer loop can read
            // the value.
            if (auto err = key()) return err;
          }
          continue;
        }
      } else if (c == '"') {
        auto s = string(false);
        if (!s) return std::move(s.error());
      } else if (c == 'n' || c == 't' || c == 'f') {
        if (auto err = literal(c == 'n' ? "null" : c == 't' ? "true" : "false")) return err;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = number();
        if (!n) return std::move(n.error());
      } else {
        return syntax("expected value");
      }
      // After a value: close containers or move on to the next element.
      while (true) {
        // With no container open the skipped value is complete. The cursor is right behind it, and
        // trailing whitespace is left to the caller.
        if (stack.empty()) return std::nullopt;
        skip_ws();
        if (at_end()) return eof(stack.top_is_object() ? "an object" : "a list");
        const bool object = stack.top_is_object();
        if (peek() == (object ? '}' : ']')) {
          ++pos_;
          stack.pop();
          // A closed container is itself a finished value, so its parent is examined next. In
          // `{"a":[1]}`, `]` pops the array, `}` pops the object, and the empty stack ends the
          // skip.
          continue;
        }
        if (peek() != ',') return syntax(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        if (object) {
          skip_ws();
          if (auto err = key()) return err;
        }
        // Back to the outer loop for the next value. A trailing comma in an array, as in `[1,]`,
        // fails there because `]` starts no value.
        break;
      }
    }
  }

  // A member name and its colon inside a skipped object.
  std::optional<ReadError> key() {
    // The caller has already skipped whitespace. Names are checked but not compared, so repeats
    // within skipped objects go unnoticed.
    if (at_end()) return eof("an object");
    if (peek() != '"') return syntax("key must be a string");
    auto s = string(false);
    if (!s) return std::move(s.error());
    skip_ws();
    if (at_end()) return eof("an object");
    if (peek() != ':') return syntax("expected `:`");
    ++pos_;
    return std::nullopt;
  }

  // The line is borrowed, not copied.
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<MuxEnvelope, ReadError> parse_mux_envelope(std::string_view line) {
  // Text without escapes in the result points into `line`, so the line's storage must outlive the
  // envelope. The Scanner itself may go, since it owns none of that text.
  return Scanner(line).run();
}

}  // namespace korvik::mux_wire
