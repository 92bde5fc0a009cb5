// The settings, the downloads-folder move, forwarding and self-update as the
// browser sees them: the real executable in serve mode, its own folders, the
// upload and update stand-ins, and a process killed in the middle of a move.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "../support/norvane_serve.h"
#include "../support/temp_dir.h"
#include "archive_fixture.h"
#include "core/files.h"
#include "core/strings.h"
#include "db/store.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using norvane::testutil::SeededDoc;

// The digest is raw bytes and may contain zeros, so the view is given its length of 32; the result
// is always 64 hex digits.
std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return norvane::core::hexLower(std::string_view(reinterpret_cast<char*>(d), 32));
}

// Base fixture: each test gets a temporary folder, an environment pointing into it and its own
// copy of the executable. Tests seed the store before start() and open it again only after stop(),
// so the test and the server never hold the database at the same time.
class Serve : public ::testing::Test {
 public:
  void SetUp() override {
    root = tmp.path();
    // Entries are NAME=value strings handed over by start(), so a test that needs another variable
    // must push it before starting.
    env = norvane::testutil::privateHome(root);
    fs::create_directories(root / "bin");
    // A copy of its own: config.ini goes beside it and updates replace it.
    fs::copy_file(NORVANE_BIN, exe());
  }

  fs::path exe() const { return root / "bin" / "norvane"; }
  fs::path configDir() const { return root / "config" / "norvane"; }
  fs::path downloads() const { return configDir() / "downloads"; }

  void start() { ASSERT_TRUE(app.start(root, env, {.exe = exe()})); }
  int stop(int sig = SIGTERM) { return app.stop(sig); }

  // {"ok": true, "result": ...} or {"ok": false, "error": ...}
  json call(const std::string& object, const std::string& method, json args = json::array()) {
    // The arguments travel as a JSON array in parameter order: one settings object is an array
    // holding that object, and no arguments is an empty array.
    return app.call(object, method, args);
  }

  // Writes n documents with their rows straight into the store, without the server, and returns
  // what was written so that expectArchiveAt() can compare against it later. The store is closed
  // before returning, leaving the database free for the server.
  std::vector<SeededDoc> seed(int n, size_t bytes) {
    auto d = norvane::db::Store::NewStore(configDir());
    EXPECT_TRUE(d);
    auto docs = norvane::testutil::seedArchive(**d, downloads(), n, bytes);
    (void)(*d)->Close();
    return docs;
  }

  // Row by row: every document where its row says, with its content, in `dir`.
  void expectArchiveAt(const std::vector<SeededDoc>& docs, const fs::path& dir) {
    auto d = norvane::db::Store::NewStore(configDir());
    ASSERT_TRUE(d);
    auto all = (*d)->GetAllMessages();
    ASSERT_TRUE(all);
    // Equal counts plus a lookup of each seeded id rule out extra rows as well as missing ones.
    ASSERT_EQ(all->size(), docs.size());
    std::map<std::string, std::string> pathOf;
    for (const auto& m : *all) pathOf[m.ID] = m.DownloadPath;
    for (const auto& doc : docs) {
      // An id absent from the table reads as an empty path through operator[], so a lost row fails
      // here too.
      ASSERT_EQ(pathOf[doc.id], (dir / doc.relative).string());
      auto text = norvane::core::readFile(dir / doc.relative);
      ASSERT_TRUE(text) << doc.relative;
      ASSERT_EQ(*text, doc.content) << doc.relative;
    }
    (void)(*d)->Close();
  }

  norvane::testutil::TempDir tmp;
  fs::path root;
  std::vector<std::string> env;
  norvane::testutil::NorvaneServer app;
};

