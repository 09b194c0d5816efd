// One screen of a terminal (primary or alternate): rows of compact cells,
// the scrollback above the active area, the cursor, and the pins (tracked
// references) into rows. Rows are kept in one ring; the active area is its
// last `rows` entries, everything before it is scrollback. Every row has a
// global index (rows dropped so far + its place in the ring), which is what
// pins hold, so pushing rows into the scrollback moves no pin.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vt/cell_pool.h"
#include "platform/vt/style.h"

namespace korvik::vt {

enum Wide : uint8_t { kNarrow = 0, kWideHead = 1, kSpacerTail = 2, kSpacerHead = 3 };
enum CellFlag : uint8_t { kCellGrapheme = 1, kCellProtected = 2 };

struct Cell {
  uint32_t cp : 21 = 0;  // first code point of the grapheme; 0 = empty
  uint32_t wide : 2 = kNarrow;
  uint32_t flags : 3 = 0;
  StyleId style = 0;
  bool empty() const { return cp == 0; }
  static Cell make(uint32_t cp, StyleId style, uint8_t wide, uint8_t flags) {
    Cell c;
    c.cp = cp & 0x1fffff;
    c.wide = wide & 3u;
    c.flags = flags & 7u;
    c.style = style;
    return c;
  }
};
static_assert(sizeof(Cell) == 8);

// `n` copies of one cell, as plain 64-bit stores the compiler can widen.
inline void fill_cells(Cell* out, size_t n, Cell value) {
  uint64_t v;
  std::memcpy(&v, &value, sizeof v);
  auto* p = reinterpret_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; ++i) std::memcpy(p + i * sizeof v, &v, sizeof v);
}

inline constexpr size_t kMaxGraphemeExtra = 32;

using CellAllocator = PoolAllocator<Cell>;

// A row's cells. Only the first `used()` are stored; the rest read as blanks
// of style `blank()`, so a row that is recycled, or erased to its end, costs
// no clear. Reads go through operator[] (a copy: a blank past the stored
// cells has no storage to refer to); writes take storage through `span`,
// `store_to`, `at` or `blank_from`, which store the blanks they pass first.
class RowCells {
 public:
  RowCells() = default;
  explicit RowCells(CellAllocator alloc) : v_(alloc) {}

  size_t size() const { return v_.size(); }
  size_t capacity() const { return v_.capacity(); }
  const Cell operator[](size_t x) const { return x < used_ ? v_[x] : blank_cell(); }
  uint16_t used() const { return used_; }
  StyleId blank() const { return blank_; }
  Cell blank_cell() const { return Cell::make(0, blank_, kNarrow, 0); }
  // The stored cells, [0, used()).
  const Cell* stored() const { return v_.data(); }

  // `n` blank cells of `style`, none stored.
  void reset(uint16_t n, StyleId style) {
    if (v_.size() != n) v_.resize(n);
    used_ = 0;
    blank_ = style;
  }
  // Storage for the caller to overwrite cells [x0, x1) in whole; the blanks
  // before x0 are stored first.
  Cell* span(uint16_t x0, uint16_t x1) {
    if (x0 > used_) store_to(x0);
    if (x1 > used_) used_ = x1;
    return v_.data();
  }
  // Storage for changing cells [0, x1) in place: the blanks among them are stored.
  Cell* store_to(uint16_t x1) {
    if (x1 > used_) {
      fill_cells(v_.data() + used_, x1 - used_, blank_cell());
      used_ = x1;
    }
    return v_.data();
  }
  Cell& at(uint16_t x) { return store_to(static_cast<uint16_t>(x + 1))[x]; }
  void store_all() { store_to(static_cast<uint16_t>(v_.size())); }
  // Cells x.. become blanks of `style`; the caller drops their extra code points.
  void blank_from(uint16_t x, StyleId style) {
    if (x > used_) store_to(x);
    used_ = x;
    blank_ = style;
  }
  // A new width; the cells it adds are default blanks.
  void resize(uint16_t n) {
    if (n > v_.size() && blank_ != 0) {
      store_all();
      blank_ = 0;
    }
    if (used_ > n) used_ = n;
    v_.resize(n);
  }

