// The facade's token, message, document and company operations over a real
// configuration store and database in a temporary folder, and the
// company-name resolution over a scripted registry.
#include "app/spv_service.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../devices/test_support.h"
#include "../support/temp_dir.h"
#include "core/files.h"
#include "core/json.h"
#include "storage/protect.h"

namespace norvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Events can come from the resolution's thread while the test reads, so Emit and both readers take
// mu, and the readers return copies.
struct Recorder : core::Emitter {
  void Emit(const std::string& name, const json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<json> payloads(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

// A save dialog that answers what the test set, and remembers what it was asked.
struct ScriptedDialogs : core::Dialogs {
  core::Result<std::string> SaveFile(const core::SaveDialogOptions& o) override {
    asked = o;
    return answer;
  }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions&) override { return std::string(); }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions&) override { return std::string(); }
  // Empty text is how a dialog reports a cancelled choice, so a fresh script cancels until the
  // test sets a path or an error.
  core::Result<std::string> answer = std::string();
  std::optional<core::SaveDialogOptions> asked;
};

// Builds one row of fixed type and dates, with details that follow from the ID: m1 gives "Factura
// m1". An empty path stands for a message with no document on disk.
db::Message message(std::string id, std::string cif, std::string path = "") {
  db::Message m;
  m.ID = std::move(id);
  m.CIF = std::move(cif);
  m.Type = "FACTURA PRIMITA";
  m.Details = "Factura " + m.ID;
  m.CreatedAt = "01.03.2024 10:00:00";
  m.CreatedAtISO = "2024-03-01T08:00:00Z";
  m.DownloadPath = std::move(path);
  return m;
}

// Real stores in a temporary folder under a facade whose outside calls are scripted: the registry
// lookup, the wait between attempts and the request for a company's history. Each script writes
// down its calls so that tests can check them.
class SpvServiceTest : public ::testing::Test {
 protected:
  SpvServiceTest() : applog_(dir_.path() / "home"), log_() {
    auto c = config::Store::NewStoreAt(dir_.path() / "config", log_.logger());
    EXPECT_TRUE(c);
    cfg_ = std::move(*c);
    auto d = db::Store::NewStore(dir_.path() / "config");
    EXPECT_TRUE(d);
    db_ = std::move(*d);
    spv_ = std::make_unique<SpvService>(cfg_.get(), db_.get(), nullptr, log_.logger(), applog_.log());
    spv_->SetNameLookup([this](const std::vector<std::string>& cifs, const core::Context&) {
      std::lock_guard lk(mu_);
      asked_.push_back(cifs);
      // The call is recorded before the outcome is chosen, so asked_ counts failed attempts too.
      // With failures_ at 2, two calls fail and the third returns registry_.
      if (failures_ > 0) {
        --failures_;
        return core::Result<std::map<std::string, std::string>>(core::fail(std::string("registry down")));
      }
      return core::Result<std::map<std::string, std::string>>(registry_);
    });
    spv_->SetRetryWait([this](const core::Context&, std::chrono::seconds d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      // Returns at once, so no test sits through the real 10 and 20 seconds; false lets the next
      // attempt go ahead.
      return false;
    });
    spv_->SetHistoryRequest([this](const std::string& cif) {
      std::lock_guard lk(mu_);
      histories_.push_back(cif);
    });
  }
  ~SpvServiceTest() override {
    // The log is detached from the test's context first. spv_ is then reset by hand because its
    // callbacks use mu_, asked_ and the other fields declared after it, which would otherwise be
    // destroyed before it.
    applog_.log().SetContext({});
    spv_.reset();
  }

  // Starts the facade, as the window does, and waits for the resolution it
  // runs at start-up (a run of its own is then not mixed with it).
  void start() {
    // Everything is put into ctx_ before it is handed on, to the log as well as the facade: a log
    // sends its toasts through the emitter of its own context.
    ctx_.emitter = recorder_;
    ctx_.dialogs = dialogs_;
    applog_.log().SetContext(ctx_);
    spv_->Startup(ctx_);
  }
  void store(const std::string& source, std::vector<db::Message> ms) {
    auto r = db_->UpsertMessages(source, std::move(ms));
    ASSERT_TRUE(r) << r.error().text();
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / "downloads" / name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(core::writeFileAtomic(p, bytes));
    return p;
  }

