// Storage for the cells of one screen's rows, carved from 2 MiB arenas. A
// full scrollback is tens of megabytes of rows of one size; taking it from a
// few large, aligned blocks lets the kernel back them with huge pages, so
// filling the scrollback takes a page fault per 2 MiB instead of per 4 KiB
// (on a virtual machine a fault on fresh memory is expensive). Empty arenas
// are shared by the process's screens, up to 64 MiB. A pool is not
// thread-safe: a screen is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvik::vt {

class CellPool {
 public:
  static constexpr size_t kArenaBytes = size_t{2} << 20;
  static constexpr size_t kGrain = 64;  // blocks are rounded up to a cache line
  // Larger blocks come from the ordinary heap.
  static constexpr size_t kMaxBlock = kArenaBytes / 4 - kGrain;

  CellPool() { empty_.reserve(2); }
  ~CellPool();
  CellPool(const CellPool&) = delete;
  CellPool& operator=(const CellPool&) = delete;

  void* allocate(size_t bytes);
  void deallocate(void* p, size_t bytes) noexcept;

  // Arenas this pool holds now (its empty ones kept for reuse included).
  size_t arenas() const { return mapped_; }
  // Everything still taken is about to be given back, and nothing taken
  // again: a block given back is only counted, not linked into its arena's
  // free list (a write to each block, whose memory is mostly not in the
  // cache; a 50 MB scrollback has 70,000 of them). An arena is still released
  // when its last block comes back.
  void begin_teardown() { teardown_ = true; }

 private:
  struct Arena;
  Arena* new_arena(uint32_t block);
  void release(Arena* a) noexcept;
  void link(Arena* a) noexcept;
  void unlink(Arena* a) noexcept;

  std::vector<Arena*> partial_;  // by size class: arenas with a free block
  std::vector<Arena*> empty_;    // unused arenas kept for the next size
  size_t mapped_ = 0;
  bool teardown_ = false;
};

// A std::allocator that takes its memory from a pool, or from the heap when it
// has none. It moves with the container, so rows can move between slots freely.
template <class T>
struct PoolAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  CellPool* pool = nullptr;

  PoolAllocator() = default;
  explicit PoolAllocator(CellPool* p) : pool(p) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& o) : pool(o.pool) {}

  T* allocate(size_t n) {
    if (!pool) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(pool->allocate(n * sizeof(T)));
  }
  // Elements a resize grows are left unset: the owner fills them right after
  // in one memset (a row's reset), where the library's loop would store them
  // one by one.
  template <class U>
    requires std::is_trivially_copyable_v<U>
  void construct(U*) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (!pool)
      std::allocator<T>{}.deallocate(p, n);
    else
      pool->deallocate(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& o) const {
    return pool == o.pool;
  }
};

}  // namespace korvik::vt