 private:
  std::vector<Cell, CellAllocator> v_;  // sized to the width, set up to used_
  uint16_t used_ = 0;
  StyleId blank_ = 0;
};

// Code points after the first of a row's cells flagged kCellGrapheme, by
// column. Most rows have none: a pointer, not a vector, in every row.
class Graphemes {
 public:
  using Entry = std::pair<uint16_t, std::vector<uint32_t>>;
  Graphemes() = default;
  Graphemes(const Graphemes& o) : p_(o.p_ ? std::make_unique<List>(*o.p_) : nullptr) {}
  Graphemes& operator=(const Graphemes& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<List>(*o.p_) : nullptr;
    return *this;
  }
  Graphemes(Graphemes&&) noexcept = default;
  Graphemes& operator=(Graphemes&&) noexcept = default;

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  void clear() {
    if (p_) p_->clear();
  }
  Entry* begin() { return p_ ? p_->data() : nullptr; }
  Entry* end() { return p_ ? p_->data() + p_->size() : nullptr; }
  const Entry* begin() const { return p_ ? p_->data() : nullptr; }
  const Entry* end() const { return p_ ? p_->data() + p_->size() : nullptr; }
  Entry& emplace_back(uint16_t x) {
    if (!p_) p_ = std::make_unique<List>();
    return p_->emplace_back(x, std::vector<uint32_t>{});
  }
  void erase_at(size_t i) { p_->erase(p_->begin() + static_cast<std::ptrdiff_t>(i)); }
  template <class F>
  void erase_if(F&& f) {
    if (p_) std::erase_if(*p_, f);
  }
  // The list's own bytes, once it has been made (the heap's word included).
  uint64_t list_bytes() const { return p_ ? sizeof(List) + 8 : 0; }

 private:
  using List = std::vector<Entry>;
  std::unique_ptr<List> p_;
};

// The styles a row's cells use that neither fit in an id nor carry a
// hyperlink, by the index in the cells' ids (row_style). The row keeps them
// while it lives: a row entering or leaving the scrollback touches no shared
// table, takes no references and leaves nothing to collect, and its bytes are
// counted with the row's. Bounded by the row: a full list at least as long as
// the row's stored cells drops the styles no cell uses before it grows.
class RowStyles {
 public:
  static constexpr uint32_t kMax = 0xffff;