  // Declared first, since applog_ is built from its path, and so destroyed last, after the stores
  // that keep their files in it.
  testutil::TempDir dir_;
  devices::testing::CapturedAppLog applog_;
  devices::testing::CapturedLog log_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<db::Store> db_;
  std::unique_ptr<SpvService> spv_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  core::AppContext ctx_;

  // Guards the script state below, because the facade can call the scripts from a thread other
  // than the test's.
  std::mutex mu_;
  std::map<std::string, std::string> registry_;
  int failures_ = 0;
  std::vector<std::vector<std::string>> asked_;
  std::vector<std::chrono::seconds> waits_;
  std::vector<std::string> histories_;  // under mu_
};

// The fixture passes null for the device manager. Listing then succeeds with nothing in it, while
// the calls that would change a device return an error.
TEST_F(SpvServiceTest, WithoutADeviceManager) {
  auto list = spv_->ListDevices();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(json(*list), json::array());
  auto st = spv_->StorePassword(std::string(40, 'a'), "1234");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "device manager not available");
  st = spv_->SetFriendlyName(std::string(40, 'a'), "Firma");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "device manager not available");
}

TEST_F(SpvServiceTest, RecordsForTheUIUseTheirKeys) {
  EXPECT_EQ(json(DeviceInfo{"ab", "Firma", "eToken", true, "2024-03-05T08:30:00Z"}),
            (json{{"id", "ab"},
                  {"friendly_name", "Firma"},
                  {"hardware_name", "eToken"},
                  {"has_password", true},
                  {"last_seen", "2024-03-05T08:30:00Z"}}));
  // The message carries only the device's id; device_name comes from this record's friendly name.
  ASSERT_TRUE(db_->UpsertDevice({"dev", "Tokenul meu", "eToken", core::now()}));
  auto m = message("m1", "RO1", "/d/m1.pdf");
  m.UploadedAt = "2024-03-02T00:00:00Z";
  store("dev", {m});
  auto r = spv_->SearchMessages("", "", "", "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(json(*r), json::array({{{"id", "m1"},
                                    {"device_id", "dev"},
                                    {"device_name", "Tokenul meu"},
                                    {"type", "FACTURA PRIMITA"},
                                    {"cif", "RO1"},
                                    {"details", "Factura m1"},
                                    {"created_at", "01.03.2024 10:00:00"},
                                    {"created_at_iso", "2024-03-01T08:00:00Z"},
                                    {"download_path", "/d/m1.pdf"},
                                    {"uploaded_at", "2024-03-02T00:00:00Z"},
                                    {"zarn_synced_at", ""}}}));

  // The list is sent as text written straight from the rows: the same text
  // as the value's, for outside text of every kind, in both modes.
  auto odd = message("m2", "RO\"2\\", "/d/ăș \x01\xFF.pdf");
  // The odd row holds a quote, a backslash, control characters, letters beyond ASCII, an emoji
  // above U+FFFF, which ASCII output must write as a surrogate pair, and bytes that are not valid
  // UTF-8: FF, and a C3 with no second byte.
  odd.Details = "Factură «x» \xF0\x9F\x93\x84\n\xC3";
  store("dev", {odd});
  r = spv_->SearchMessages("", "", "", "", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  for (bool ascii : {false, true}) {
    std::string text;
    writeJSON(text, *r, ascii);
    // jsonText over the converted value is the reference the direct writer must match byte for
    // byte, so a change to escaping has to be made on both sides.
    EXPECT_EQ(text, core::jsonText(json(*r), -1, ascii));
  }
  MessageInfoList none;
  std::string empty;
  writeJSON(empty, none, false);
  EXPECT_EQ(empty, "[]");
}

