// The norvane executable in serve mode, as a browser and a file manager see
// it: its own temporary folders, a second launch, the event stream, signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../spv/calls/standin.h"
#include "../support/norvane_serve.h"
#include "../support/temp_dir.h"
#include "../support/unix_socket.h"
#include "core/files.h"
#include "db/store.h"
#include "storage/protect.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using norvane::testutil::EventStream;
using norvane::testutil::occurrences;
using norvane::testutil::RunOutcome;

class NorvaneServe : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    env = norvane::testutil::privateHome(root);
    env.push_back("NORVANE_TEST_HOOKS=1");
  }

  // One run of the program to its end, from folder `cwd`.
  RunOutcome launch(const std::vector<std::string>& args, const fs::path& cwd) {
    return norvane::testutil::runNorvane(args, env, cwd);
  }

  // Starts the server; its ready line names the address it writes down.
  void startServer(const std::vector<std::string>& extra) {
    ASSERT_TRUE(app.start(root, env, {.args = extra}));
    port = app.port();
    token = app.token();
    EXPECT_EQ(app.url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
    EXPECT_NE(app.readyLine().find(app.url()), std::string::npos) << app.readyLine();
  }

  int stopServer() { return app.stop(); }

  // One bound method through the server: its answer, {"ok", "result"} or
  // {"ok", "error"}.
  json call(const std::string& method, json args = json::array(), const std::string& object = "SpvService") {
    return app.call(object, method, args);
  }
  json result(const std::string& method, json args = json::array()) {
    json a = call(method, std::move(args));
    EXPECT_EQ(a["ok"], true) << method << ": " << a.dump();
    return a["result"];
  }

  norvane::testutil::TempDir dir;
  fs::path root;
  std::vector<std::string> env;
  norvane::testutil::NorvaneServer app;
  int port = 0;
  std::string token;
};

// A raw connection to the server, for requests no well-behaved client sends.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(NorvaneServe, FirstLaunchRequestSecondLaunchAndShutdown) {
  fs::path work = root / "dosar cu spații";
  fs::create_directories(work / "facturi \"noi\" 2026");
  fs::create_directories(root / "home");
  startServer({"--efactura-convert", "  \"" + (root / "first one").string() + "\"  "});

  struct stat st = {};
  ASSERT_EQ(::stat(app.infoFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    EventStream a(port, token);
    ASSERT_TRUE(a.waitFor("event: efactura:convert\n")) << a.text();
    EXPECT_NE(a.text().find(json{{"action", "saga"}, {"target", (root / "first one").string()}}.dump()),
              std::string::npos)
        << a.text();

    // A second launch from another folder, with a relative path.
    RunOutcome second = launch({"--efactura-pdf", "facturi \"noi\" 2026"}, work);
    EXPECT_EQ(second.exit, 0) << second.output;
    json want{{"action", "pdf"}, {"target", (work / "facturi \"noi\" 2026").string()}};
    ASSERT_TRUE(a.waitFor("data: " + want.dump() + "\n\n")) << a.text();

    // A second launch without a request emits nothing.
    EXPECT_EQ(launch({}, root).exit, 0);

    // A later page gets the events from now on, not the first request again.
    EventStream b(port, token);
    ASSERT_TRUE(b.waitFor(": connected"));
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token}},
                    R"({"object":"Test","method":"Emit","args":["toast",{"id":"n1","message":"gata"}]})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(b.waitFor("event: toast\ndata: {\"id\":\"n1\",\"message\":\"gata\"}\n\n")) << b.text();
    ASSERT_TRUE(a.waitFor("event: toast\n"));
    EXPECT_EQ(occurrences(a.text(), "event: efactura:convert"), 2u) << a.text();
    EXPECT_EQ(occurrences(b.text(), "event: efactura:convert"), 0u) << b.text();

    // The bound objects exist; unbound methods and foreign pages are refused.
    r = c.Post("/api/call", {{"Authorization", "Bearer " + token}}, R"({"object":"SpvService","method":"Nope"})",
               "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = c.Post("/api/call", {{"Authorization", "Bearer " + token}, {"Origin", "http://example.com"}},
               R"({"object":"Test","method":"Emit","args":["x",1]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    r = c.Get("/efactura");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<html"), std::string::npos);

    EXPECT_EQ(stopServer(), 0);
    EXPECT_TRUE(a.waitEnd());
  }
  EXPECT_FALSE(fs::exists(root / "run" / "zarn-norvane-single-instance")) << "the socket is removed at exit";
  // The menu was written at start, for this executable.
  auto entry = norvane::core::readFile(root / "data/applications/norvane-efactura-pdf.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(fs::canonical(NORVANE_BIN).string()), std::string::npos);
  // Start-up writes no configuration file.
  EXPECT_FALSE(fs::exists(root / "config/norvane/config.json"));
}

