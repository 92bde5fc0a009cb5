/*
 * Tests the message store on real SQLite files in temporary folders: opening and upgrading,
 * upserts, lists and searches, labels, passwords, path rewriting, closing, and use from several
 * threads. The fixture opens a new store for each of its tests, and its helpers write batches and
 * reduce search results to ids. Expectations mostly go through the store's own calls; a Raw
 * connection to the same file reads or changes what those calls do not show. Many results are
 * compared as lists of ids in order, so the ISO times given to the messages matter: they decide
 * the order.
 */
#include "db/store.h"

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"
#include "raw_db.h"

namespace norvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Builds a message from the fields that tests vary. Details is made from m.ID and not from id,
// which has been moved from by then. The device fields, UploadedAt and ZarnSyncedAt keep their
// defaults until a test sets them.
Message msg(std::string id, std::string type, std::string cif, std::string iso, std::string path = "") {
  Message m;
  m.ID = std::move(id);
  m.Type = std::move(type);
  m.CIF = std::move(cif);
  m.Details = "detalii " + m.ID;
  m.CreatedAt = "01.03.2024 10:00:00";
  m.CreatedAtISO = std::move(iso);
  m.DownloadPath = std::move(path);
  return m;
}

// Takes any list whose elements have an ID, whether that is a string or a view. emplace_back
// builds an owning string from either, so the result may outlive the list it came from, as it does
// when a temporary is passed.
template <class List>
std::vector<std::string> ids(const List& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.ID);
  return out;
}

// Each test works in its own temporary folder, with a store opened in the subfolder "cfg", which
// the store has to make itself.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use store without
  // checking it first.
  void SetUp() override {
    auto s = Store::NewStore(dir.path() / "cfg");
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  fs::path file() const { return dir.path() / "cfg" / "norvane.db"; }
  // A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs
  // on. The list of new messages is dropped, so tests that need it call the store directly.
  void upsert(const std::string& dev, std::vector<Message> ms) {
    auto r = store->UpsertMessages(dev, std::move(ms));
    ASSERT_TRUE(r) << r.error().text();
  }
  // Filters left out are passed as empty strings, which mean no filter. A failing search is
  // reported here and then gives an empty list, so the caller's comparison can still run.
  std::vector<std::string> search(const std::string& q, const std::string& cif = "", const std::string& type = "",
                                  const std::string& from = "", const std::string& to = "") {
    auto r = store->SearchMessages(q, cif, type, from, to);
    EXPECT_TRUE(r) << r.error().text();
    return r ? ids(*r) : std::vector<std::string>{};
  }

  // The order of these two matters: members are destroyed in reverse, so the store lets go of its
  // file before the folder is destroyed.
  testutil::TempDir dir;
  std::unique_ptr<Store> store;
};

// Pins the schema by name, so adding, dropping or renaming a table, trigger, index or column means
// changing the expectations here. WAL mode is recorded in the database file itself, which is why a
// second connection can see it.
TEST_F(StoreTest, OpensInWalModeWithSchema) {
  Raw raw(file());
  EXPECT_THAT(raw.column("PRAGMA journal_mode"), ElementsAre("wal"));
  // In LIKE an underscore stands for any one character, so an unescaped 'message_%' would match
  // "messages" too and drop it from this list. The text index and the summary tables are left out
  // here and looked at by the queries that follow.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'messages_text%' "
                         "AND name NOT LIKE 'message\\_%' ESCAPE '\\' ORDER BY name"),
              ElementsAre("cif_labels", "device_passwords", "devices", "messages"));
  // The text search's index and the summaries, kept by triggers.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger') AND "
                         "(name = 'messages_text' OR tbl_name = 'messages') AND name NOT LIKE 'idx_%' ORDER BY name"),
              ElementsAre("messages", "messages_summary_delete", "messages_summary_insert", "messages_summary_move",
                          "messages_summary_upload", "messages_text", "messages_text_delete", "messages_text_insert",
                          "messages_text_update"));
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'message\\_%' ESCAPE '\\' "
                         "ORDER BY name"),
              ElementsAre("message_companies", "message_months", "message_types"));
  // The prefix leaves out the indexes that SQLite makes by itself for primary keys, whose names
  // start with "sqlite_autoindex_".
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
              ElementsAre("idx_messages_cif", "idx_messages_cif_created", "idx_messages_created", "idx_messages_device",
                          "idx_messages_type", "idx_messages_type_created"));
  // The columns come in table order, and ElementsAre compares that order as well as the names.
  EXPECT_THAT(raw.column("SELECT name FROM pragma_table_info('messages')"),
              ElementsAre("id", "device_id", "type", "cif", "details", "created_at", "created_at_iso", "download_path",
                          "uploaded_at", "zarn_synced_at"));
  EXPECT_THAT(raw.column("PRAGMA foreign_keys"), ElementsAre("0"));
}

// Writes an older table by hand, with one row, and opens it through the store twice. The first
// opening has to add what is lacking without losing the row, the second has to accept the file
// that the first one left behind.
TEST(StoreOpen, UpgradesOldDatabaseAndReopens) {
  // Made before either column existed, and made between the two.
  for (std::string extra : {"", " uploaded_at TEXT NOT NULL DEFAULT '',"}) {
    SCOPED_TRACE(extra.empty() ? "neither column" : "uploaded_at only");
    testutil::TempDir dir;
    fs::path db = dir.path() / "norvane.db";
    {
      Raw raw(db);
      raw.exec(
          "CREATE TABLE messages (id TEXT NOT NULL, device_id TEXT NOT NULL, type TEXT NOT NULL DEFAULT '',"
          " cif TEXT NOT NULL DEFAULT '', details TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT '',"
          " created_at_iso TEXT NOT NULL DEFAULT '', download_path TEXT NOT NULL DEFAULT ''," +
          extra +
          " PRIMARY KEY (id, device_id));"
          "INSERT INTO messages (id, device_id, cif, created_at_iso, download_path)"
          " VALUES ('m1', 'dev', 'RO1', '2024-03-01T10:00:00Z', '/d/a.pdf');");
    }
    // m is read before the updates at the end of the round. Round 0 therefore sees both times
    // empty, and round 1 sees what round 0 wrote, which shows that opening the file again does not
    // reset the added columns.
    for (int round = 0; round < 2; ++round) {
      auto s = Store::NewStore(dir.path());
      ASSERT_TRUE(s) << "round " << round << ": " << s.error().text();
      auto m = (*s)->GetMessage("dev", "m1");
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->DownloadPath, "/d/a.pdf");
      // The rows from before are found by the text search too.
      auto found = (*s)->SearchMessages("ro1", "", "", "", "");
      ASSERT_TRUE(found);
      EXPECT_EQ(ids(*found), std::vector<std::string>{"m1"});
      EXPECT_EQ((*m)->UploadedAt, round == 0 ? "" : "2024-03-02T00:00:00Z");
      EXPECT_EQ((*m)->ZarnSyncedAt, round == 0 ? "" : "2024-03-03T00:00:00Z");
      ASSERT_TRUE((*s)->UpdateUploadedAtByPath("/d/a.pdf", "2024-03-02T00:00:00Z"));
      ASSERT_TRUE((*s)->UpdateZarnSyncedAt("dev", "m1", "2024-03-03T00:00:00Z"));
      ASSERT_TRUE((*s)->Close());
    }
    Raw raw(db);
    // The pattern needs the name to end in "at", so created_at_iso stays out. Both starting tables
    // must end up with the same three columns in the same order.
    EXPECT_THAT(raw.column("SELECT name FROM pragma_table_info('messages') WHERE name LIKE '%_at'"),
                ElementsAre("created_at", "uploaded_at", "zarn_synced_at"));
    // Read from the file after the last close, so the values are known to be stored and not just
    // held by the store.
    EXPECT_THAT(raw.column("SELECT uploaded_at || '|' || zarn_synced_at FROM messages"),
                ElementsAre("2024-03-02T00:00:00Z|2024-03-03T00:00:00Z"));
  }
}