TEST_F(SpvServiceTest, GetMessagePDF) {
  std::string pdf = "%PDF-1.7\n\x00\x01\xff binary";
  pdf.push_back('\0');
  fs::path kept = file("a.pdf", pdf);
  fs::path gone = file("b.pdf", "%PDF-1.4");
  store("dev", {message("m1", "RO1", kept.string()), message("m2", "RO1"), message("m3", "RO1", gone.string())});
  // Removed only after the row is stored, so m3 names a file that is no longer there.
  fs::remove(gone);

  auto r = spv_->GetMessagePDF("dev", "m1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*storage::base64Decode(*r), pdf);
  EXPECT_EQ(*r, storage::base64Encode(pdf));

  // A row without a path, an unknown ID and a known ID under the wrong device get the same answer:
  // a message is found by device and ID together.
  for (auto [dev, id] : {std::pair{"dev", "m2"}, {"dev", "nope"}, {"other", "m1"}}) {
    SCOPED_TRACE(id);
    r = spv_->GetMessagePDF(dev, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "PDF not available");
  }
  r = spv_->GetMessagePDF("dev", "m3");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("failed to read PDF: "));
  EXPECT_THAT(r.error().text(), HasSubstr("No such file"));
}

TEST_F(SpvServiceTest, SaveFileAs) {
  start();
  fs::path src = file("Factura 12.pdf", "%PDF-1.7 doc");
  fs::path out = dir_.path() / "ales" / "copie.pdf";
  fs::create_directories(out.parent_path());

  auto st = spv_->SaveFileAs("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no source path provided");

  // Cancelled: nothing written, no error.
  ASSERT_TRUE(spv_->SaveFileAs(src.string()));
  ASSERT_TRUE(dialogs_->asked);
  EXPECT_EQ(dialogs_->asked->defaultFilename, "Factura 12.pdf");
  ASSERT_EQ(dialogs_->asked->filters.size(), 2u);
  EXPECT_EQ(dialogs_->asked->filters[0].displayName, "PDF");
  EXPECT_EQ(dialogs_->asked->filters[0].pattern, "*.pdf");
  EXPECT_EQ(dialogs_->asked->filters[1].displayName, "Toate fișierele");
  EXPECT_EQ(dialogs_->asked->filters[1].pattern, "*.*");
  EXPECT_FALSE(fs::exists(out));

  // Chosen: the bytes, replacing what was there, readable by others.
  ASSERT_TRUE(core::writeFileAtomic(out, "older and longer content", fs::perms(0600)));
  // out now holds longer text with mode 0600. The exact comparison below would show a leftover
  // tail if the file were not cut, and the mode shows that the old permissions are not kept.
  dialogs_->answer = out.string();
  ASSERT_TRUE(spv_->SaveFileAs(src.string()));
  EXPECT_EQ(*core::readFile(out), "%PDF-1.7 doc");
  struct stat sb = {};
  ASSERT_EQ(::stat(out.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  st = spv_->SaveFileAs((dir_.path() / "missing.pdf").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("failed to read source: "));

  // The target's folder is not created on the way; the write fails instead.
  dialogs_->answer = (dir_.path() / "no such folder" / "x.pdf").string();
  st = spv_->SaveFileAs(src.string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("failed to write file: "));

  // A failing dialog is an error, unlike the empty answer of a cancelled one.
  dialogs_->answer = core::fail(std::string("portal closed"));
  st = spv_->SaveFileAs(src.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "dialog error: portal closed");
}

TEST_F(SpvServiceTest, OpenFileHandsThePathOverAsIs) {
  std::vector<std::string> opened;
  // The opener decides on an empty path, so the facade must pass it on rather than refuse it
  // first; opened shows both calls arriving. The spaces and the semicolon show that the path is
  // neither quoted nor split.
  spv_->SetOpener([&](const std::string& p) -> core::Status {
    opened.push_back(p);
    if (p.empty()) return core::fail(std::string("no path given"));
    return {};
  });
  ASSERT_TRUE(spv_->OpenFile("/tmp/a b; rm -rf ~.pdf"));
  auto st = spv_->OpenFile("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no path given");
  EXPECT_THAT(opened, ElementsAre("/tmp/a b; rm -rf ~.pdf", ""));
}

TEST_F(SpvServiceTest, PersonalCodeComesFirstUntilItHasMessages) {
  store("dev", {message("m1", "RO2"), message("m2", "RO1")});
  ASSERT_TRUE(db_->SetCIFLabel("RO1", "Alfa SRL"));
  auto settings = cfg_->GetPKCS11Settings();
  settings.PersonalCNP = "1800101223344";
  ASSERT_TRUE(cfg_->UpdatePKCS11Settings(settings));

  auto list = spv_->GetCIFsWithLabels();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // With no messages the code is not among the stored companies, so it is added in front with a
  // default label, a count of 0 and empty dates.
  EXPECT_EQ((*list)[0], (db::CIFInfo{"1800101223344", "Personal", 0, "", ""}));
  EXPECT_EQ((*list)[1].CIF, "RO1");
  EXPECT_EQ((*list)[2].CIF, "RO2");

  ASSERT_TRUE(spv_->SetCIFLabel("1800101223344", "Eu"));
  EXPECT_EQ((*spv_->GetCIFsWithLabels())[0].Label, "Eu");

  store("dev", {message("m3", "1800101223344")});
  list = spv_->GetCIFsWithLabels();
  ASSERT_EQ(list->size(), 3u);
  // With a message the code is an ordinary entry and loses the first place: Alfa SRL, then Eu,
  // then the unnamed RO2.
  EXPECT_EQ((*list)[0].CIF, "RO1");
  EXPECT_EQ((*list)[1], (db::CIFInfo{"1800101223344", "Eu", 1, "2024-03-01T08:00:00Z", ""}));
  // The JSON library keeps object keys in alphabetical order, which fixes the expected text.
  EXPECT_EQ(
      json((*list)[1]).dump(),
      R"({"cif":"1800101223344","label":"Eu","last_sync":"2024-03-01T08:00:00Z","last_upload":"","message_count":1})");
}

TEST_F(SpvServiceTest, RemoveAndRestoreCompany) {
  start();
  std::vector<db::Message> ms;
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) {
    files.push_back(file(fmt::format("RO1/doc{}.pdf", i), "%PDF"));
    ms.push_back(message(fmt::format("m{}", i), "RO1", files.back().string()));
  }
  ms.push_back(message("m10", "RO1", files[0].string()));  // a second row for one document
  ms.push_back(message("keep", "RO2", file("RO2/other.pdf", "%PDF").string()));
  store("dev", ms);
  // A row under another device for the same document: RO1 now has 12 rows but 10 different paths.
  store("alt", {message("m0", "RO1", files[0].string())});
  ASSERT_TRUE(db_->SetCIFLabel("RO1", "Alfa SRL"));
  ASSERT_TRUE(cfg_->SetZarnUploadCIF("RO1", true));
  ASSERT_TRUE(cfg_->SetZarnUploadCIF("RO2", true));
  ASSERT_TRUE(cfg_->SetSagaIncasari({true, {{"RO1", "Alfa", {}}, {"RO2", "Beta", {}}}}));
  // A file that is already gone is not an obstacle: it still counts in the 10 reported below.
  fs::remove(files[3]);  // deleted by hand

  auto st = spv_->RemoveCompany("  ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cif required");

  // The code is trimmed, which is also why the blank one above counts as missing.
  ASSERT_TRUE(spv_->RemoveCompany(" RO1 "));
  for (auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir_.path() / "downloads/RO1")) << "folders stay";
  EXPECT_TRUE(fs::exists(dir_.path() / "downloads/RO2/other.pdf"));
  EXPECT_THAT(spv_->IgnoredCompanies(), ElementsAre("RO1"));
  // Either form of off is accepted: no entry, or an entry set to false.
  EXPECT_EQ(cfg_->GetZarnUploadCIFs().count("RO1") ? cfg_->GetZarnUploadCIFs().at("RO1") : false, false);
  EXPECT_TRUE(cfg_->GetZarnUploadCIFs().at("RO2"));
  ASSERT_EQ(cfg_->SagaIncasari().Firme.size(), 1u);
  EXPECT_EQ(cfg_->SagaIncasari().Firme[0].CIF, "RO2");
  EXPECT_THAT(*db_->GetUniqueCIFs(), ElementsAre("RO2"));
  EXPECT_EQ(*db_->GetCIFLabel("RO1"), "");
  // The name comes from a label that removal itself deletes, so it has to be read before the
  // deletion to appear in both log lines and the toast.
  EXPECT_EQ(applog_.count("[Companies] removing company Alfa SRL (RO1)\n"), 1);
  EXPECT_EQ(applog_.count("[Companies] removed company Alfa SRL (RO1): 10 files deleted\n"), 1);
  auto toasts = recorder_->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["id"], "companies");
  EXPECT_EQ(toasts[0]["message"], "Firma Alfa SRL a fost eliminată");
  EXPECT_EQ(toasts[0]["loading"], false);
  EXPECT_EQ(toasts[0]["persistent"], false);
  // The event is sent once and carries null, so a listener has to fetch the new state itself.
  EXPECT_EQ(recorder_->payloads("history-updated"), std::vector<json>{nullptr});
  EXPECT_TRUE(histories_.empty());

  // Again: every step repeats, nothing is found to delete. Unnamed now, the
  // company is named by its code.
  ASSERT_TRUE(spv_->RemoveCompany("RO1"));
  // The files to delete are found through the message rows, which the first removal took away, so
  // the count is 0 even though missing files are counted.
  EXPECT_EQ(applog_.count("[Companies] removed company RO1 (RO1): 0 files deleted\n"), 1);

  ASSERT_TRUE(spv_->RestoreCompany("RO1"));
  EXPECT_TRUE(spv_->IgnoredCompanies().empty());
  EXPECT_EQ(applog_.count("[Companies] restored company RO1\n"), 1);
  EXPECT_EQ(recorder_->payloads("history-updated").size(), 3u);
  // Restoring requests RO1's history again, because its messages were deleted with it.
  EXPECT_EQ(histories_, std::vector<std::string>{"RO1"});
  st = spv_->RestoreCompany(" ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cif required");
}

