// The DEC/ANSI escape-sequence parser (the vt100.net state machine), turning
// a byte stream into actions for a handler. It is a template over the
// handler so that every action is a direct, inlinable call: the hot path
// hands whole runs of printable ASCII to the handler at once.
//
// Handler interface:
//   void print_ascii(const uint8_t* p, size_t n, const uint8_t* end);
//                                                    // bytes 0x20-0x7e; [p, end) readable
//   void print(uint32_t cp);                         // any other character
//   void print_run(const uint32_t* cps, size_t n);   // characters from 0x80, and ASCII between
//   void execute(uint8_t c);                         // C0 and C1 controls
//   void esc_dispatch(const Sequence&);
//   void csi_dispatch(const Sequence&);
//   void string_dispatch(StringKind, const Sequence&, std::string_view data);
// and optionally
//   const uint8_t* csi_sgr(const uint8_t* p, const uint8_t* end);
// which may take a CSI in ground whole from the bytes after "ESC [" and
// return the byte after it, or return nullptr for the state machine to read it;
//   const uint8_t* print_utf8(const uint8_t* p, const uint8_t* end);
// which may take text from a UTF-8 lead byte on and return the first byte it
// did not take (p: nothing taken);
//   void not_text();
// told when, in ground, something other than printed text or a control comes:
// a sequence starts, or a byte is dropped (DEL, a C1 control written in UTF-8).
//
// A C1 control written in UTF-8 (U+0080-U+009F as two bytes) is dropped
// wherever it comes, in ground and inside sequences, as xterm does: only the
// 8-bit bytes act as C1 controls.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvik::vt {

inline constexpr size_t kMaxParams = 32;
inline constexpr size_t kRunMax = 64;   // characters per print_run
inline constexpr size_t kRunAscii = 8;  // ASCII in a row within one
inline constexpr size_t kMaxOscBytes = 64 * 1024;
inline constexpr size_t kMaxDcsBytes = 64 * 1024;
inline constexpr size_t kMaxApcBytes = 14 * 1024 * 1024;

enum class StringKind : uint8_t { Osc, Dcs, Apc };

// One parsed escape or control sequence.
struct Sequence {
  uint16_t params[kMaxParams];
  // Bit i set: params[i] was introduced by ':' (a sub-parameter of the one before).
  uint32_t colon_mask = 0;
  uint8_t count = 0;
  bool overflow = false;    // more parameters than kept; the sequence is still dispatched
  char private_marker = 0;  // '?', '>', '<', '=' right after CSI / DCS
  char inter[2] = {0, 0};
  uint8_t inter_count = 0;
  char final = 0;
  bool string_bel = false;  // an OSC ended by BEL (answers use the same ending)

  uint16_t param(size_t i, uint16_t fallback) const {
    return i < count && params[i] != 0 ? params[i] : fallback;
  }
  uint16_t raw(size_t i) const { return i < count ? params[i] : 0; }
  bool is_sub(size_t i) const { return i < count && (colon_mask >> i & 1u); }
  char intermediate() const { return inter_count == 1 ? inter[0] : 0; }
};

class Parser {
 public:
  enum class State : uint8_t {
    Ground,
    Escape,
    EscapeInter,
    CsiEntry,
    CsiParam,
    CsiInter,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsInter,
    DcsPass,
    DcsIgnore,
    Osc,
    Apc,
    SosPm,
  };

  // True when nothing is unfinished (no sequence, no partial UTF-8 character).
  bool ground() const { return state_ == State::Ground && utf8_need_ == 0; }
  void reset() {
    state_ = State::Ground;
    utf8_need_ = 0;
    seq_c2_ = false;
    str_.clear();
    str_.shrink_to_fit();
  }

  template <class H>
  void feed(H& h, const uint8_t* p, size_t n);

