#include "agent/graph/bulk_memory.h"

#include <sys/mman.h>

namespace moonquill::agent::graph {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Whole huge pages: the system lays such mappings out on huge-page
// boundaries, so that every page of the table can be a huge one.
size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* MapBulk(size_t bytes) {
  const size_t size = MappedSize(bytes);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the table works all the same.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void UnmapBulk(void* p, size_t bytes) noexcept {
  if (p != nullptr) munmap(p, MappedSize(bytes));
}

}  // namespace moonquill::agent::graph