// ---- the message and company operations, over a database made beforehand ----

// The certificates of the registry stand-in, made once per build folder by
// the devstack scripts.
fs::path registryPKI() {
  fs::path dir = fs::path(NORVANE_BINARY_DIR) / "testdata" / "app-serve-pki";
  fs::create_directories(dir);
  std::string scripts = std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/pki";
  norvane::spv::testpki::run("flock " + (dir / ".lock").string() + " sh -c '[ -f " + (dir / "done").string() +
                             " ] || { bash " + scripts + "/ca.sh " + (dir / "ca").string() + " && touch " +
                             (dir / "done").string() + "; } >/dev/null'");
  return dir / "ca";
}

std::vector<std::string> ids(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["id"]);
  return out;
}

class NorvaneServeArchive : public NorvaneServe {
 protected:
  void SetUp() override {
    NorvaneServe::SetUp();
    downloads = root / "downloads" / "Token Firma";
    fs::create_directories(downloads);
    auto store = norvane::db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->UpsertDevice({"dev", "Token Firma", "eToken", std::chrono::system_clock::now()}));
    auto m = [&](std::string id, std::string cif, std::string type, std::string details, std::string iso,
                 bool downloaded) {
      norvane::db::Message msg;
      msg.ID = id;
      msg.CIF = cif;
      msg.Type = type;
      msg.Details = details;
      msg.CreatedAtISO = iso;
      msg.CreatedAt = "05.03.2024 10:00:00";
      if (downloaded) {
        msg.DownloadPath = (downloads / (id + ".pdf")).string();
        std::string bytes = "%PDF-1.4\n" + id + "\n";
        bytes.push_back('\xff');
        pdfs[id] = bytes;
        EXPECT_TRUE(norvane::core::writeFileAtomic(msg.DownloadPath, bytes));
      }
      return msg;
    };
    auto r = (*store)->UpsertMessages(
        "dev", {m("m1", "12345678", "FACTURA PRIMITA", "Factura 100 de la furnizor", "2024-03-05T08:00:00Z", true),
                m("m2", "12345678", "RECIPISA", "Recipisa depunere D394", "2024-04-02T09:00:00Z", true),
                m("m3", "87654321", "FACTURA TRIMISA", "Științe aplicate", "2024-03-20T10:00:00Z", false),
                m("m4", "RO555", "FACTURA PRIMITA", "fără nume", "2024-03-21T11:00:00Z", false)});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE((*store)->Close());

    // The registry names two of the companies once the test lets it answer
    // (the file `release` exists): only then is the event stream surely open.
    fs::path ca = registryPKI();
    scenario = root / "registry.json";
    requests = root / "registry-requests.jsonl";
    norvane::spv::testpki::writeScenario(
        scenario,
        json{{"rules", {{{"path", "/api/PlatitorTvaRest/v9/tva"}, {"holdUntilFile", "release"}, {"times", 1}}}}});
    registry = std::make_unique<norvane::spv::testpki::StandIn>(
        "registry/server.js",
        std::vector<std::string>{"--cert", (ca / "server.pem").string(), "--key", (ca / "server.key").string(),
                                 "--scenario", scenario.string(), "--log", requests.string()});
    env.push_back("NORVANE_REGISTRY_URL=" + registry->url());
    env.push_back("NORVANE_CA_FILE=" + (ca / "ca.pem").string());
  }

  fs::path downloads, scenario, requests;
  std::map<std::string, std::string> pdfs;
  std::unique_ptr<norvane::spv::testpki::StandIn> registry;
};

