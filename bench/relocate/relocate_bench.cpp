// Moving a downloaded archive, timed beside the plain tools on the same tree
// in the same run: within one file system against `mv`, across two against
// `cp -r` followed by `rm -r`.
//
//   relocate_bench [--docs 10000] [--kb 100] [--work DIR] [--other DIR]
//
// --other is a folder on another file system; without it (and as root) a
// tmpfs is mounted under the work folder for the run.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/archive_fixture.h"  // tests/app
#include "app/relocate.h"

namespace fs = std::filesystem;
using namespace norvane;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double timeCommand(const std::string& cmd) {
  ::sync();
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return seconds(t0, Clock::now());
}

std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 10000, kb = 100;
  fs::path work = fs::temp_directory_path() / "norvane-relocate-bench", other;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--docs")
      docs = std::atoi(argv[i + 1]);
    else if (a == "--kb")
      kb = std::atoi(argv[i + 1]);
    else if (a == "--work")
      work = argv[i + 1];
    else if (a == "--other")
      other = argv[i + 1];
  }
  fs::remove_all(work);
  fs::create_directories(work);
  core::Logger logger([](std::string_view) {});
  auto cfg = config::Store::NewStoreAt(work / "cfg", logger);
  auto db = db::Store::NewStore(work / "cfg");
  if (!cfg || !db) return 1;
  std::fprintf(stderr, "seeding %d documents of %d kB...\n", docs, kb);
  fs::path a = (*cfg)->DownloadsDir();
  testutil::seedArchive(**db, a, docs, static_cast<size_t>(kb) * 1024);
  fs::path b = work / "baseline";
  timeCommand("cp -r " + q(a) + " " + q(b));
  app::Relocator rel(**cfg, **db, logger);

  // Within one file system.
  double mv = timeCommand("mv " + q(b) + " " + q(work / "baseline-moved"));
  ::sync();
  auto t0 = Clock::now();
  auto st = rel.ChangeDownloadsDir((work / "moved").string());
  double ours = seconds(t0, Clock::now());
  if (!st) {
    std::fprintf(stderr, "relocation failed: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("same file system:  relocation %.3f s, mv %.3f s, ratio %.2f\n", ours, mv, ours / mv);

  // Across two.
  std::unique_ptr<testutil::TmpfsMount> mnt;
  if (other.empty()) {
    size_t mb = static_cast<size_t>(docs) * static_cast<size_t>(kb) / 1024 + 128;
    mnt = std::make_unique<testutil::TmpfsMount>(work / "mnt", std::to_string(mb) + "m");
    if (mnt->path().empty()) {
      std::printf("across file systems: skipped (no --other and no tmpfs)\n");
      return 0;
    }
    other = mnt->path();
  }
  double cp = timeCommand("cp -r " + q(work / "baseline-moved") + " " + q(other / "baseline") + " && rm -r " +
                          q(work / "baseline-moved"));
  fs::remove_all(other / "baseline");  // room for the relocation's copy
  ::sync();
  t0 = Clock::now();
  st = rel.ChangeDownloadsDir((other / "moved").string());
  ours = seconds(t0, Clock::now());
  if (!st) {
    std::fprintf(stderr, "relocation failed: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("across file systems: relocation %.3f s, cp -r + rm -r %.3f s, ratio %.2f\n", ours, cp, ours / cp);
  fs::remove_all(other / "moved");
  mnt.reset();
  fs::remove_all(work);
  return 0;
}
