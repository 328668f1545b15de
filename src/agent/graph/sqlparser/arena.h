// Arena: the memory of one syntax tree, handed out by bumping a pointer and
// released as a whole; NodeList: a growable array that lives in an arena.
//
// A tree freed as a whole has no destructor walk, so a statement nested
// thousands of levels deep costs no stack to release. Only trivially
// destructible objects are placed in an arena.
//
// Thread safety: an Arena is used by one thread while it is filled; once its
// tree is finished it is only read, and readers on several threads need no
// lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace moonquill::agent::graph::sqlparser {

class Arena {
 public:
  Arena() noexcept;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Uninitialised room for `size` bytes aligned to `align` (a power of two,
  // at most alignof(std::max_align_t)).
  void* Allocate(size_t size, size_t align) {
    uintptr_t p = (reinterpret_cast<uintptr_t>(ptr_) + align - 1) & ~(uintptr_t{align} - 1);
    if (p + size > reinterpret_cast<uintptr_t>(end_)) return AllocateSlow(size, align);
    ptr_ = reinterpret_cast<char*>(p + size);
    return reinterpret_cast<void*>(p);
  }

  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed one by one");
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
  }

  // A copy of `text` that lives as long as the arena.
  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(Allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // Grows the block that ends at the last allocation in place when there is
  // room; lets an array that is appended to last avoid a copy.
  bool TryExtend(void* block, size_t old_size, size_t new_size) {
    if (static_cast<char*>(block) + old_size != ptr_) return false;
    if (static_cast<size_t>(end_ - ptr_) < new_size - old_size) return false;
    ptr_ += new_size - old_size;
    return true;
  }

  // Bytes obtained from the system so far.
  size_t reserved() const noexcept { return reserved_; }

  // Forgets everything handed out, keeping the blocks obtained so far for
  // what comes next: a parser that reuses one arena allocates only while a
  // statement is larger than every one before it.
  void Reset() noexcept;

 private:
  struct Block;
  void* AllocateSlow(size_t size, size_t align);

  // The first block lives inside the arena itself, so a small statement
  // costs no allocation beyond the arena.
  static constexpr size_t kInlineSize = 3072;

  char* ptr_;
  char* end_;
  Block* blocks_ = nullptr;  // in use, the newest first
  Block* spare_ = nullptr;   // kept by Reset, the largest first
  size_t next_block_size_;
  size_t reserved_ = 0;
  alignas(std::max_align_t) char inline_[kInlineSize];
};

// A list built left to right by appending, stored in an arena. Null and empty
// are the same list; a node that must tell "absent" from "empty" holds a
// pointer to the list's node instead.
template <typename T>
class NodeList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  using value_type = T;
  using const_iterator = const T*;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void Append(Arena& arena, const T& value) {
    if (size_ == capacity_) Grow(arena);
    data_[size_++] = value;
  }

 private:
  void Grow(Arena& arena) {
    size_t capacity = capacity_ == 0 ? 4 : capacity_ * 2;
    if (data_ != nullptr && arena.TryExtend(data_, capacity_ * sizeof(T), capacity * sizeof(T))) {
      capacity_ = capacity;
      return;
    }
    T* data = static_cast<T*>(arena.Allocate(capacity * sizeof(T), alignof(T)));
    if (size_ != 0) std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace moonquill::agent::graph::sqlparser