 private:
  template <class H>
  static void not_text(H& h) {
    if constexpr (requires { h.not_text(); }) h.not_text();
  }
  template <class H>
  void byte(H& h, uint8_t b);
  // The CSI whose parameters start at q, when it is whole in the chunk and
  // has no intermediate: dispatched, and past its final; else nullptr.
  template <class H>
  [[gnu::always_inline]] inline const uint8_t* whole_csi(H& h, const uint8_t* q,
                                                         const uint8_t* end);
  template <class H>
  void sequence_byte(H& h, uint8_t b);
  template <class H>
  void execute_or_enter(H& h, uint8_t b);
  template <class H>
  void finish_string(H& h, bool bel = false);
  // The final byte of a CSI (dispatched) or DCS (its data string begins).
  template <class H>
  void dispatch_final(H& h, uint8_t b, bool dcs) {
    seq_.final = static_cast<char>(b);
    if (dcs) {
      start_string(State::DcsPass, kMaxDcsBytes);
      str_kind_ = StringKind::Dcs;
      return;
    }
    state_ = State::Ground;
    if (seq_.inter_count <= 2) h.csi_dispatch(seq_);
  }

  void clear_seq() {
    seq_.count = 0;
    seq_.colon_mask = 0;
    seq_.overflow = false;
    seq_.private_marker = 0;
    seq_.inter_count = 0;
    seq_.inter[0] = seq_.inter[1] = 0;
    seq_.final = 0;
    param_started_ = false;
    after_sep_ = false;
    str_esc_ = false;
  }
  void add_inter(uint8_t b) {
    if (seq_.inter_count < 2) seq_.inter[seq_.inter_count] = static_cast<char>(b);
    if (seq_.inter_count < 255) ++seq_.inter_count;
  }
  void param_digit(uint8_t b) {
    if (!param_started_) {
      if (seq_.count < kMaxParams) {
        seq_.params[seq_.count++] = 0;
      } else {
        seq_.overflow = true;
      }
      param_started_ = true;
    }
    if (seq_.overflow && seq_.count == kMaxParams) return;
    uint32_t v = seq_.params[seq_.count - 1] * 10u + (b - '0');
    seq_.params[seq_.count - 1] = static_cast<uint16_t>(v > 65535 ? 65535 : v);
  }
  void param_sep(uint8_t b) {
    if (!param_started_) param_digit('0');
    param_started_ = false;
    after_sep_ = true;
    // The next parameter gets the colon flag.
    if (b == ':' && seq_.count < kMaxParams) seq_.colon_mask |= 1u << seq_.count;
  }
  // "CSI 1;m" has two parameters, the second empty.
  void end_params() {
    if (after_sep_ && !param_started_) param_digit('0');
  }
  void start_string(State s, size_t cap) {
    state_ = s;
    str_.clear();
    str_cap_ = cap;
    str_overflow_ = false;
    str_utf8_ = 0;
    str_esc_ = false;
  }
  void put_string(uint8_t b) {
    if (str_.size() < str_cap_) {
      str_.push_back(static_cast<char>(b));
    } else {
      str_overflow_ = true;
    }
  }

  State state_ = State::Ground;
  Sequence seq_;
  bool param_started_ = false;
  bool after_sep_ = false;
  uint8_t utf8_need_ = 0;
  uint8_t utf8_lo_ = 0x80, utf8_hi_ = 0xbf;
  uint32_t utf8_cp_ = 0;
  std::string str_;
  size_t str_cap_ = 0;
  bool str_overflow_ = false;
  uint8_t str_utf8_ = 0;  // continuation bytes still expected inside a string
  bool seq_c2_ = false;   // a 0xc2 inside a sequence, waiting for the byte after it
  bool str_esc_ = false;  // previous string byte was ESC
  StringKind str_kind_ = StringKind::Osc;
};

// First byte at or after p that is not printable ASCII (0x20-0x7e).
inline const uint8_t* scan_printable(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  // Adding 0x60 maps 0x20-0x7e, and only those, below -33 as signed bytes.
  const __m128i shift = _mm_set1_epi8(0x60), limit = _mm_set1_epi8(-33);
  while (end - p >= 16) {
    __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), shift);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit)));
    if (mask != 0xffff) return p + __builtin_ctz(~mask);
    p += 16;
  }
#endif
  while (p < end && static_cast<uint8_t>(*p - 0x20) < 0x5f) ++p;
  return p;
}