  RowStyles() = default;
  ~RowStyles() {
    if (p_) std::free(block());  // most rows have none: no call
  }
  RowStyles(const RowStyles& o) { assign(o); }
  RowStyles& operator=(const RowStyles& o) {
    if (this != &o) assign(o);
    return *this;
  }
  RowStyles(RowStyles&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  RowStyles& operator=(RowStyles&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    return *this;
  }

  uint32_t size() const { return n_; }
  uint32_t capacity() const { return cap_; }
  Style operator[](uint32_t i) const { return unpack(p_[i]); }
  // Entry i moves to k (k <= i), for a compaction.
  void move_entry(uint32_t k, uint32_t i) { p_[k] = p_[i]; }
  // A recycled row keeps its list for its next line (see trim).
  void clear() { n_ = 0; }
  // For a row entering the scrollback: a list it does not use goes, and one
  // it uses little of shrinks, so what a row held in an earlier life does
  // not stay counted against the budget.
  void trim() {
    if (n_ == 0) {
      std::free(block());
      p_ = nullptr;
      cap_ = 0;
    } else if (cap_ > 64 && cap_ > 4u * n_) {
      resize(std::max<uint32_t>(8, std::bit_ceil(uint32_t{n_})));
    }
  }
  // The index of `s` among the last styles added (the latest first), or, if
  // it is not there, of `s` added; -1 when that needs room first. A new
  // style (most, with colour changing every few characters) is told by a
  // bit of its hash the list's filter lacks, without a look at the list.
  // Otherwise only a few are looked at, so a row of many styles costs no
  // more per print: a style seen longer ago is added again, and dropped by
  // the compaction once no cell uses the older copy.
  int index_of(const Style& s) {
    const Packed k = pack(s);
    const uint64_t b = bit(k);
    if (n_ != 0 && (filter() & b) != 0) {
      const uint32_t stop = n_ > kLook ? n_ - kLook : 0;
      for (uint32_t i = n_; i-- > stop;)
        if (((p_[i].a ^ k.a) | (p_[i].b ^ k.b)) == 0) return static_cast<int>(i);
    }
    if (n_ == cap_) return -1;
    filter() = (n_ == 0 ? 0 : filter()) | b;
    p_[n_] = k;
    return n_++;
  }
  bool full() const { return n_ == cap_; }
  // Starts loading the filter and a new list's room of entries, for a row to
  // be recycled soon: its next line writes them from the start. As many
  // lines each time (past a small block a prefetch does no harm), so the
  // loop's end is not guessed wrong.
  void prefetch() const {
    if (!p_) return;
    const auto* b = static_cast<const char*>(block());
    for (size_t off = 0; off < sizeof(uint64_t) + kFirst * sizeof(Packed); off += 64)
      __builtin_prefetch(b + off, 1, 0);
  }
  // Room for one more, up to kMax; false when at kMax.
  bool grow() {
    if (cap_ >= kMax) return false;
    return resize(std::min<uint32_t>(kMax, cap_ == 0 ? kFirst : 2u * cap_));
  }
  // Keeps the first n (after a compaction moved the kept ones there).
  void truncate(uint32_t n) {
    n_ = static_cast<uint16_t>(n);
    if (!p_) return;
    uint64_t f = 0;
    for (uint32_t i = 0; i < n_; ++i) f |= bit(p_[i]);
    filter() = f;
  }
  // The heap's word of bookkeeping and the filter included, as 2 bytes a
  // style (a list has 8 at least).
  uint64_t bytes() const { return cap_ * uint64_t{sizeof(Packed) + 2}; }

 private:
  static constexpr uint32_t kLook = 16;
  // A new list's room. With colour changing every few characters many lines
  // keep more than 8 styles of their own, and a list grown in the middle of
  // its line (a copy to a new block, the row then heavier in the budget than
  // the one it replaced) cost more than 4 entries more in the other lists;
  // few lines go past 12.
  static constexpr uint32_t kFirst = 12;
  // A style as its row keeps it, 16 bytes: each colour in 4 (its kind, then
  // the index or red, green, blue), the flags, the underline. A row's styles
  // have no hyperlink, and pens keep a colour's unused bytes zero.
  struct Packed {
    uint64_t a, b;
  };
  // From the pen's words, without a branch on the colours' kinds: a colour's
  // five bytes (kind, index, red, green, blue) to four (kind, index or red,
  // green, blue), and back.
  static uint64_t pack_color(uint64_t c5) { return (c5 & 0xffff) | (c5 >> 8 & 0xffffff00); }
  static uint64_t unpack_color(uint64_t c4) {
    const uint64_t kind = c4 & 0xff, x = c4 >> 8 & 0xff;
    return kind | x << (kind == Color::Direct ? 16 : 8) | (c4 >> 16) << 24;
  }
  static Packed pack(const Style& s) {
    const uint64_t w0 = s.word(0), w1 = s.word(1), w2 = s.word(2);
    const uint64_t fg = w0 & 0xffffffffff, bg = w0 >> 40 | (w1 & 0xffff) << 24,
                   ul = w1 >> 16 & 0xffffffffff;
    return {pack_color(fg) | pack_color(bg) << 32,
            pack_color(ul) | (w2 & 0xff) << 32 | (w2 >> 16 & 0xff) << 40};
  }
  static Style unpack(const Packed& k) {
    const uint64_t fg = unpack_color(k.a & 0xffffffff), bg = unpack_color(k.a >> 32),
                   ul = unpack_color(k.b & 0xffffffff);
    const uint64_t w[3] = {fg | bg << 40, bg >> 24 | ul << 16,
                           (k.b >> 32 & 0xff) | (k.b >> 40 & 0xff) << 16};
    Style s;
    std::memcpy(static_cast<void*>(&s), w, sizeof w);
    return s;
  }
  // One of 64 bits, from both words.
  static uint64_t bit(const Packed& k) {
    return uint64_t{1} << ((k.a ^ std::rotl(k.b, 29)) * 0x9e3779b97f4a7c15ull >> 58);
  }
  // The list's block: the filter's word, then the styles.
  void* block() const { return p_ ? reinterpret_cast<uint64_t*>(p_) - 1 : nullptr; }
  uint64_t& filter() const { return reinterpret_cast<uint64_t*>(p_)[-1]; }
  bool resize(uint32_t cap) {
    auto* b =
        static_cast<uint64_t*>(std::realloc(block(), sizeof(uint64_t) + cap * sizeof(Packed)));
    if (!b) return false;
    if (!p_) *b = 0;
    p_ = reinterpret_cast<Packed*>(b + 1);
    cap_ = static_cast<uint16_t>(cap);
    return true;
  }
  void assign(const RowStyles& o) {
    n_ = 0;
    while (cap_ < o.n_)
      if (!grow()) return;
    if (o.n_ != 0) {
      std::memcpy(static_cast<void*>(p_), o.p_, o.n_ * sizeof(Packed));
      filter() = o.filter();
    }
    n_ = o.n_;
  }
  Packed* p_ = nullptr;
  uint16_t n_ = 0, cap_ = 0;
};

struct Row {
  Row() = default;
  explicit Row(CellAllocator alloc) : cells(alloc) {}