TEST_F(SpvServiceTest, FileThatCannotBeDeletedIsWarnedAboutAndTheRestGoesOn) {
  start();
  fs::path locked = file("ro/locked.pdf", "%PDF");
  fs::path free = file("free.pdf", "%PDF");
  store("dev", {message("a", "RO1", locked.string()), message("b", "RO1", free.string())});
  // Deleting a file needs write permission on its folder, not on the file, so 0500 on ro/ blocks
  // it while free.pdf, one level up, stays deletable.
  fs::permissions(locked.parent_path(), fs::perms(0500));
  // Root is not bound by permission bits, so the checks on the locked file are left out for it.
  bool root = ::geteuid() == 0;
  ASSERT_TRUE(spv_->RemoveCompany("RO1"));
  fs::permissions(locked.parent_path(), fs::perms(0700));
  EXPECT_FALSE(fs::exists(free));
  if (!root) {
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_EQ(applog_.count(fmt::format("[Companies] could not delete {}: Permission denied\n", locked.string())), 1);
    // The file that could not be deleted is left out of the count.
    EXPECT_EQ(applog_.count("[Companies] removed company RO1 (RO1): 1 files deleted\n"), 1);
  }
}

// The database belongs to Main, which closes it after every service has
// stopped; the facade's shutdown leaves it open.
TEST_F(SpvServiceTest, ShutdownLeavesTheDatabaseOpen) {
  store("dev", {message("1", "RO1")});
  start();
  spv_->Shutdown();
  // This write goes through only if Shutdown left the store open.
  store("dev", {message("2", "RO1")});
  auto cifs = db_->GetUniqueCIFs();
  ASSERT_TRUE(cifs) << cifs.error().text();
  EXPECT_THAT(*cifs, ElementsAre("RO1"));
}

