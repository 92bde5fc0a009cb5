/*
 * Checks how a download's place on disk is built from text that comes from outside: token names,
 * message types and message identifiers. The tests follow the path from the inside out, first the
 * cleaning of a single name, then the device folder with its fallbacks, then the full path with
 * its day folder and file name. The last tests work on a real temporary folder and also look at
 * permissions and at a folder that cannot be created.
 */
#include "storage/download_paths.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/strings.h"

namespace norvane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Dereferences the parse result unchecked, so it may be given well-formed timestamps only.
core::SysTime at(const char* rfc3339) {
  return *core::parseRFC3339(rfc3339);
}

TEST(SanitizeName, Table) {
  struct Case {
    std::string in, want;
  };
  // Trimming comes before dropping. In the invalid UTF-8 row the bad bytes stand at both ends, so
  // the spaces next to them are not trimmed and survive as underscores: "_bad_utf8_". Runs are not
  // merged either, as "a--b" gives "a__b". The row with a NUL passes its length, since a plain
  // literal would end after "nul".
  std::vector<Case> cases = {
      {"Token firma", "Token_firma"},
      {"  Token firma \t\n", "Token_firma"},
      {"\u00a0\u2003Token\u3000", "Token"},  // Unicode spaces trimmed at the ends
      {"a\u00a0b", "ab"},                    // and dropped inside
      {"RASPUNS SOLICITARE", "RASPUNS_SOLICITARE"},
      {"a-b_c d", "a_b_c_d"},
      {"a--b", "a__b"},
      {"Științe", "tiine"},
      {"ȘȚĂÎÂ", ""},
      {"../../etc/passwd", "etcpasswd"},
      {"..\\..\\x.pdf", "xpdf"},
      {"a/b.c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"tab\tinside", "tabinside"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"\xff\xfe bad utf8 \xc3", "_bad_utf8_"},
      {"123", "123"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << "input: " << core::quote(c.in);
}

TEST(DeviceDownloadDir, NameFallbacks) {
  struct Case {
    std::string id, name, want;
  };
  // The order of choice is the cleaned name, the cleaned identifier, the identifier as it is, and
  // last its bytes in hex. For "ș:ț" these are c8 99, 3a and c8 9b, hence "c8993ac89b". A dot
  // inside an identifier is accepted, but "ș." and ".." end in one and turn to hex.
  std::vector<Case> cases = {
      {"abc123", "Token firma", "/dl/Token_firma"},
      {"abc123", "", "/dl/abc123"},
      {"abc123", " \t ", "/dl/abc123"},
      {"softcert:ab12", "", "/dl/softcertab12"},
      {"abc123", "Științe", "/dl/tiine"},
      {"abc123", "ȘȚ.", "/dl/abc123"},  // cleans to nothing: the identifier as it is
      {"ș.ț", "ȘȚ.", "/dl/ș.ț"},
      // A character some system refuses in a name: never the identifier as is.
      {"ș:ț", "ȘȚ.", "/dl/c8993ac89b"},
      {"ș\\ț", "ȘȚ.", "/dl/c8995cc89b"},
      {"ș.", "", "/dl/c8992e"},
      {"../..", "", "/dl/2e2e2f2e2e"},  // never a path of its own
      {"..", "", "/dl/2e2e"},
  };
  for (auto& c : cases) EXPECT_EQ(DeviceDownloadDir("/dl", c.id, c.name), c.want) << c.id << " / " << c.name;
}

TEST(EnsureDownloadPath, LayoutAndFolders) {
  testutil::TempDir tmp;
  std::string dl = (tmp.path() / "downloads").string();
  struct Case {
    const char* name;
    std::string id, display, type, created, msgID, want;
  };
  // The day folder follows UTC: 00:30 on 6 March at +02:00 is 22:30 on 5 March. When type and
  // identifier both clean to nothing the time of day names the file, with the fraction cut off and
  // not rounded, so 07:08:09.9 gives 070809.
  std::vector<Case> cases = {
      // 10:30 Romanian time (UTC+2) on 5 March 2024.
      {"example", "d1", "Token firma", "RASPUNS SOLICITARE", "2024-03-05T10:30:00+02:00", "123",
       "Token_firma/2024-03-05/RASPUNS_SOLICITARE_123.pdf"},
      {"local day after, UTC day before", "d1", "Token firma", "T", "2024-03-06T00:30:00+02:00", "9",
       "Token_firma/2024-03-05/T_9.pdf"},
      {"separators from SPV dropped", "d1", "Token firma", "../x/y.z", "2024-03-05T10:00:00Z", "1/2.3",
       "Token_firma/2024-03-05/xyz_123.pdf"},
      {"type only", "d1", "", "FACTURA", "2024-03-05T10:00:00Z", "", "d1/2024-03-05/FACTURA.pdf"},
      {"identifier only", "d1", "", "ȘĂ", "2024-03-05T10:00:00Z", "77", "d1/2024-03-05/77.pdf"},
      {"both empty: time of day", "d1", "", ".", "2024-03-05T07:08:09.9Z", "/", "d1/2024-03-05/070809.pdf"},
      {"second token same cleaned name", "d2", "Token-firma", "T", "2024-03-05T10:00:00Z", "5",
       "Token_firma/2024-03-05/T_5.pdf"},
  };
  // The cases share one download folder, so later ones also show that folders already in place are
  // no error.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = EnsureDownloadPath(dl, c.id, c.display, c.type, at(c.created.c_str()), c.msgID);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, dl + "/" + c.want);
    EXPECT_TRUE(fs::is_directory(fs::path(*p).parent_path()));
    // The call makes the folders but leaves the file itself to the caller.
    EXPECT_FALSE(fs::exists(*p));
  }
  // None of these three existed before the loop, so their modes are the ones the function gave
  // them.
  for (auto dir : {dl, dl + "/Token_firma", dl + "/Token_firma/2024-03-05"}) {
    struct stat st = {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(EnsureDownloadPath, FolderThatCannotBeMade) {
  testutil::TempDir tmp;
  // A regular file takes the place of the device folder, so the error has to name that folder and
  // not the day folder below it.
  ASSERT_TRUE(core::writeFileAtomic(tmp.path() / "Token", "not a folder"));
  auto p = EnsureDownloadPath(tmp.path().string(), "id", "Token", "T", at("2024-03-05T10:00:00Z"), "1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "mkdir " + (tmp.path() / "Token").string() + ": Not a directory");
}

}  // namespace
}  // namespace norvane::storage