  RowCells cells;
  // Code points after the first, for cells flagged kCellGrapheme (all stored).
  Graphemes graphemes;
  // Shares its tail padding with the flags after it.
  [[no_unique_address]] RowStyles styles;
  bool wrapped = false;    // soft-wrapped: continues on the next row
  bool wrap_cont = false;  // continues the previous row
  bool dirty = true;
  bool style_refs = false;  // in the scrollback: holds style references

  void reset(uint16_t cols, StyleId style) {
    cells.reset(cols, style);
    if (!graphemes.empty()) graphemes.clear();
    styles.clear();
    wrapped = wrap_cont = false;
    dirty = true;
    style_refs = false;
  }
  // The style of id `id` in this row's cells.
  Style style(StyleId id, const StyleTable& table) const {
    if (!row_style::is(id)) return table.get(id);
    const uint32_t i = row_style::index(id);
    return i < styles.size() ? styles[i] : Style{};
  }
  // The id of `s` (neither held in an id nor with a hyperlink) for this row's
  // cells, or 0 when the row can hold no more styles.
  StyleId own_style(const Style& s) {
    int i = styles.index_of(s);
    if (i < 0) [[unlikely]] {
      if (!make_room()) return 0;
      i = styles.index_of(s);
    }
    return row_style::kBit | static_cast<uint32_t>(i);
  }
  // The id in this row of the cell style `id` of row `from`.
  StyleId adopt(StyleId id, const Row& from) {
    if (!row_style::is(id)) return id;
    const uint32_t i = row_style::index(id);
    return i < from.styles.size() ? own_style(from.styles[i]) : 0;
  }
  const std::vector<uint32_t>* extra(uint16_t x) const {
    for (auto& g : graphemes)
      if (g.first == x) return &g.second;
    return nullptr;
  }
  std::vector<uint32_t>& extra_mut(uint16_t x) {
    for (auto& g : graphemes)
      if (g.first == x) return g.second;
    return graphemes.emplace_back(x).second;
  }
  void drop_extra(uint16_t x) {
    for (size_t i = 0; i < graphemes.size(); ++i)
      if (graphemes.begin()[i].first == x) {
        graphemes.erase_at(i);
        return;
      }
  }
  // What the row really holds: the object, its ring slot and its cells as the pool hands
  // them out (whole cache lines), so a narrow pane's rows count their fixed cost.
  uint64_t bytes() const {
    const uint64_t cell_bytes = cells.capacity() * sizeof(Cell);
    uint64_t b = sizeof(Row) + sizeof(Row*) +
                 (cell_bytes + CellPool::kGrain - 1) / CellPool::kGrain * CellPool::kGrain;
    b += graphemes.list_bytes();
    for (auto& g : graphemes) b += 32 + g.second.capacity() * 4;
    return b + styles.bytes();
  }

