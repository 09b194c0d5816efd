#include "platform/vt/cell_pool.h"

#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace korvik::vt {

// Lives in the first grain of its arena, so a block finds its arena by masking
// its address.
struct CellPool::Arena {
  uint32_t block = 0;     // bytes per block
  uint32_t capacity = 0;  // blocks in the arena
  uint32_t fresh = 0;     // blocks never handed out start here
  uint32_t live = 0;      // blocks handed out now
  void* free = nullptr;   // blocks given back, linked through their first word
  Arena* prev = nullptr;  // in partial_[block / kGrain]
  Arena* next = nullptr;
  bool listed = false;
  bool mapped = false;  // from mmap (else from aligned new)
};

namespace {

void* map_arena(bool huge, bool* mapped) {
#if defined(__unix__)
  // Twice the size, trimmed to an aligned arena.
  const size_t n = CellPool::kArenaBytes;
  void* raw = mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw != MAP_FAILED) {
    auto base = reinterpret_cast<uintptr_t>(raw);
    uintptr_t start = (base + n - 1) & ~(n - 1);
    if (start > base) munmap(raw, start - base);
    if (start + n < base + 2 * n)
      munmap(reinterpret_cast<void*>(start + n), base + 2 * n - start - n);
#if defined(MADV_HUGEPAGE)
    if (huge) madvise(reinterpret_cast<void*>(start), n, MADV_HUGEPAGE);
#endif
    *mapped = true;
    return reinterpret_cast<void*>(start);
  }
#endif
  (void)huge;
  *mapped = false;
  return ::operator new(CellPool::kArenaBytes, std::align_val_t{CellPool::kArenaBytes});
}

void unmap_arena(void* p, bool mapped) {
#if defined(__unix__)
  if (mapped) {
    munmap(p, CellPool::kArenaBytes);
    return;
  }
#endif
  (void)mapped;
  ::operator delete(p, std::align_val_t{CellPool::kArenaBytes});
}

// Empty arenas shared by all screens: a new pane's scrollback, or the next
// fill after one was cleared, reuses memory the process has already touched
// instead of faulting in fresh pages. Taken and given back once per 2 MiB, so
// the lock is cheap.
constexpr size_t kSharedArenas = 32;

struct SharedArenas {
  std::mutex mu;
  std::vector<std::pair<void*, bool>> free;  // (arena, mapped)
};

SharedArenas& shared_arenas() {
  static auto* s = [] {
    auto* a = new SharedArenas;  // never destroyed: screens may outlive statics
    a->free.reserve(kSharedArenas);
    return a;
  }();
  return *s;
}

bool take_shared(void** p, bool* mapped) {
  SharedArenas& s = shared_arenas();
  std::lock_guard lock(s.mu);
  if (s.free.empty()) return false;
  std::tie(*p, *mapped) = s.free.back();
  s.free.pop_back();
  return true;
}

void give_back(void* p, bool mapped) noexcept {
  SharedArenas& s = shared_arenas();
  {
    std::lock_guard lock(s.mu);
    if (s.free.size() < kSharedArenas) {
      s.free.emplace_back(p, mapped);  // reserved: cannot throw
      return;
    }
  }
  unmap_arena(p, mapped);
}

}  // namespace

CellPool::~CellPool() {
  // Every row is gone by now; what is left is partial or empty arenas.
  for (Arena* head : partial_)
    while (head) {
      Arena* next = head->next;
      give_back(head, head->mapped);
      head = next;
    }
  for (Arena* a : empty_) give_back(a, a->mapped);
}

CellPool::Arena* CellPool::new_arena(uint32_t block) {
  static_assert(sizeof(Arena) <= kGrain);
  Arena* a;
  if (!empty_.empty()) {
    a = empty_.back();
    empty_.pop_back();
    bool mapped = a->mapped;
    *a = Arena{};
    a->mapped = mapped;
  } else {
    // The first arena stays in small pages: a screen that never fills one
    // should not hold 2 MiB.
    bool mapped = false;
    void* p = nullptr;
    if (!take_shared(&p, &mapped)) p = map_arena(mapped_ > 0, &mapped);
    a = new (p) Arena{};
    a->mapped = mapped;
    ++mapped_;
  }
  a->block = block;
  a->capacity = static_cast<uint32_t>((kArenaBytes - kGrain) / block);
  return a;
}

void CellPool::link(Arena* a) noexcept {
  Arena*& head = partial_[a->block / kGrain];
  a->prev = nullptr;
  a->next = head;
  if (head) head->prev = a;
  head = a;
  a->listed = true;
}

void CellPool::unlink(Arena* a) noexcept {
  if (a->prev)
    a->prev->next = a->next;
  else
    partial_[a->block / kGrain] = a->next;
  if (a->next) a->next->prev = a->prev;
  a->prev = a->next = nullptr;
  a->listed = false;
}

void* CellPool::allocate(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxBlock) return ::operator new(bytes);
  auto block = static_cast<uint32_t>((bytes + kGrain - 1) & ~(kGrain - 1));
  size_t cls = block / kGrain;
  if (cls >= partial_.size()) partial_.resize(cls + 1, nullptr);
  Arena* a = partial_[cls];
  if (!a) {
    a = new_arena(block);
    link(a);
  }
  void* p;
  if (a->free) {
    p = a->free;
    a->free = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<char*>(a) + kGrain + size_t{a->fresh++} * a->block;
  }
  ++a->live;
  if (!a->free && a->fresh == a->capacity) unlink(a);
  return p;
}

void CellPool::deallocate(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxBlock) {
    ::operator delete(p);
    return;
  }
  auto* a = reinterpret_cast<Arena*>(reinterpret_cast<uintptr_t>(p) & ~(kArenaBytes - 1));
  assert(a->live > 0);
  if (teardown_) {
    if (--a->live == 0) {
      if (a->listed) unlink(a);
      release(a);
    }
    return;
  }
  *static_cast<void**>(p) = a->free;
  a->free = p;
  if (--a->live == 0) {
    if (a->listed) unlink(a);
    release(a);
  } else if (!a->listed) {
    link(a);
  }
}

// An arena nothing uses: two are kept for the next fill (or the next width
// after a resize), the rest go to the shared ones or back to the system.
void CellPool::release(Arena* a) noexcept {
  if (empty_.size() < 2) {
    empty_.push_back(a);
    return;
  }
  --mapped_;
  give_back(a, a->mapped);
}

}  // namespace korvik::vt