// The schema's number is kept in the file; a file already at it is opened
// without any change to its schema.
TEST(StoreOpen, SchemaVersionIsRecordedAndAnUpToDateFileIsLeftAlone) {
  testutil::TempDir dir;
  {
    auto s = Store::NewStore(dir.path());
    ASSERT_TRUE(s) << s.error().text();
  }
  std::vector<std::string> schema;
  {
    Raw raw(dir.path() / "norvane.db");
    // user_version is a number SQLite keeps in the file for the application's own use and does not
    // interpret.
    EXPECT_THAT(raw.column("PRAGMA user_version"), ElementsAre("3"));
    schema = raw.column("SELECT sql FROM sqlite_master ORDER BY name");
    // A change the upgrade would undo if it ran again.
    raw.exec("DROP INDEX idx_messages_type");
  }
  auto s = Store::NewStore(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  Raw raw(dir.path() / "norvane.db");
  // One entry fewer than before means that the dropped index was not made again: the recorded
  // number was enough to skip the upgrade.
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name").size(), schema.size() - 1);
}

// A "messages" table of some other program: the opening fails and the file
// keeps exactly the tables it had.
TEST(StoreOpen, ForeignMessagesTableGetsNothingAdded) {
  testutil::TempDir dir;
  {
    Raw raw(dir.path() / "norvane.db");
    raw.exec("CREATE TABLE messages (sender TEXT, body TEXT); INSERT INTO messages VALUES ('a', 'b');");
  }
  auto s = Store::NewStore(dir.path());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("migrate: "));
  Raw raw(dir.path() / "norvane.db");
  // The query lists every kind of schema object, so a leftover index or trigger would fail the
  // test as much as a leftover table.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master ORDER BY name"), ElementsAre("messages"));
  EXPECT_THAT(raw.column("SELECT sender || body FROM messages"), ElementsAre("ab"));
  // A new SQLite file has 0 here. It must still be 0, or the next opening would take the file for
  // one that is already upgraded.
  EXPECT_THAT(raw.column("PRAGMA user_version"), ElementsAre("0"));
}

// Three openings that fail at different stages: making the folder, opening the file and upgrading
// the schema. The start of the error text tells which stage it was.
TEST(StoreOpen, Failures) {
  testutil::TempDir dir;
  // The folder cannot be made under a regular file.
  ASSERT_TRUE(core::writeFileAtomic(dir.path() / "plain", "x"));
  auto s = Store::NewStore(dir.path() / "plain" / "cfg");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("create config dir: "));

  // A file that is not SQLite is refused and left exactly as it was.
  fs::path other = dir.path() / "other";
  fs::create_directory(other);
  // The pattern starts with byte 7, while a SQLite file starts with the text "SQLite format 3", so
  // the header cannot pass. The content is compared byte for byte after the refused opening.
  std::string garbage(8192, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 31 + 7);
  ASSERT_TRUE(core::writeFileAtomic(other / "norvane.db", garbage));
  s = Store::NewStore(other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open database: file is not a database");
  EXPECT_EQ(*core::readFile(other / "norvane.db"), garbage);
  // The refusal must come before a write-ahead log is left beside the other program's file.
  EXPECT_FALSE(fs::exists(other / "norvane.db-wal"));

  // A schema that cannot be brought up to date.
  fs::path broken = dir.path() / "broken";
  fs::create_directory(broken);
  {
    Raw raw(broken / "norvane.db");
    // Here messages is a view. SQLite can add neither columns nor indexes to a view, so the
    // upgrade cannot get through.
    raw.exec("CREATE TABLE devices (id TEXT PRIMARY KEY); CREATE VIEW messages AS SELECT id FROM devices;");
  }
  s = Store::NewStore(broken);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), StartsWith("migrate: "));
}

// A profile folder with Romanian letters and spaces in its name: the
// database is opened there, and found there again, under that very name.
TEST(StoreOpen, FolderNamedWithRomanianLettersAndSpaces) {
  testutil::TempDir dir;
  // The name is converted from UTF-8 explicitly, because on Windows a path made from plain chars
  // is read in the system's code page. Neither folder level exists yet, so the store has to make
  // both.
  fs::path folder = dir.path() / core::pathFromUtf8("Societatea Ștefan și Fiii ță") / "cfg";
  {
    auto s = Store::NewStore(folder);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->UpsertMessages("dev", {msg("m1", "FACTURA PRIMITA", "RO1", "2024-03-01T10:00:00Z")}));
    ASSERT_TRUE((*s)->Close());
  }
  ASSERT_TRUE(fs::is_regular_file(folder / "norvane.db"));
  auto s = Store::NewStore(folder);
  ASSERT_TRUE(s) << s.error().text();
  auto m = (*s)->GetMessage("dev", "m1");
  ASSERT_TRUE(m && *m);
  Raw raw(folder / "norvane.db");
  EXPECT_THAT(raw.column("SELECT id FROM messages"), ElementsAre("m1"));
}

// Upserts one message twice for the four pairs of empty and filled values. An incoming value
// replaces the stored one, while an empty one leaves it alone: "A" then "" stays "A", "A" then "B"
// becomes "B". The type, company, details and ISO time are taken from the second upsert in each
// case.
TEST_F(StoreTest, UpsertNeverForgetsDownloadForwardingOrSync) {
  struct Case {
    std::string stored, incoming, want;
  };
  for (auto [stored, incoming, want] :
       std::vector<Case>{{"", "", ""}, {"A", "", "A"}, {"", "B", "B"}, {"A", "B", "B"}}) {
    SCOPED_TRACE(stored + "->" + incoming);
    auto first = msg("m", "T1", "RO1", "2024-03-01T10:00:00Z", stored);
    first.UploadedAt = stored;
    first.ZarnSyncedAt = stored;
    upsert("dev", {first});
    auto again = msg("m", "T2", "RO2", "2024-03-02T10:00:00Z", incoming);
    again.UploadedAt = incoming;
    again.ZarnSyncedAt = incoming;
    again.Details = "new details";
    upsert("dev", {again});
    auto got = store->GetMessage("dev", "m");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->DownloadPath, want);
    EXPECT_EQ((*got)->UploadedAt, want);
    EXPECT_EQ((*got)->ZarnSyncedAt, want);
    EXPECT_EQ((*got)->Type, "T2");
    EXPECT_EQ((*got)->CIF, "RO2");
    EXPECT_EQ((*got)->Details, "new details");
    EXPECT_EQ((*got)->CreatedAtISO, "2024-03-02T10:00:00Z");
    // Each case uses the same id, so the row has to go before the next one; by now it belongs to
    // RO2. Otherwise the case that stores "" first would start from the "A" kept by the case
    // before it.
    ASSERT_TRUE(store->RemoveCIF("RO2"));
  }
}

