// Moving the downloads folder on Windows: paths compared without regard to
// case and with either separator, Romanian letters and spaces in folder
// names, paths past MAX_PATH, a file another handle holds open (the move is
// undone), and a folder on another drive (copied, then the sources deleted).
#include "core/windows.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "app/relocate.h"
#include "core/paths.h"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;

// The ctest run maps this drive to a folder on another file system.
constexpr wchar_t kOtherDrive[] = L"D:\\";

// Verbatim paths, so that the checks reach past MAX_PATH too.
std::wstring longForm(const fs::path& p) {
  std::wstring w = fs::path(p).make_preferred().lexically_normal().native();
  return w.starts_with(L"\\\\") ? w : L"\\\\?\\" + w;
}

bool present(const fs::path& p) {
  return ::GetFileAttributesW(longForm(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void makeDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (!cur.has_relative_path()) continue;
    ::CreateDirectoryW(longForm(cur).c_str(), nullptr);
  }
}

bool writeFile(const fs::path& p, const std::string& content) {
  makeDirs(p.parent_path());
  core::UniqueHandle h(
      ::CreateFileW(longForm(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD n = 0;
  return h && ::WriteFile(h.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
         n == content.size();
}

std::optional<std::string> readFile(const fs::path& p) {
  core::UniqueHandle h(::CreateFileW(longForm(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::nullopt;
  std::string out(1 << 16, '\0');
  DWORD n = 0;
  if (!::ReadFile(h.get(), out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) return std::nullopt;
  out.resize(n);
  return out;
}

struct Doc {
  std::string id;
  fs::path relative;
  std::string content;
};

class WindowsRelocation : public ::testing::Test {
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
  fs::path downloads() { return core::pathFromUtf8(cfg->DownloadsDir()); }

  // `n` documents in folders with Romanian letters and spaces, under `dir`
  // (made the configured downloads folder).
  void seed(const fs::path& dir, int n) { seedAs(core::pathToUtf8(dir), n); }

  // The same with the folder configured as `configured`; rows name their
  // files as the downloads are saved: the folder's text, then the rest.
  void seedAs(const std::string& configured, int n) {
    ASSERT_TRUE(cfg->SetDownloadsDir(configured));
    fs::path dir = core::pathFromUtf8(configured);
    const char* sources[] = {"Token Firma ȘTEFAN SRL", "Certificat Țăran Îngeră", "Personal"};
    std::vector<db::Message> rows;
    std::vector<db::DownloadPath> paths;
    for (int i = 0; i < n; ++i) {
      Doc d;
      d.id = std::to_string(7000000 + i);
      d.relative = core::pathFromUtf8(fmt::format("{}/2026-0{} mâine/factură {}.pdf", sources[i % 3], 1 + i % 4, d.id));
      d.content = fmt::format("%PDF-1.4 document {} ș ț ă î â", i);
      ASSERT_TRUE(writeFile(dir / d.relative, d.content)) << core::pathToUtf8(dir / d.relative);
      db::Message m;
      m.ID = d.id;
      m.Type = "FACTURA PRIMITA";
      rows.push_back(m);
      paths.push_back({d.id, core::pathToUtf8(dir / d.relative)});
      docs.push_back(std::move(d));
    }
    ASSERT_TRUE(db->UpsertMessages("dev", rows));
    ASSERT_TRUE(db->UpdateDownloadPaths("dev", paths));
  }

  // Every row points at a file that holds its document, under `dir`.
  void expectAllAt(const fs::path& dir) {
    auto all = db->GetAllMessages();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), docs.size());
    std::map<std::string, std::string> pathOf;
    for (const auto& m : *all) pathOf[m.ID] = m.DownloadPath;
    for (const auto& d : docs) {
      EXPECT_EQ(pathOf[d.id], core::pathToUtf8(dir / d.relative));
      auto text = readFile(dir / d.relative);
      ASSERT_TRUE(text) << core::pathToUtf8(dir / d.relative);
      EXPECT_EQ(*text, d.content);
    }
  }

  std::string lastLog() {
    std::lock_guard lk(logMu);
    return lines.empty() ? std::string() : lines.back();
  }

  testutil::TempDir tmp;
  std::mutex logMu;
  std::vector<std::string> lines;
  core::Logger logger{[this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> db;
  std::unique_ptr<Relocator> rel;
  std::vector<Doc> docs;
};

TEST(WindowsRelocatePaths, CaseAndEitherSeparator) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"C:\\Users\\Ana\\Descărcări\\SPV", "C:\\Users\\Ana\\Descărcări", true},
      {"c:/users/ana/DESCĂRCĂRI/spv", "C:\\Users\\Ana\\Descărcări", true},
      {"C:\\Users\\Ana\\Descărcări", "c:/USERS/ana/descărcări/", false},
      {"C:\\Users\\Ana", "C:\\Users\\Ana\\Descărcări", false},
      {"C:\\Users\\Ana\\Descărcări2", "C:\\Users\\Ana\\Descărcări", false},
      {"D:\\Users\\Ana\\Descărcări\\x", "C:\\Users\\Ana\\Descărcări", false},
      {"C:\\a\\b\\..\\c", "C:\\a\\b", false},
      {"C:\\Arhivă Țară\\ș", "c:\\ARHIVĂ ȚARĂ", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSubPath(core::pathFromUtf8(c.path), core::pathFromUtf8(c.folder)), c.inside)
        << c.path << " in " << c.folder;
  EXPECT_EQ(core::pathToUtf8(cleanPath(core::pathFromUtf8("C:/a//b/./c/../d/"))), "C:\\a\\b\\d");
  EXPECT_EQ(core::pathToUtf8(cleanPath(core::pathFromUtf8("C:\\"))), "C:\\");
  EXPECT_EQ(core::pathToUtf8(cleanPath(core::pathFromUtf8("C:/Arhivă/"))), "C:\\Arhivă");
  EXPECT_TRUE(sameFolder(core::pathFromUtf8("C:\\Arhivă Ș"), core::pathFromUtf8("c:/ARHIVĂ ș/")));
  EXPECT_FALSE(sameFolder(core::pathFromUtf8("C:\\Arhiva"), core::pathFromUtf8("C:\\Arhivă")));
}

TEST_F(WindowsRelocation, FolderConfiguredWithForwardSlashesHasItsRowsRewritten) {
  fs::path cur = root() / core::pathFromUtf8("Descărcări");
  std::string configured = core::genericPathToUtf8(root()) + "/Descărcări/";
  seedAs(configured, 9);
  fs::path next = root() / core::pathFromUtf8("Mutat aici");
  auto st = rel->ChangeDownloadsDir(core::pathToUtf8(next));
  ASSERT_TRUE(st) << st.error().text();
  expectAllAt(next);
  EXPECT_FALSE(present(cur));
}

TEST_F(WindowsRelocation, RefusesTheSameFolderOrOneInsideWhateverTheCase) {
  fs::path cur = root() / core::pathFromUtf8("Descărcări SPV");
  seed(cur, 6);
  std::string upper = core::pathToUtf8(root()) + "\\DESCĂRCĂRI spv";
  ASSERT_TRUE(writeFile(root() / "un fișier", "x"));
  ASSERT_TRUE(writeFile(root() / "plin" / "x.txt", "x"));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {upper, "folderul ales este același cu cel curent"},
      {upper + "/", "folderul ales este același cu cel curent"},
      {upper + "\\Personal", "folderul ales nu poate fi în interiorul folderului curent"},
      {core::pathToUtf8(root()), "folderul ales nu poate fi în interiorul folderului curent"},
      {core::pathToUtf8(root() / "un fișier"), "calea aleasă nu este un folder"},
      {core::pathToUtf8(root() / "plin"), "folderul ales nu este gol"},
  };
  for (const auto& c : cases) {
    auto st = rel->ChangeDownloadsDir(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().text(), c.error) << c.path;
  }
  EXPECT_EQ(downloads(), cur);
  expectAllAt(cur);
}

TEST_F(WindowsRelocation, RomanianNamesSpacesAndLongPathsMoveOnOneDrive) {
  fs::path cur = root() / core::pathFromUtf8("Descărcări SPV");
  seed(cur, 30);
  // Deep enough that every file's path is past MAX_PATH.
  fs::path next = root() / core::pathFromUtf8("Arhivă nouă");
  while (next.native().size() < 300) next /= core::pathFromUtf8("Țară și râu");
  auto st = rel->ChangeDownloadsDir(core::pathToUtf8(next));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(downloads(), next);
  expectAllAt(next);
  EXPECT_FALSE(present(cur));
  EXPECT_NE(lastLog().find(fmt::format("downloads location changed: {} -> {} (30 files moved)", core::pathToUtf8(cur),
                                       core::pathToUtf8(next))),
            std::string::npos)
      << lastLog();

  // And back out of the long path, file by file past MAX_PATH both ways.
  fs::path back = root() / core::pathFromUtf8("înapoi");
  st = rel->ChangeDownloadsDir(core::pathToUtf8(back));
  ASSERT_TRUE(st) << st.error().text();
  expectAllAt(back);
  EXPECT_FALSE(present(next));
}

struct DriveCase {
  const char* name;
  bool otherDrive;
  // A file directly in the downloads folder rather than in a source's
  // folder. Wine renames a folder while a file in it is held open, which
  // Windows refuses, so on one drive only a file outside the folders moved
  // whole meets the open handle under both.
  bool heldAtTop;
};

void PrintTo(const DriveCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldOpen : public WindowsRelocation, public ::testing::WithParamInterface<DriveCase> {};

// Another handle without sharing: the file cannot move, the move fails with
// the file's name and everything goes back where it was.
TEST_P(HeldOpen, FileOpenElsewhereFailsTheMoveAndNothingIsLost) {
  fs::path cur = root() / core::pathFromUtf8("Descărcări");
  seed(cur, 12);
  fs::path next = root() / core::pathFromUtf8("nouă");
  if (GetParam().otherDrive) {
    if (::GetFileAttributesW(kOtherDrive) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no drive D: here";
    next = fs::path(kOtherDrive) / core::pathFromUtf8(fmt::format("ținut deschis {}", ::GetCurrentProcessId()));
  }
  // Not in the database, as any file the user put there.
  Doc extra{"", core::pathFromUtf8("notă ținută deschisă.pdf"), "%PDF extra"};
  ASSERT_TRUE(writeFile(cur / extra.relative, extra.content));
  const Doc& held = GetParam().heldAtTop ? extra : docs[7];
  core::UniqueHandle h(::CreateFileW(longForm(cur / held.relative).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h);
  auto st = rel->ChangeDownloadsDir(core::pathToUtf8(next));
  h.reset();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mutare " + core::genericPathToUtf8(held.relative) + ": "))
      << st.error().text();
  EXPECT_EQ(downloads(), cur);
  expectAllAt(cur);
  EXPECT_EQ(readFile(cur / extra.relative), extra.content);
  EXPECT_FALSE(present(rel->JournalPath()));
  EXPECT_TRUE(fs::is_empty(next));
  if (GetParam().otherDrive) fs::remove_all(next);
}

INSTANTIATE_TEST_SUITE_P(Drives, HeldOpen,
                         ::testing::Values(DriveCase{"SameDrive", false, true}, DriveCase{"OtherDrive", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowsRelocation, OtherDriveCopiesThenDeletesTheSources) {
  if (::GetFileAttributesW(kOtherDrive) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no drive D: here";
  fs::path cur = root() / core::pathFromUtf8("Descărcări SPV");
  seed(cur, 45);
  fs::path top = fs::path(kOtherDrive) / core::pathFromUtf8(fmt::format("Arhivă pe D {}", ::GetCurrentProcessId()));
  fs::path next = top / core::pathFromUtf8("documente ș ț");
  auto st = rel->ChangeDownloadsDir(core::pathToUtf8(next));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(downloads(), next);
  expectAllAt(next);
  EXPECT_FALSE(present(cur));
  for (const auto& e : fs::recursive_directory_iterator(next))
    EXPECT_FALSE(core::pathToUtf8(e.path()).ends_with(kPartialSuffix)) << core::pathToUtf8(e.path());
  EXPECT_NE(lastLog().find("(45 files moved)"), std::string::npos) << lastLog();
  fs::remove_all(top);
}

}  // namespace
}  // namespace norvane::app