TEST_F(Serve, SettingsOperationsAnswerWithTheirKeys) {
  start();
  json r = call("SpvService", "GetSettings");
  ASSERT_TRUE(r["ok"]) << r.dump();
  // With nothing saved yet, only the two polling defaults come back; module_path and slot are
  // absent rather than empty.
  EXPECT_EQ(r["result"], json({{"pkcs11", {{"poll_days", 50}, {"poll_interval_minutes", 60}}}}));
  // A fractional number is accepted and cut, not rounded: 7.9 days is read back as 7.
  ASSERT_TRUE(
      call("SpvService", "SavePKCS11Settings", {{{"slot", 2}, {"poll_days", 7.9}, {"module_path", "/m.so"}}})["ok"]);
  // A null slot and a zero interval are accepted without error but change nothing: slot still
  // reads 2 and the interval 60. Keys left out of this second save, such as module_path, also keep
  // their earlier values.
  ASSERT_TRUE(call("SpvService", "SavePKCS11Settings", {{{"slot", nullptr}, {"poll_interval_minutes", 0}}})["ok"]);
  r = call("SpvService", "GetSettings");
  EXPECT_EQ(r["result"]["pkcs11"],
            json({{"module_path", "/m.so"}, {"slot", 2}, {"poll_days", 7}, {"poll_interval_minutes", 60}}));
  r = call("SpvService", "SavePKCS11Settings", {json::array({1, 2})});
  EXPECT_EQ(r["error"], "invalid settings format");

  r = call("SpvService", "GetDownloadsLocation");
  EXPECT_EQ(r["result"],
            json({{"path", downloads().string()}, {"is_default", true}, {"default", downloads().string()}}));
  r = call("SpvService", "PickDownloadsDir");
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["error"], "dialog error: file dialogs are not available in serve mode; type the path instead");
  // A path of blanks only counts as no path at all and is refused before anything moves.
  r = call("SpvService", "ChangeDownloadsDir", {"   "});
  EXPECT_EQ(r["error"], "calea este obligatorie");

  EXPECT_EQ(call("SpvService", "GetAutoStartSupported")["result"], true);
  EXPECT_EQ(call("SpvService", "GetAutoStartEnabled")["result"], false);
  ASSERT_TRUE(call("SpvService", "SetAutoStartEnabled", {true})["ok"]);
  EXPECT_EQ(call("SpvService", "GetAutoStartEnabled")["result"], true);
  auto entry = norvane::core::readFile(root / "config" / "autostart" / "norvane.desktop");
  ASSERT_TRUE(entry);
  // The entry must start this very copy of the executable, with the path in quotes so that spaces
  // in it do not split the command.
  EXPECT_NE(entry->find("Exec=\"" + exe().string() + "\"\n"), std::string::npos) << *entry;
  ASSERT_TRUE(call("SpvService", "SetAutoStartEnabled", {false})["ok"]);
  EXPECT_FALSE(fs::exists(root / "config" / "autostart" / "norvane.desktop"));

  EXPECT_EQ(call("SpvService", "GetAutoPollEnabled")["result"], false);
  ASSERT_TRUE(call("SpvService", "SetAutoPollEnabled", {true})["ok"]);
  EXPECT_EQ(call("SpvService", "GetAutoPollEnabled")["result"], true);
  EXPECT_EQ(call("SpvService", "SetSoftCertEnabled", {"", true})["error"], "thumbprint required");
  EXPECT_EQ(call("SpvService", "HasEnabledSoftCerts")["result"], false);
  ASSERT_TRUE(call("SpvService", "SetSoftCertEnabled", {"ab12", true})["ok"]);
  EXPECT_EQ(call("SpvService", "GetEnabledSoftCerts")["result"], json({{"ab12", true}}));
  EXPECT_EQ(call("SpvService", "HasEnabledSoftCerts")["result"], true);
  // The whole object is compared, so a key added to or dropped from the idle status fails here.
  EXPECT_EQ(call("SpvService", "GetUploadStatus")["result"], json({{"uploading", false},
                                                                   {"file_name", ""},
                                                                   {"progress", 0},
                                                                   {"error", ""},
                                                                   {"last_uploaded", ""},
                                                                   {"queue_size", 0}}));
  EXPECT_EQ(call("UpdateService", "CheckForUpdates")["result"], false);  // a development build
  EXPECT_EQ(stop(), 0);
}

