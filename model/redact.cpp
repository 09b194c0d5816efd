/*
 * Decodes UTF-8 into code points, runs four masking rules over them in a chain and encodes the
 * result when something changed. Each rule builds a new text for the next one, so they share no
 * state. redact repeats the chain because one replacement can uncover another match; scan runs it
 * once. Lengths and windows count code points, not bytes.
 */
#include "model/redact.h"

#include <algorithm>
#include <array>
#include <vector>

#include <unicode/uchar.h>

#include "platform/codec/utf8.h"

namespace korvik::redact {

namespace {

using Text = std::u32string;

constexpr std::u32string_view kEmail = U"<email>";
constexpr std::u32string_view kKey = U"<key>";
constexpr std::u32string_view kToken = U"<token>";
constexpr std::u32string_view kCode = U"<code>";
constexpr std::u32string_view kKeyPrefix = U"re_";
constexpr std::size_t kMaxExtraPasses = 8;
constexpr std::size_t kCodeWindow = 24;
constexpr std::size_t kMinTokenLength = 32;

// The last two entries are one word with a precomposed ã and with a combining tilde, since the
// comparison goes code point by code point. Entries must be lower case: only the searched text is
// lowered.
constexpr std::array<std::u32string_view, 4> kCodeWords = {U"code", U"otp", U"m\u00e3",
                                                           U"ma\u0303"};

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}
bool is_lower(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
}
bool is_upper(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}
char32_t to_lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

bool is_letter_or_digit(char32_t c) {
  if (is_alphabetic(c)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_ascii_letter(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
bool is_piece_char(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == U'-' || c == U'_';
}
bool is_token_char(char32_t c) { return is_piece_char(c) || c == U'+' || c == U'/'; }
bool is_hex_piece_char(char32_t c) {
  return is_ascii_digit(c) || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f') || c == U'-';
}
bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r'; }
bool is_local_part_char(char32_t c) {
  return is_letter_or_digit(c) || c == U'.' || c == U'_' || c == U'%' || c == U'+' || c == U'-';
}

struct Span {
  std::size_t begin, end;
};

// Rule 1: e-mail addresses.
Text mask_emails(const Text& in) {
  if (in.find(U'@') == Text::npos) return in;
  const std::size_t n = in.size();
  std::vector<Span> spans;
  for (std::size_t at = 0; at < n; ++at) {
    if (in[at] != U'@') continue;
    std::size_t local = at;
    while (local > 0 && is_local_part_char(in[local - 1])) --local;
    if (local == at) continue;

    std::size_t labels = 0, end = at + 1, pos = at + 1;
    for (;;) {
      std::size_t start = pos, raw_end = pos;
      while (raw_end < n && (is_letter_or_digit(in[raw_end]) || in[raw_end] == U'-')) ++raw_end;
      std::size_t cut = raw_end;
      while (cut > start && in[cut - 1] == U'-') --cut;
      if (cut == start) break;
      ++labels;
      end = cut;
      if (cut < raw_end) break;
      if (cut < n && in[cut] == U'.' && cut != n - 1) {
        pos = cut + 1;
        continue;
      }
      break;
    }
    if (labels < 2) continue;
    if (!spans.empty() && local < spans.back().end) {
      spans.back().end = std::max(spans.back().end, end);
    } else {
      spans.push_back({local, end});
    }
  }
  if (spans.empty()) return in;
  Text out;
  out.reserve(n);
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(in, copied, span.begin - copied);
    out.append(kEmail);
    copied = span.end;
  }
  out.append(in, copied, Text::npos);
  return out;
}

// Rule 2: service keys behind the key prefix.
Text mask_keys(const Text& in) {
  if (in.find(kKeyPrefix) == Text::npos) return in;
  const std::size_t n = in.size();
  Text out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    // The prefix must not continue a word: in "more_settings" the o before "re_" rules it out. A
    // body under 8 characters, as in "re_try", is copied unchanged.
    bool starts =
        std::u32string_view(in).substr(i, kKeyPrefix.size()) == kKeyPrefix &&
        (i == 0 || !(is_letter_or_digit(in[i - 1]) || in[i - 1] == U'-' || in[i - 1] == U'_'));
    if (starts) {
      std::size_t body = i + kKeyPrefix.size(), end = body;
      while (end < n && is_piece_char(in[end])) ++end;
      if (end - body >= 8) {
        out.append(kKey);
        i = end;
        continue;
      }
    }
    out.push_back(in[i++]);
  }
  return out;
}

// What one run contains. Without a digit it needs 8 upper and 8 lower case letters, so a long name
// with a few capitals is not taken for a token.
struct Counts {
  bool digit = false, letter = false, plus = false, non_hex = false;
  std::size_t upper = 0, lower = 0;
  bool digit_or_mixed_case() const { return digit || (upper >= 8 && lower >= 8); }
};

Counts count(std::u32string_view run) {
  Counts c;
  for (char32_t ch : run) {
    c.digit |= is_ascii_digit(ch);
    c.letter |= is_ascii_letter(ch);
    c.plus |= ch == U'+';
    c.non_hex |= !is_hex_piece_char(ch);
    c.upper += is_ascii_upper(ch);
    c.lower += is_ascii_lower(ch);
  }
  return c;
}

// Rule 3: long token-like runs (access tokens, base64 blobs), but not hexadecimal ids.
Text mask_tokens(const Text& in) {
  const std::size_t n = in.size();
  const std::u32string_view view(in);
  Text out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (!is_token_char(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t run_end = i;
    while (run_end < n && is_token_char(in[run_end])) ++run_end;
    std::size_t tail_end = run_end;
    while (tail_end < n && in[tail_end] == U'=') ++tail_end;
    std::u32string_view run = view.substr(i, run_end - i);
    Counts whole = count(run);
    // A plus sign or "=" padding points to base64, so the run is masked whole, slashes and padding
    // included. Without either it may be a path, so it is split below and each piece judged alone.
    if (run.size() >= kMinTokenLength && whole.digit_or_mixed_case() &&
        (whole.plus || tail_end > run_end)) {
      out.append(kToken);
      i = tail_end;
      continue;
    }
    for (std::size_t p = 0; p < run.size();) {
      if (!is_piece_char(run[p])) {
        out.push_back(run[p++]);
        continue;
      }
      std::size_t q = p;
      while (q < run.size() && is_piece_char(run[q])) ++q;
      std::u32string_view piece = run.substr(p, q - p);
      Counts c = count(piece);
      // non_hex spares long hashes and UUIDs, as the hyphen counts as hexadecimal. An underscore
      // also sets it, so a letter is required too, which spares digits joined by underscores.
      if (piece.size() >= kMinTokenLength && c.letter && c.digit_or_mixed_case() && c.non_hex) {
        out.append(kToken);
      } else {
        out.append(piece);
      }
      p = q;
    }
    out.append(view.substr(run_end, tail_end - run_end));
    i = tail_end;
  }
  return out;
}

// Rule 4: six-digit codes with a code word near them on the same line.
Text mask_codes(const Text& in) {
  const std::size_t n = in.size();
  // A copy with earlier "<code>" placeholders blanked out, so that the word inside them cannot
  // mask further numbers in a later scan. The length stays the same, so indexes into in fit search
  // too.
  Text search = in;
  for (std::size_t at = search.find(kCode); at != Text::npos;
       at = search.find(kCode, at + kCode.size())) {
    std::fill_n(search.begin() + static_cast<std::ptrdiff_t>(at), kCode.size(), U'\x01');
  }
  Text out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (!is_ascii_digit(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t s = i, e = i;
    while (e < n && is_ascii_digit(in[e])) ++e;
    bool masked = false;
    // In "code: 123456" s is 6 and e is 12; the window [0, 6) holds "code", giving "code: <code>".
    // Runs of 5 or 7 digits stay.
    if (e - s == 6) {
      std::size_t before = s > kCodeWindow ? s - kCodeWindow : 0;
      for (std::size_t k = s; k > before; --k) {
        if (is_line_break(in[k - 1])) {
          before = k;
          break;
        }
      }
      std::size_t after = std::min(e + kCodeWindow, n);
      for (std::size_t k = e; k < after; ++k) {
        if (is_line_break(in[k])) {
          after = k;
          break;
        }
      }
      masked = has_code_word(search, before, s) || has_code_word(search, e, after);
    }
    if (masked) {
      out.append(kCode);
    } else {
      out.append(in, s, e - s);
    }
    i = e;
  }
  return out;
}

Text scan_chars(const Text& text) { return mask_codes(mask_tokens(mask_keys(mask_emails(text)))); }

}  // namespace

// The word must lie wholly inside [from, to), but its neighbours are read beyond the range, so a
// window starting at the c of "passcode" still finds no word. A range past the end is cut; an
// empty one gives false.
bool has_code_word(std::u32string_view search, std::size_t from, std::size_t to) {
  const std::size_t n = search.size();
  to = std::min(to, n);
  if (from >= to) return false;
  for (std::size_t p = from; p < to; ++p) {
    for (std::u32string_view word : kCodeWords) {
      if (p + word.size() > to) continue;
      bool same = true;
      for (std::size_t k = 0; k < word.size() && same; ++k)
        same = to_lower(search[p + k]) == word[k];
      if (!same) continue;
      // A lower-to-upper step also starts a word: "smsCode" matches, "barcode" does not.
      bool left = p == 0 || !is_alphabetic(search[p - 1]) ||
                  (is_lower(search[p - 1]) && is_upper(search[p]));
      if (!left) continue;
      std::size_t q = p + word.size();
      // A plural s is accepted, so "codes" matches and "codec" does not.
      bool right = q == n || !is_alphabetic(search[q]) ||
                   ((search[q] == U's' || search[q] == U'S') &&
                    (q + 1 == n || !is_alphabetic(search[q + 1])));
      if (right) return true;
    }
  }
  return false;
}

std::string scan(std::string_view text) {
  Text chars = codec::decode_utf8_lossy(text);
  Text masked = scan_chars(chars);
  // Unchanged text returns as the caller's own bytes, not as a re-encoding of the decoded form.
  if (masked == chars) return std::string(text);
  return codec::encode_utf8(masked);
}

std::string redact(std::string_view text) {
  Text current = codec::decode_utf8_lossy(text);
  Text next = scan_chars(current);
  // A scan that changes nothing would change nothing the second time either.
  if (next == current) return std::string(text);
  current = std::move(next);
  // In "code 123456re_abcdefgh" the digit before "re_" hides the key from the first scan, which
  // gives "code <code>re_abcdefgh"; the next scan gives "code <code><key>". The limit ends the
  // loop even if the text still changes.
  for (std::size_t pass = 0; pass < kMaxExtraPasses; ++pass) {
    next = scan_chars(current);
    if (next == current) break;
    current = std::move(next);
  }
  return codec::encode_utf8(current);
}

}  // namespace korvik::redact
