/*
 * Runs the settings store against a real config.json in a temporary folder. Tests change settings
 * through one Store, then look at the raw file or open a second Store on the same folder, so that
 * memory and disk are checked separately. Other tests write the file by hand first, to see which
 * contents load, which are mended with defaults and which are refused. A change is applied in
 * memory and then the whole state is saved, a rule that the failed-save and many-threads tests
 * depend on.
 */
#include "config/config.h"

#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/paths.h"

using namespace norvane;
using namespace norvane::config;
namespace fs = std::filesystem;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not there yet: opening makes it.
    dir_ = tmp_.path() / "config";
  }
  // Each call builds a new Store from what is on disk, which is how tests reread an earlier
  // store's work. A failed open is recorded with its text and comes back as null.
  std::unique_ptr<Store> open() {
    auto s = Store::NewStoreAt(dir_, log_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  // Gives the bytes on disk, not the store's memory. The file must exist, so call this only after
  // a save or write().
  std::string file() { return *core::readFile(dir_ / "config.json"); }
  void write(const std::string& text) {
    // A test may write before it opens a store, when the folder is not there yet.
    fs::create_directories(dir_);
    ASSERT_TRUE(core::writeFileAtomic(dir_ / "config.json", text));
  }

  testutil::TempDir tmp_;
  fs::path dir_;
  core::Logger log_{[](std::string_view) {}};
};

TEST_F(ConfigTest, DefaultsWithoutFileAndNothingWritten) {
  auto s = open();
  auto p = s->GetPKCS11Settings();
  EXPECT_EQ(p.PollDays, 50);
  EXPECT_EQ(p.PollIntervalMinutes, 60);
  // With no folder chosen, the downloads path is derived from the config folder.
  EXPECT_EQ(s->DownloadsDir(), core::pathToUtf8(dir_ / "downloads"));
  EXPECT_TRUE(s->IgnoredCIFs().empty());
  // Opening makes the folder, but the defaults stay in memory until a change is saved.
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(ConfigTest, ExactFileForm) {
  auto s = open();
  // b2 goes in before a1, yet the file lists a1 first: keys are sorted, so the output does not
  // depend on the order of calls.
  config::DeviceRecord d{"b2", "Reader B", "eToken", "Firma B", true, "3B00", core::SysTime{}};
  ASSERT_TRUE(s->UpsertDevice(d));
  d.ID = "a1";
  // False is written by leaving the key out, as the a1 entry below shows. The friendly name is
  // then set equal to the hardware name, because on load a differing name without the flag counts
  // as confirmed and the reread device would not compare equal.
  d.FriendlyNameConfirmed = false;
  d.FriendlyName = "eToken";
  // This is 2025-12-15 10:00:00.123 UTC. The fraction is written only when there is one: the
  // default time of b2 comes out as 1970-01-01T00:00:00Z.
  d.LastSeen = core::SysTime{std::chrono::milliseconds(1765792800123)};
  ASSERT_TRUE(s->UpsertDevice(d));
  ASSERT_TRUE(s->UpdateLastMessageID("a1", "3001"));
  // The blanks around the code are trimmed before it becomes a key, so the file holds RO123.
  ASSERT_TRUE(s->SetCIFIgnored("  RO123 ", true));
  ASSERT_TRUE(s->SetCIFIgnored("100", true));
  ASSERT_TRUE(s->SetLastFetchUnix("softcert:ab", 5));
  sagaexport::IncasariConfig inc{true, {{"RO1", "Firma \"1\"", {{"emise", "FCT", "5311"}}}}};
  ASSERT_TRUE(s->SetSagaIncasari(inc));
  // Compared byte for byte, which pins indentation, key order and what is omitted: no slot or
  // auto_poll_enabled appears, since neither was set, while the pkcs11 poll defaults are written
  // out.
  EXPECT_EQ(file(), R"({
  "devices": {
    "a1": {
      "id": "a1",
      "reader": "Reader B",
      "hardware_name": "eToken",
      "friendly_name": "eToken",
      "atr": "3B00",
      "last_seen": "2025-12-15T10:00:00.123Z"
    },
    "b2": {
      "id": "b2",
      "reader": "Reader B",
      "hardware_name": "eToken",
      "friendly_name": "Firma B",
      "friendly_name_confirmed": true,
      "atr": "3B00",
      "last_seen": "1970-01-01T00:00:00Z"
    }
  },
  "pkcs11": {
    "poll_days": 50,
    "poll_interval_minutes": 60
  },
  "last_message_ids": {
    "a1": "3001"
  },
  "last_fetch_unix": {
    "softcert:ab": 5
  },
  "saga_incasari": {
    "genereaza": true,
    "firme": [
      {
        "cif": "RO1",
        "nume": "Firma \"1\"",
        "reguli": [
          {
            "directie": "emise",
            "serie": "FCT",
            "cont": "5311"
          }
        ]
      }
    ]
  },
  "ignored_cifs": {
    "100": true,
    "RO123": true
  }
})");
  // A second store reads back the same state and writes the same bytes.
  auto again = open();
  ASSERT_TRUE(again->SetAutoPollEnabled(false));
  // The second store has only the file to go on, so equality means no device field was lost on the
  // way.
  EXPECT_EQ(again->Devices(), s->Devices());
  EXPECT_EQ(again->SagaIncasari(), inc);
}

TEST_F(ConfigTest, LoadRulesAndUnknownKeysDropped) {
  // Neither device has the confirmed flag. The name of x differs from its hardware name, so it
  // loads as confirmed; that of y is the same, so it stays unconfirmed.
  write(R"({"devices":{"x":{"id":"x","hardware_name":"eToken","friendly_name":"Contabilitate"},
            "y":{"id":"y","hardware_name":"eToken","friendly_name":"eToken"}},
           "pkcs11":{"poll_days":-3,"poll_interval_minutes":0,"slot":0},
           "saga_incasari":{"genereaza":false,"firme":null},
           "future_key":{"a":1}})");
  auto s = open();
  EXPECT_TRUE(s->Device("x")->FriendlyNameConfirmed);
  EXPECT_FALSE(s->Device("y")->FriendlyNameConfirmed);
  auto p = s->GetPKCS11Settings();
  // The stored -3 and 0 are not usable for polling and give way to the defaults without failing
  // the load.
  EXPECT_EQ(p.PollDays, 50);
  EXPECT_EQ(p.PollIntervalMinutes, 60);
  // Slot 0 is a real choice and differs from no slot at all, so it must survive both loading and
  // saving.
  ASSERT_TRUE(p.Slot.has_value());
  EXPECT_EQ(*p.Slot, 0);
  // This one change rewrites the whole file from the loaded state. That is what drops future_key,
  // writes out the confirmation worked out for x and turns the null firme into an empty list.
  ASSERT_TRUE(s->SetAutoPollEnabled(true));
  std::string f = file();
  EXPECT_EQ(f.find("future_key"), std::string::npos);
  EXPECT_NE(f.find("\"friendly_name_confirmed\": true"), std::string::npos);
  EXPECT_NE(f.find("\"slot\": 0"), std::string::npos);
  EXPECT_NE(f.find("\"firme\": []"), std::string::npos);
}