TEST_F(SpvServiceTest, NameResolutionRetriesTwiceThenStoresTheNames) {
  store("dev", {message("1", "12345678"), message("2", "RO87654321"), message("3", "555")});
  // 555 already has a name, so two of the three codes are looked up.
  ASSERT_TRUE(db_->SetCIFLabel("555", "Deja numită"));
  registry_ = {{"12345678", "EXEMPLU SOFTWARE SRL"}, {"87654321", "CONTABILITATE DEMO SRL"}};
  // Attempts 1 and 2 fail and the third answers. The pause grows with each attempt, 10 then 20
  // seconds, as waits_ shows.
  failures_ = 2;
  ctx_.emitter = recorder_;
  spv_->Startup(ctx_);
  spv_.reset();  // waits for the resolution started with the facade

  EXPECT_EQ(log_.count("resolving company names for 2 CIFs"), 1);
  EXPECT_EQ(log_.count("ANAF registry lookup failed (attempt 1): registry down"), 1);
  EXPECT_EQ(log_.count("ANAF registry: retry 1 after 10s"), 1);
  EXPECT_EQ(log_.count("ANAF registry lookup failed (attempt 2): registry down"), 1);
  EXPECT_EQ(log_.count("ANAF registry: retry 2 after 20s"), 1);
  EXPECT_EQ(waits_, (std::vector<std::chrono::seconds>{std::chrono::seconds(10), std::chrono::seconds(20)}));
  ASSERT_EQ(asked_.size(), 3u);
  // The order of the codes within a request is not relied on, so a sorted copy is compared.
  auto sorted = asked_[2];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre("12345678", "RO87654321"));
  // One event covers the whole batch; the failed attempts send none.
  EXPECT_EQ(recorder_->payloads("cif-labels-updated"), std::vector<json>{nullptr});
}