 private:
  bool make_room();
};

// Rows in a power-of-two ring of slots, each holding a pointer to a row that
// stays where it is: pushing at the back and dropping at the front (the
// scrollback's steady state) is an index bump, and moving rows (a scrolling
// region) moves pointers, not rows. Row objects are made as rows are first
// pushed, in chunks taken from the cell pool when there is one: a new
// terminal's scrollback then fills memory the process has already touched
// (fresh memory is expensive on a virtual machine), and a ring that doubled
// holds no objects it never used. A slot past the live rows keeps the one it
// last held, or none.
class RowRing {
 public:
  static constexpr size_t kChunkRows = 256;

  RowRing() = default;
  explicit RowRing(CellPool* pool) : pool_(pool) {}
  RowRing(const RowRing&) = delete;
  RowRing& operator=(const RowRing&) = delete;
  RowRing(RowRing&& o) noexcept { steal(o); }
  RowRing& operator=(RowRing&& o) noexcept {
    if (this != &o) {
      free_all();
      steal(o);
    }
    return *this;
  }
  ~RowRing() { free_all(); }

  size_t size() const { return count_; }
  Row& operator[](size_t i) { return *slots_[(head_ + i) & mask_]; }
  const Row& operator[](size_t i) const { return *slots_[(head_ + i) & mask_]; }
  Row& front() { return (*this)[0]; }
  Row& back() { return (*this)[count_ - 1]; }
  void push_back(Row&& r) {
    if (count_ == slots_.size()) grow();
    Row*& s = slots_[(head_ + count_) & mask_];
    if (!s) [[unlikely]]
      s = new_object();
    *s = std::move(r);
    ++count_;
  }
  // The next row at the back, for the caller to reset: the spare object (a
  // dropped row's, with its storage, or a new one) goes into the slot, and the
  // object the slot held becomes the spare. Pointers move, not rows.
  Row& push_back_spare() {
    if (count_ == slots_.size()) grow();
    Row*& s = slots_[(head_ + count_) & mask_];
    if (!spare_) [[unlikely]]
      spare_ = new_object();
    std::swap(s, spare_);
    ++count_;
    return *s;
  }
  // The front row leaves, its object (and storage) kept as the spare.
  void drop_front_to_spare() {
    // One spare keeps storage: the one it replaces gives its back.
    if (spare_) *spare_ = Row(CellAllocator(pool_));
    std::swap(slots_[head_], spare_);  // a slot past the live rows may hold any object
    head_ = (head_ + 1) & mask_;
    --count_;
  }
  // The dropped row is returned so its storage can be reused.
  Row take_front() {
    Row r = std::move(front());
    head_ = (head_ + 1) & mask_;
    --count_;
    return r;
  }
  // The front row becomes the back one, keeping its storage (the steady state
  // of a full scrollback: the oldest row leaves as a new one enters).
  Row& cycle_front() {
    size_t back_slot = (head_ + count_) & mask_;
    if (back_slot != head_) std::swap(slots_[head_], slots_[back_slot]);
    head_ = (head_ + 1) & mask_;
    return back();
  }
  void pop_back() {
    back() = Row(CellAllocator(pool_));
    --count_;
  }
  void resize(size_t n, CellAllocator alloc) {
    while (count_ > n) pop_back();
    while (count_ < n) push_back(Row(alloc));
  }
  // Rotates [first, last) so that `mid` becomes the first.
  void rotate(size_t first, size_t mid, size_t last) {
    if (first >= mid || mid >= last) return;
    size_t a = (head_ + first) & mask_, b = (head_ + last - 1) & mask_;
    if (a <= b) {
      // One stretch of slots: a rotation of pointers (by one row, a memmove).
      Row** p = slots_.data();
      std::rotate(p + a, p + a + (mid - first), p + b + 1);
      return;
    }
    reverse(first, mid);
    reverse(mid, last);
    reverse(first, last);
  }
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < count_; ++i) f((*this)[i]);
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < count_; ++i) f((*this)[i]);
  }

 private:
  static constexpr size_t kChunkBytes = kChunkRows * sizeof(Row);
  Row*& slot(size_t i) { return slots_[(head_ + i) & mask_]; }
  void reverse(size_t a, size_t b) {
    while (a + 1 < b) std::swap(slot(a++), slot(--b));
  }
  void grow() {
    // Only when every slot is live: the rows in order, then empty slots.
    std::vector<Row*> bigger(slots_.empty() ? 16 : 2 * slots_.size(), nullptr);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slot(i);
    slots_ = std::move(bigger);
    head_ = 0;
    mask_ = slots_.size() - 1;
  }
  Row* new_object() {
    if (chunk_used_ == kChunkRows || chunks_.empty()) {
      // A chunk that could not be had stays null, skipped when freeing.
      chunk_used_ = kChunkRows;
      chunks_.push_back(nullptr);
      chunks_.back() =
          static_cast<Row*>(pool_ ? pool_->allocate(kChunkBytes) : ::operator new(kChunkBytes));
      chunk_used_ = 0;
    }
    return new (chunks_.back() + chunk_used_++) Row(CellAllocator(pool_));
  }
  void free_all() noexcept {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      Row* rows = chunks_[c];
      if (!rows) continue;
      const size_t n = c + 1 == chunks_.size() ? chunk_used_ : kChunkRows;
      for (size_t i = 0; i < n; ++i) rows[i].~Row();
      if (pool_)
        pool_->deallocate(rows, kChunkBytes);
      else
        ::operator delete(rows);
    }
    chunks_.clear();
    slots_.clear();
    spare_ = nullptr;
    head_ = count_ = mask_ = chunk_used_ = 0;
  }
  void steal(RowRing& o) noexcept {
    slots_ = std::move(o.slots_);
    chunks_ = std::move(o.chunks_);
    pool_ = o.pool_;
    spare_ = o.spare_;
    o.spare_ = nullptr;
    head_ = o.head_;
    count_ = o.count_;
    mask_ = o.mask_;
    chunk_used_ = o.chunk_used_;
    o.slots_.clear();
    o.chunks_.clear();
    o.head_ = o.count_ = o.mask_ = o.chunk_used_ = 0;
  }
  std::vector<Row*> slots_;
  std::vector<Row*> chunks_;  // the row objects the slots point to, kChunkRows each
  CellPool* pool_ = nullptr;
  Row* spare_ = nullptr;  // an object of chunks_ in no live slot, or none
  size_t head_ = 0, count_ = 0, mask_ = 0;
  size_t chunk_used_ = 0;  // objects made in the last chunk
};

