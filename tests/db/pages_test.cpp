// The message list a page at a time, and the summaries the company list,
// the menus and the counts read: each checked against the whole list and a
// recount of the messages themselves.
#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "db/store.h"
#include "raw_db.h"

namespace norvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

struct Search {
  std::string query{}, cif{}, type{}, from{}, to{};
};

std::string key(const MessageView& m) {
  return fmt::format("{}:{}", m.ID, m.DeviceID);
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::NewStore(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  fs::path file() const { return dir.path() / "norvane.db"; }

  void upsert(const std::string& dev, std::vector<Message> ms) {
    auto r = store->UpsertMessages(dev, std::move(ms));
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<std::string> whole(const Search& s) {
    auto r = store->SearchMessages(s.query, s.cif, s.type, s.from, s.to);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> out;
    if (r)
      for (auto m : *r) out.push_back(key(m));
    return out;
  }

  // Every page of a search, from the first to the one without a next
  // cursor; the totals each page gave.
  std::vector<std::string> paged(const Search& s, int64_t limit, std::vector<int64_t>* totals = nullptr) {
    std::vector<std::string> out;
    std::string cursor;
    for (int pages = 0; pages < 10000; ++pages) {
      auto p = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, cursor, limit);
      EXPECT_TRUE(p) << p.error().text();
      if (!p) break;
      EXPECT_LE(p->rows.size(), static_cast<size_t>(limit));
      if (!p->next.empty()) {
        EXPECT_EQ(p->rows.size(), static_cast<size_t>(limit));
      }
      for (auto m : p->rows) out.push_back(key(m));
      if (totals) totals->push_back(p->total);
      if (p->next.empty()) break;
      cursor = p->next;
    }
    return out;
  }

  testutil::TempDir dir;
  std::unique_ptr<Store> store;
};

Message make(std::string id, std::string type, std::string cif, std::string iso, std::string details) {
  Message m;
  m.ID = std::move(id);
  m.Type = std::move(type);
  m.CIF = std::move(cif);
  m.CreatedAtISO = std::move(iso);
  m.Details = std::move(details);
  m.CreatedAt = "x";
  return m;
}

// An archive with what makes paging hard: many rows of one moment (over
// several pages), rows without a time, two sources holding the same
// message, a month boundary, texts in and out of ASCII, and search texts
// that need the wildcard path.
std::vector<std::pair<std::string, std::vector<Message>>> awkwardArchive() {
  const char* types[] = {"FACTURA TRIMISA", "FACTURA PRIMITA", "RECIPISA", "DECIZIE"};
  const char* cifs[] = {"RO100", "RO200", "300", ""};
  const char* words[] = {"Factura nr. 12", "Științe aplicate", "O'Brien 100%", "a_b \"citat\"", "ordin plată"};
  std::vector<Message> a, b;
  for (int i = 0; i < 120; ++i) {
    // Times: a block of 40 rows of one moment, rows at a month's edges, and
    // every tenth without a time.
    std::string iso;
    if (i % 10 == 9)
      iso = "";
    else if (i < 40)
      iso = "2025-03-05T08:00:00Z";
    else
      iso = fmt::format("2025-{:02d}-{:02d}T{:02d}:00:00Z", 1 + i % 4, i % 3 == 0 ? 1 : 28 + i % 3, i % 24);
    auto m =
        make(fmt::format("m{:03d}", i), types[i % 4], cifs[(i / 3) % 4], iso, fmt::format("{} #{}", words[i % 5], i));
    a.push_back(m);
    if (i % 7 == 0) b.push_back(m);
  }
  return {{"dev-a", a}, {"dev-b", b}};
}

const std::vector<Search> kSearches = {
    {},
    {"factura"},
    {"ȘTIINȚE"},
    {"a"},
    {"1"},
    {"ro"},
    {"o'b"},
    {"100%"},
    {"a_b"},
    {"%"},
    {"\"citat\""},
    {"nothing like this"},
    {"\xff\xfe"},
    {"", "RO100"},
    {"", "", "RECIPISA"},
    {"", "RO200", "FACTURA PRIMITA"},
    {"", "", "", "2025-03-01", "2025-03-31"},
    {"", "", "", "2025-02-15", ""},
    {"", "", "", "", "2025-02-28"},
    {"", "", "", "2025-01-29", "2025-03-05"},
    {"", "", "", "2025-01-01", "2025-04-30"},
    {"", "", "", "2025-13-01", "x"},
    {"", "RO100", "", "2025-01-01", "2025-02-28"},
    {"#1", "", "DECIZIE", "2025-01-01", ""},
    {"plat", "RO200"},
};

// Pages joined end to end are the whole list, for every search, page size
// and way of meeting the text (walking the time index to the end, asking
// the text index at once, or switching half-way).
TEST_F(PagesTest, PagesJoinedAreTheWholeList) {
  for (auto& [dev, ms] : awkwardArchive()) upsert(dev, ms);
  struct Plan {
    const char* name;
    int64_t budget;
  };
  for (Plan plan : {Plan{"walk", -1}, Plan{"index", 0}, Plan{"switch", 1}}) {
    store->setTextWalkBudgetForTesting(plan.budget);
    for (const auto& s : kSearches) {
      SCOPED_TRACE(fmt::format("{} q='{}' cif='{}' type='{}' {}..{}", plan.name, s.query, s.cif, s.type, s.from, s.to));
      auto want = whole(s);
      for (int64_t limit : {1, 7, 40, 1000}) {
        std::vector<int64_t> totals;
        EXPECT_THAT(paged(s, limit, &totals), ElementsAreArray(want)) << "limit " << limit;
        for (int64_t t : totals) EXPECT_EQ(t, s.query.empty() ? static_cast<int64_t>(want.size()) : -1);
      }
      // A jump to any row, and on from there by the cursor it gives.
      for (size_t at : {size_t{0}, size_t{1}, size_t{39}, want.size() / 2, want.size(), want.size() + 5}) {
        auto jumped = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, fmt::format("@{}", at), 7);
        ASSERT_TRUE(jumped) << jumped.error().text();
        std::vector<std::string> got;
        for (auto m : jumped->rows) got.push_back(key(m));
        for (std::string cursor = jumped->next; !cursor.empty();) {
          auto p = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, cursor, 7);
          ASSERT_TRUE(p) << p.error().text();
          for (auto m : p->rows) got.push_back(key(m));
          cursor = p->next;
        }
        EXPECT_THAT(got,
                    ElementsAreArray(std::vector<std::string>(want.begin() + std::min(at, want.size()), want.end())))
            << "from row " << at;
      }
      auto count = store->SearchMessagesCount(s.query, s.cif, s.type, s.from, s.to);
      ASSERT_TRUE(count) << count.error().text();
      EXPECT_EQ(*count, static_cast<int64_t>(want.size()));
    }
  }
}

