// The upload service against the endpoint stand-in: what is sent, what is
// marked, what the status says, and what happens after a failure.
#include "upload/service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "standin.h"

namespace norvane::upload {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Keeps every event in order of arrival. The lock is needed because a started service may emit
// while the test thread reads.
struct Recorder : core::Emitter {
  void Emit(const std::string& name, const json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
  }
  // Returns copies, so the caller can walk through them without holding the lock.
  std::vector<std::pair<std::string, json>> named(const std::string& n) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : events)
      if (e.first == n) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Store::NewStore(tmp.path() / "cfg");
    ASSERT_TRUE(d) << d.error().text();
    db = std::move(*d);
    endpoint = std::make_unique<spv::testpki::StandIn>("upload/server.js", std::vector<std::string>{});
    control = std::make_unique<httplib::Client>("127.0.0.1", endpoint->port());
  }

  // A message with its document on disk.
  std::string document(const std::string& id, const std::string& content, const std::string& tip = "FACTURA PRIMITA") {
    // The first seven characters of the type and the id make the name: "FACTURA PRIMITA" with 3001
    // gives FACTURA_3001.pdf.
    fs::path p = tmp.path() / "dl" / (tip.substr(0, 7) + "_" + id + ".pdf");
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    db::Message m;
    m.ID = id;
    m.CIF = "RO123";
    m.Type = tip;
    // The quotes check that a field value reaches the endpoint unchanged.
    m.Details = "Factura \"1\" cu id=" + id;
    EXPECT_TRUE(db->UpsertMessages("dev", {m}));
    EXPECT_TRUE(db->UpdateDownloadPath("dev", id, p.string()));
    return p.string();
  }

  // No pause between files keeps the tests quick. The context is set before the service is handed
  // out, so its first status event is already recorded.
  std::unique_ptr<Service> service(std::string token = "s3cret") {
    config::UploadConfig c{fmt::format("http://127.0.0.1:{}/upload", endpoint->port()), std::move(token)};
    Options o;
    o.pauseBetweenFiles = std::chrono::milliseconds(0);
    auto s = std::make_unique<Service>(db.get(), logger, c, o);
    core::AppContext ctx;
    ctx.emitter = rec;
    s->SetContext(ctx);
    return s;
  }

  // Scripted answers are used up one per request; after them the endpoint accepts uploads again,
  // which the retry tests depend on.
  void script(const json& answers) {
    auto r = control->Post("/__script", json{{"answers", answers}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 204);
  }
  // The list covers the whole test and is not cleared by reading, so sizes checked later include
  // earlier requests.
  json received() {
    auto r = control->Get("/__received");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body) : json::array();
  }
  // "?" stands for a failed lookup or a missing message, so that neither passes for a message not
  // yet uploaded, which gives "".
  std::string uploadedAt(const std::string& id) {
    auto m = db->GetMessage("dev", id);
    return m && *m ? (*m)->UploadedAt : "?";
  }

  testutil::TempDir tmp;
  std::unique_ptr<db::Store> db;
  std::unique_ptr<spv::testpki::StandIn> endpoint;
  std::unique_ptr<httplib::Client> control;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::vector<std::string> lines;
  std::mutex logMu;
  // Writes to lines under logMu; both are declared above it and therefore outlive it.
  core::Logger logger{[this](std::string_view l) {
    std::lock_guard lk(logMu);
    lines.emplace_back(l);
  }};
};

TEST_F(Upload, SendsFieldsFileAndTokenThenMarksTheMessage) {
  // Large enough for the body to be read in several pieces, which the count of progress steps
  // below needs.
  std::string content(200000, 'x');
  std::string path = document("3001", content);
  auto s = service();
  s->scanForNewFiles();
  json got = received();
  ASSERT_EQ(got.size(), 1u);
  const json& r = got[0];
  EXPECT_TRUE(r["valid"].get<bool>());
  EXPECT_EQ(r["authorization"], "Token s3cret");
  EXPECT_EQ(r["fieldOrder"], json({"id", "cif", "tip", "mesaj"}));
  EXPECT_EQ(r["fields"]["id"], "3001");
  EXPECT_EQ(r["fields"]["cif"], "RO123");
  EXPECT_EQ(r["fields"]["tip"], "FACTURA PRIMITA");
  EXPECT_EQ(r["fields"]["mesaj"], "Factura \"1\" cu id=3001");
  EXPECT_EQ(r["file"]["field"], "file");
  EXPECT_EQ(r["file"]["name"], fs::path(path).filename().string());
  EXPECT_EQ(r["file"]["size"], 200000);

  EXPECT_NE(uploadedAt("3001"), "");
  auto st = s->GetStatus();
  EXPECT_FALSE(st.uploading);
  EXPECT_EQ(st.progress, 100);
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.last_uploaded, fs::path(path).filename().string());
  EXPECT_EQ(rec->named("history-updated").size(), 1u);
  // Progress climbs while the form is built: more than one step for 200 kB.
  auto statuses = rec->named("upload-status");
  // Counts only the values strictly between 0 and 100, since the start and end are reported even
  // for an empty file.
  int steps = 0;
  for (auto& [n, p] : statuses)
    if (p["uploading"].get<bool>() && p["progress"].get<int>() > 0 && p["progress"].get<int>() < 100) ++steps;
  EXPECT_GT(steps, 0);

  // Marked: the next scan sends nothing.
  s->scanForNewFiles();
  // Still the one request from the first scan.
  EXPECT_EQ(received().size(), 1u);
}