// One whole, valid UTF-8 character of two to four bytes at p (whose first
// byte is 0xc2-0xf4): decoded into cp with p moved past it, else false with
// p unchanged.
// The second byte's range excludes overlong forms (after E0, F0), surrogates
// (after ED), code points above U+10FFFF (after F4) and the C1 controls
// (after C2); the same rules as the state machine's.
inline bool decode_utf8(const uint8_t*& p, const uint8_t* end, uint32_t& cp) {
  const uint8_t b = p[0];
  const auto left = static_cast<size_t>(end - p);
  auto cont = [](uint8_t c) { return (c & 0xc0) == 0x80; };
  if (b < 0xe0) {
    // U+0080-U+009F are C1 controls, not text.
    if (left < 2 || !cont(p[1]) || (b == 0xc2 && p[1] < 0xa0)) return false;
    cp = (b & 0x1fu) << 6 | (p[1] & 0x3fu);
    p += 2;
    return true;
  }
  if (b < 0xf0) {
    if (left < 3) return false;
    const uint8_t lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return false;
    cp = (b & 0x0fu) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu);
    p += 3;
    return true;
  }
  if (left < 4) return false;
  const uint8_t lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
  if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return false;
  cp = (b & 0x07u) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu);
  p += 4;
  return true;
}

// How a byte starts a character in ground: printable ASCII (len 1), a UTF-8
// lead byte 0xc2-0xf4 (len 2-4) or neither (len 0). The rest says how to
// check and decode the character without branching on its length.
struct CharStart {
  // The payload bits of its bytes, last byte lowest: those of the last and
  // third-last bytes, and those of the second-last and fourth-last.
  uint32_t keep_even, keep_odd;
  // The code points it can start: min .. min + span (none, when no character
  // starts here). With its continuation bytes checked, this is the same test
  // as decode_utf8's range for the second byte.
  uint32_t min, span;
  uint32_t cont;  // bits that must read 10 in its continuation bytes
  uint8_t shift;  // moves its bytes to the low end of a big-endian word
  uint8_t len;
};

// By first byte.
inline constexpr auto kCharStarts = [] {
  std::array<CharStart, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    CharStart& e = t[b];
    e.shift = 24;
    e.min = 1;  // above the 0 that the empty masks decode
    if (b >= 0x20 && b < 0x7f) {
      e.len = 1;
      e.keep_even = 0x7f;
      e.min = b;
      continue;
    }
    if (b < 0xc2 || b > 0xf4) continue;
    e.len = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    e.shift = static_cast<uint8_t>(8 * (4 - e.len));
    e.keep_even = e.len == 2 ? 0x3f : e.len == 3 ? 0x0f003f : 0x3f003f;
    e.keep_odd = e.len == 2 ? 0x1f00 : e.len == 3 ? 0x3f00 : 0x07003f00;
    e.cont = e.len == 2 ? 0xc00000 : e.len == 3 ? 0xc0c000 : 0xc0c0c0;
    // decode_utf8's second-byte ranges (no overlong forms, surrogates, code
    // points above U+10FFFF or C1 controls) as code points.
    const unsigned lo = b == 0xc2 || b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
    const unsigned payload = b & (0x7f >> e.len), rest = 6 * (e.len - 2u);
    e.min = (payload << 6 | (lo & 0x3f)) << rest;
    e.span = ((payload << 6 | (hi & 0x3f)) << rest | ((1u << rest) - 1)) - e.min;
  }
  return t;
}();

// The character starting at p, with four bytes readable from p, into cp and
// its length in bytes into len: false unless it is printable ASCII or a
// whole, valid UTF-8 character (by the rules of decode_utf8). No branch on
// the length, so text mixing scripts decodes at an even pace.
inline bool decode_char(const uint8_t* p, uint32_t& cp, unsigned& len) {
  const CharStart& e = kCharStarts[p[0]];
  uint32_t u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap32(u);
  const uint32_t v = u >> e.shift;
  // Pairs of six-bit fields first, then the pairs.
  const uint32_t t = (v & e.keep_even) | (v & e.keep_odd) >> 2;
  cp = (t & 0xfff) | (t >> 4 & ~0xfffu);
  len = e.len;
  return ((u ^ 0x808080) & e.cont) == 0 && cp - e.min <= e.span;
}