TEST_F(ConfigTest, BadFileFailsAndIsNeverRewritten) {
  // In turn: broken syntax, a top level that is not an object, text in place of a number, and a
  // time that cannot be read.
  for (const std::string bad :
       {"{not json", "[1,2]", R"({"pkcs11":{"poll_days":"many"}})", R"({"devices":{"a":{"last_seen":"yesterday"}}})"}) {
    write(bad);
    auto s = Store::NewStoreAt(dir_, log_);
    ASSERT_FALSE(s) << bad;
    // The error names the file so that the user knows what to mend, and the unchanged bytes mean a
    // slip in a hand edit does not cost the other settings.
    EXPECT_NE(s.error().text().find(core::pathToUtf8(dir_ / "config.json")), std::string::npos) << s.error().text();
    EXPECT_EQ(file(), bad);
  }
}

TEST_F(ConfigTest, WrongMemberTypesFailAndTheFileIsKept) {
  // All valid JSON, with a member of the wrong type at varying depth. These fail where an
  // out-of-range number is replaced by its default; null too is refused for cif, though it is
  // accepted for firme.
  for (const std::string bad : {
           R"({"pkcs11":"nope"})",
           R"({"saga_incasari":42})",
           R"({"saga_incasari":{"genereaza":"da"}})",
           R"({"saga_incasari":{"firme":[{"cif":null,"nume":"F","reguli":[]}]}})",
           R"({"saga_incasari":{"firme":[{"cif":"RO1","reguli":[7]}]}})",
           R"({"saga_incasari":{"firme":{"cif":"RO1"}}})",
           R"({"devices":{"a":"reader"}})",
           R"({"last_message_ids":{"a":5}})",
           R"({"auto_poll_enabled":"yes"})",
       }) {
    write(bad);
    auto s = Store::NewStoreAt(dir_, log_);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().text().find("parse config"), std::string::npos) << s.error().text();
    EXPECT_EQ(file(), bad);
  }
}

