#pragma once
// Large blocks of a message list taken straight from the system: in huge
// pages where it has them, so that touching a block costs one fault per
// 2 MiB instead of one per 4 KiB.
#include <cstddef>

namespace norvane::db {

inline constexpr std::size_t kHugePage = std::size_t(2) << 20;

// A block of `len` bytes (a multiple of kHugePage), or nullptr.
char* mapBlock(std::size_t len);
void unmapBlock(char* p, std::size_t len);

}  // namespace norvane::db