// Changes one column per step and compares the whole message after each. This catches an upsert
// that misses a change in a single column as well as one that disturbs the others.
TEST_F(StoreTest, UpsertTakesEachSingleChangedColumn) {
  auto base = msg("m", "T", "RO1", "2024-03-01T10:00:00Z");
  upsert("dev", {base});
  std::vector<std::pair<const char*, std::function<void(Message&)>>> changes = {
      {"type", [](Message& m) { m.Type = "T2"; }},
      {"cif", [](Message& m) { m.CIF = "RO2"; }},
      {"details", [](Message& m) { m.Details = "other"; }},
      {"created_at", [](Message& m) { m.CreatedAt = "02.03.2024 10:00:00"; }},
      {"created_at_iso", [](Message& m) { m.CreatedAtISO = "2024-03-02T10:00:00Z"; }},
      {"download_path", [](Message& m) { m.DownloadPath = "/p/m.pdf"; }},
      {"uploaded_at", [](Message& m) { m.UploadedAt = "2024-04-01T00:00:00Z"; }},
      {"zarn_synced_at", [](Message& m) { m.ZarnSyncedAt = "2024-04-02T00:00:00Z"; }},
  };
  Message want = base;
  want.DeviceID = "dev";
  // No device row exists for "dev", so the name read back is the device id.
  want.DeviceName = "dev";
  for (auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Message next = want;
    change(next);
    upsert("dev", {next});
    // The changes add up: the next step starts from this state, so it differs from the stored row
    // in its own column only.
    want = next;
    EXPECT_EQ(**store->GetMessage("dev", "m"), want);
  }
  // Listed again unchanged but without the local columns: all are kept.
  Message bare = want;
  bare.DownloadPath = bare.UploadedAt = bare.ZarnSyncedAt = "";
  upsert("dev", {bare});
  EXPECT_EQ(**store->GetMessage("dev", "m"), want);
}

TEST_F(StoreTest, UpsertMessagesReturnsNewOnesInOrder) {
  upsert("dev", {msg("b", "T", "RO1", "2024-03-01T00:00:00Z")});
  // The batch holds a new id, a known one, an empty one and another new one. Only the new ones
  // come back, in the order given and not sorted, so "c" stands before "a". The message without an
  // id is neither returned nor stored, as the list of all messages shows.
  auto r = store->UpsertMessages(
      "dev", {msg("c", "T", "RO1", ""), msg("b", "T", "RO1", ""), msg("", "T", "RO1", ""), msg("a", "T", "RO1", "")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(ids(*r), ElementsAre("c", "a"));
  // msg leaves DeviceID unset, so the store filled it in from the call's argument.
  for (auto& m : *r) EXPECT_EQ(m.DeviceID, "dev");
  auto all = store->GetAllMessages();
  ASSERT_TRUE(all);
  EXPECT_THAT(ids(*all), UnorderedElementsAre("a", "b", "c"));
  // Known for one source is still new for another.
  r = store->UpsertMessages("other", {msg("b", "T", "RO1", "")});
  ASSERT_TRUE(r);
  EXPECT_THAT(ids(*r), ElementsAre("b"));
}

TEST_F(StoreTest, FailingBatchStoresNothing) {
  upsert("dev", {msg("kept", "T", "RO1", "", "/p/kept.pdf")});
  {
    // The trigger refuses a single id, which makes the batch below fail in the middle. It stays in
    // the file afterwards, but does not touch other ids.
    Raw raw(file());
    raw.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
  }
  // A new row and a change of "kept" to RO9 come before the refused row. Only undoing the whole
  // batch leaves "kept" as the single row, still under RO1.
  auto r = store->UpsertMessages("dev", {msg("new1", "T", "RO1", ""), msg("kept", "T", "RO9", ""),
                                         msg("bad", "T", "RO1", ""), msg("new2", "T", "RO1", "")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("refused row"));
  auto all = store->GetAllMessages();
  ASSERT_TRUE(all);
  ASSERT_THAT(ids(*all), ElementsAre("kept"));
  EXPECT_EQ((*all)[0].CIF, "RO1");
  // The store goes on working after the rollback.
  upsert("dev", {msg("new1", "T", "RO1", "")});
}

// Three cases: a device row with a name gives that name, a row with an empty name gives an empty
// name, and no row at all falls back to the device id. The plain listing and the search must agree
// on this.
TEST_F(StoreTest, DeviceNameComesFromSourceRow) {
  auto now = core::now();
  ASSERT_TRUE(store->UpsertDevice({"named", "Token firma", "eToken 5110", now}));
  ASSERT_TRUE(store->UpsertDevice({"blank", "", "", now}));
  // The falling dates fix the order of the result, so index 0 is "named", 1 is "blank" and 2 is
  // "unknown".
  upsert("named", {msg("1", "T", "RO1", "2024-03-03T00:00:00Z")});
  upsert("blank", {msg("2", "T", "RO1", "2024-03-02T00:00:00Z")});
  upsert("unknown", {msg("3", "T", "RO1", "2024-03-01T00:00:00Z")});
  auto all = store->GetAllMessages();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].DeviceName, "Token firma");
  EXPECT_EQ((*all)[1].DeviceName, "");
  EXPECT_EQ((*all)[2].DeviceName, "unknown");

  auto found = store->SearchMessages("", "", "", "", "");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].DeviceName, "Token firma");
  EXPECT_EQ((*found)[1].DeviceName, "");
  EXPECT_EQ((*found)[2].DeviceName, "unknown");
}

// The search list keeps every row's texts in shared blocks: enough rows and
// long enough texts to fill several blocks and outgrow the reserved rows
// must come back exactly, also after the list has been moved.
TEST_F(StoreTest, SearchReturnsEveryFieldOfManyRows) {
  auto now = core::now();
  ASSERT_TRUE(store->UpsertDevice({"dev-a", "Token A", "", now}));
  std::vector<Message> a, b;
  // Row i lies i seconds after midnight, so i = 2999 gives 00:49:59. No two rows share a time,
  // which makes their order certain. The different remainders mix empty and filled fields, and the
  // details run from 0 to 299 letters.
  for (int i = 0; i < 3000; ++i) {
    auto m = msg(fmt::format("{:05d}", i), i % 3 ? "RECIPISA" : "", fmt::format("RO{}", i % 7),
                 fmt::format("2024-01-01T{:02d}:{:02d}:{:02d}Z", i / 3600, i / 60 % 60, i % 60),
                 i % 5 ? fmt::format("/down/ș{}/{}.pdf", i, std::string(std::size_t(i % 97), 'x')) : "");
    m.Details = std::string(std::size_t(i % 300), char('a' + i % 26));
    m.CreatedAt = fmt::format("01.01.2024 {}", i);
    if (i % 4 == 0) m.UploadedAt = "2024-02-01T00:00:00Z";
    if (i % 6 == 0) m.ZarnSyncedAt = "2024-02-02T00:00:00Z";
    // These two fields are set to what the search should return: "dev-a" has a device row named
    // "Token A", "dev-b" has none and shows its id.
    m.DeviceID = i % 2 ? "dev-a" : "dev-b";
    m.DeviceName = i % 2 ? "Token A" : "dev-b";
    (i % 2 ? a : b).push_back(m);
  }
  upsert("dev-a", a);
  upsert("dev-b", b);

  auto found = store->SearchMessages("", "", "", "", "");
  ASSERT_TRUE(found);
  MessageList list = std::move(*found);
  ASSERT_EQ(list.size(), 3000u);
  std::vector<Message> want;
  for (auto* part : {&a, &b})
    for (auto& m : *part) want.push_back(m);
  // ISO times of the same width sort as text just as they do as dates. Newest come first, as in
  // the search.
  std::sort(want.begin(), want.end(),
            [](const Message& x, const Message& y) { return x.CreatedAtISO > y.CreatedAtISO; });
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(list[i].toMessage(), want[i]);
  }
  EXPECT_EQ(list.toMessages(), want);

  // Details hold a run of one letter, which is "a" when i is a multiple of 26. Row 52, for
  // example, has 52 of them and belongs to RO3, since 52 % 7 is 3. No type or company contains
  // "aaaa", so each hit must come from the details.
  auto some = store->SearchMessages("aaaa", "RO3", "", "", "");
  ASSERT_TRUE(some);
  for (auto m : *some) {
    EXPECT_EQ(m.CIF, "RO3");
    EXPECT_NE(m.Details.find("aaaa"), std::string_view::npos);
  }
  // Without this an empty result would pass, because the loop above would check nothing.
  EXPECT_FALSE(some->empty());
}

