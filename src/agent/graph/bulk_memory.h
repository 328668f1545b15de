// Memory for the large, short-lived tables the foreign-format readers build
// while they read a file (a list of calls, a list of entries): one mapping
// per table, in huge pages where the system offers them.
//
// Fresh memory costs a page fault on first touch, and with 4 KB pages a
// table of many megabytes takes longer to fault in than to fill. Small
// tables come from the ordinary heap.
//
// Thread safety: the functions and the allocator hold no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace moonquill::agent::graph {

// From this size on a table gets its own mapping.
inline constexpr size_t kBulkBytesFrom = size_t{1} << 20;

// `bytes` of zeroed memory, page aligned; throws std::bad_alloc.
void* MapBulk(size_t bytes);
// Gives back what MapBulk(bytes) returned.
void UnmapBulk(void* p, size_t bytes) noexcept;

template <typename T>
class BulkAllocator {
 public:
  using value_type = T;

  BulkAllocator() = default;
  template <typename U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}  // NOLINT: allocators convert

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kBulkBytesFrom) return std::allocator<T>().allocate(n);
    return static_cast<T*>(MapBulk(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kBulkBytesFrom) {
      std::allocator<T>().deallocate(p, n);
    } else {
      UnmapBulk(p, bytes);
    }
  }

  template <typename U>
  friend bool operator==(const BulkAllocator&, const BulkAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace moonquill::agent::graph