template <class H>
void Parser::feed(H& h, const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    if (state_ == State::Ground && utf8_need_ == 0) {
      uint8_t b = *p;
      if (static_cast<uint8_t>(b - 0x20) < 0x5f) {
        // Runs of text and the colour changes between them (the text most
        // often right after its change) without going round the loop for each.
        for (;;) {
          const uint8_t* s = p;
          p = scan_printable(p + 1, end);
          h.print_ascii(s, static_cast<size_t>(p - s), end);
          // What most often comes right after text, told by one load of its
          // two bytes (near the chunk's end, the loop below takes them).
          if (end - p <= 2) break;
          uint16_t two;
          std::memcpy(&two, p, sizeof two);
          if constexpr (std::endian::native == std::endian::big)
            two = static_cast<uint16_t>(two >> 8 | two << 8);
          // The line's end: the step below without going round the loop again.
          if (two == ('\r' | '\n' << 8)) {
            h.execute('\r');
            h.execute('\n');
            p += 2;
            break;
          }
          if constexpr (requires { h.csi_sgr(p, end); }) {
            if (two == (0x1b | '[' << 8)) {
              // Another CSI (cursor motion between runs) as below, from here.
              const uint8_t* q = h.csi_sgr(p + 2, end);
              if (q == nullptr) q = whole_csi(h, p + 2, end);
              if (q == nullptr) break;
              p = q;
              if (p < end && static_cast<uint8_t>(*p - 0x20) < 0x5f) continue;
            }
          }
          break;
        }
        continue;
      }
      if (b < 0x20 && b != 0x1b) {
        // What byte() does with a C0 control in ground. CR LF, how most
        // lines end, is taken as one step: CR leaves the parser in ground.
        if (b == '\r' && end - p >= 2 && p[1] == '\n') {
          h.execute('\r');
          h.execute('\n');
          p += 2;
          continue;
        }
        h.execute(b);
        ++p;
        continue;
      }
      if (b == 0x1b && end - p > 2 && p[1] == '[') {
        if constexpr (requires { h.csi_sgr(p, end); }) {
          if (const uint8_t* q = h.csi_sgr(p + 2, end)) {
            p = q;
            continue;
          }
        }
        if (const uint8_t* q = whole_csi(h, p + 2, end)) {
          p = q;
          continue;
        }
      }
      if (b >= 0xc2 && b <= 0xf4) {
        if constexpr (requires { h.print_utf8(p, end); }) {
          if (const uint8_t* q = h.print_utf8(p, end); q != p) {
            p = q;
            continue;
          }
        }
        // Whole UTF-8 characters, up to a byte of any other kind, are decoded
        // here and go to the handler as one run.
        // Printable ASCII between them stays in the run; a longer stretch of
        // it is left to print_ascii.
        uint32_t run[kRunMax];
        size_t k = 0, ascii = 0;
        const uint8_t* q = p;
        while (k < kRunMax && q < end) {
          if (static_cast<uint8_t>(*q - 0x20) < 0x5f) {
            if (++ascii > kRunAscii) break;
            run[k++] = *q++;
            continue;
          }
          if (*q < 0xc2 || *q > 0xf4 || !decode_utf8(q, end, run[k])) break;
          ++k;
          ascii = 0;
        }
        if (k > 0) {
          h.print_run(run, k);
          p = q;
          continue;
        }
      }
    }
    byte(h, *p++);
  }
}

template <class H>
const uint8_t* Parser::whole_csi(H& h, const uint8_t* q, const uint8_t* end) {
  // A whole CSI of parameters and a final byte in this chunk (the common SGR
  // and cursor motion): parsed here in one tight loop. Any other form goes
  // through the state machine from its ESC. The parameters are gathered in
  // locals and stored once: the same values, sub-parameter marks and
  // overflow as param_digit() and param_sep() give.
  clear_seq();
  if (*q >= 0x3c && *q <= 0x3f) seq_.private_marker = static_cast<char>(*q++);
  uint32_t v = 0, colons = 0, count = 0;
  bool started = false, sep = false, overflow = false;
  auto push = [&] {
    if (count < kMaxParams)
      seq_.params[count++] = static_cast<uint16_t>(v);
    else
      overflow = true;
    v = 0;
  };
  for (; q < end; ++q) {
    uint8_t c = *q;
    if (static_cast<uint8_t>(c - '0') <= 9) {
      v = v * 10 + (c - '0');
      if (v > 65535) v = 65535;
      started = true;
    } else if (c == ';' || c == ':') {
      push();
      if (c == ':' && count < kMaxParams) colons |= 1u << count;
      started = false;
      sep = true;
    } else {
      break;
    }
  }
  if (q == end || *q < 0x40 || *q > 0x7e) return nullptr;
  if (started || sep) push();
  seq_.count = static_cast<uint8_t>(count);
  seq_.colon_mask = colons;
  seq_.overflow = overflow;
  seq_.final = static_cast<char>(*q);
  not_text(h);
  h.csi_dispatch(seq_);
  return q + 1;
}

