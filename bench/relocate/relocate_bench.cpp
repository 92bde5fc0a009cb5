// Moving a downloaded archive, timed beside the plain tools on the same tree
// in the same run: within one file system against `mv`, across two against
// `cp -r` followed by `rm -r`. Within one file system `mv` renames one
// folder, while a relocation must also rewrite every stored path: the floor
// printed beside it adds that rewrite, run by SQLite alone on a copy of the
// same database.
//
//   relocate_bench [--docs 10000] [--kb 100] [--reps 7] [--work DIR] [--other DIR]
//
// Within one file system each is run --reps times, the archive moving on
// from folder to folder; the medians are printed.
// --other is a folder on another file system; without it (and as root) a
// tmpfs is mounted under the work folder for the run.
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The database's share of a relocation alone: every path under `from`
// rewritten to `to` by one UPDATE, on a copy of the database taken now;
// the database's log is emptied first, as the copy's is.
double bareRewrite(const fs::path& database, const fs::path& copy, const std::string& from, const std::string& to) {
  fs::remove(copy);
  sqlite3* db = nullptr;
  auto must = [&](int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  };
  must(sqlite3_open(database.c_str(), &db));
  // Both start with an empty log, so that neither pays for the seeding's pages.
  must(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
  must(sqlite3_exec(db, ("VACUUM INTO '" + copy.string() + "'").c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
  must(sqlite3_open(copy.c_str(), &db));
  must(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr));
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db,
                          "UPDATE messages SET download_path = ?2 || substr(download_path, ?3) "
                          "WHERE substr(download_path, 1, ?4) = ?1",
                          -1, &st, nullptr));
  sqlite3_bind_text(st, 1, from.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, to.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(from.size()) + 1);
  sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(from.size()));
  ::sync();
  auto t0 = Clock::now();
  must(sqlite3_step(st));
  double took = seconds(t0, Clock::now());
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove(copy);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 10000, kb = 100, reps = 7;
  fs::path work = fs::temp_directory_path() / "norvane-relocate-bench", other;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--docs")
      docs = std::atoi(argv[i + 1]);
    else if (a == "--reps")
      reps = std::max(1, std::atoi(argv[i + 1]));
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
  std::vector<double> mvs, rewrites, ourss;
  fs::path base = b, current = a;
  for (int k = 0; k < reps; ++k) {
    fs::path baseNext = work / ("baseline-moved-" + std::to_string(k));
    fs::path next = work / ("moved-" + std::to_string(k));
    mvs.push_back(timeCommand("mv " + q(base) + " " + q(baseNext)));
    base = baseNext;
    rewrites.push_back(bareRewrite(work / "cfg" / db::Store::kFileName, work / "floor.db", current.string() + "/",
                                   next.string() + "/"));
    ::sync();
    auto t0 = Clock::now();
    auto st = rel.ChangeDownloadsDir(next.string());
    ourss.push_back(seconds(t0, Clock::now()));
    if (!st) {
      std::fprintf(stderr, "relocation failed: %s\n", st.error().text().c_str());
      return 1;
    }
    current = next;
  }
  double mv = median(mvs), rewrite = median(rewrites), ours = median(ourss);
  std::printf("same file system (median of %d):  relocation %.3f s, mv %.3f s, ratio %.2f\n", reps, ours, mv,
              ours / mv);
  std::printf("  floor: mv + the same path rewrite by SQLite alone (%.3f s) = %.3f s, ratio %.2f\n", rewrite,
              mv + rewrite, ours / (mv + rewrite));
  fs::rename(base, work / "baseline-moved");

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
  auto t0 = Clock::now();
  auto st = rel.ChangeDownloadsDir((other / "moved").string());
  double across = seconds(t0, Clock::now());
  if (!st) {
    std::fprintf(stderr, "relocation failed: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("across file systems: relocation %.3f s, cp -r + rm -r %.3f s, ratio %.2f\n", across, cp, across / cp);
  fs::remove_all(other / "moved");
  mnt.reset();
  fs::remove_all(work);
  return 0;
}
