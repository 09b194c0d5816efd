#include "platform/vt/style.h"

#include <algorithm>
#include <iterator>

namespace korvik::vt {

namespace {
// A freed entry never equals a style the terminal makes: pens keep this byte 0.
constexpr uint8_t kDeadMark = 1;
constexpr size_t kRecentLinks = 64;
constexpr uint64_t kLinkOverhead = 64;
constexpr size_t kReserveFrom = 4096;
}  // namespace

void StyleTable::clear() {
  entries_.assign(1, Entry{});
  refs_.assign(1, 0);
  free_.clear();
  candidates_.clear();
  slots_.assign(1024, 0);
  std::fill(std::begin(recent_), std::end(recent_), 0);
  collect_at_ = kMinCollect;
  sb_bytes_ = 0;
  links_.clear();
  free_links_.clear();
  recent_links_.clear();
  link_bytes_ = 0;
}

StyleId StyleTable::intern_slow(const Style& s, uint32_t h) {
  // The slot holds the hash: a probe loads an entry only where it is equal,
  // and a new style costs the one line its slot is on.
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return insert(s, h, i);
    if (slot_hash(slot) == h && entries_[slot_id(slot)].style == s) return slot_id(slot);
  }
}

// A new style, placed in the empty slot its probe stopped at.
StyleId StyleTable::insert(const Style& s, uint32_t h, size_t slot) {
  StyleId id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    entries_[id] = Entry{s};
    refs_[id] = 0;
    // The next new style's entry, freed a while ago, is likely cold.
    if (!free_.empty()) __builtin_prefetch(&entries_[free_.back()], 1);
  } else {
    id = static_cast<StyleId>(entries_.size());
    if (id == entries_.capacity() && id >= kReserveFrom && expected_ > id) {
      entries_.reserve(expected_);
      refs_.reserve(expected_);
    }
    entries_.push_back(Entry{s});
    refs_.push_back(0);
  }
  entries_[id].hash = h;
  if (s.hyperlink != 0 && s.hyperlink <= links_.size()) ++links_[s.hyperlink - 1].refs;
  candidate(id);  // unreferenced until a scrollback row takes it
  if (size() * 2 > slots_.size()) {
    rehash(slots_.size() * 2);
    put(slot_of(id, h));
  } else {
    slots_[slot] = slot_of(id, h);
  }
  return id;
}

// Removal from the linear-probing table by shifting the entries after it back,
// so lookups never need tombstones.
void StyleTable::unplace(StyleId id) {
  size_t mask = slots_.size() - 1;
  const uint32_t h = entries_[id].hash;
  size_t i = h & mask;
  while (static_cast<uint32_t>(slots_[i]) != id + 1) i = (i + 1) & mask;
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j] == 0) break;
    size_t home = slot_hash(slots_[j]) & mask;
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = 0;
}

void StyleTable::rehash(size_t n) {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(n, 0);
  for (uint64_t slot : old)
    if (slot != 0) put(slot);
}

void StyleTable::free_style(StyleId id) {
  unplace(id);
  uint32_t link = entries_[id].style.hyperlink;
  if (link != 0 && link <= links_.size() && links_[link - 1].refs > 0) --links_[link - 1].refs;
  entries_[id].style = Style{};
  entries_[id].style.pad0 = kDeadMark;
  free_.push_back(id);
}

void StyleTable::reset_refs() {
  for (StyleId id = 1; id < entries_.size(); ++id)
    if ((refs_[id] & kCount) != 0) {
      refs_[id] &= kQueued;
      candidate(id);
    }
  sb_bytes_ = 0;
}

void StyleTable::sweep() {
  std::vector<StyleId> keep;
  const size_t n = candidates_.size(), mask = slots_.size() - 1;
  for (size_t k = 0; k < n; ++k) {
    // Candidates are in no order: their entries and counts, and then the
    // slots freeing them probes, are loaded a few steps ahead.
    if (k + 8 < n) {
      __builtin_prefetch(&entries_[candidates_[k + 8]]);
      __builtin_prefetch(&refs_[candidates_[k + 8]], 1);
    }
    if (k + 4 < n) __builtin_prefetch(&slots_[entries_[candidates_[k + 4]].hash & mask]);
    const StyleId id = candidates_[k];
    refs_[id] &= kCount;
    if (refs_[id] != 0) continue;  // queued again when its last reference goes
    if (entries_[id].mark == epoch_) {
      keep.push_back(id);  // on screen now: looked at again next time
      refs_[id] |= kQueued;
      continue;
    }
    free_style(id);
  }
  candidates_ = std::move(keep);
  collect_at_ = std::max(kMinCollect, candidates_.size() * 2);
  sweep_links();
}

void StyleTable::sweep_links() {
  for (size_t i = 0; i < links_.size(); ++i) {
    LinkEntry& e = links_[i];
    if (!e.live || e.refs != 0 || e.mark == epoch_) continue;
    link_bytes_ -= e.link.id.size() + e.link.uri.size() + kLinkOverhead;
    e = LinkEntry{};
    free_links_.push_back(static_cast<uint32_t>(i + 1));
  }
  std::erase_if(recent_links_, [&](uint32_t id) { return !links_[id - 1].live; });
  links_since_sweep_ = 0;
}

uint32_t StyleTable::intern_link(std::string_view id, std::string_view uri, uint64_t byte_limit) {
  for (uint32_t l : recent_links_)
    if (links_[l - 1].link.id == id && links_[l - 1].link.uri == uri) return l;
  uint64_t need = id.size() + uri.size() + kLinkOverhead;
  if (link_count() >= kMaxLinks || link_bytes_ + need > byte_limit) return 0;
  uint32_t l;
  if (!free_links_.empty()) {
    l = free_links_.back();
    free_links_.pop_back();
  } else {
    links_.emplace_back();
    l = static_cast<uint32_t>(links_.size());
  }
  LinkEntry& e = links_[l - 1];
  e.link = {std::string(id), std::string(uri)};
  e.live = true;
  e.refs = 0;
  e.mark = 0;
  link_bytes_ += need;
  ++links_since_sweep_;
  if (recent_links_.size() == kRecentLinks) recent_links_.erase(recent_links_.begin());
  recent_links_.push_back(l);
  return l;
}

}  // namespace korvik::vt