TEST_F(StoreTest, UpsertDeviceKeepsNamesUnlessGivenAndAlwaysTakesLastSeen) {
  // Times are stored in UTC with whole seconds. 09:00:00+02:00 becomes 07:00:00Z, and 08:30:00.750
  // is cut to 08:30:00 and not rounded up.
  auto t1 = *core::parseRFC3339("2024-03-05T08:30:00.750Z");
  auto t2 = *core::parseRFC3339("2024-03-06T09:00:00+02:00");
  ASSERT_TRUE(store->UpsertDevice({"d", "Nume", "HW", t1}));
  ASSERT_TRUE(store->UpsertDevice({"d", "", "", t2}));
  Raw raw(file());
  EXPECT_THAT(raw.column("SELECT friendly_name || '|' || hardware_name || '|' || last_seen FROM devices"),
              ElementsAre("Nume|HW|2024-03-06T07:00:00Z"));
  // t1 is earlier than the stored t2 and still replaces it: last_seen is the time given last, not
  // the latest time ever given.
  ASSERT_TRUE(store->UpsertDevice({"d", "Alt", "HW2", t1}));
  EXPECT_THAT(raw.column("SELECT friendly_name || '|' || hardware_name || '|' || last_seen FROM devices"),
              ElementsAre("Alt|HW2|2024-03-05T08:30:00Z"));
}

TEST_F(StoreTest, MessageListsAndSingleLookups) {
  upsert("d1", {msg("old", "T", "RO1", "2024-01-01T00:00:00Z", "/p/old.pdf"),
                msg("mid", "T", "RO1", "2024-02-01T00:00:00Z"), msg("new", "T", "RO2", "2024-03-01T00:00:00Z")});
  upsert("d2", {msg("x", "T", "RO1", "2024-04-01T00:00:00Z")});

  // Pending means that no download path is set, so "old" is missing here. The list runs from
  // newest to oldest.
  EXPECT_THAT(ids(*store->GetPendingMessages("d1")), ElementsAre("new", "mid"));
  // A limit of 0 means no limit; a positive one keeps the newest rows.
  EXPECT_THAT(ids(*store->GetMessagesByDevice("d1", 0)), ElementsAre("new", "mid", "old"));
  EXPECT_THAT(ids(*store->GetMessagesByDevice("d1", 2)), ElementsAre("new", "mid"));
  EXPECT_THAT(ids(*store->GetAllMessages()), ElementsAre("x", "new", "mid", "old"));

  // A message is identified by source and id together. "old" exists under d1 only, so the lookup
  // under d2 succeeds but holds no message.
  auto none = store->GetMessage("d2", "old");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto byPath = store->GetMessageByDownloadPath("/p/old.pdf");
  ASSERT_TRUE(byPath && *byPath);
  EXPECT_EQ((*byPath)->ID, "old");
  EXPECT_FALSE(*store->GetMessageByDownloadPath("/p/OLD.pdf"));
  // Messages not yet downloaded have an empty path, "mid" among them, and an empty argument must
  // not find one of those.
  EXPECT_FALSE(*store->GetMessageByDownloadPath(""));

  // Unlike a lookup, an update that finds no row is an error, with a code that callers can test
  // for.
  auto st = store->UpdateDownloadPath("d2", "old", "/p/y.pdf");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrMessageNotFound));
  EXPECT_EQ(st.error().text(), "message not found");
  ASSERT_TRUE(store->UpdateDownloadPath("d1", "mid", "/p/mid.pdf"));
  EXPECT_THAT(ids(*store->GetPendingMessages("d1")), ElementsAre("new"));

  // Several at once: the ones of another source or unknown are reported
  // and set nothing; the others are set.
  std::vector<DownloadPath> batch = {{"new", "/p/new.pdf"}, {"x", "/p/x.pdf"}, {"gone", "/p/g.pdf"}};
  auto missing = store->UpdateDownloadPaths("d1", batch);
  ASSERT_TRUE(missing) << missing.error().text();
  // The ids come back in the order of the batch. "x" does exist, but under d2, so for d1 it counts
  // as missing.
  EXPECT_THAT(*missing, ElementsAre("x", "gone"));
  EXPECT_EQ((*store->GetMessage("d1", "new"))->DownloadPath, "/p/new.pdf");
  EXPECT_EQ((*store->GetMessage("d2", "x"))->DownloadPath, "");
  EXPECT_THAT(ids(*store->GetPendingMessages("d1")), ElementsAre());

  // Forwarding marks every row of the path; an unknown or empty path is not found.
  upsert("d2", {msg("old", "T", "RO1", "2024-01-01T00:00:00Z", "/p/old.pdf")});
  ASSERT_TRUE(store->UpdateUploadedAtByPath("/p/old.pdf", "2024-05-01T00:00:00Z"));
  EXPECT_EQ((*store->GetMessage("d1", "old"))->UploadedAt, "2024-05-01T00:00:00Z");
  EXPECT_EQ((*store->GetMessage("d2", "old"))->UploadedAt, "2024-05-01T00:00:00Z");
  EXPECT_TRUE(store->UpdateUploadedAtByPath("/p/none.pdf", "t").error().is(ErrMessageNotFound));
  EXPECT_TRUE(store->UpdateUploadedAtByPath("", "t").error().is(ErrMessageNotFound));
  EXPECT_EQ((*store->GetMessage("d1", "new"))->UploadedAt, "");

  // Marking an unknown message as synced succeeds, while the path updates above report a missing
  // row.
  EXPECT_TRUE(store->UpdateZarnSyncedAt("nobody", "nothing", "t"));
  // This list runs from oldest to newest. "x" belongs to RO1 and is not synced either, but it has
  // no download path and is left out. "old" appears twice, once for each source.
  EXPECT_THAT(ids(*store->GetUnsyncedMessages("RO1")), ElementsAre("old", "old", "mid"));
  ASSERT_TRUE(store->UpdateZarnSyncedAt("d1", "old", "2024-06-01T00:00:00Z"));
  auto unsynced = *store->GetUnsyncedMessages("RO1");
  ASSERT_EQ(unsynced.size(), 2u);
  // The mark applies to one source's row: d1's "old" is gone from the list, d2's is still there.
  EXPECT_EQ(unsynced[0].DeviceID, "d2");
  EXPECT_EQ(unsynced[1].ID, "mid");
}

