// Moving the downloads folder: every check with its message, the move within
// one file system and across two, failures undone, and an interrupted move
// finished by the next start.
#include "app/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/temp_dir.h"
#include "archive_fixture.h"
#include "core/files.h"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;

// Fixture shared by the tests below: a real configuration store and a real database in one
// temporary "cfg" folder, and a Relocator working on both. seed() fills the current downloads
// folder and remembers the documents in `docs`; after a move or a refusal, expectAllAt() compares
// rows and files with that list. `rel` is declared after `cfg` and `db`, so it is destroyed before
// them.
class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Store::NewStoreAt(root() / "cfg", logger);
    ASSERT_TRUE(c) << c.error().text();
    cfg = std::move(*c);
    auto d = db::Store::NewStore(root() / "cfg");
    ASSERT_TRUE(d) << d.error().text();
    db = std::move(*d);
    rel = std::make_unique<Relocator>(*cfg, *db, logger);
  }
  const fs::path& root() const { return tmp.path(); }
  fs::path oldDir() { return cfg->DownloadsDir(); }

  // Replaces `docs` with the new list. expectAllAt() expects exactly as many rows as this list
  // has, so a test calls seed() once and adds no rows of its own if it uses that check.
  std::vector<testutil::SeededDoc> seed(int n, size_t bytes = 300) {
    docs = testutil::seedArchive(*db, oldDir(), n, bytes);
    return docs;
  }

  // Every row points at a file that holds its document, under `dir`.
  void expectAllAt(const fs::path& dir) {
    auto all = db->GetAllMessages();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), docs.size());
    std::map<std::string, std::string> pathOf;
    // Keyed by message ID alone, so the seeded IDs must differ from each other. The lookup with []
    // below gives an empty path for a missing ID, which fails the comparison instead of throwing.
    for (const auto& m : *all) pathOf[m.ID] = m.DownloadPath;
    for (const auto& d : docs) {
      ASSERT_EQ(pathOf[d.id], (dir / d.relative).string());
      auto text = core::readFile(dir / d.relative);
      ASSERT_TRUE(text) << d.relative;
      ASSERT_EQ(*text, d.content) << d.relative;
    }
  }

  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return lines;
  }

  testutil::TempDir tmp;
  std::mutex logMu;
  std::vector<std::string> lines;
  // The callback writes to `logMu` and `lines` through `this`. Both are declared above the logger,
  // so they exist before it can log and outlive it.
  core::Logger logger{[this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> db;
  std::unique_ptr<Relocator> rel;
  std::vector<testutil::SeededDoc> docs;
};

TEST(RelocatePaths, SubPathAndClean) {
  EXPECT_TRUE(isSubPath("/a/b/c", "/a/b"));
  // The relation is strict: a folder is not inside itself. That case has its own message in
  // ChangeDownloadsDir.
  EXPECT_FALSE(isSubPath("/a/b", "/a/b"));
  EXPECT_FALSE(isSubPath("/a/b", "/a/b/c"));
  // "/a/bc" begins with the text "/a/b" but is a sibling, so whole path components must be
  // compared, not characters.
  EXPECT_FALSE(isSubPath("/a/bc", "/a/b"));
  EXPECT_FALSE(isSubPath("/x", "/a"));
  // The double slash collapses, "." goes, "c/.." cancels out and the last slash is dropped, which
  // leaves /a/b/d. The root, checked next, must keep its only slash.
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), fs::path("/a/b/d"));
  EXPECT_EQ(cleanPath("/"), fs::path("/"));
}