TEST_F(Serve, RelocationOfThousandsOfFilesCheckedRowByRow) {
  auto docs = seed(2500, 700);
  start();
  // Subscribed before the move is requested, so that progress sent while the call is still running
  // is not missed.
  auto ev = app.events();
  // The space and the non-ASCII letter take the new path through JSON, the database and the log.
  fs::path next = root / "arhiva mutată";
  json r = call("SpvService", "ChangeDownloadsDir", {next.string()});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_TRUE(ev->waitFor("\"done\":2500,\"total\":2500"));
  r = call("SpvService", "GetDownloadsLocation");
  EXPECT_EQ(r["result"]["path"], next.string());
  EXPECT_EQ(r["result"]["is_default"], false);
  // A trailing slash does not make it another folder: the comparison works on the folder meant,
  // not on the text typed.
  r = call("SpvService", "ChangeDownloadsDir", {next.string() + "/"});
  EXPECT_EQ(r["error"], "folderul ales este același cu cel curent");
  EXPECT_EQ(stop(), 0);
  expectArchiveAt(docs, next);
  EXPECT_FALSE(fs::exists(downloads()));
  EXPECT_NE(app.output().find("downloads location changed: " + downloads().string() + " -> " + next.string() +
                              " (2500 files moved)"),
            std::string::npos);
}

// Killed after `k` progress events (a hundredth of the files each; the
// hundredth means every file moved and the database and configuration
// steps running), the next start finds every document where its row says.
void killedMoveIsFinishedAtTheNextStart(Serve& t, const fs::path& next, int k, const std::vector<SeededDoc>& docs) {
  // The documents must already be seeded, since the move starts as soon as the server is up.
  t.start();
  {
    auto ev = t.app.events();
    // The request runs on its own thread so that this one can count events and kill the server
    // while it is outstanding. The reply may never come, so the result is dropped.
    std::thread caller([&] { (void)t.call("SpvService", "ChangeDownloadsDir", json::array({next.string()})); });
    EXPECT_TRUE(ev->waitFor("event: downloads-move-progress", static_cast<size_t>(k)));
    // SIGKILL cannot be caught, so the server gets no chance to tidy up or save its state. It
    // comes before the join because a call still waiting ends only when the server does.
    t.stop(SIGKILL);
    caller.join();
  }
  t.start();  // finishes the move before it serves
  json r = t.call("SpvService", "GetDownloadsLocation");
  // The new folder is reported even if the client never got an answer: an interrupted move is
  // carried forward, not undone.
  EXPECT_EQ(r["result"]["path"], next.string()) << "after " << k;
  EXPECT_EQ(t.stop(), 0);
  t.expectArchiveAt(docs, next);
  // The record of the pending move must be gone once it is finished.
  EXPECT_FALSE(fs::exists(t.configDir() / "relocation.json"));
}

class KilledMove : public Serve, public ::testing::WithParamInterface<int> {};

// The target lies in the same temporary tree as the downloads folder, so files can be moved by a
// plain rename.
TEST_P(KilledMove, WithinOneFileSystem) {
  auto docs = seed(2000, 600);
  killedMoveIsFinishedAtTheNextStart(*this, root / "nou", GetParam(), docs);
}

// A rename cannot cross file systems, so here the contents have to be copied, and a kill can land
// between a copy and the removal of its source.
TEST_P(KilledMove, AcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  norvane::testutil::TmpfsMount mnt(root / "mnt", "256m");
  if (mnt.path().empty()) GTEST_SKIP() << "tmpfs mount refused here";
  auto docs = seed(2000, 600);
  killedMoveIsFinishedAtTheNextStart(*this, mnt.path() / "arhiva", GetParam(), docs);
}