TEST_F(NorvaneServeArchive, CompanyNamesSearchDocumentsAndCompanies) {
  startServer({});
  EventStream events(port, token);
  // An event is sent to the streams open at the time: the registry answers
  // only once this one is.
  ASSERT_TRUE(events.waitFor(": connected"));
  ASSERT_TRUE(norvane::core::writeFileAtomic(root / "release", ""));
  ASSERT_TRUE(events.waitFor("event: cif-labels-updated\ndata: null\n\n")) << events.text() << app.output();

  // Names from the registry; the prefixed code is not named by it.
  json companies = result("GetCIFsWithLabels");
  ASSERT_EQ(companies.size(), 3u) << companies.dump();
  EXPECT_EQ(companies[0], (json{{"cif", "87654321"},
                                {"label", "CONTABILITATE DEMO SRL"},
                                {"message_count", 1},
                                {"last_sync", "2024-03-20T10:00:00Z"},
                                {"last_upload", ""}}));
  EXPECT_EQ(companies[1]["label"], "EXEMPLU SOFTWARE SRL");
  EXPECT_EQ(companies[1]["message_count"], 2);
  EXPECT_EQ(companies[2]["cif"], "RO555");
  EXPECT_EQ(companies[2]["label"], "");
  ASSERT_EQ(norvane::spv::testpki::readLog(requests).size(), 1u);
  json asked = json::parse(norvane::spv::testpki::readLog(requests)[0]["body"].get<std::string>());
  EXPECT_EQ(asked.size(), 3u);

  // Searches with each filter.
  json all = result("SearchMessages", {"", "", "", "", ""});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"m2", "m4", "m3", "m1"}));
  EXPECT_EQ(all[3], (json{{"id", "m1"},
                          {"device_id", "dev"},
                          {"device_name", "Token Firma"},
                          {"type", "FACTURA PRIMITA"},
                          {"cif", "12345678"},
                          {"details", "Factura 100 de la furnizor"},
                          {"created_at", "05.03.2024 10:00:00"},
                          {"created_at_iso", "2024-03-05T08:00:00Z"},
                          {"download_path", (downloads / "m1.pdf").string()},
                          {"uploaded_at", ""},
                          {"zarn_synced_at", ""}}));
  struct Case {
    json args;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {{"factura", "", "", "", ""}, {"m4", "m3", "m1"}},
           {{"tiințe", "", "", "", ""}, {"m3"}},
           {{"științe", "", "", "", ""}, {}},
           {{"ȘTIINȚE", "", "", "", ""}, {}},
           {{"d3", "", "", "", ""}, {"m2"}},
           {{"", "12345678", "", "", ""}, {"m2", "m1"}},
           {{"", "", "RECIPISA", "", ""}, {"m2"}},
           {{"", "", "", "2024-03-01", "2024-03-31"}, {"m4", "m3", "m1"}},
           {{"FACTURA", "12345678", "FACTURA PRIMITA", "2024-03-01", "2024-03-31"}, {"m1"}},
       }) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ids(result("SearchMessages", c.args)), c.want);
  }
  EXPECT_EQ(result("GetUniqueCIFs"), (json{"12345678", "87654321", "RO555"}));
  EXPECT_EQ(result("GetUniqueMonths"), (json{"2024-04", "2024-03"}));
  EXPECT_EQ(result("GetUniqueTypes"), (json{"FACTURA PRIMITA", "FACTURA TRIMISA", "RECIPISA"}));

  // The stored document, byte for byte; one never downloaded is refused.
  json pdf = result("GetMessagePDF", {"dev", "m1"});
  EXPECT_EQ(*norvane::storage::base64Decode(pdf.get<std::string>()), pdfs["m1"]);
  json refused = call("GetMessagePDF", {"dev", "m3"});
  EXPECT_EQ(refused, (json{{"ok", false}, {"error", "PDF not available"}}));
  // Serve mode has no file dialog: the save says so and writes nothing.
  json saved = call("SaveFileAs", {(downloads / "m1.pdf").string()});
  EXPECT_EQ(saved["ok"], false);
  EXPECT_EQ(saved["error"].get<std::string>().rfind("dialog error: ", 0), 0u) << saved.dump();

  // A label of the user's own.
  result("SetCIFLabel", {"RO555", "Firma Mea"});
  EXPECT_EQ(result("GetCIFsWithLabels")[2]["label"], "Firma Mea");

  // Removal: rows, files and the name go; the company is ignored until restored.
  result("RemoveCompany", {" 12345678 "});
  EXPECT_FALSE(fs::exists(downloads / "m1.pdf"));
  EXPECT_FALSE(fs::exists(downloads / "m2.pdf"));
  EXPECT_TRUE(fs::exists(downloads));
  EXPECT_EQ(result("IgnoredCompanies"), (json{"12345678"}));
  EXPECT_EQ(ids(result("SearchMessages", {"", "12345678", "", "", ""})), std::vector<std::string>{});
  EXPECT_EQ(result("GetUniqueCIFs"), (json{"87654321", "RO555"}));
  ASSERT_TRUE(events.waitFor("event: history-updated\ndata: null\n\n")) << events.text();
  EXPECT_EQ(call("RemoveCompany", {"  "}), (json{{"ok", false}, {"error", "cif required"}}));
  result("RestoreCompany", {"12345678"});
  EXPECT_EQ(result("IgnoredCompanies"), json::array());
  // The restore's event travels on its own: waited for, not assumed there.
  EXPECT_TRUE(events.waitFor("event: history-updated\n", 2)) << events.text();
  EXPECT_EQ(occurrences(events.text(), "event: history-updated\n"), 2u);

  // The device operations answer either way (a smart-card service may or
  // may not run where the tests do).
  EXPECT_TRUE(result("ListDevices").is_array());
  EXPECT_EQ(call("StorePassword", {std::string(40, 'a'), "1234"})["ok"], false);
  EXPECT_EQ(stopServer(), 0);
}

