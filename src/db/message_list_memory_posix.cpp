#include <sys/mman.h>

#include <cstdint>

#include "db/message_list_memory.h"

namespace norvane::db {

char* mapBlock(std::size_t len) {
  // Map one huge page more and trim it to a 2 MiB boundary.
  void* raw = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(raw);
  auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  std::size_t tail = (start + len + kHugePage) - (aligned + len);
  // Address arithmetic on a fresh mapping to align it to a huge page.
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + len), tail);  // NOLINT(performance-no-int-to-ptr)
  char* p = reinterpret_cast<char*>(aligned);                          // NOLINT(performance-no-int-to-ptr)
  madvise(p, len, MADV_HUGEPAGE);                                      // a hint; without it the list still works
  return p;
}

void unmapBlock(char* p, std::size_t len) {
  munmap(p, len);
}

}  // namespace norvane::db