// Messages that arrive between two pages: a cursor names a place in the
// order, so the rows already shown never come again and none of the rows
// that were still to come is skipped; new rows show only where the order
// puts them after the place reached.
TEST_F(PagesTest, CursorHoldsItsPlaceWhileMessagesArrive) {
  for (auto& [dev, ms] : awkwardArchive()) upsert(dev, ms);
  for (Search s : {Search{}, Search{"factura"}, Search{"", "RO100"}}) {
    SCOPED_TRACE(s.query + s.cif);
    auto before = whole(s);
    auto first = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, "", 25);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_FALSE(first->next.empty());
    std::vector<std::string> shown;
    for (auto m : first->rows) shown.push_back(key(m));
    std::string lastTime(first->rows[first->rows.size() - 1].CreatedAtISO);
    // Newer than everything, of the cursor's own moment, and older.
    upsert("dev-c",
           {make("new-top-" + s.cif + s.query, "FACTURA TRIMISA", "RO100", "2030-01-01T00:00:00Z", "factura"),
            make("new-same-" + s.cif + s.query, "FACTURA TRIMISA", "RO100", lastTime, "factura"),
            make("new-old-" + s.cif + s.query, "FACTURA TRIMISA", "RO100", "2001-01-01T00:00:00Z", "factura")});
    std::string cursor = first->next;
    std::vector<std::string> rest;
    while (!cursor.empty()) {
      auto p = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, cursor, 25);
      ASSERT_TRUE(p) << p.error().text();
      for (auto m : p->rows) rest.push_back(key(m));
      cursor = p->next;
    }
    // What the list is now, less the rows before the place reached.
    auto after = whole(s);
    auto at = std::find(after.begin(), after.end(), shown.back());
    ASSERT_NE(at, after.end());
    EXPECT_THAT(rest, ElementsAreArray(std::vector<std::string>(at + 1, after.end())));
    for (auto& k : shown) EXPECT_EQ(std::count(rest.begin(), rest.end(), k), 0) << k;
    for (size_t i = shown.size(); i < before.size(); ++i)
      EXPECT_EQ(std::count(rest.begin(), rest.end(), before[i]), 1) << before[i];
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "new-top-" + s.cif + s.query + ":dev-c"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "new-same-" + s.cif + s.query + ":dev-c"), 1);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "new-old-" + s.cif + s.query + ":dev-c"), 1);
  }
}