// The list a page at a time, as the messages screen asks for it over HTTP:
// the pages joined are the whole list, the count comes with each page
// without a text and on its own with one, and a cursor or limit that is not
// right gets a clear error.
TEST_F(NorvaneServeArchive, MessagesPageByPage) {
  {
    auto store = norvane::db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    std::vector<norvane::db::Message> more;
    for (int i = 0; i < 230; ++i) {
      norvane::db::Message m;
      m.ID = "p" + std::to_string(i);
      m.CIF = i % 2 ? "12345678" : "87654321";
      m.Type = i % 3 ? "FACTURA PRIMITA" : "RECIPISA";
      m.Details = "Factura " + std::to_string(i);
      // Forty rows of one moment, across the pages' edges.
      m.CreatedAtISO = i < 40 ? "2024-05-01T00:00:00Z" : "2024-0" + std::to_string(1 + i % 5) + "-10T10:00:00Z";
      more.push_back(std::move(m));
    }
    ASSERT_TRUE((*store)->UpsertMessages("dev", std::move(more)));
    ASSERT_TRUE((*store)->Close());
  }
  startServer({});
  struct Case {
    json filter;  // query, CIF, type, from, to
    bool counted;
  };
  for (const auto& c : std::vector<Case>{{{"", "", "", "", ""}, true},
                                         {{"factura", "", "", "", ""}, false},
                                         {{"", "12345678", "RECIPISA", "", ""}, true},
                                         {{"", "", "", "2024-03-01", "2024-04-30"}, true},
                                         {{"1_", "", "", "", ""}, false}}) {
    SCOPED_TRACE(c.filter.dump());
    std::vector<std::string> want = ids(result("SearchMessages", c.filter));
    std::vector<std::string> got;
    std::string cursor;
    for (int pages = 0; pages < 100; ++pages) {
      json args = c.filter;
      args.push_back(cursor);
      args.push_back(30);
      json page = result("SearchMessagesPage", args);
      ASSERT_TRUE(page.is_object()) << page.dump();
      EXPECT_EQ(page["total"], c.counted ? json(want.size()) : json(-1));
      for (const auto& id : ids(page["rows"])) got.push_back(id);
      cursor = page["next"].get<std::string>();
      if (cursor.empty()) break;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(result("SearchMessagesCount", c.filter), json(want.size()));
  }
  json first = result("SearchMessagesPage", {"", "", "", "", "", "", 5});
  EXPECT_EQ(first["rows"][0], result("SearchMessages", {"", "", "", "", ""})[0]);
  EXPECT_EQ(call("SearchMessagesPage", {"other", "", "", "", "", first["next"], 5}),
            (json{{"ok", false}, {"error", "invalid cursor"}}));
  EXPECT_EQ(call("SearchMessagesPage", {"", "", "", "", "", "not ours", 5}),
            (json{{"ok", false}, {"error", "invalid cursor"}}));
  EXPECT_EQ(call("SearchMessagesPage", {"", "", "", "", "", "", 0}), (json{{"ok", false}, {"error", "invalid limit"}}));
  EXPECT_EQ(result("SearchMessagesPage", {"", "", "", "", "", "", 100000})["rows"].size(), 234u);
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, StaleSocketFromACrashedRunIsReplaced) {
  ASSERT_TRUE(norvane::testutil::leaveStaleSocket(root / "run" / "zarn-norvane-single-instance"));
  startServer({});
  EXPECT_EQ(launch({"--efactura-pdf", "/x"}, root).exit, 0);
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, SecondLaunchBeforeAnyPageIsKeptForIt) {
  startServer({});
  EXPECT_EQ(launch({"--efactura-pdf", "/x"}, root).exit, 0);
  // The first browser to open the event stream gets it.
  EventStream a(port, token);
  json want{{"action", "pdf"}, {"target", "/x"}};
  ASSERT_TRUE(a.waitFor("data: " + want.dump() + "\n\n")) << a.text();
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, SecondLaunchWhoseHandOffFailsEnds) {
  // A running instance (the lock held, the socket listening) that refuses
  // every launch.
  fs::path sock = root / "run" / "zarn-norvane-single-instance";
  int lock = ::open((sock.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int fd = norvane::testutil::bindUnixSocket(sock, 4);
  ASSERT_GE(fd, 0);
  std::thread refuser([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    (void)!::write(c, "bad request\n", 12);
    ::close(c);
  });
  RunOutcome second = launch({"--serve", "--port", "0", "--efactura-pdf", "/x"}, root);
  EXPECT_EQ(second.exit, 1);
  refuser.join();
  ::close(fd);
  ::close(lock);
  EXPECT_NE(second.output.find("did not take this launch"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("is serving"), std::string::npos) << second.output;
}

TEST_F(NorvaneServe, HostileClients) {
  startServer({});
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  auto call = [&] {
    return c.Post("/api/call", {{"Authorization", "Bearer " + token}},
                  R"({"object":"Test","method":"Emit","args":["x",1]})", "application/json");
  };

  // Arguments nested 300,000 deep: refused, and the server lives on.
  {
    std::string deep =
        R"({"object":"Test","method":"Emit","args":)" + std::string(300000, '[') + std::string(300000, ']') + "}";
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token}}, deep, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    auto ok = call();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }

  // A chunked body without the token: refused on its headers, before any
  // of the body is read (the client never sends more than the first chunk).
  {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /api/call HTTP/1.1\r\n" + host +
                                "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n"
                                "40000000\r\n" +
                                std::string(65536, 'x')));
    std::string answer = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer.substr(0, 200);
    // With the token, a declared size above the limit is refused unread.
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "POST /api/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                                "\r\nContent-Length: 1073741824\r\nContent-Type: application/json\r\n\r\n{"));
    answer = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 200);
    // Bodies go to calls only.
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10000\r\n"));
    answer = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 200);
  }

  // A hundred connections that never finish their request, and a hundred
  // open event streams: calls are still answered at once.
  {
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "POST /api/call HTTP/1.1\r\n"));
      slow.push_back(fd);
    }
    std::vector<int> streams;
    for (int i = 0; i < 100; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sendAll(fd, "GET /api/events?token=" + token + " HTTP/1.1\r\n" + host + "\r\n"));
      streams.push_back(fd);
    }
    for (int i = 0; i < 5; ++i) {
      auto r = call();
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->status, 200);
    }
    // A request sent a byte at a time, however slowly, is ended once its
    // time is up, not kept for as long as bytes keep coming.
    int trickle = slow.back();
    slow.pop_back();
    std::string rest = host + "Authorization: Bearer " + token + "\r\nContent-Length: 2\r\n\r\n{}";
    bool closed = false;
    for (size_t i = 0; !closed; i = (i + 1) % rest.size()) {
      if (!sendAll(trickle, std::string_view(rest).substr(i, 1))) break;
      pollfd p{trickle, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) closed = true;  // the server's answer or its close
    }
    ::close(trickle);
    for (int fd : slow) ::close(fd);
    for (int fd : streams) ::close(fd);
  }

  // Two hundred calls at once are all answered.
  {
    std::vector<int> fds;
    std::string req = "POST /api/call HTTP/1.1\r\n" + host + "Authorization: Bearer " + token +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 48\r\n\r\n"
                      R"({"object":"Test","method":"Emit","args":["x",1]})";
    for (int i = 0; i < 200; ++i) {
      int fd = connectTo(port);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
    }
    for (int fd : fds) ASSERT_TRUE(sendAll(fd, req));
    int ok = 0;
    for (int fd : fds) {
      ok += readToEnd(fd).starts_with("HTTP/1.1 200") ? 1 : 0;
      ::close(fd);
    }
    EXPECT_EQ(ok, 200);
  }

  // Another user's processes get nothing at all, not even the page.
  if (::geteuid() == 0) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      int fd = connectTo(port);
      if (fd < 0) _exit(3);
      sendAll(fd, "GET / HTTP/1.1\r\n" + host + "\r\n");
      _exit(readToEnd(fd).empty() ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, WithoutADisplayItSuggestsServe) {
  RunOutcome p = launch({}, root);
  EXPECT_EQ(p.exit, 1);
  EXPECT_NE(p.output.find("--serve"), std::string::npos) << p.output;
}

