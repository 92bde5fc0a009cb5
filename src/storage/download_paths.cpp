#include "storage/download_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/strings.h"

namespace norvane::storage {

namespace fs = std::filesystem;

core::Status makeOwnerDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st = {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return core::failf("mkdir {}: {}", cur.string(), std::strerror(err));
  }
  return {};
}

std::string sanitizeName(std::string_view name) {
  std::string out;
  // Bytes of multi-byte characters are all non-ASCII and so all dropped,
  // which walks the text by characters.
  for (char ch : core::trimUnicodeSpace(name)) {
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
  if (core::trimUnicodeSpace(name).empty()) name = deviceID;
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
  RETURN_IF_ERROR(makeOwnerDirs(dir));
  return (dir / file).string();
}

}  // namespace norvane::storage