// With 2000 files an event stands for 20 of them: the kill comes after about 20 files, after about
// 740, and after all 2000.
INSTANTIATE_TEST_SUITE_P(AtProgress, KilledMove, ::testing::Values(1, 37, 100));

TEST_F(Serve, UploadsAreRetriedOnTheNextScanAfterA500) {
  norvane::spv::testpki::StandIn endpoint("upload/server.js", {});
  httplib::Client control("127.0.0.1", endpoint.port());
  ASSERT_TRUE(control.Post("/__script", R"({"answers":[{"status":500,"body":"try later"}]})", "application/json"));
  // The two values use different quotes and spacing on purpose: the token must arrive as t0k,
  // without its quotes. The temporary stream closes at the end of the statement, so the file is
  // complete before start().
  std::ofstream(root / "bin" / "config.ini")
      << "[endpoint]\nUpload_URL = \"http://127.0.0.1:" << endpoint.port() << "/upload\"\nupload_token='t0k'\n";
  auto docs = seed(1, 5000);
  env.push_back("NORVANE_UPLOAD_INTERVAL_MS=300");
  start();
  // Waits for the second attempt, through the status the UI polls.
  json st;
  // A failed attempt leaves last_uploaded empty, so the loop ends only after a successful one.
  do {
    std::this_thread::yield();
    st = call("SpvService", "GetUploadStatus")["result"];
  } while (st["last_uploaded"] == "");
  EXPECT_EQ(stop(), 0);
  auto got = json::parse(control.Get("/__received")->body);
  // Exactly two requests: the refused one and its retry. A document already uploaded is not sent
  // again.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["answer"]["status"], 500);
  EXPECT_EQ(got[1]["authorization"], "Token t0k");
  EXPECT_EQ(got[1]["fields"]["id"], docs[0].id);
  EXPECT_EQ(got[1]["file"]["sha256"], sha256Hex(docs[0].content));
  auto d = norvane::db::Store::NewStore(configDir());
  ASSERT_TRUE(d);
  // Two checks in one: the query succeeded, and it found a row.
  auto m = (*d)->GetMessage(docs[0].deviceID, docs[0].id);
  ASSERT_TRUE(m && *m);
  EXPECT_NE((*m)->UploadedAt, "");
  std::string output = app.output();
  EXPECT_NE(output.find("upload: failed to upload " + (downloads() / docs[0].relative).string() +
                        ": server returned 500: try later"),
            std::string::npos)
      << output;
}

// Adds a local HTTPS update host with its own certificate authority, and helpers that make and
// publish a new version of the program.
class SelfUpdate : public Serve {
 protected:
  void SetUp() override {
    // Must run first: the lines below use root and append to env, which the base fills in.
    Serve::SetUp();
    pki = root / "pki";
    norvane::spv::testpki::run(std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/pki/ca.sh " + pki.string() +
                               " >/dev/null");
    fs::create_directories(root / "host");
    host = std::make_unique<norvane::spv::testpki::StandIn>(
        "updates/server.js",
        std::vector<std::string>{"--dir", (root / "host").string(), "--cert", (pki / "server.pem").string(), "--key",
                                 (pki / "server.key").string()});
    env.push_back("NORVANE_UPDATE_URL=https://127.0.0.1:" + std::to_string(host->port()));
    env.push_back("NORVANE_CA_FILE=" + (pki / "ca.pem").string());
    // Turns off the development-build behaviour, under which CheckForUpdates answers false, as the
    // settings test shows.
    env.push_back("NORVANE_DEV_BUILD=0");
    // Typst stays beside the executable.
    std::ofstream(root / "bin" / "typst") << "#!/bin/sh\necho typst 0.10.0\n";
    fs::permissions(root / "bin" / "typst", fs::perms(0755));
  }