template <class H>
void Parser::execute_or_enter(H& h, uint8_t b) {
  // Controls that act the same in every state (vt100.net "anywhere" transitions).
  switch (b) {
    case 0x18:
    case 0x1a:
      state_ = State::Ground;
      h.execute(b);
      return;
    case 0x1b:
      state_ = State::Escape;
      clear_seq();
      return;
    case 0x90:
      clear_seq();
      state_ = State::DcsEntry;
      return;
    case 0x9b:
      clear_seq();
      state_ = State::CsiEntry;
      return;
    case 0x9d:
      start_string(State::Osc, kMaxOscBytes);
      str_kind_ = StringKind::Osc;
      return;
    case 0x9f:
      start_string(State::Apc, kMaxApcBytes);
      str_kind_ = StringKind::Apc;
      return;
    case 0x98:
    case 0x9e:
      start_string(State::SosPm, 0);
      return;
    case 0x9c:
      state_ = State::Ground;
      return;
    default:
      state_ = State::Ground;
      h.execute(b);
      return;
  }
}

template <class H>
void Parser::finish_string(H& h, bool bel) {
  if (state_ == State::Osc || state_ == State::Apc || state_ == State::DcsPass) {
    seq_.string_bel = bel;
    if (!str_overflow_) h.string_dispatch(str_kind_, seq_, std::string_view(str_));
  }
  if (str_.capacity() > 4096) {
    str_.clear();
    str_.shrink_to_fit();
  }
  state_ = State::Ground;
}

template <class H>
void Parser::byte(H& h, uint8_t b) {
  // String states first: everything but their terminators is data.
  switch (state_) {
    case State::Osc:
    case State::Apc:
    case State::DcsPass:
    case State::SosPm:
    case State::DcsIgnore: {
      if (str_esc_) {
        str_esc_ = false;
        if (b == '\\') {
          finish_string(h);
          return;
        }
        finish_string(h);  // ESC ends the string; the new sequence begins
        state_ = State::Escape;
        clear_seq();
        byte(h, b);
        return;
      }
      if (b == 0x1b) {
        str_esc_ = true;
        return;
      }
      if (b == 0x07 && state_ == State::Osc) {
        finish_string(h, true);
        return;
      }
      if (b == 0x18 || b == 0x1a) {
        state_ = State::Ground;
        return;
      }
      if (str_utf8_ > 0 && b >= 0x80 && b <= 0xbf) {
        --str_utf8_;
      } else {
        str_utf8_ = 0;
        if (b == 0x9c) {
          finish_string(h);
          return;
        }
        if (b >= 0xc2 && b <= 0xf4) str_utf8_ = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
      }
      if (state_ == State::Osc || state_ == State::Apc || state_ == State::DcsPass) put_string(b);
      return;
    }
    default:
      break;
  }

  if (state_ == State::Ground) {
    if (utf8_need_ > 0) {
      if (b >= utf8_lo_ && b <= utf8_hi_) {
        utf8_cp_ = utf8_cp_ << 6 | (b & 0x3f);
        utf8_lo_ = 0x80;
        utf8_hi_ = 0xbf;
        if (--utf8_need_ == 0) {
          if (utf8_cp_ >= 0xa0)
            h.print(utf8_cp_);
          else
            not_text(h);  // a C1 control written in UTF-8: dropped
        }
        return;
      }
      utf8_need_ = 0;
      h.print(0xfffd);
      // The offending byte starts afresh.
    }
    if (b < 0x20) {
      if (b == 0x1b) {
        not_text(h);
        state_ = State::Escape;
        clear_seq();
        return;
      }
      h.execute(b);
      return;
    }
    if (b < 0x7f) {
      h.print_ascii(&b, 1, &b + 1);
      return;
    }
    if (b == 0x7f) {
      not_text(h);
      return;
    }
    if (b < 0xa0) {
      not_text(h);
      execute_or_enter(h, b);
      return;
    }
    if (b >= 0xc2 && b <= 0xf4) {
      utf8_need_ = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
      utf8_cp_ = b & (utf8_need_ == 1 ? 0x1f : utf8_need_ == 2 ? 0x0f : 0x07);
      utf8_lo_ = b == 0xe0 ? 0xa0 : b == 0xf0 ? 0x90 : 0x80;
      utf8_hi_ = b == 0xed ? 0x9f : b == 0xf4 ? 0x8f : 0xbf;
      return;
    }
    h.print(0xfffd);
    return;
  }

  // Inside a sequence a C1 control written in UTF-8 is dropped too; before
  // any other byte the 0xc2 counts as it did alone (its 7-bit form).
  if (seq_c2_) {
    seq_c2_ = false;
    if (b >= 0x80 && b <= 0x9f) return;
    sequence_byte(h, 0xc2);
    byte(h, b);
    return;
  }
  if (b == 0xc2) {
    seq_c2_ = true;
    return;
  }
  sequence_byte(h, b);
}