// A failed upload leaves the message unmarked and sends no history event, so the next scan picks
// it up again. The success then clears the error.
TEST_F(Upload, FailureIsReportedAndRetriedByTheNextScan) {
  document("3002", "pdf");
  script({{{"status", 500}, {"body", "disk full on server"}}});
  auto s = service();
  s->scanForNewFiles();
  EXPECT_EQ(s->GetStatus().error, "server returned 500: disk full on server");
  EXPECT_EQ(uploadedAt("3002"), "");
  EXPECT_TRUE(rec->named("history-updated").empty());
  s->scanForNewFiles();
  // The failed attempt and the retry.
  EXPECT_EQ(received().size(), 2u);
  EXPECT_NE(uploadedAt("3002"), "");
  EXPECT_EQ(s->GetStatus().error, "");
}

TEST_F(Upload, EveryErrorStatusFails) {
  auto s = service();
  for (int code : {301, 400, 401, 403, 404, 413, 502, 503}) {
    // A new id per status, such as 4301 for 301, so each scan has just one unsent document. The
    // redirect counts as a failure like the others and is not followed.
    std::string id = std::to_string(4000 + code);
    document(id, "pdf");
    script({{{"status", code}, {"body", "no"}}});
    s->scanForNewFiles();
    EXPECT_EQ(s->GetStatus().error, fmt::format("server returned {}: no", code));
    EXPECT_EQ(uploadedAt(id), "");
    // Succeeds the next time; every 2xx counts.
    script({{{"status", code == 301 ? 201 : 204}}});
    s->scanForNewFiles();
    EXPECT_NE(uploadedAt(id), "") << code;
  }
}

// The file belongs to no message in the store, so there are no fields to send; an empty token
// leaves the header out altogether.
TEST_F(Upload, NoTokenNoHeaderAndUnknownPathWithoutFields) {
  fs::path loose = tmp.path() / "loose.pdf";
  std::ofstream(loose) << "";
  auto s = service("");
  s->QueueFile(loose.string());
  s->QueueFile(loose.string());  // once in the queue
  EXPECT_EQ(s->GetStatus().queue_size, 1);
  // Called directly, without Start(), so the upload is finished when it returns.
  s->processQueue();
  json got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["authorization"].is_null());
  EXPECT_TRUE(got[0]["fields"].empty());
  EXPECT_EQ(got[0]["file"]["size"], 0);
  // An empty file: 0 then 100, nothing between.
  for (auto& [n, p] : rec->named("upload-status")) {
    int pr = p["progress"].get<int>();
    EXPECT_TRUE(pr == 0 || pr == 100) << pr;
  }
  // Sent in this run: queued again, it is ignored.
  s->QueueFile(loose.string());
  EXPECT_EQ(s->GetStatus().queue_size, 0);
}

// The store still holds the path, but the file is gone by the time of the scan.
TEST_F(Upload, VanishedFileIsNotQueued) {
  std::string p = document("3003", "pdf");
  fs::remove(p);
  auto s = service();
  s->scanForNewFiles();
  EXPECT_TRUE(received().empty());
}

// Stop() has to break off a request that will never be answered, or this test would hang. The
// message stays unmarked and the status carries an error.
TEST_F(Upload, StalledEndpointDoesNotHoldStop) {
  document("3004", "pdf");
  script({{{"stall", true}}});
  auto s = service();
  s->Start();
  // Wait for the request to be in flight.
  while (received().empty()) std::this_thread::yield();
  s->Stop();
  EXPECT_EQ(uploadedAt("3004"), "");
  EXPECT_NE(s->GetStatus().error, "");
}

TEST(UploadConfigIni, DisabledWithoutFileOrWithAnUnreadableOne) {
  testutil::TempDir tmp;
  auto d = db::Store::NewStore(tmp.path() / "cfg");
  ASSERT_TRUE(d);
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  {
    // No config.ini exists yet. Start() and QueueFile() must then do nothing beyond logging: no
    // event is emitted.
    Service s(d->get(), logger, tmp.path() / "config.ini");
    EXPECT_FALSE(s.IsEnabled());
    auto rec = std::make_shared<Recorder>();
    core::AppContext ctx;
    ctx.emitter = rec;
    s.SetContext(ctx);
    s.Start();
    s.QueueFile("/x.pdf");
    EXPECT_TRUE(rec->events.empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("upload: upload not configured, skipping"), std::string::npos);
  }
  // Keys match in any letter case with spaces around them, a repeated key is accepted, and lines
  // starting with ";" or "#" are ignored. The long rows sit on the line limit: "upload_url=" has
  // 11 characters, so 65536 - 11 more make a line of exactly 65536, still accepted, and one more
  // disables the service.
  struct Case {
    std::string text;
    bool enabled;
    std::string url, token;
  } cases[] = {
      {"[upload]\n  Upload_URL = 'http://a/x'  \nUPLOAD_TOKEN=\"t#1\"\n", true, "http://a/x", "t#1"},
      {"upload_url=http://a\nupload_url=http://b\n", true, "http://b", ""},
      {"; upload_url=http://a\n# upload_url=http://b\n", false, "", ""},
      {"upload_url=" + std::string(65536 - 11, 'a') + "\n", true, "", ""},
      {"upload_url=" + std::string(65536 - 10, 'a') + "\n", false, "", ""},
      {"upload_url\nupload_token=x\n", false, "", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(tmp.path() / "config.ini", std::ios::binary | std::ios::trunc) << c.text;
    Service s(d->get(), logger, tmp.path() / "config.ini");
    // Only the start of the text is printed, as two of the rows are about 64 kB long.
    EXPECT_EQ(s.IsEnabled(), c.enabled) << c.text.substr(0, 40);
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("upload: failed to load config.ini: ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace norvane::upload