TEST_F(ConfigTest, ReaderNamesThatAreNotUTF8AreSavedReplaced) {
  auto s = open();
  // Reader attribute bytes as some drivers report them: Latin-1, not UTF-8.
  config::DeviceRecord d{"r1", "Lecteur \xE9\xE0 1", "Cl\xE9", "", false, "3B", core::SysTime{}};
  ASSERT_TRUE(s->UpsertDevice(d));
  // An unrelated change saves the devices again, so one name that could not be written would block
  // this save as well.
  ASSERT_TRUE(s->SetAutoPollEnabled(true));
  auto again = open();
  ASSERT_TRUE(again);
  // Each bad byte becomes its own replacement character: E9 E0 gives two of them, and the plain
  // text around them is kept.
  EXPECT_EQ(again->Device("r1")->Reader, "Lecteur \uFFFD\uFFFD 1");
  EXPECT_EQ(again->Device("r1")->HardwareName, "Cl\uFFFD");
  EXPECT_TRUE(again->GetAutoPollEnabled());
}

TEST_F(ConfigTest, DeviceOperations) {
  auto s = open();
  // Calls that need a key refuse an empty one, and a company code of blanks counts as empty.
  // RemoveDevice is the exception: with nothing to remove it succeeds.
  EXPECT_EQ(s->UpsertDevice({}).error().text(), "device id required");
  EXPECT_EQ(s->UpdateFriendlyName("", "x").error().text(), "device id required");
  EXPECT_EQ(s->UpdateFriendlyName("nope", "x").error().text(), "device not found");
  EXPECT_EQ(s->UpdateLastMessageID("", "1").error().text(), "device id required");
  EXPECT_EQ(s->SetLastFetchUnix("", 1).error().text(), "device id required");
  EXPECT_EQ(s->SetSoftCertEnabled("", true).error().text(), "thumbprint required");
  EXPECT_EQ(s->SetCIFIgnored("   ", true).error().text(), "cif required");
  EXPECT_EQ(s->SetZarnUploadCIF("", true).error().text(), "cif required");
  EXPECT_TRUE(s->RemoveDevice(""));

  ASSERT_TRUE(s->UpsertDevice({"id1", "R1", "eToken", "Firma", true, "3B", core::now()}));
  // Empty names keep the stored ones; a stored confirmation is never lost.
  ASSERT_TRUE(s->UpsertDevice({"id1", "R2", "", "", false, "3C", core::now()}));
  auto d = *s->Device("id1");
  EXPECT_EQ(d.FriendlyName, "Firma");
  EXPECT_EQ(d.HardwareName, "eToken");
  EXPECT_TRUE(d.FriendlyNameConfirmed);
  EXPECT_EQ(d.Reader, "R2");
  EXPECT_EQ(d.ATR, "3C");
  // An explicit rename may clear the name, whereas the empty name in an upsert means keep the old
  // one.
  ASSERT_TRUE(s->UpdateFriendlyName("id1", ""));
  EXPECT_EQ(s->Device("id1")->FriendlyName, "");

  ASSERT_TRUE(s->UpdateLastMessageID("id1", "77"));
  // An empty message id deletes the entry; no empty string is stored.
  ASSERT_TRUE(s->UpdateLastMessageID("id1", ""));
  EXPECT_TRUE(s->LastMessageIDs().empty());
  ASSERT_TRUE(s->UpdateLastMessageID("id1", "78"));
  // The device's last message id goes with it, so a device added later under the same id does not
  // inherit an old position.
  ASSERT_TRUE(s->RemoveDevice("id1"));
  EXPECT_FALSE(s->Device("id1"));
  EXPECT_TRUE(s->LastMessageIDs().empty());
}

