#include <windows.h>

#include "db/message_list_memory.h"

namespace norvane::db {

// Large pages need a privilege users do not have: ordinary committed pages.
char* mapBlock(std::size_t len) {
  return static_cast<char*>(::VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmapBlock(char* p, std::size_t) {
  ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace norvane::db