TEST_F(StoreTest, SearchMessages) {
  // The texts are chosen for the cases below: a percent sign, an underscore, quotes with SQL in
  // them, times on both sides of a month's end, and one message without a date.
  auto a = msg("a", "FACTURA TRIMISA", "RO100", "2024-03-31T23:59:59Z");
  a.Details = "Factura 50% discount";
  auto b = msg("b", "RECIPISA", "200", "2024-04-01T00:00:00Z");
  b.Details = "depunere d394";
  auto c = msg("c", "RECIPISA", "RO100", "");
  c.Details = "x_y";
  auto d = msg("d", "Mesaj", "300", "2024-02-10T08:00:00Z");
  d.Details = "O'Brien; DROP TABLE messages; --";
  upsert("dev", {a, b, c, d});

  struct Case {
    const char* name;
    std::string q, cif, type, from, to;
    std::vector<std::string> want;
  };
  // Without a date filter the order is b, a, d and then c, as an empty date sorts below any other.
  // The end date covers its whole day, so "2024-03-31" still takes in a at 23:59:59, and c as
  // well. A start date leaves c out. The query text is looked for in type, company and details,
  // while the company and type filters need an exact match.
  std::vector<Case> cases = {
      {"no filter", "", "", "", "", "", {"b", "a", "d", "c"}},
      {"ascii letters ignore case", "factura", "", "", "", "", {"a"}},
      {"diacritics compare exactly", "FĂCTURA", "", "", "", "", {}},
      {"matches cif", "ro1", "", "", "", "", {"a", "c"}},
      {"matches type", "recip", "", "", "", "", {"b", "c"}},
      {"percent is a wildcard", "%", "", "", "", "", {"b", "a", "d", "c"}},
      {"underscore is a wildcard", "x_y", "", "", "", "", {"c"}},
      {"underscore matches any one", "d_94", "", "", "", "", {"b"}},
      {"quotes and sql stay text", "O'Brien; DROP TABLE messages; --", "", "", "", "", {"d"}},
      {"comment opener stays text", "'--", "", "", "", "", {}},
      {"cif exact", "", "RO100", "", "", "", {"a", "c"}},
      {"cif not a pattern", "", "RO%", "", "", "", {}},
      {"type exact", "", "", "RECIPISA", "", "", {"b", "c"}},
      {"to includes last second and empty dates", "", "", "", "", "2024-03-31", {"a", "d", "c"}},
      {"from excludes empty dates", "", "", "", "2024-04-01", "", {"b"}},
      {"month", "", "", "", "2024-03-01", "2024-03-31", {"a"}},
      {"all together", "disc", "RO100", "FACTURA TRIMISA", "2024-03-01", "2024-03-31", {"a"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(search(tc.q, tc.cif, tc.type, tc.from, tc.to), tc.want);
  }
  // All four rows are still there after a query that spells out DROP TABLE.
  EXPECT_EQ(store->GetAllMessages()->size(), 4u);
}

TEST_F(StoreTest, CompanyListsAndLabels) {
  // Message 3 has neither type nor company and message 4 has no date; none of the lists below may
  // show an empty entry for them.
  upsert("d1", {msg("1", "B", "RO2", "2024-01-05T00:00:00Z"), msg("2", "A", "RO1", "2024-03-01T00:00:00Z"),
                msg("3", "", "", "2024-02-01T00:00:00Z"), msg("4", "A", "RO3", "")});
  upsert("d2", {msg("5", "C", "RO1", "2024-02-01T00:00:00Z")});
  upsert("d3", {msg("6", "C", "RO1", "2023-12-31T23:00:00Z")});

  EXPECT_THAT(*store->GetUniqueCIFs(), ElementsAre("RO1", "RO2", "RO3"));
  // The month is taken from the ISO text as it stands, so 2023-12-31T23:00:00Z counts as 2023-12
  // even where the local clock already shows January.
  EXPECT_THAT(*store->GetUniqueMonths(), ElementsAre("2024-03", "2024-02", "2024-01", "2023-12"));
  EXPECT_THAT(*store->GetUniqueTypes(), ElementsAre("A", "B", "C"));
  EXPECT_THAT(*store->DeviceIDsForCIF("RO1"), ElementsAre("d1", "d2", "d3"));
  EXPECT_THAT(*store->DeviceIDsForCIF("none"), ElementsAre());

  // A company without a label gives an empty text and not an error.
  EXPECT_EQ(*store->GetCIFLabel("RO1"), "");
  ASSERT_TRUE(store->SetCIFLabel("RO2", "Beta SRL"));
  // An empty label is set both where there was none and over an existing one. Either way the
  // company counts as unlabelled, so RO3 is listed below next to RO1, which was never given a
  // label.
  ASSERT_TRUE(store->SetCIFLabel("RO3", ""));
  ASSERT_TRUE(store->SetCIFLabel("RO3", "old"));
  ASSERT_TRUE(store->SetCIFLabel("RO3", ""));
  EXPECT_EQ(*store->GetCIFLabel("RO2"), "Beta SRL");
  EXPECT_THAT(*store->GetCIFsWithoutLabels(), UnorderedElementsAre("RO1", "RO3"));
}

TEST_F(StoreTest, CIFsWithLabelsCountsTimesAndOrder) {
  // The two times sit on different messages of one company. The last upload is the later of them,
  // whichever kind it is: 2024-03-06T09:00:00Z from the sync beats 2024-03-05T10:00:00Z from the
  // upload.
  auto up = msg("1", "T", "RO9", "2024-03-01T00:00:00Z");
  up.UploadedAt = "2024-03-05T10:00:00Z";
  auto sy = msg("2", "T", "RO9", "2024-03-02T00:00:00Z");
  sy.ZarnSyncedAt = "2024-03-06T09:00:00Z";
  upsert("d", {up, sy, msg("3", "T", "RO9", ""), msg("4", "T", "RO1", ""), msg("5", "T", "2", "2024-01-01T00:00:00Z"),
               msg("6", "T", "", "2024-01-01T00:00:00Z")});
  ASSERT_TRUE(store->SetCIFLabel("RO9", "Alfa"));
  ASSERT_TRUE(store->SetCIFLabel("RO1", "alfa"));  // byte order puts lower case after "B"
  ASSERT_TRUE(store->SetCIFLabel("2", ""));
  auto list = store->GetCIFsWithLabels();
  ASSERT_TRUE(list) << list.error().text();
  // Sorted by label in byte order, so the empty label comes first. RO9 counts three messages, and
  // the one without a date does not affect its last sync. The message without a company gets no
  // entry at all.
  EXPECT_THAT(*list, ElementsAre(CIFInfo{"2", "", 1, "2024-01-01T00:00:00Z", ""},
                                 CIFInfo{"RO9", "Alfa", 3, "2024-03-02T00:00:00Z", "2024-03-06T09:00:00Z"},
                                 CIFInfo{"RO1", "alfa", 1, "", ""}));
  // nlohmann::json sorts object keys by name, so the dumped text has a fixed order that can be
  // compared as a whole.
  nlohmann::json j = (*list)[1];
  EXPECT_EQ(
      j.dump(),
      R"({"cif":"RO9","label":"Alfa","last_sync":"2024-03-02T00:00:00Z","last_upload":"2024-03-06T09:00:00Z","message_count":3})");
}

TEST_F(StoreTest, RemoveCIFDeletesEverySourcesRowsAndReturnsPathsOnce) {
  // Both sources hold "m" with the same path, which must be returned once. "p" has no path and
  // adds nothing to the result.
  upsert("t1", {msg("m", "T", "RO1", "", "/d/RO1/m.pdf"), msg("n", "T", "RO1", "", "/d/RO1/n.pdf"),
                msg("p", "T", "RO1", "")});
  upsert("t2", {msg("m", "T", "RO1", "", "/d/RO1/m.pdf"), msg("k", "T", "RO2", "", "/d/RO2/k.pdf")});
  ASSERT_TRUE(store->SetCIFLabel("RO1", "Firma"));
  ASSERT_TRUE(store->SetCIFLabel("RO2", "Alta"));
  auto paths = store->RemoveCIF("RO1");
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_THAT(*paths, UnorderedElementsAre("/d/RO1/m.pdf", "/d/RO1/n.pdf"));
  EXPECT_THAT(ids(*store->GetAllMessages()), ElementsAre("k"));
  // The company's label goes with its messages, while the other company keeps both.
  EXPECT_EQ(*store->GetCIFLabel("RO1"), "");
  EXPECT_EQ(*store->GetCIFLabel("RO2"), "Alta");
  // Again: nothing left to find.
  paths = store->RemoveCIF("RO1");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
}

TEST_F(StoreTest, RewriteDownloadPathPrefix) {
  // Letters such as "ș" take two bytes in UTF-8. A rewrite that measured the prefix in bytes but
  // cut in characters, or the other way round, would damage the rest of the path.
  const std::string old = "/home/ștefan/Descărcări/norvane";
  upsert("d", {msg("1", "T", "RO1", "", old + "/Token_firma/2024-03-05/RASPUNS_1.pdf"),
               msg("2", "T", "RO1", "", old + "/Șef/ă.pdf"), msg("3", "T", "RO1", "", "/home/Ștefan/x.pdf"),
               msg("4", "T", "RO1", "", "/home/_tefan/x.pdf"), msg("5", "T", "RO1", "")});
  auto n = store->RewriteDownloadPathPrefix(old, "/mnt/arhivă");
  ASSERT_TRUE(n) << n.error().text();
  // Messages 1 and 2 begin with the prefix. The others lie in different folders or have no path,
  // and they are not counted.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ((*store->GetMessage("d", "1"))->DownloadPath, "/mnt/arhivă/Token_firma/2024-03-05/RASPUNS_1.pdf");
  EXPECT_EQ((*store->GetMessage("d", "2"))->DownloadPath, "/mnt/arhivă/Șef/ă.pdf");
  EXPECT_EQ((*store->GetMessage("d", "3"))->DownloadPath, "/home/Ștefan/x.pdf");

  // No wildcards, and letter case counts.
  EXPECT_EQ(*store->RewriteDownloadPathPrefix("/home/_tefan", "/z"), 1);
  EXPECT_EQ((*store->GetMessage("d", "3"))->DownloadPath, "/home/Ștefan/x.pdf");
  EXPECT_EQ(*store->RewriteDownloadPathPrefix("/HOME/", "/z/"), 0);
  EXPECT_EQ(*store->RewriteDownloadPathPrefix("%", "/z/"), 0);

  // Every path begins with an empty prefix, so a rewrite with one would change them all; it is
  // refused instead.
  auto empty = store->RewriteDownloadPathPrefix("", "/z");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "old prefix required");
}

TEST_F(StoreTest, PasswordRows) {
  // Reading a password that is not there is an error with its own code, whereas asking whether one
  // exists or deleting it succeeds.
  auto missing = store->GetDevicePassword("dev");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrPasswordNotFound));
  EXPECT_EQ(missing.error().text(), "password not found");
  EXPECT_FALSE(*store->HasDevicePassword("dev"));
  EXPECT_TRUE(store->DeleteDevicePassword("dev"));

  ASSERT_TRUE(store->SetDevicePassword("dev", "one"));
  // A second set replaces the first text, so a device has one password row at most.
  ASSERT_TRUE(store->SetDevicePassword("dev", "two"));
  EXPECT_EQ(*store->GetDevicePassword("dev"), "two");
  EXPECT_TRUE(*store->HasDevicePassword("dev"));

  // Conditional changes touch only the expected text.
  ASSERT_TRUE(store->ReplaceDevicePasswordIf("dev", "one", std::string("three")));
  // The call before succeeded although "one" did not match the stored "two". Its status alone does
  // not tell whether anything changed.
  EXPECT_EQ(*store->GetDevicePassword("dev"), "two");
  ASSERT_TRUE(store->ReplaceDevicePasswordIf("dev", "two", std::string("three")));
  EXPECT_EQ(*store->GetDevicePassword("dev"), "three");
  // With std::nullopt as the new value the row is deleted, under the same condition: "two" no
  // longer matches and the row stays, "three" matches and it goes.
  ASSERT_TRUE(store->ReplaceDevicePasswordIf("dev", "two", std::nullopt));
  EXPECT_TRUE(*store->HasDevicePassword("dev"));
  ASSERT_TRUE(store->ReplaceDevicePasswordIf("dev", "three", std::nullopt));
  EXPECT_FALSE(*store->HasDevicePassword("dev"));
}