TEST_F(ConfigTest, SettingsCompaniesAndRules) {
  auto s = open();
  config::PKCS11Settings p;
  p.ModulePath = "/usr/lib/libeTPkcs11.so";
  p.Slot = 2;
  // Saving applies the same rule as loading: a poll_days of 0 reaches the file as 50.
  p.PollDays = 0;
  p.PollIntervalMinutes = -1;
  ASSERT_TRUE(s->UpdatePKCS11Settings(p));
  EXPECT_NE(file().find("\"poll_days\": 50"), std::string::npos);
  // The update replaces the settings as a whole, so an unset slot must clear the stored 2.
  p.Slot.reset();
  ASSERT_TRUE(s->UpdatePKCS11Settings(p));
  EXPECT_FALSE(s->GetPKCS11Settings().Slot);

  ASSERT_TRUE(s->SetCIFIgnored(" 123 ", true));
  // Lookups trim as well, tabs included, so a code matches however it was padded.
  EXPECT_TRUE(s->IsCIFIgnored("\t123  "));
  ASSERT_TRUE(s->SetCIFIgnored("123", false));
  EXPECT_FALSE(s->IsCIFIgnored("123"));

  ASSERT_TRUE(s->SetDownloadsDir("  /data/anaf  "));
  EXPECT_EQ(s->DownloadsDir(), "/data/anaf");
  // A blank folder means going back to the default.
  ASSERT_TRUE(s->SetDownloadsDir("   "));
  EXPECT_EQ(s->DownloadsDir(), s->DefaultDownloadsDir());

  // Removing RO1 must take both A and C, not just the first match, and leave B and D in order.
  // Setting the flag in between must not disturb the list.
  sagaexport::IncasariConfig inc{false, {{"RO1", "A", {}}, {"RO2", "B", {}}, {"RO1", "C", {}}, {" RO2", "D", {}}}};
  ASSERT_TRUE(s->SetSagaIncasari(inc));
  ASSERT_TRUE(s->SetSagaIncasariGenereaza(true));
  ASSERT_TRUE(s->RemoveSagaIncasariFirma("RO1"));
  auto got = s->SagaIncasari();
  EXPECT_TRUE(got.Genereaza);
  ASSERT_EQ(got.Firme.size(), 2u);
  EXPECT_EQ(got.Firme[0].Nume, "B");
  EXPECT_EQ(got.Firme[1].Nume, "D");
}

TEST_F(ConfigTest, RemovingACompanysReceiptRulesTakesEveryFormOfItsCode) {
  // Rules match invoices by the code's comparison form, so every entry that
  // would still match the removed company goes with it; other companies stay
  // in their order.
  auto s = open();
  // The comparison form ignores case, blanks, punctuation and the RO prefix. For RO1 that takes A,
  // C, D and F; RO12 is another number, and RO has no number left to compare.
  sagaexport::IncasariConfig inc{
      true,
      {{" ro1", "A", {}}, {"RO12", "B", {}}, {"RO 1", "C", {}}, {"1", "D", {}}, {"RO", "E", {}}, {"R.O-1", "F", {}}}};
  ASSERT_TRUE(s->SetSagaIncasari(inc));
  ASSERT_TRUE(s->RemoveSagaIncasariFirma("RO1"));
  std::vector<std::string> left;
  for (const auto& f : s->SagaIncasari().Firme) left.push_back(f.Nume);
  EXPECT_EQ(left, (std::vector<std::string>{"B", "E"}));
  // A code with nothing left once normalised removes only its exact entry.
  ASSERT_TRUE(s->RemoveSagaIncasariFirma("RO"));
  left.clear();
  for (const auto& f : s->SagaIncasari().Firme) left.push_back(f.Nume);
  EXPECT_EQ(left, (std::vector<std::string>{"B"}));
  // Saved as well as kept in memory.
  EXPECT_EQ(file().find("\"RO 1\""), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveKeepsValueInMemoryAndNextSaveWritesAll) {
  auto s = open();
  ASSERT_TRUE(s->SetAutoPollEnabled(true));
  // A non-empty folder where the file should be: the replacing rename fails.
  fs::remove(dir_ / "config.json");
  fs::create_directories(dir_ / "config.json" / "x");
  EXPECT_FALSE(s->SetCIFIgnored("999", true));
  // The change is not rolled back when its save fails, so the running program goes on with the
  // value the user chose.
  EXPECT_TRUE(s->IsCIFIgnored("999"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp left
  fs::remove_all(dir_ / "config.json");
  // A save of another setting writes the full state, which carries the 999 from the failed save to
  // disk.
  ASSERT_TRUE(s->SetZarnLastSync("2026-12-15T10:00:00Z"));
  EXPECT_NE(file().find("\"999\": true"), std::string::npos);
  EXPECT_NE(file().find("\"auto_poll_enabled\": true"), std::string::npos);
}

TEST_F(ConfigTest, UnwritableFolderFailsConstruction) {
  fs::create_directories(dir_);
  // A plain file where a parent folder should be blocks creation even for root, which permission
  // bits would not.
  ASSERT_TRUE(core::writeFileAtomic(dir_ / "blocker", "x"));
  auto s = Store::NewStoreAt(dir_ / "blocker" / "norvane", log_);
  EXPECT_FALSE(s);
}

TEST_F(ConfigTest, ConcurrentChangesAllReachTheFile) {
  auto s = open();
  {
    // Leaving this scope joins the threads, so every change is finished before the file is
    // reopened.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        // Four threads set 25 distinct codes each, 0-0 to 3-24. A save from a stale copy of the
        // state would lose some and leave fewer than 100.
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(s->SetZarnUploadCIF(fmt::format("{}-{}", t, i), true));
      });
  }
  auto again = open();
  EXPECT_EQ(again->GetZarnUploadCIFs().size(), 100u);
}

}  // namespace