TEST_F(Relocation, RefusesEveryBadChoiceAndChangesNothing) {
  seed(12);
  fs::path cur = oldDir();
  fs::create_directories(root() / "full");
  std::ofstream(root() / "full" / "x.txt") << "x";
  std::ofstream(root() / "a-file") << "x";
  // Paths are compared after trimming and cleaning: "nou/../sub" under the current folder becomes
  // "sub" inside it, though "nou" does not exist. A parent of the current folder is refused with
  // the same message as a folder inside it.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "calea este obligatorie"},
      {" \t\n ", "calea este obligatorie"},
      {cur.string(), "folderul ales este același cu cel curent"},
      {cur.string() + "/", "folderul ales este același cu cel curent"},
      {"  " + cur.string() + "/./  ", "folderul ales este același cu cel curent"},
      {(cur / "Token_Personal").string(), "folderul ales nu poate fi în interiorul folderului curent"},
      {(cur / "nou" / "..").string() + "/sub", "folderul ales nu poate fi în interiorul folderului curent"},
      {cur.parent_path().string(), "folderul ales nu poate fi în interiorul folderului curent"},
      {(root() / "a-file").string(), "calea aleasă nu este un folder"},
      {(root() / "full").string(), "folderul ales nu este gol"},
  };
  for (const auto& c : cases) {
    auto st = rel->ChangeDownloadsDir(c.path);
    // Stops at the first choice accepted, because the later cases are built from `cur` and mean
    // nothing once the configured folder has changed.
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.error) << c.path;
  }
  EXPECT_EQ(cfg->DownloadsDir(), cur.string());
  expectAllAt(cur);
}

TEST_F(Relocation, MovesEveryFileRewritesRowsAndRemovesTheOldTree) {
  seed(400);
  fs::path cur = oldDir();
  // A file with no row must move too, and it counts: 400 documents and this note make the 401 in
  // the progress and the log line.
  std::ofstream(cur / "Token_Personal" / "notita.txt") << "not in the database";
  fs::path next = root() / "arhiva noua" / "documente";
  std::vector<RelocationProgress> seen;
  // The path is passed with two spaces on each side; the configuration must hold it without them.
  auto st =
      rel->ChangeDownloadsDir("  " + next.string() + "  ", [&](const RelocationProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(cfg->DownloadsDir(), next.string());
  expectAllAt(next);
  EXPECT_TRUE(fs::exists(next / "Token_Personal" / "notita.txt"));
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_FALSE(fs::exists(rel->JournalPath()));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().done, 401);
  EXPECT_EQ(seen.back().total, 401);
  // Equal neighbours are allowed; the count may only never go back.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].done, seen[i - 1].done);
  auto log = logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(
                fmt::format("downloads location changed: {} -> {} (401 files moved)", cur.string(), next.string())),
            std::string::npos)
      << log.back();
  struct stat s = {};
  ASSERT_EQ(::stat((next / "Token_Personal").c_str(), &s), 0);
  // The mask drops the file type bits. The folder made at the new place must be open to its owner
  // only.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
}

TEST_F(Relocation, RelativePathIsTakenFromTheWorkingFolder) {
  seed(5);
  fs::path was = fs::current_path();
  fs::current_path(root());
  auto st = rel->ChangeDownloadsDir("mutat/aici");
  // The working folder belongs to the whole process. It is put back before the assertion, which
  // would return early and leave later tests in this one's folder.
  fs::current_path(was);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(cfg->DownloadsDir(), (root() / "mutat" / "aici").string());
  expectAllAt(root() / "mutat" / "aici");
}

TEST_F(Relocation, NeverCreatedFolderMovesNothingAndRecordsTheNewOne) {
  fs::path next = root() / "nou";
  ASSERT_TRUE(rel->ChangeDownloadsDir(next.string()));
  EXPECT_EQ(cfg->DownloadsDir(), next.string());
  EXPECT_TRUE(fs::is_directory(next));
  EXPECT_NE(logLines().back().find("(0 files moved)"), std::string::npos);
}

TEST_F(Relocation, FolderWithSimilarNameKeepsItsRows) {
  // "/x/downloads2/..." does not start with the folder "/x/downloads".
  seed(3);
  fs::path sibling = fs::path(oldDir().string() + "2") / "a.pdf";
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "y";
  db::Message m;
  m.ID = "sib";
  // The row goes in first and gets its path by a separate call, as UpdateDownloadPath is given
  // only the device, the ID and the path.
  ASSERT_TRUE(db->UpsertMessages("dev", {m}));
  ASSERT_TRUE(db->UpdateDownloadPath("dev", "sib", sibling.string()));
  ASSERT_TRUE(rel->ChangeDownloadsDir((root() / "nou").string()));
  auto r = db->GetMessage("dev", "sib");
  // The first test is for a query that worked, the second for a row that was found. expectAllAt()
  // would not do here: there are four rows and three documents.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->DownloadPath, sibling.string());
}