TEST_F(NorvaneServe, BadCommandLinesAndConvert) {
  RunOutcome p = launch({"--serve", "--port", "abc"}, root);
  EXPECT_EQ(p.exit, 2);
  EXPECT_NE(p.output.find("--port"), std::string::npos) << p.output;
  // "convert" runs the command-line conversion, never the window: no
  // display is needed and a missing path is its own error.
  RunOutcome c = launch({"convert", "saga", (root / "missing").string()}, root);
  EXPECT_NE(c.exit, 0);
  EXPECT_EQ(c.output.find("no display"), std::string::npos) << c.output;
  EXPECT_EQ(c.output.find("is serving"), std::string::npos) << c.output;
}

TEST_F(NorvaneServe, UnreadableConfigurationEndsTheStart) {
  fs::create_directories(root / "config/norvane");
  std::ofstream(root / "config/norvane/config.json") << "{ not json";
  RunOutcome p = launch({"--serve", "--port", "0"}, root);
  EXPECT_EQ(p.exit, 1);
  EXPECT_NE(p.output.find("failed to init config: "), std::string::npos) << p.output;
}

TEST_F(NorvaneServe, UnusableDatabaseEndsTheStart) {
  // A folder where the database file must go.
  fs::create_directories(root / "config/norvane/norvane.db");
  RunOutcome p = launch({"--serve", "--port", "0"}, root);
  EXPECT_EQ(p.exit, 1);
  EXPECT_NE(p.output.find("failed to init database: "), std::string::npos) << p.output;
}

}  // namespace