  // The same program stamped with another version.
  std::string restamped(const std::string& version) {
    auto bin = norvane::core::readFile(exe());
    EXPECT_TRUE(bin);
    std::string mark = "NORVANE-VERSION:";
    std::string stamp = mark + version;
    // Padded with zeros to 48 bytes so that the replacement keeps the file's length and every
    // offset in it. For 9.9.9 that is 16 bytes of mark, 5 of version and 27 zeros.
    stamp.resize(48, '\0');
    // The search below resumes one byte after each hit because the new stamp begins with the same
    // mark and would otherwise be found again without end.
    int stamped = 0;
    // The stamp itself, and its copy in the debugging information.
    for (auto at = bin->find(mark); at != std::string::npos; at = bin->find(mark, at + 1), ++stamped)
      bin->replace(at, 48, stamp);
    EXPECT_GE(stamped, 1);
    return *bin;
  }
  // The checksum is passed separately from the content so that a test can publish a pair that does
  // not match.
  void publish(const std::string& version, const std::string& content, const std::string& checksum) {
    std::ofstream(root / "host" / "norvane-linux", std::ios::binary) << content;
    std::ofstream(root / "host" / "version.json")
        << json{{"version", version}, {"linux", {{"filename", "norvane-linux"}, {"checksum", checksum}}}}.dump();
  }

  fs::path pki;
  std::unique_ptr<norvane::spv::testpki::StandIn> host;
};

TEST_F(SelfUpdate, BadDigestLeavesTheOldExecutableRunning) {
  std::string before = sha256Hex(*norvane::core::readFile(exe()));
  // 64 hex digits have the right form for a SHA-256, so the update is refused for the mismatch and
  // not for a malformed value.
  publish("9.9.9", restamped("9.9.9"), std::string(64, 'e'));
  start();
  std::string current = call("UpdateService", "GetCurrentVersion")["result"];
  EXPECT_EQ(call("UpdateService", "CheckForUpdates")["result"], true);
  json r = call("UpdateService", "ApplyUpdate");
  EXPECT_FALSE(r["ok"]);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("update failed (rolled back): checksum mismatch")) << r.dump();
  EXPECT_EQ(call("UpdateService", "GetCurrentVersion")["result"], current);
  // The file on disk is compared as well as the reported version, since the running process would
  // keep its old version even if the file had changed.
  EXPECT_EQ(sha256Hex(*norvane::core::readFile(exe())), before);
  EXPECT_EQ(stop(), 0);
}

TEST_F(SelfUpdate, AppliedUpdateRestartsAsTheNewVersion) {
  // The restarted program is a grandchild; it becomes ours when its parent ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string next = restamped("9.9.9");
  publish("9.9.9", next, sha256Hex(next));
  start();
  EXPECT_NE(call("UpdateService", "GetCurrentVersion")["result"], "9.9.9");
  EXPECT_EQ(call("UpdateService", "CheckForUpdates")["result"], true);
  json r = call("UpdateService", "ApplyUpdate");
  ASSERT_TRUE(r["ok"]) << r.dump();
  // The new file is already in place here while the old process still serves; RestartApp is what
  // switches over.
  EXPECT_EQ(sha256Hex(*norvane::core::readFile(exe())), sha256Hex(next));
  json restarted = call("UpdateService", "RestartApp");
  ASSERT_TRUE(restarted["ok"]) << restarted.dump();
  // The old process quits by itself (signal 0 only waits for it).
  EXPECT_EQ(stop(0), 0);
  // From here on app stands for the restarted process, so the calls, pid() and stop() below reach
  // the new one.
  ASSERT_TRUE(app.followRestart());
  EXPECT_EQ(call("UpdateService", "GetCurrentVersion")["result"], "9.9.9");
  // The host still offers 9.9.9, but it now equals the running version, so there is nothing to
  // update.
  EXPECT_EQ(call("UpdateService", "CheckForUpdates")["result"], false);
  EXPECT_EQ(std::system((root / "bin" / "typst").string().c_str()), 0);
  // Linux marks this link as deleted when the running file has been replaced, so equality shows
  // that the process runs the file now at that path.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"), exe());
  EXPECT_EQ(stop(), 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