TEST_F(Relocation, FailureHalfwayPutsEverythingBack) {
  seed(120);
  fs::path cur = oldDir(), next = root() / "nou";
  int calls = 0;
  rel->SetBeforeMoveForTesting([&](const fs::path&) -> core::Status {
    // The hook runs before a move, so 60 calls pass and the 61st fails, leaving about half of the
    // 120 documents to be brought back.
    if (++calls == 61) return core::fail(std::string("injected"));
    return {};
  });
  auto st = rel->ChangeDownloadsDir(next.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mutare ")) << st.error().text();
  EXPECT_NE(st.error().text().find(": injected"), std::string::npos);
  EXPECT_EQ(cfg->DownloadsDir(), cur.string());
  expectAllAt(cur);
  // is_empty throws on a missing path, so this also requires that the new folder itself remains
  // after the undo.
  EXPECT_TRUE(fs::is_empty(next));
  EXPECT_FALSE(fs::exists(rel->JournalPath()));
}

// A download that ends while the move runs is saved as the poller saves one:
// under the gate, into the folder the configuration names. It waits for the
// move, so it lands in the new folder instead of an old one already emptied.
TEST_F(Relocation, DocumentSavedWhileTheMoveRunsWaitsAndLandsInTheNewFolder) {
  seed(50);
  storage::DownloadsGate gate;
  rel = std::make_unique<Relocator>(*cfg, *db, logger, &gate);
  fs::path next = root() / "nou";
  std::mutex mu;
  std::condition_variable cv;
  std::string savedIn;
  std::thread saver;
  int calls = 0;
  rel->SetBeforeMoveForTesting([&](const fs::path&) -> core::Status {
    if (++calls != 25) return {};
    saver = std::thread([&] {
      // The gate is taken before the folder is read. In the other order the thread could read the
      // old folder, wait, and then write into it after the move.
      auto writing = gate.Writing();
      std::string dir = cfg->DownloadsDir();
      EXPECT_TRUE(core::writeFileAtomic(fs::path(dir) / "Token_Personal" / "tarziu.pdf", "%PDF", fs::perms(0600)));
      std::lock_guard lk(mu);
      savedIn = dir;
      cv.notify_all();
    });
    // The saver must not get in while the move runs.
    std::unique_lock lk(mu);
    // Running out of the 200 ms is the passing result. wait_for releases `mu` while it waits, so a
    // saver that got past the gate could set `savedIn` and be noticed.
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return !savedIn.empty(); }));
    return {};
  });
  auto st = rel->ChangeDownloadsDir(next.string());
  // If the 25th call never came, no thread was started and join() would throw.
  ASSERT_TRUE(saver.joinable());
  // Joined before the status is asserted: an early return would destroy a running std::thread and
  // end the whole test program. It also makes `savedIn` readable without the lock.
  saver.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(savedIn, next.string());
  EXPECT_TRUE(fs::exists(next / "Token_Personal" / "tarziu.pdf"));
  expectAllAt(next);
}

