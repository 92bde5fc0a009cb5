#include "storage/download_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/strings.h"

namespace norvane::storage {

namespace fs = std::filesystem;

namespace {

// Decodes the code point starting at s[i]; an invalid byte counts as one
// character that is not a space.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) return 0xFFFD;
  char32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  len = static_cast<size_t>(extra) + 1;
  return cp;
}

// Unicode white space (the White_Space property).
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!isSpace(decodeAt(s, start, len))) break;
    start += len;
  }
  size_t end = start;  // end of the last character that is not a space
  for (size_t i = start; i < s.size();) {
    size_t len;
    bool space = isSpace(decodeAt(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

// Each missing folder of `dir` is made owner-only.
core::Status makeOwnerDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return core::failf("mkdir {}: {}", cur.string(), std::strerror(err));
  }
  return {};
}

}  // namespace

std::string sanitizeName(std::string_view name) {
  std::string out;
  // Bytes of multi-byte characters are all non-ASCII and so all dropped,
  // which walks the text by characters.
  for (char ch : trimUnicodeSpace(name)) {
    if (ch == ' ' || ch == '-' || ch == '_') {
      out.push_back('_');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      out.push_back(ch);
    }
  }
  return out;
}

std::string DeviceDownloadDir(const std::string& downloadsDir, const std::string& deviceID,
                              const std::string& displayName) {
  std::string name = displayName;
  if (trimUnicodeSpace(name).empty()) name = deviceID;
  std::string folder = sanitizeName(name);
  if (folder.empty()) {
    folder = deviceID;
    // The identifier itself must stay one plain folder name.
    if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos ||
        folder.find('\0') != std::string::npos)
      folder = core::hexLower(deviceID);
    if (folder.empty()) folder = "_";
  }
  return (fs::path(downloadsDir) / folder).string();
}

core::Result<std::string> EnsureDownloadPath(const std::string& downloadsDir, const std::string& deviceID,
                                             const std::string& displayName, const std::string& messageType,
                                             core::SysTime createdAt, const std::string& messageID) {
  using namespace std::chrono;
  auto day = floor<days>(createdAt);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{floor<seconds>(createdAt - day)};
  std::string dayName = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));

  std::string type = sanitizeName(messageType), id = sanitizeName(messageID);
  std::string file;
  if (type.empty() && id.empty()) {
    file = fmt::format("{:02d}{:02d}{:02d}", tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  } else {
    file = type.empty() ? id : id.empty() ? type : type + "_" + id;
  }
  file += ".pdf";

  fs::path dir = fs::path(DeviceDownloadDir(downloadsDir, deviceID, displayName)) / dayName;
  if (auto st = makeOwnerDirs(dir); !st) return core::fail(st.error());
  return (dir / file).string();
}

}  // namespace norvane::storage
