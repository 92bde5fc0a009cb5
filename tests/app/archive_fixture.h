#pragma once
// A downloaded archive for relocation tests and benchmarks: documents laid
// out as the poller lays them out, each with its message row pointing at it.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/store.h"

namespace norvane::testutil {

struct SeededDoc {
  std::string deviceID;
  std::string id;
  std::string relative;  // below the downloads folder
  std::string content;
};

inline std::string docContent(int i, size_t bytes) {
  std::string s = fmt::format("%PDF-1.4 document {}\n", i);
  while (s.size() < bytes) s += static_cast<char>('a' + (s.size() * 7 + static_cast<size_t>(i)) % 26);
  s.resize(bytes);
  return s;
}

// `n` documents over three sources and many days; `bytes` each.
inline std::vector<SeededDoc> seedArchive(db::Store& db, const std::filesystem::path& downloads, int n, size_t bytes) {
  namespace fs = std::filesystem;
  std::vector<SeededDoc> docs;
  const char* sources[] = {"Token_Firma_SRL", "Token_Personal", "Cert_Contabil"};
  std::vector<std::vector<db::Message>> bySource(3);
  for (int i = 0; i < n; ++i) {
    SeededDoc d;
    int s = i % 3;
    d.deviceID = fmt::format("{:040d}", s);
    d.id = fmt::format("{}", 5000000 + i);
    d.relative =
        fmt::format("{}/2026-{:02d}-{:02d}/FACTURA_PRIMITA_{}.pdf", sources[s], 1 + (i / 28) % 12, 1 + i % 28, d.id);
    d.content = docContent(i, bytes);
    fs::create_directories((downloads / d.relative).parent_path());
    std::ofstream(downloads / d.relative, std::ios::binary) << d.content;
    db::Message m;
    m.ID = d.id;
    m.Type = "FACTURA PRIMITA";
    m.CIF = fmt::format("{}", 10000000 + i % 50);
    m.CreatedAt = "01.01.2026 10:00:00";
    m.CreatedAtISO = "2026-01-01T08:00:00Z";
    bySource[s].push_back(m);
    docs.push_back(std::move(d));
  }
  for (int s = 0; s < 3; ++s) (void)db.UpsertMessages(fmt::format("{:040d}", s), bySource[s]);
  // One transaction per source: a commit per row syncs the disk thousands of
  // times, minutes on a disk other programs keep busy.
  std::vector<std::vector<db::DownloadPath>> paths(3);
  for (int i = 0; i < n; ++i) {
    const auto& d = docs[static_cast<size_t>(i)];
    paths[static_cast<size_t>(i % 3)].push_back({d.id, (downloads / d.relative).string()});
  }
  for (int s = 0; s < 3; ++s) (void)db.UpdateDownloadPaths(fmt::format("{:040d}", s), paths[static_cast<size_t>(s)]);
  return docs;
}

// A small tmpfs of its own, for a second file system or a full disk. Empty
// path when this machine does not allow mounting (not root, no namespace).
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& at, const std::string& size, bool readOnly = false) {
    std::filesystem::create_directories(at);
    std::string opts = "size=" + size + ",mode=0700";
    if (::mount("norvane-test", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, opts.c_str()) == 0) path_ = at;
  }
  ~TmpfsMount() {
    if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane::testutil