// Calls the store's methods after a close and expects ErrClosed from each, never an empty result
// that could pass for a real answer. A new method that queries the database belongs in this list.
TEST_F(StoreTest, EveryCallFailsAfterClose) {
  upsert("d", {msg("1", "T", "RO1", "2024-03-01T00:00:00Z", "/p.pdf")});
  ASSERT_TRUE(store->Close());
  std::vector<std::pair<const char*, core::Status>> calls;
  // Reduces results of different types to a plain Status, so that they fit in one list. The value
  // is dropped and the error is kept for the check below.
  auto st = [](auto r) -> core::Status {
    if (r) return {};
    return core::fail(r.error());
  };
  calls.emplace_back("UpsertDevice", store->UpsertDevice({"d", "", "", core::now()}));
  calls.emplace_back("UpsertMessages", st(store->UpsertMessages("d", {msg("2", "T", "RO1", "")})));
  calls.emplace_back("GetPendingMessages", st(store->GetPendingMessages("d")));
  calls.emplace_back("GetMessagesByDevice", st(store->GetMessagesByDevice("d", 0)));
  calls.emplace_back("GetAllMessages", st(store->GetAllMessages()));
  calls.emplace_back("GetMessage", st(store->GetMessage("d", "1")));
  calls.emplace_back("GetMessageByDownloadPath", st(store->GetMessageByDownloadPath("/p.pdf")));
  calls.emplace_back("UpdateDownloadPath", store->UpdateDownloadPath("d", "1", "/q.pdf"));
  calls.emplace_back("UpdateUploadedAtByPath", store->UpdateUploadedAtByPath("/p.pdf", "t"));
  calls.emplace_back("UpdateZarnSyncedAt", store->UpdateZarnSyncedAt("d", "1", "t"));
  calls.emplace_back("GetUnsyncedMessages", st(store->GetUnsyncedMessages("RO1")));
  calls.emplace_back("SearchMessages", st(store->SearchMessages("", "", "", "", "")));
  calls.emplace_back("RewriteDownloadPathPrefix", st(store->RewriteDownloadPathPrefix("/p", "/q")));
  calls.emplace_back("GetUniqueCIFs", st(store->GetUniqueCIFs()));
  calls.emplace_back("GetUniqueMonths", st(store->GetUniqueMonths()));
  calls.emplace_back("GetUniqueTypes", st(store->GetUniqueTypes()));
  calls.emplace_back("DeviceIDsForCIF", st(store->DeviceIDsForCIF("RO1")));
  calls.emplace_back("GetCIFsWithLabels", st(store->GetCIFsWithLabels()));
  calls.emplace_back("GetCIFsWithoutLabels", st(store->GetCIFsWithoutLabels()));
  calls.emplace_back("SetCIFLabel", store->SetCIFLabel("RO1", "x"));
  calls.emplace_back("GetCIFLabel", st(store->GetCIFLabel("RO1")));
  calls.emplace_back("RemoveCIF", st(store->RemoveCIF("RO1")));
  calls.emplace_back("GetDevicePassword", st(store->GetDevicePassword("d")));
  calls.emplace_back("SetDevicePassword", store->SetDevicePassword("d", "x"));
  calls.emplace_back("DeleteDevicePassword", store->DeleteDevicePassword("d"));
  calls.emplace_back("HasDevicePassword", st(store->HasDevicePassword("d")));
  calls.emplace_back("ReplaceDevicePasswordIf", store->ReplaceDevicePasswordIf("d", "x", std::nullopt));
  for (auto& [name, result] : calls) {
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().is(ErrClosed)) << name << ": " << result.error().text();
  }
  // Closing a second time is not an error.
  EXPECT_TRUE(store->Close());
  // Nothing was written after the close.
  Raw raw(file());
  // Message 1 still has its first path and there is no message 2, so neither the upsert nor the
  // path changes reached the file.
  EXPECT_THAT(raw.column("SELECT id || download_path FROM messages"), ElementsAre("1/p.pdf"));
}

