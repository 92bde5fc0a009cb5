/*
 * Platform-neutral layer over writeThroughTemp: the three writers only choose its noReplace flag
 * and the shape of data and result. The temp-name helpers cut the pattern and draw the random
 * middle for it, while makeDirs stands apart.
 */
#include "core/files.h"

#include <random>

#include "core/files_detail.h"
#include "core/paths.h"

namespace norvane::core {

// The first star splits: "a*b*c" gives {"a", "b*c"}; without one the random part goes at the end.
detail::TempName detail::splitTempPattern(std::string_view tempPattern) {
  std::string pattern(tempPattern);
  auto star = pattern.find('*');
  if (star == std::string::npos) return {pattern, ""};
  return {pattern.substr(0, star), pattern.substr(star + 1)};
}

std::string detail::randomTempChars() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so drawing a name needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kChars[pick(gen)];
  return out;
}

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms mode, std::string_view tempPattern) {
  auto r = detail::writeThroughTemp(path, {&data, 1}, mode, tempPattern, false);
  // Without noReplace a taken name is no outcome, so the bool is dropped.
  if (!r) return fail(r.error());
  return {};
}

Result<bool> writeFileNew(const fs::path& path, std::string_view data, fs::perms mode, std::string_view tempPattern) {
  return detail::writeThroughTemp(path, {&data, 1}, mode, tempPattern, true);
}

Result<bool> writeFileNew(const fs::path& path, std::span<const std::string_view> pieces, fs::perms mode,
                          std::string_view tempPattern) {
  return detail::writeThroughTemp(path, pieces, mode, tempPattern, true);
}

Status makeDirs(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  if (existed) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", pathToUtf8(dir), ec.message()));
  // create_directories works under the umask, so the exact mode is set afterwards, on the last
  // folder only.
  fs::permissions(dir, mode, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod {}: {}", pathToUtf8(dir), ec.message()));
  return {};
}

}  // namespace norvane::core