TEST_F(PagesTest, BadCursorsAndLimits) {
  for (auto& [dev, ms] : awkwardArchive()) upsert(dev, ms);
  auto first = store->SearchMessagesPage("factura", "", "", "", "", "", 5);
  ASSERT_TRUE(first);
  const std::string good = first->next;
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  flipped[5] = flipped[5] == 'a' ? 'b' : 'a';  // inside the search's digest
  const std::vector<std::string> bad = {"garbage",
                                        "c1.",
                                        "c1..",
                                        "c1.0123456789abcdef.1.",
                                        good.substr(0, good.size() - 1),
                                        flipped,
                                        "c1.0123456789abcdeg.1.32",
                                        good + "zz",
                                        "c1.0123456789abcdef.-1.32",
                                        "c1.0123456789abcdef.99999999999999999999.32",
                                        "c1.0123456789abcdef.1.3x",
                                        std::string(600, 'c'),
                                        std::string("c1.\0.1.", 7),
                                        "@",
                                        "@x",
                                        "@-1",
                                        "@1.5",
                                        "@99999999",
                                        "@10000001",
                                        " @1"};
  for (const auto& c : bad) {
    SCOPED_TRACE(c);
    auto p = store->SearchMessagesPage("factura", "", "", "", "", c, 5);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "invalid cursor");
  }
  // A cursor of another search, even one differing only in where a text ends.
  for (Search other : {Search{"factur"}, Search{"factura", "RO100"}, Search{"", "factura"},
                       Search{"factura", "", "", "", "2025-01-01"}}) {
    auto p = store->SearchMessagesPage(other.query, other.cif, other.type, other.from, other.to, good, 5);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "invalid cursor");
  }
  for (int64_t limit : {0, -1, -1000}) {
    auto p = store->SearchMessagesPage("", "", "", "", "", "", limit);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "invalid limit");
  }
  // A huge limit is capped, and the cap still pages.
  std::vector<Message> many;
  for (int i = 0; i < 1100; ++i) many.push_back(make(fmt::format("x{}", i), "T", "RO9", "2026-01-01T00:00:00Z", "d"));
  upsert("dev-x", many);
  auto big = store->SearchMessagesPage("", "", "", "", "", "", int64_t{1} << 40);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rows.size(), static_cast<size_t>(Store::kMaxPageLimit));
  EXPECT_FALSE(big->next.empty());
  EXPECT_EQ(big->total, 1100 + 120 + 18);
}

