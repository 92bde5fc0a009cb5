// The norvane executable in serve mode, as a browser and a file manager see
// it: its own temporary folders, a second launch, the event stream, signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../spv/calls/standin.h"
#include "core/files.h"
#include "db/store.h"
#include "storage/protect.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Proc {
  pid_t pid = -1;
  int out = -1;  // its stdout and stderr
};

class NorvaneServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (auto d : {"config", "data", "run", "home"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms(0700));
    env = {"XDG_CONFIG_HOME=" + (root / "config").string(),
           "XDG_DATA_HOME=" + (root / "data").string(),
           "XDG_RUNTIME_DIR=" + (root / "run").string(),
           "HOME=" + (root / "home").string(),
           "NORVANE_TEST_HOOKS=1",
           "PATH=/usr/bin:/bin",
           "DISPLAY=",
           "WAYLAND_DISPLAY="};
  }
  void TearDown() override {
    if (server.pid > 0) {
      ::kill(server.pid, SIGKILL);
      ::waitpid(server.pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
    fs::remove_all(root);
  }

  Proc start(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{NORVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    Proc p;
    EXPECT_EQ(posix_spawn(&p.pid, NORVANE_BIN, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    p.out = fds[0];
    return p;
  }

  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }

  static int wait(Proc& p, std::string* output = nullptr) {
    std::string text = drain(p.out);
    if (output) *output = text;
    int st = 0;
    ::waitpid(p.pid, &st, 0);
    p.pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Starts the server and reads the line that names its address.
  void startServer(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--serve", "--port", "0", "--serve-info", (root / "info.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server = start(args, root);
    std::string line;
    char c;
    while (::read(server.out, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.find("is serving on http://127.0.0.1:") != std::string::npos) break;
      line.clear();
    }
    ASSERT_NE(line.find("is serving on"), std::string::npos) << "the server did not start";
    // Keep reading its output so that it never blocks on a full pipe.
    reader = std::thread([fd = server.out, this] { serverOutput = drain(fd); });
    auto text = norvane::core::readFile(root / "info.json");
    ASSERT_TRUE(text) << text.error().text();
    auto info = json::parse(*text);
    port = info["port"];
    token = info["token"];
    EXPECT_EQ(info["url"], "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
    EXPECT_NE(line.find(info["url"].get<std::string>()), std::string::npos);
  }

  int stopServer() {
    ::kill(server.pid, SIGTERM);
    int st = 0;
    ::waitpid(server.pid, &st, 0);
    server.pid = -1;
    if (reader.joinable()) reader.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // One bound method through the server: its answer, {"ok", "result"} or
  // {"ok", "error"}.
  json call(const std::string& method, json args = json::array(), const std::string& object = "SpvService") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token}},
                    json{{"object", object}, {"method", method}, {"args", args}}.dump(), "application/json");
    if (!r) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(r->body);
  }
  json result(const std::string& method, json args = json::array()) {
    json a = call(method, std::move(args));
    EXPECT_EQ(a["ok"], true) << method << ": " << a.dump();
    return a["result"];
  }

  fs::path root;
  std::vector<std::string> env;
  Proc server;
  std::thread reader;
  std::string serverOutput;
  int port = 0;
  std::string token;
};

// An event stream that collects what arrives.
class Events {
 public:
  Events(int port, const std::string& token) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, token] {
      client_.Get(("/api/events?token=" + token).c_str(), [this](const char* d, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(d, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Events() {
    client_.stop();
    thread_.join();
  }
  bool waitFor(const std::string& s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return text_.find(s) != std::string::npos || ended_; });
    return text_.find(s) != std::string::npos;
  }
  bool waitEnd() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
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

std::size_t count(const std::string& text, const std::string& s) {
  std::size_t n = 0;
  for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

TEST_F(NorvaneServe, FirstLaunchRequestSecondLaunchAndShutdown) {
  fs::path work = root / "dosar cu spații";
  fs::create_directories(work / "facturi \"noi\" 2026");
  fs::create_directories(root / "home");
  startServer({"--efactura-convert", "  \"" + (root / "first one").string() + "\"  "});

  struct stat st = {};
  ASSERT_EQ(::stat((root / "info.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    Events a(port, token);
    ASSERT_TRUE(a.waitFor("event: efactura:convert\n")) << a.text();
    EXPECT_NE(a.text().find(json{{"action", "saga"}, {"target", (root / "first one").string()}}.dump()),
              std::string::npos)
        << a.text();

    // A second launch from another folder, with a relative path.
    Proc second = start({"--efactura-pdf", "facturi \"noi\" 2026"}, work);
    std::string out;
    EXPECT_EQ(wait(second, &out), 0) << out;
    json want{{"action", "pdf"}, {"target", (work / "facturi \"noi\" 2026").string()}};
    ASSERT_TRUE(a.waitFor("data: " + want.dump() + "\n\n")) << a.text();

    // A second launch without a request emits nothing.
    Proc third = start({}, root);
    EXPECT_EQ(wait(third), 0);

    // A later page gets the events from now on, not the first request again.
    Events b(port, token);
    ASSERT_TRUE(b.waitFor(": connected"));
    httplib::Client c("127.0.0.1", port);
    auto r = c.Post("/api/call", {{"Authorization", "Bearer " + token}},
                    R"({"object":"Test","method":"Emit","args":["toast",{"id":"n1","message":"gata"}]})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(b.waitFor("event: toast\ndata: {\"id\":\"n1\",\"message\":\"gata\"}\n\n")) << b.text();
    ASSERT_TRUE(a.waitFor("event: toast\n"));
    EXPECT_EQ(count(a.text(), "event: efactura:convert"), 2u) << a.text();
    EXPECT_EQ(count(b.text(), "event: efactura:convert"), 0u) << b.text();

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

    // The registry names two of the companies, after a moment: the event
    // stream is open by then.
    fs::path ca = registryPKI();
    scenario = root / "registry.json";
    requests = root / "registry-requests.jsonl";
    norvane::spv::testpki::writeScenario(
        scenario, json{{"rules", {{{"path", "/api/PlatitorTvaRest/v9/tva"}, {"delayMs", 1500}, {"times", 1}}}}});
    registry = std::make_unique<norvane::spv::testpki::StandIn>(
        "registry/server.js",
        std::vector<std::string>{"--cert", (ca / "server.pem").string(), "--key", (ca / "server.key").string(),
                                 "--scenario", scenario.string(), "--log", requests.string()});
    env.push_back("NORVANE_REGISTRY_URL=" + registry->url());
    env.push_back("NORVANE_CA_FILE=" + (ca / "ca.pem").string());
  }
  void TearDown() override {
    NorvaneServe::TearDown();
    registry.reset();
  }

  fs::path downloads, scenario, requests;
  std::map<std::string, std::string> pdfs;
  std::unique_ptr<norvane::spv::testpki::StandIn> registry;
};

TEST_F(NorvaneServeArchive, CompanyNamesSearchDocumentsAndCompanies) {
  startServer({});
  Events events(port, token);
  ASSERT_TRUE(events.waitFor("event: cif-labels-updated\ndata: null\n\n")) << events.text() << serverOutput;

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
  EXPECT_EQ(count(events.text(), "event: history-updated\n"), 2u);

  // The device operations answer either way (a smart-card service may or
  // may not run where the tests do).
  EXPECT_TRUE(result("ListDevices").is_array());
  EXPECT_EQ(call("StorePassword", {std::string(40, 'a'), "1234"})["ok"], false);
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, StaleSocketFromACrashedRunIsReplaced) {
  fs::path sock = root / "run" / "zarn-norvane-single-instance";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  startServer({});
  Proc second = start({"--efactura-pdf", "/x"}, root);
  EXPECT_EQ(wait(second), 0);
  EXPECT_EQ(stopServer(), 0);
}

TEST_F(NorvaneServe, SecondLaunchBeforeAnyPageIsKeptForIt) {
  startServer({});
  Proc second = start({"--efactura-pdf", "/x"}, root);
  EXPECT_EQ(wait(second), 0);
  // The first browser to open the event stream gets it.
  Events a(port, token);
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
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::thread refuser([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    (void)!::write(c, "bad request\n", 12);
    ::close(c);
  });
  Proc second = start({"--serve", "--port", "0", "--efactura-pdf", "/x"}, root);
  std::string out;
  EXPECT_EQ(wait(second, &out), 1);
  refuser.join();
  ::close(fd);
  ::close(lock);
  EXPECT_NE(out.find("did not take this launch"), std::string::npos) << out;
  EXPECT_EQ(out.find("is serving"), std::string::npos) << out;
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
  Proc p = start({}, root);
  std::string out;
  EXPECT_EQ(wait(p, &out), 1);
  EXPECT_NE(out.find("--serve"), std::string::npos) << out;
}

TEST_F(NorvaneServe, BadCommandLinesAndConvert) {
  Proc p = start({"--serve", "--port", "abc"}, root);
  std::string out;
  EXPECT_EQ(wait(p, &out), 2);
  EXPECT_NE(out.find("--port"), std::string::npos) << out;
  // "convert" runs the command-line conversion, never the window: no
  // display is needed and a missing path is its own error.
  Proc c = start({"convert", "saga", (root / "missing").string()}, root);
  EXPECT_NE(wait(c, &out), 0);
  EXPECT_EQ(out.find("no display"), std::string::npos) << out;
  EXPECT_EQ(out.find("is serving"), std::string::npos) << out;
}

TEST_F(NorvaneServe, UnreadableConfigurationEndsTheStart) {
  fs::create_directories(root / "config/norvane");
  std::ofstream(root / "config/norvane/config.json") << "{ not json";
  Proc p = start({"--serve", "--port", "0"}, root);
  std::string out;
  EXPECT_EQ(wait(p, &out), 1);
  EXPECT_NE(out.find("failed to init config: "), std::string::npos) << out;
}

TEST_F(NorvaneServe, UnusableDatabaseEndsTheStart) {
  // A folder where the database file must go.
  fs::create_directories(root / "config/norvane/norvane.db");
  Proc p = start({"--serve", "--port", "0"}, root);
  std::string out;
  EXPECT_EQ(wait(p, &out), 1);
  EXPECT_NE(out.find("failed to init database: "), std::string::npos) << out;
}

}  // namespace