TEST_F(SpvServiceTest, NameResolutionLabelsAndGivesUp) {
  store("dev", {message("1", "12345678"), message("2", "RO87654321"), message("3", "1800101223344")});
  registry_ = {{"12345678", "EXEMPLU SOFTWARE SRL"}, {"87654321", "CONTABILITATE DEMO SRL"}};
  ctx_.emitter = recorder_;
  auto settings = cfg_->GetPKCS11Settings();
  // The personal code gets its label locally, so it must not be among the codes sent to the
  // registry: two are asked for below, not three.
  settings.PersonalCNP = "1800101223344";
  ASSERT_TRUE(cfg_->UpdatePKCS11Settings(settings));
  {
    // Its destructor waits for the resolution it starts.
    SpvService spv(cfg_.get(), db_.get(), nullptr, log_.logger());
    spv.SetNameLookup([this](const std::vector<std::string>& cifs, const core::Context&) {
      std::lock_guard lk(mu_);
      asked_.push_back(cifs);
      return core::Result<std::map<std::string, std::string>>(registry_);
    });
    // spv_ is never started in this test, so the only background run is this one and the counts
    // below are exact.
    spv.Startup(ctx_);
  }
  EXPECT_EQ(*db_->GetCIFLabel("1800101223344"), "Personal");
  EXPECT_EQ(*db_->GetCIFLabel("12345678"), "EXEMPLU SOFTWARE SRL");
  // The registry names the bare number: the prefixed code stays unnamed
  // and is asked for again next time; the name is kept under the number.
  EXPECT_EQ(*db_->GetCIFLabel("RO87654321"), "");
  EXPECT_EQ(*db_->GetCIFLabel("87654321"), "CONTABILITATE DEMO SRL");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].size(), 2u);
  EXPECT_EQ(recorder_->payloads("cif-labels-updated").size(), 2u);  // the personal one, then the names

  // Three failures: giving up, nothing stored, no event.
  asked_.clear();
  failures_ = 3;
  recorder_->events.clear();
  // Called directly, so it has finished when it returns and needs no waiting. spv_ has the
  // fixture's scripts, where failures_ at 3 uses up all the attempts. RO87654321 is still unnamed,
  // which is why there is a lookup at all.
  spv_->resolveCIFLabels();
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(log_.count("ANAF registry lookup giving up after 3 attempts"), 1);
  EXPECT_EQ(log_.count("ANAF registry lookup failed (attempt 3): registry down"), 1);
  EXPECT_TRUE(recorder_->names().empty());

  // Nothing left to name: no request at all.
  ASSERT_TRUE(db_->SetCIFLabel("RO87654321", "Firma cu prefix"));
  asked_.clear();
  spv_->resolveCIFLabels();
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace norvane::app