TEST_F(StoreTest, CloseWaitsForRunningQueryAndHoldsBackNewOnes) {
  // The test takes the store's own lock, so it decides how long the pretended query lasts and
  // needs no slow query or sleep.
  RWLock& mu = store->lockForTesting();
  mu.lock_shared();  // a query in progress
  // Close blocks until the shared lock is released, so it has to run in another thread. The loop
  // below waits until it is seen queueing for the lock; without that, the checks could run before
  // the close had begun.
  auto closing = std::async(std::launch::async, [&] { return store->Close(); });
  while (mu.waitingWriters() == 0) std::this_thread::yield();
  // Shared holders normally do not shut each other out; the waiting writer is what makes this
  // fail. Otherwise a steady flow of queries could hold up the close without end.
  EXPECT_FALSE(mu.try_lock_shared());  // a new query waits behind the close
  // A wait of zero only asks whether the close has finished.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The lock must be released before get, which would otherwise wait forever for a close that
  // cannot proceed.
  mu.unlock_shared();
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(store->GetAllMessages().error().is(ErrClosed));
}

// Four threads share one store and mix writes with two kinds of query. The failures are counted in
// an atomic and checked once all threads have been joined.
TEST_F(StoreTest, ConcurrentQueriesAndChanges) {
  constexpr int kThreads = 4, kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread writes under its own source, so each upsert brings exactly one new message
        // even though the ids 0 to 39 repeat between threads.
        std::string dev = "dev" + std::to_string(t);
        auto r =
            store->UpsertMessages(dev, {msg(std::to_string(i), "T", "RO" + std::to_string(t), "2024-01-01T00:00:00Z")});
        if (!r || r->size() != 1) ++failures;
        if (!store->SearchMessages("RO", "", "", "", "")) ++failures;
        if (!store->GetCIFsWithLabels()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 40 rounds each leave 160 messages, none lost and none merged.
  EXPECT_EQ(store->GetAllMessages()->size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace norvane::db

namespace norvane::db {
namespace {

TEST_F(StoreTest, CIFMadeOfSpacesIsJustAnotherText) {
  upsert("d", {msg("1", "T", "RO1", "2024-01-01T00:00:00Z", "/p/1.pdf"), msg("2", "T", "   ", "", "/p/2.pdf")});
  // The company text is not trimmed. Three spaces match their own message only, one space matches
  // nothing, and neither turns into the empty text that means no filter.
  EXPECT_THAT(search("", "   "), ElementsAre("2"));
  EXPECT_THAT(search("", " "), ElementsAre());
  // Removal compares just as exactly: one space must not delete the messages filed under three.
  auto paths = store->RemoveCIF(" ");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
  paths = store->RemoveCIF("   ");
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre("/p/2.pdf"));
  EXPECT_THAT(ids(*store->GetAllMessages()), ElementsAre("1"));
}

// Two stores on one file stand for two processes: each waits for the
// other's write instead of failing with "database is locked".
TEST_F(StoreTest, SecondConnectionWaitsForWriter) {
  // This store has its own connection to the fixture's file, so the two can only keep out of each
  // other's way through SQLite's file locks.
  auto other = Store::NewStore(dir.path() / "cfg");
  ASSERT_TRUE(other) << other.error().text();
  std::atomic<int> failures{0};
  auto work = [&](Store& s, const std::string& dev) {
    for (int i = 0; i < 30; ++i) {
      std::vector<Message> batch;
      for (int k = 0; k < 20; ++k)
        batch.push_back(msg(std::to_string(i * 100 + k), "T", "RO1", "2024-01-01T00:00:00Z"));
      auto r = s.UpsertMessages(dev, std::move(batch));
      if (!r) {
        ++failures;
        ADD_FAILURE() << r.error().text();
      }
      if (!s.GetCIFsWithLabels()) ++failures;
    }
  };
  std::thread a(work, std::ref(*store), "a");
  std::thread b(work, std::ref(**other), "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // 2 sources with 30 batches of 20 messages each make 1200.
  EXPECT_EQ(store->GetAllMessages()->size(), 1200u);
}

}  // namespace
}  // namespace norvane::db

namespace norvane::db {
namespace {

// The text search gives exactly what LIKE '%text%' gives.
TEST_F(StoreTest, TextSearchAgreesWithLike) {
  std::vector<std::string> texts = {"Factura",
                                    "FACTURA nr. 12",
                                    "facturaș",
                                    "Științe",
                                    "științe",
                                    "STRASSE Straße",
                                    "a[b]c\\d",
                                    "O'Brien",
                                    "",
                                    "x",
                                    "RO12345678",
                                    "ro 123",
                                    "Ääkkönen",
                                    "\t tab",
                                    "abcabcabd",
                                    "ababab",
                                    "El a spus \"bună\" și a plecat",
                                    "cod RO 0012"};
  std::vector<Message> ms;
  // The offsets put each text into all three searched columns, in three different rows. Text 7,
  // for example, is the details of m7, the type of m4 and the company of m0. The dates are all
  // different, so the order of the results is certain.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto m = msg("m" + std::to_string(i), texts[(i + 3) % texts.size()], texts[(i + 7) % texts.size()],
                 fmt::format("2024-01-{:02d}T00:00:00Z", i + 1));
    m.Details = texts[i];
    ms.push_back(m);
  }
  upsert("d", ms);
  Raw raw(file());
  // The queries run from a single character to texts longer than the one they resemble. LIKE
  // ignores case for ASCII letters only, so "ȘTI" finds "Științe" but not "științe", and the
  // search must do the same.
  std::vector<std::string> queries = {
      "factura", "FACTURA", "ș", "Ș", "științe", "ȘTIINȚE", "strasse", "STRAßE", "ß", "[b]", "c\\d", "'", "o'b", "x",
      "r", "ro1", "RO 1", "ääk", "ÄÄK", "\t", " ", "abcabd", "abab", "bababab", "Factura nr. 12 and more", "\"bună\"",
      "s \"b", "\"", "ȘTI", "ști", "țe", "BUNĂ", "bun", "NR. 1", "ro 0", "abcabcabd", "bcabcab", "e\"\"",
      // Wildcards: the index may only narrow what LIKE reads.
      "fact_ra", "FACTURA%12", "ro_123", "abc%abd", "ab_bab", "%", "_", "ști_țe", "ști%ț", "x_", "a[b]%d", "o_brien",
      "s%\"b", "__", "fac%%ura"};
  size_t matched = 0;
  for (auto& q : queries) {
    SCOPED_TRACE(q);
    std::string quoted;
    // Doubles single quotes, as an SQL literal needs: "o'b" becomes "o''b". The wildcards are left
    // as they are, because the search gives them their LIKE meaning too.
    for (char c : q) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string like = "'%" + quoted + "%'";
    // The expected answer is a plain LIKE over the same three columns, newest first, run on the
    // separate connection without the text index.
    auto want = raw.column("SELECT id FROM messages WHERE type LIKE " + like + " OR cif LIKE " + like +
                           " OR details LIKE " + like + " ORDER BY created_at_iso DESC");
    EXPECT_EQ(search(q), want);
    matched += want.size();
  }
  // Two empty lists are equal as well, so this makes sure that the queries really found rows.
  EXPECT_GT(matched, 20u);
}

// The searches of a table the screen's own narrowing is checked against as
// well: each answer, in its order, including rows of the same moment (which
// follow their intake) and letters outside ASCII in every case form.
TEST_F(StoreTest, SearchAnswersTheSharedTable) {
  // NORVANE_SOURCE_DIR has to be defined by the build as a string, so that the table is read from
  // the source tree.
  auto text = core::readFile(fs::path(NORVANE_SOURCE_DIR) / "tests/fixtures/search/cases.json");
  ASSERT_TRUE(text) << text.error().text();
  auto table = nlohmann::json::parse(*text);
  std::vector<Message> ms;
  for (const auto& row : table.at("messages")) {
    // at throws when a key is missing, so an incomplete table ends the test and does not pass as
    // empty fields.
    auto m = msg(row.at("id"), row.at("type"), row.at("cif"), row.at("created_at_iso"));
    m.Details = row.at("details");
    ms.push_back(std::move(m));
  }
  // All rows go in with one upsert in the table's order, since that order decides between rows of
  // the same moment.
  upsert("d", ms);
  for (const auto& c : table.at("searches")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(search(c.at("query"), c.at("cif"), c.at("type"), c.at("from"), c.at("to")),
              c.at("ids").get<std::vector<std::string>>());
  }
}

// The text search stays right as rows are changed and removed: a listing
// that changes a message's texts, a company removed.
TEST_F(StoreTest, TextSearchFollowsChangesAndRemovals) {
  auto a = msg("a", "FACTURA", "RO100", "2024-03-01T00:00:00Z");
  a.Details = "prima versiune";
  auto b = msg("b", "RECIPISA", "RO200", "2024-03-02T00:00:00Z");
  b.Details = "depunere lunară";
  upsert("dev", {a, b});
  upsert("alt", {a});
  // The same message is stored for two sources, so it is found twice.
  EXPECT_EQ(search("versiune"), (std::vector<std::string>{"a", "a"}));
  a.Details = "a doua variantă";
  upsert("dev", {a});
  EXPECT_EQ(search("versiune"), std::vector<std::string>{"a"});  // the other source's row is unchanged
  // The query runs across a word boundary: any part of the text matches, not just whole words.
  EXPECT_EQ(search("doua vari"), std::vector<std::string>{"a"});
  // Takes away the rows of both sources, so neither the old text nor the new one may be found any
  // more.
  ASSERT_TRUE(store->RemoveCIF("RO100"));
  EXPECT_TRUE(search("versiune").empty());
  EXPECT_TRUE(search("doua").empty());
  // The other company's message must still be found. The query leaves out the final "ă", and the
  // rest differs from the stored text in ASCII case only.
  EXPECT_EQ(search("LUNAR"), std::vector<std::string>{"b"});
  EXPECT_EQ(search("ro2"), std::vector<std::string>{"b"});
  // Back again after removal, under the same identifiers.
  upsert("dev", {a});
  EXPECT_EQ(search("variant"), std::vector<std::string>{"a"});
}

// Filled without a count up front: the rows grow, texts of any length
// (none, and one larger than a huge page) land in blocks of their own.
TEST(MessageListTest, GrowsAndKeepsEveryText) {
  MessageList list;
  // 3 shifted left by 20 makes 3,145,728 letters.
  std::string big(std::size_t(3) << 20, 'z');
  const uint32_t named = list.addName("Token");
  // Adding a name again gives back its first number. Rows refer to names by number, so many rows
  // can share one name.
  EXPECT_EQ(list.addName("Token"), named);
  const uint32_t other = list.addName("Alt");
  for (int i = 0; i < 5000; ++i) {
    std::string id = std::to_string(i);
    std::string details = i == 4321 ? big : std::string(std::size_t(i % 50), 'd');
    // The texts go by position, in the order of the columns of the messages table: details are at
    // 4, the ISO time at 6 and the sync time at 9. The device name is not among them but is passed
    // as a number.
    std::string_view texts[10] = {id, "dev", "", "RO1", details, "", "2024", "", "", i % 2 ? "z" : ""};
    // The views point into strings that last for one round only. The list has to keep copies of
    // its own, or the checks after the loop would read freed memory.
    list.add(texts, i % 3 ? named : other);
  }
  ASSERT_EQ(list.size(), 5000u);
  MessageList moved;
  moved = std::move(list);
  // Language rules do not promise an empty source after a move, so this is a guarantee of the list
  // itself.
  EXPECT_TRUE(list.empty());
  // The first rows cover both device names and both sync values, 4321 holds the large text, and
  // 4999 is the last row.
  for (int i : {0, 1, 2, 4321, 4999}) {
    SCOPED_TRACE(i);
    MessageView v = moved[std::size_t(i)];
    EXPECT_EQ(v.ID, std::to_string(i));
    EXPECT_EQ(v.DeviceID, "dev");
    EXPECT_EQ(v.Type, "");
    EXPECT_EQ(v.CIF, "RO1");
    EXPECT_EQ(v.Details, i == 4321 ? big : std::string(std::size_t(i % 50), 'd'));
    EXPECT_EQ(v.CreatedAtISO, "2024");
    EXPECT_EQ(v.ZarnSyncedAt, i % 2 ? "z" : "");
    EXPECT_EQ(v.DeviceName, i % 3 ? "Token" : "Alt");
  }
  // Walking the iterators must reach as many rows as were added.
  EXPECT_EQ(std::distance(moved.begin(), moved.end()), 5000);
}

}  // namespace
}  // namespace norvane::db
