#pragma once
// Paths as UTF-8 text and back, the same on every platform. A
// std::filesystem::path made from a std::string, and its string(), use the
// system's narrow encoding: UTF-8 here, but the ANSI code page on Windows,
// where "Societatea Ștefan" would lose its letters. Every conversion between
// text and path goes through these two.
//
//   fs::path p = pathFromUtf8("Facturi/Ștefan & Fiii");
//   pathToUtf8(p / "a.pdf")   // "Facturi/Ștefan & Fiii/a.pdf" (with '\' on Windows)
#include <filesystem>
#include <string>
#include <string_view>

namespace norvane::core {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The same with '/' between the parts on every platform: for names shown or
// stored relative to a folder the user chose.
inline std::string genericPathToUtf8(const std::filesystem::path& p) {
  std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace norvane::core
