// Handle types behind the C surface, shared by the c_api_*.cpp files.
#pragma once

#include <cstring>

#include "platform/vt/ghostty_vt.h"
#include "platform/vt/terminal.h"

struct KvtTerminalImpl {
  korvik::vt::Terminal term;
  void* userdata = nullptr;
  KvtWriteFn write_fn = nullptr;
  KvtTerminalImpl(uint16_t c, uint16_t r, uint64_t sb) : term(c, r, sb) {}
};

struct KvtPinImpl {
  korvik::vt::PinData* data;
};

namespace korvik::vt::capi {

// Copies a versioned record of which the caller filled `size` bytes.
template <class T>
T read_versioned(const T* in) {
  T out{};
  if (!in) return out;
  size_t n = in->size < sizeof(T) ? static_cast<size_t>(in->size) : sizeof(T);
  std::memcpy(&out, in, n);
  out.size = sizeof(T);
  return out;
}

// Row token for a plain reference: global row and screen.
inline void* encode_node(uint64_t global_row, bool alt) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(((global_row + 1) << 1) | (alt ? 1 : 0)));
}

// The row a reference names, or null when it is no longer on the screen.
const Row* ref_row(const Terminal& t, const GhosttyGridRef* ref, size_t* index = nullptr);
// Deque index of the row a point names, or -1.
long point_row(const Terminal& t, const GhosttyPoint& p);
GhosttyStyle export_style_value(const Style& s);
GhosttyCell export_cell(const Terminal& t, const Row& row, const Cell& c);
// The same, with the cell's style already looked up (in line: once per cell of a row copy).
inline GhosttyCell export_cell(const Cell& c, const Style& st) {
  uint64_t v = 0, kind = 0;
  if (c.cp != 0) {
    v = c.cp;
    kind = (c.flags & kCellGrapheme) ? 1 : 0;
  } else if (st.bg.kind == Color::Palette) {
    v = st.bg.index;
    kind = 2;
  } else if (st.bg.kind == Color::Direct) {
    v = static_cast<uint64_t>(st.bg.rgb.r) << 16 | static_cast<uint64_t>(st.bg.rgb.g) << 8 |
        st.bg.rgb.b;
    kind = 3;
  }
  v |= kind << 24;
  v |= static_cast<uint64_t>(c.wide & 3) << 26;
  if (c.flags & kCellProtected) v |= 1ull << 28;
  if (st.hyperlink) v |= 1ull << 29;
  v |= static_cast<uint64_t>(c.style) << 32;
  return v;
}

// Grapheme code points of a cell.
size_t cell_codepoints(const Row& row, uint16_t x, uint32_t* out, size_t cap);

inline int copy_out(void* dst, const void* src, size_t n) {
  if (!dst) return KVT_INVALID_VALUE;
  std::memcpy(dst, src, n);
  return KVT_SUCCESS;
}

}  // namespace korvik::vt::capi