template <class H>
void Parser::sequence_byte(H& h, uint8_t b) {
  // Controls inside sequences.
  if (b < 0x20 || (b >= 0x80 && b < 0xa0)) {
    if (b == 0x18 || b == 0x1a || b == 0x1b || b >= 0x80) {
      execute_or_enter(h, b);
      return;
    }
    h.execute(b);  // C0 controls execute without ending the sequence
    return;
  }
  if (b == 0x7f) return;
  if (b >= 0xa0) b &= 0x7f;  // GL/GR: treat high bytes inside sequences as their 7-bit form

  switch (state_) {
    case State::Escape:
      if (b <= 0x2f) {
        add_inter(b);
        state_ = State::EscapeInter;
        return;
      }
      switch (b) {
        case '[':
          clear_seq();
          state_ = State::CsiEntry;
          return;
        case ']':
          start_string(State::Osc, kMaxOscBytes);
          str_kind_ = StringKind::Osc;
          return;
        case 'P':
          clear_seq();
          state_ = State::DcsEntry;
          return;
        case '_':
          start_string(State::Apc, kMaxApcBytes);
          str_kind_ = StringKind::Apc;
          return;
        case 'X':
        case '^':
          start_string(State::SosPm, 0);
          return;
        default:
          break;
      }
      seq_.final = static_cast<char>(b);
      state_ = State::Ground;
      h.esc_dispatch(seq_);
      return;
    case State::EscapeInter:
      if (b <= 0x2f) {
        add_inter(b);
        return;
      }
      seq_.final = static_cast<char>(b);
      state_ = State::Ground;
      h.esc_dispatch(seq_);
      return;
    case State::CsiEntry:
    case State::DcsEntry: {
      bool dcs = state_ == State::DcsEntry;
      if (b >= 0x3c && b <= 0x3f) {
        seq_.private_marker = static_cast<char>(b);
        state_ = dcs ? State::DcsParam : State::CsiParam;
        return;
      }
      state_ = dcs ? State::DcsParam : State::CsiParam;
      byte(h, b);
      return;
    }
    case State::CsiParam:
    case State::DcsParam: {
      bool dcs = state_ == State::DcsParam;
      if (b >= '0' && b <= '9') {
        param_digit(b);
        return;
      }
      if (b == ';' || b == ':') {
        param_sep(b);
        return;
      }
      if (b >= 0x3c && b <= 0x3f) {
        state_ = dcs ? State::DcsIgnore : State::CsiIgnore;
        return;
      }
      end_params();
      if (b <= 0x2f) {
        add_inter(b);
        state_ = dcs ? State::DcsInter : State::CsiInter;
        return;
      }
      dispatch_final(h, b, dcs);
      return;
    }
    case State::CsiInter:
    case State::DcsInter: {
      bool dcs = state_ == State::DcsInter;
      if (b <= 0x2f) {
        add_inter(b);
        return;
      }
      if (b <= 0x3f) {
        state_ = dcs ? State::DcsIgnore : State::CsiIgnore;
        return;
      }
      dispatch_final(h, b, dcs);
      return;
    }
    case State::CsiIgnore:
      if (b >= 0x40) state_ = State::Ground;
      return;
    default:
      state_ = State::Ground;
      return;
  }
}

}  // namespace korvik::vt