TEST_F(Relocation, InterruptedMoveIsFinishedAtTheNextStart) {
  seed(90);
  fs::path cur = oldDir(), next = root() / "nou";
  // The "crash": the move stops after 40 files and nothing is undone.
  int calls = 0;
  rel->SetBeforeMoveForTesting([&](const fs::path&) -> core::Status {
    // The snapshot has to be taken inside the hook, because ChangeDownloadsDir undoes the move and
    // removes the journal before it returns the failure.
    if (++calls == 41) {
      // What a killed process leaves: the journal and a half-moved tree.
      auto journal = core::readFile(rel->JournalPath());
      EXPECT_TRUE(journal);
      std::ofstream(root() / "journal.keep") << journal.value_or("");
      fs::copy(cur, root() / "old.keep", fs::copy_options::recursive);
      fs::copy(next, root() / "new.keep", fs::copy_options::recursive);
      return core::fail(std::string("stop"));
    }
    return {};
  });
  ASSERT_FALSE(rel->ChangeDownloadsDir(next.string()));
  // Restore the crash state over the undone one.
  fs::remove_all(cur);
  fs::remove_all(next);
  fs::rename(root() / "old.keep", cur);
  fs::rename(root() / "new.keep", next);
  fs::rename(root() / "journal.keep", rel->JournalPath());
  // Half of the copy a killed cross-device move leaves beside a file not moved yet.
  const testutil::SeededDoc* pending = nullptr;
  // Ends with the last document still in the old tree, one the recovery has yet to move.
  for (const auto& d : docs)
    if (fs::exists(cur / d.relative)) pending = &d;
  ASSERT_NE(pending, nullptr);
  fs::path partial = next / (pending->relative + std::string(kPartialSuffix));
  fs::create_directories(partial.parent_path());
  std::ofstream(partial) << "partial";

  // A new Relocator without the hook stands for the new process. The configuration still names the
  // old folder at this point, so Recover() must finish the files, the rows and the setting.
  Relocator restarted(*cfg, *db, logger);
  auto st = restarted.Recover();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(cfg->DownloadsDir(), next.string());
  expectAllAt(next);
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_FALSE(fs::exists(restarted.JournalPath()));
  EXPECT_FALSE(fs::exists(partial));
  // Nothing to do the second time.
  ASSERT_TRUE(restarted.Recover());
}

class OtherFileSystem : public Relocation {
 protected:
  void SetUp() override {
    Relocation::SetUp();
    // A skip in SetUp keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
};

TEST_F(OtherFileSystem, CopiesVerifiesAndRemovesTheSources) {
  testutil::TmpfsMount mnt(root() / "mnt", "64m");
  if (mnt.path().empty()) GTEST_SKIP() << "tmpfs mount refused here";
  seed(300, 4000);
  fs::path cur = oldDir(), next = mnt.path() / "arhiva";
  ASSERT_TRUE(rel->ChangeDownloadsDir(next.string()));
  expectAllAt(next);
  EXPECT_FALSE(fs::exists(cur));
  struct stat s = {};
  ASSERT_EQ(::stat((next / docs[0].relative).c_str(), &s), 0);
  // A copy creates new files, so unlike a rename it does not carry the mode along by itself.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST_F(OtherFileSystem, FullDiskUndoesTheMove) {
  testutil::TmpfsMount mnt(root() / "mnt", "256k");
  if (mnt.path().empty()) GTEST_SKIP() << "tmpfs mount refused here";
  // At most 32 documents of 8000 bytes fit into 262,144 bytes, so the disk fills with the move
  // under way and the copies already made must be taken away again.
  seed(100, 8000);  // 800 kB into 256 kB
  fs::path cur = oldDir(), next = mnt.path() / "arhiva";
  auto st = rel->ChangeDownloadsDir(next.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mutare ")) << st.error().text();
  EXPECT_NE(st.error().text().find("No space left on device"), std::string::npos) << st.error().text();
  EXPECT_EQ(cfg->DownloadsDir(), cur.string());
  expectAllAt(cur);
  EXPECT_TRUE(fs::is_empty(next));
}

TEST_F(OtherFileSystem, ReadOnlyFolderIsRefusedBeforeAnythingMoves) {
  // A read-only mount is used because root, which these tests need, is not stopped by permission
  // bits. The mount is an existing empty folder, so neither the "not a folder" nor the "not empty"
  // message applies.
  testutil::TmpfsMount mnt(root() / "ro", "1m", true);
  if (mnt.path().empty()) GTEST_SKIP() << "tmpfs mount refused here";
  seed(4);
  auto st = rel->ChangeDownloadsDir(mnt.path().string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("folderul ales nu poate fi scris")) << st.error().text();
  expectAllAt(oldDir());
}

}  // namespace
}  // namespace norvane::app