// The summaries the company list, the menus and the counts read, against a
// recount of the messages after every kind of change: listings (new rows,
// rows listed again with other texts, times or companies), forwardings and
// syncs recorded, a company removed and brought back.
TEST_F(PagesTest, SummariesEqualARecountAfterEveryChange) {
  Raw raw(file());
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    auto companies = store->GetCIFsWithLabels();
    ASSERT_TRUE(companies);
    std::vector<std::string> got;
    for (const auto& c : *companies)
      got.push_back(fmt::format("{}|{}|{}|{}|{}", c.CIF, c.Label, c.MessageCount, c.LastSync, c.LastUpload));
    EXPECT_THAT(got, ElementsAreArray(raw.column(
                         "SELECT g.cif, COALESCE(l.label, ''), g.n, g.last_sync, g.last_upload FROM ("
                         "SELECT cif, COUNT(*) AS n, COALESCE(MAX(created_at_iso), '') AS last_sync, "
                         "COALESCE(MAX(CASE WHEN uploaded_at <> '' OR zarn_synced_at <> '' "
                         "THEN MAX(uploaded_at, zarn_synced_at) END), '') AS last_upload "
                         "FROM messages WHERE cif <> '' GROUP BY cif) g LEFT JOIN cif_labels l ON l.cif = g.cif "
                         "ORDER BY CASE WHEN COALESCE(l.label, '') <> '' THEN l.label ELSE g.cif END, g.cif")));
    EXPECT_EQ(store->GetUniqueMonths().value_or(std::vector<std::string>{"failed"}),
              raw.column("SELECT DISTINCT substr(created_at_iso, 1, 7) AS m FROM messages WHERE created_at_iso <> '' "
                         "ORDER BY m DESC"));
    EXPECT_EQ(store->GetUniqueTypes().value_or(std::vector<std::string>{"failed"}),
              raw.column("SELECT DISTINCT type FROM messages WHERE type <> '' ORDER BY type"));
    EXPECT_EQ(store->GetUniqueCIFs().value_or(std::vector<std::string>{"failed"}),
              raw.column("SELECT DISTINCT cif FROM messages WHERE cif <> '' ORDER BY cif"));
    auto without = store->GetCIFsWithoutLabels();
    ASSERT_TRUE(without);
    std::ranges::sort(*without);
    EXPECT_EQ(*without, raw.column("SELECT DISTINCT m.cif FROM messages m LEFT JOIN cif_labels l ON l.cif = m.cif "
                                   "WHERE m.cif <> '' AND (l.cif IS NULL OR l.label = '') ORDER BY m.cif"));
    for (const auto& s : kSearches) {
      if (!s.query.empty()) continue;
      auto page = store->SearchMessagesPage(s.query, s.cif, s.type, s.from, s.to, "", 3);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->total, static_cast<int64_t>(whole(s).size())) << s.cif << s.type << s.from << s.to;
    }
  };

  std::mt19937 rng(29);
  const char* cifs[] = {"RO100", "RO200", "300", ""};
  const char* types[] = {"FACTURA", "RECIPISA", ""};
  auto randomMessage = [&](int id) {
    int month = static_cast<int>(rng() % 5);
    std::string iso = month == 4 ? "" : fmt::format("2025-0{}-{:02d}T10:00:00Z", month + 1, 1 + rng() % 28);
    auto m = make(fmt::format("r{}", id), types[rng() % 3], cifs[rng() % 4], iso, "d");
    if (rng() % 4 == 0) m.UploadedAt = fmt::format("2025-06-{:02d}T00:00:00Z", 1 + rng() % 28);
    if (rng() % 5 == 0) m.ZarnSyncedAt = fmt::format("2025-07-{:02d}T00:00:00Z", 1 + rng() % 28);
    m.DownloadPath = fmt::format("/d/{}.pdf", id);
    return m;
  };
  check("empty");
  ASSERT_TRUE(store->SetCIFLabel("RO200", "Beta SRL"));
  for (int round = 0; round < 6; ++round) {
    // A listing of new rows and of rows listed again with other texts.
    std::vector<Message> batch;
    for (int i = 0; i < 40; ++i) batch.push_back(randomMessage(static_cast<int>(rng() % 120)));
    upsert(round % 2 ? "dev-a" : "dev-b", batch);
    check(fmt::format("listing {}", round));
    // Forwardings and syncs recorded, earlier times over later ones too.
    for (int i = 0; i < 10; ++i) {
      int id = static_cast<int>(rng() % 120);
      (void)store->UpdateUploadedAtByPath(fmt::format("/d/{}.pdf", id),
                                          fmt::format("2025-0{}-01T00:00:00Z", 1 + rng() % 9));
      (void)store->UpdateZarnSyncedAt("dev-a", fmt::format("r{}", id),
                                      fmt::format("2025-0{}-02T00:00:00Z", 1 + rng() % 9));
    }
    check(fmt::format("forwardings {}", round));
    if (round % 2 == 1) {
      auto removed = store->RemoveCIF(cifs[round % 3]);
      ASSERT_TRUE(removed) << removed.error().text();
      check(fmt::format("removal {}", round));
    }
  }
  // Rows rewritten in place by hand (another release's program, a repair):
  // the triggers keep up with any change, not only the store's own.
  raw.exec("UPDATE messages SET created_at_iso = '2024-12-31T00:00:00Z' WHERE rowid % 3 = 0");
  raw.exec("UPDATE messages SET cif = 'RO777', uploaded_at = '' WHERE rowid % 5 = 0");
  raw.exec("DELETE FROM messages WHERE rowid % 4 = 0");
  check("rewritten by hand");
}

// A file of the release before the summaries gets them filled from its
// messages when opened.
TEST_F(PagesTest, UpgradeFillsTheSummariesFromTheMessages) {
  for (auto& [dev, ms] : awkwardArchive()) upsert(dev, ms);
  auto before = store->GetCIFsWithLabels();
  ASSERT_TRUE(before);
  auto months = store->GetUniqueMonths();
  ASSERT_TRUE(store->Close());
  {
    Raw raw(file());
    raw.exec(
        "DROP TABLE message_companies; DROP TABLE message_types; DROP TABLE message_months; "
        "DROP TRIGGER messages_summary_insert; DROP TRIGGER messages_summary_delete; "
        "DROP TRIGGER messages_summary_move; DROP TRIGGER messages_summary_upload; "
        "DROP INDEX idx_messages_cif_created; DROP INDEX idx_messages_type_created; "
        "CREATE INDEX idx_messages_cif_activity ON messages(cif, created_at_iso, uploaded_at, zarn_synced_at); "
        "PRAGMA user_version = 2;");
  }
  auto s = Store::NewStore(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->GetCIFsWithLabels().value_or(std::vector<CIFInfo>{}), *before);
  EXPECT_EQ((*s)->GetUniqueMonths().value_or(std::vector<std::string>{}), *months);
  Raw raw(file());
  EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_master WHERE name = 'idx_messages_cif_activity'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace norvane::db
