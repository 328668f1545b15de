#include "agent/graph/sqlparser/arena.h"

#include <algorithm>
#include <cstdlib>

namespace moonquill::agent::graph::sqlparser {

namespace {

constexpr size_t kFirstBlockSize = 8 * 1024;
constexpr size_t kMaxBlockSize = 1024 * 1024;

}  // namespace

struct Arena::Block {
  Block* next;
  size_t room;
};

Arena::Arena() noexcept
    : ptr_(inline_), end_(inline_ + kInlineSize), next_block_size_(kFirstBlockSize) {}

Arena::~Arena() {
  for (Block* list : {blocks_, spare_}) {
    while (list != nullptr) {
      Block* next = list->next;
      std::free(list);
      list = next;
    }
  }
}

void Arena::Reset() noexcept {
  // The blocks in use go to the spare list, largest first, so the next
  // statement takes the roomiest one first.
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    // A block made for one huge value is not worth keeping.
    if (block->room > kMaxBlockSize) {
      std::free(block);
      continue;
    }
    Block** at = &spare_;
    while (*at != nullptr && (*at)->room > block->room) at = &(*at)->next;
    block->next = *at;
    *at = block;
  }
  ptr_ = inline_;
  end_ = inline_ + kInlineSize;
  next_block_size_ = kFirstBlockSize;
}

void* Arena::AllocateSlow(size_t size, size_t align) {
  constexpr size_t header = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // A request larger than a quarter of the next block gets a block of its
  // own, so that the rest of the current block stays usable.
  bool dedicated = size + align > next_block_size_ / 4;
  size_t room = dedicated ? size + align : next_block_size_;
  if (room > SIZE_MAX - header) throw std::bad_alloc();
  Block* block = nullptr;
  if (spare_ != nullptr && spare_->room >= room) {
    // The largest spare block is first: take it when it is large enough.
    block = spare_;
    spare_ = block->next;
    room = block->room;
  } else {
    block = static_cast<Block*>(std::malloc(header + room));
    if (block == nullptr) throw std::bad_alloc();
    reserved_ += header + room;
    block->room = room;
  }
  block->next = blocks_;
  blocks_ = block;
  char* start = reinterpret_cast<char*>(block) + header;
  uintptr_t p = (reinterpret_cast<uintptr_t>(start) + align - 1) & ~(uintptr_t{align} - 1);
  if (!dedicated) {
    ptr_ = reinterpret_cast<char*>(p + size);
    end_ = start + room;
    next_block_size_ = std::min(next_block_size_ * 2, kMaxBlockSize);
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace moonquill::agent::graph::sqlparser
