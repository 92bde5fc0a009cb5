#include "storage/download_paths.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/paths.h"
#include "core/strings.h"

namespace norvane::storage {

namespace fs = std::filesystem;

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
    // The identifier itself must stay one plain folder name, one that every
    // system the folder may be moved to accepts ("." and "..", and names
    // that Windows would trim, end in a dot or a space).
    auto unsafe = [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    };
    if (folder.empty() || folder.back() == '.' || folder.back() == ' ' || std::ranges::any_of(folder, unsafe))
      folder = core::hexLower(deviceID);
    if (folder.empty()) folder = "_";
  }
  return core::pathToUtf8(core::pathFromUtf8(downloadsDir) / core::pathFromUtf8(folder));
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

  fs::path dir = core::pathFromUtf8(DeviceDownloadDir(downloadsDir, deviceID, displayName)) / dayName;
  RETURN_IF_ERROR(makeOwnerDirs(dir));
  return core::pathToUtf8(dir / file);
}

}  // namespace norvane::storage