struct Charsets {
  enum Set : uint8_t { Ascii = 0, DecSpecial = 1, Uk = 2 };
  uint8_t g[4] = {Ascii, Ascii, Ascii, Ascii};
  uint8_t gl = 0;
  int8_t single_shift = -1;
  bool operator==(const Charsets&) const = default;
};

struct Cursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen;
  StyleId pen_id = 0;  // the pen interned (recomputed after a change)
  bool protect = false;
  Charsets cs;
};

struct SavedCursor {
  uint16_t x = 0, y = 0;
  bool pending_wrap = false;
  Style pen;
  bool protect = false;
  bool origin = false;
  Charsets cs;
};

class Screen;

// A tracked reference into a screen's rows.
struct PinData {
  Screen* screen = nullptr;
  uint64_t row = 0;  // global row index
  uint16_t x = 0;
  bool valid = false;
};

class KittyStorage;

class Screen {
 public:
  // Scrollbacks from this size take their rows' cells from arenas of their own.
  static constexpr uint64_t kPoolMinScrollback = 4'000'000;

  Screen(uint16_t cols, uint16_t rows, uint64_t max_scrollback_bytes, bool alternate);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }
  bool alternate() const { return alternate_; }

  Row& active(size_t y) { return lines_[lines_.size() - rows_ + y]; }
  const Row& active(size_t y) const { return lines_[lines_.size() - rows_ + y]; }
  size_t total() const { return lines_.size(); }
  size_t scrollback() const { return lines_.size() - rows_; }
  Row& line(size_t i) { return lines_[i]; }
  const Row& line(size_t i) const { return lines_[i]; }
  uint64_t dropped() const { return dropped_; }
  uint64_t scrollback_bytes() const { return sb_bytes_; }
  uint64_t max_scrollback() const { return max_bytes_; }

  // Pushes a blank row at the bottom; the top active row becomes scrollback
  // (or is dropped when the scrollback is full or disabled).
  void push_row(StyleId blank_style);
  // Rows of the active area y0..y1 rotated up by n; the bottom n become blank.
  void rotate_up(uint16_t y0, uint16_t y1, uint16_t n, StyleId blank_style);
  void rotate_down(uint16_t y0, uint16_t y1, uint16_t n, StyleId blank_style);
  void clear_scrollback();
  void clear_all(StyleId blank_style);
  // New size; reflows soft-wrapped lines when `reflow` and the width changes.
  void resize(uint16_t cols, uint16_t rows, bool reflow);

  // Viewport: nullopt follows the bottom, else the global index of its top row.
  std::optional<uint64_t> viewport_top;
  size_t viewport_first() const;  // ring index of the viewport's top row
  void scroll_viewport(int64_t delta);

  PinData* pin_new(uint64_t global_row, uint16_t x);
  void pin_free(PinData* p);

  Cursor cursor;
  SavedCursor saved;
  bool has_saved = false;
  uint8_t kitty_flags[8] = {};
  uint8_t kitty_depth = 0;
  bool full_dirty = true;
  std::unique_ptr<KittyStorage> kitty;

  // The style table scrollback rows hold references in (none: no scrollback).
  void set_style_refs(StyleTable* styles) { styles_ = styles; }
  // Marks the styles of the active area (for a style collection).
  void mark_styles(StyleTable& styles) const;
  // Arenas the rows' cells take now (0: the screen uses the heap).
  size_t cell_arenas() const { return pool_ ? pool_->arenas() : 0; }

 private:
  void trim_scrollback();
  // Unreferences and uncounts the oldest row before it leaves.
  void release_front();
  // Pins, images and the viewport after rows were dropped.
  void after_drop();
  void invalidate_pins_below(uint64_t global_row);
  void reflow(uint16_t cols);
  // Row `index` as the reflow to `cols` would build it, pushed to `out`, when it is a line
  // of its own that fits; false leaves `out` alone.
  bool copy_fitting_row(size_t index, uint16_t cols, RowRing& out) const;
  void resize_rows(uint16_t rows);
  void ref_row(Row& r);
  void unref_row(Row& r);
  void recount_styles();
  uint64_t budget_used() const { return sb_bytes_ + (styles_ ? styles_->scrollback_bytes() : 0); }
  // A blank row of `cols` cells whose storage comes from this screen's pool.
  Row new_row(uint16_t cols) const {
    Row r{CellAllocator(pool_.get())};
    r.reset(cols, 0);
    return r;
  }

  // Before the rows: they give their cells back to it as they go.
  std::unique_ptr<CellPool> pool_;

  uint16_t cols_, rows_;
  bool alternate_;
  uint64_t max_bytes_;
  uint64_t sb_bytes_ = 0;
  uint64_t dropped_ = 0;
  RowRing lines_;
  std::vector<PinData*> pins_;
  StyleTable* styles_ = nullptr;
};

}  // namespace korvik::vt
