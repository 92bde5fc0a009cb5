/*
 * Runs a real ServeTransport on a loopback port and drives it with an HTTP client, checking
 * statuses, headers and bodies as they arrive. The fixture gives each test its own assets, a
 * bridge with two bound methods and an event hub. Calls go in through the bridge; events emitted
 * on the hub come out on streams, which StreamReader collects on threads of its own. The last
 * tests cover the check of which user a connection comes from, and the token functions without a
 * server.
 */
#include "shell/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace norvane::shell {
namespace {

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets.Add("/index.html", "<!doctype html><title>Norvane</title>");
    assets.Add("/assets/app-1234.js", "console.log(1)");
    bridge.AddObject("main.SpvService");
    bridge.Bind("main.SpvService", "Add", [](int a, int b) { return a + b; });
    bridge.Bind("main.SpvService", "Fail", []() -> core::Status { return core::fail(std::string("session expired")); });
    // Bind comes before Start, and the client is made last because it needs the port the transport
    // reports.
    transport = std::make_unique<ServeTransport>(bridge, hub, assets, ServeOptions{});
    ASSERT_TRUE(transport->Bind());
    transport->Start();
    client = std::make_unique<httplib::Client>("127.0.0.1", transport->Port());
  }
  // StopEndsOpenStreams has already called Stop when this runs, so Stop must bear a second call.
  void TearDown() override { transport->Stop(); }

  // An empty token sends no Authorization header at all, which is a different case from a wrong
  // one. The result tests false when no HTTP answer came, so callers check it before they read the
  // status.
  httplib::Result call(const std::string& body, const std::string& token) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return client->Post("/api/call", h, body, "application/json");
  }

  // The transport is built from these three, so they are declared before it: members are destroyed
  // in reverse order, and they must still exist while it goes.
  Assets assets;
  Bridge bridge;
  EventHub hub;
  std::unique_ptr<ServeTransport> transport;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(ServeTest, AnswersCallsWithTheToken) {
  // The short name "SpvService" reaches the object registered as "main.SpvService"; the next call
  // uses the full name. Both forms must work.
  auto r = call(R"({"object":"SpvService","method":"Add","args":[2,3]})", transport->Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"ok", true}, {"result", 5}}));

  // A method that fails is still an answered call: status 200, with the failure told by "ok" and
  // "error" in the body.
  r = call(R"({"object":"main.SpvService","method":"Fail","args":[]})", transport->Token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), (json{{"ok", false}, {"error", "session expired"}}));
}

TEST_F(ServeTest, StatusesForBadRequests) {
  const std::string good = transport->Token();
  std::string wrong = good;
  // Only the last character changes ('a' becomes 'b', anything else becomes 'a'), so the length
  // and the whole beginning still match. A comparison that looked at a prefix or at the length
  // alone would let it through.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string body;
    std::string token;
    int status;
  };
  // 401 is for the token (absent, altered, one character short), 404 for an unknown object or
  // method, 400 for a wrong number or type of arguments, a body that is not JSON, or one without
  // an object.
  const Case cases[] = {
      {R"({"object":"SpvService","method":"Add","args":[1,2]})", "", 401},
      {R"({"object":"SpvService","method":"Add","args":[1,2]})", wrong, 401},
      {R"({"object":"SpvService","method":"Add","args":[1,2]})", good.substr(1), 401},
      {R"({"object":"Nope","method":"Add","args":[]})", good, 404},
      {R"({"object":"SpvService","method":"Nope","args":[]})", good, 404},
      {R"({"object":"SpvService","method":"Add","args":[1]})", good, 400},
      {R"({"object":"SpvService","method":"Add","args":["1",2]})", good, 400},
      {R"(not json)", good, 400},
      {R"({"method":"Add"})", good, 400},
  };
  for (const auto& c : cases) {
    auto r = call(c.body, c.token);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which then
    // fails the is_object check with the body printed instead of throwing.
    auto j = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].is_string());
  }
}

TEST_F(ServeTest, RefusesForeignOriginAndHost) {
  const std::string port = std::to_string(transport->Port());
  struct Case {
    std::string host, origin;
    int status;
  };
  // The Host must be a loopback name with the server's own port. An Origin may be absent, but if
  // sent it must name this server, port included; browsers send "null" for pages whose origin is
  // opaque.
  const Case cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      {"evil.example:" + port, "", 403},  // a rebound DNS name
      {"127.0.0.1", "", 403},
  };
  for (const auto& c : cases) {
    httplib::Headers h{{"Host", c.host}, {"Authorization", "Bearer " + transport->Token()}};
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    auto r = client->Post("/api/call", h, R"({"object":"SpvService","method":"Add","args":[1,1]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.host << " " << c.origin;
    // The page needs no token, yet it must obey the same Host and Origin rules as the calls.
    auto page = client->Get("/", h);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status) << c.host << " " << c.origin;
  }
}

TEST_F(ServeTest, ServesThePageForEveryRoute) {
  auto r = client->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  // A path that names no asset gets the index page, so a route of the page itself can be opened or
  // reloaded directly. Below, missing names under /assets/ and /api/ are 404 instead, so that a
  // script request is not answered with HTML.
  r = client->Get("/settings/devices?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<title>Norvane</title>"), std::string::npos);
  r = client->Get("/assets/app-1234.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "console.log(1)");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  r = client->Get("/assets/missing.js");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = client->Get("/api/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Answers go to this machine only and are never compressed, whatever the
// client accepts (compressing the larger scripts took seconds).
TEST_F(ServeTest, SendsAnswersAsTheyAreWhateverTheClientAccepts) {
  // With decompression on, the client could unpack a compressed body before the test sees it.
  client->set_decompress(false);
  for (const char* accepts : {"br", "gzip, deflate, br, zstd", "gzip"}) {
    SCOPED_TRACE(accepts);
    auto r = client->Get("/assets/app-1234.js", {{"Accept-Encoding", accepts}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_EQ(r->body, "console.log(1)");
    r = client->Get("/", {{"Accept-Encoding", accepts}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_header("Content-Encoding"));
    EXPECT_NE(r->body.find("<title>Norvane</title>"), std::string::npos);
  }
}

// Reads an event stream on its own connection and collects its frames.
class StreamReader {
 public:
  // The thread starts in the constructor's body, when the mutex, the flags and the client it uses
  // already exist.
  StreamReader(int port, std::string query) : client_("127.0.0.1", port) {
    // Longer than the 20-second waits below, so a quiet stream is not cut by the client while a
    // test still waits on it.
    client_.set_read_timeout(30, 0);
    thread_ = std::thread([this, query] {
      auto r = client_.Get(("/api/events" + query).c_str(), [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(data, n);
        cv_.notify_all();
        // Returning false makes the client give up the request, but only when a chunk arrives to
        // call this.
        return !stop_;
      });
      std::lock_guard lk(mu_);
      // Get returns only when the stream ends, so the status stays 0 while it is open; -1 stands
      // for a request that failed or was cancelled.
      status_ = r ? r->status : -1;
      done_ = true;
      cv_.notify_all();
    });
  }
  // The flag goes first, then the socket is closed to wake a read that waits for data, then the
  // thread is joined, since it uses the members. The lock is released before the join because the
  // thread's last step takes it; holding it here would deadlock.
  ~StreamReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the text holds `needle` (or the stream ended).
  bool waitFor(const std::string& needle) {
    std::unique_lock lk(mu_);
    // The end of the stream also wakes the wait, so a refused stream fails at once and not after
    // 20 seconds. That is why the text is searched again afterwards, still under the lock.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      return text_.find(needle) != std::string::npos || done_;
    }) && text_.find(needle) != std::string::npos;
  }
  int waitStatus() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return done_; });
    return status_;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  void stop() {
    std::lock_guard lk(mu_);
    stop_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool stop_ = false, done_ = false;
  int status_ = 0;
  httplib::Client client_;
  std::thread thread_;
};

TEST_F(ServeTest, EventStreamDeliversEventsInOrderAndFiresFirstConnectionOnce) {
  // Atomic, as the callback may run on a thread of the transport while the test reads the count on
  // its own.
  std::atomic<int> first{0};
  transport->OnFirstEventStream([&] {
    ++first;
    hub.Emit("efactura:convert", json{{"target", "/tmp/a b"}, {"action", "pdf"}});
  });
  StreamReader a(transport->Port(), "?token=" + transport->Token());
  // The event is emitted inside the callback and must still reach this stream, so the stream has
  // to be subscribed before the callback runs. The JSON library sorts object keys, which puts
  // "action" before "target" here.
  ASSERT_TRUE(a.waitFor("event: efactura:convert\ndata: {\"action\":\"pdf\",\"target\":\"/tmp/a b\"}\n\n")) << a.text();
  for (int i = 0; i < 50; ++i) hub.Emit("toast", json{{"id", i}});
  ASSERT_TRUE(a.waitFor("data: {\"id\":49}")) << a.text();
  auto t = a.text();
  std::size_t last = 0;
  for (int i = 0; i < 50; ++i) {
    // The closing brace keeps id 4 from matching id 40. Each position must lie beyond the one
    // before, which proves the order.
    auto at = t.find("data: {\"id\":" + std::to_string(i) + "}\n\n");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }

  StreamReader b(transport->Port(), "?token=" + transport->Token());
  // A line that starts with a colon is a comment in an event stream. Waiting for it makes sure
  // this stream is open before the next event is emitted.
  ASSERT_TRUE(b.waitFor(": connected"));
  hub.Emit("history-updated", nullptr);
  ASSERT_TRUE(a.waitFor("event: history-updated\ndata: null\n\n"));
  ASSERT_TRUE(b.waitFor("event: history-updated\ndata: null\n\n"));
  // A later stream gets no replay of earlier events, and it does not fire the first-connection
  // callback again.
  EXPECT_EQ(b.text().find("efactura:convert"), std::string::npos);
  EXPECT_EQ(first.load(), 1);
}

TEST_F(ServeTest, EventStreamNeedsTheToken) {
  StreamReader none(transport->Port(), "");
  EXPECT_EQ(none.waitStatus(), 401);
  StreamReader wrong(transport->Port(), "?token=abc");
  EXPECT_EQ(wrong.waitStatus(), 401);
  // A refused request must not leave a subscription behind in the hub.
  EXPECT_EQ(hub.Sinks(), 0u);
}

TEST_F(ServeTest, StopEndsOpenStreams) {
  StreamReader a(transport->Port(), "?token=" + transport->Token());
  ASSERT_TRUE(a.waitFor(": connected"));
  transport->Stop();  // returns only once the stream's task has ended
  EXPECT_EQ(hub.Sinks(), 0u);
}

// Each connection is checked for the user it comes from, however many
// closed connections the machine still remembers: ours are answered, another
// user's get nothing, not even the page.
TEST_F(ServeTest, AnswersOnlyItsOwnUserAmidManyClosedConnections) {
  for (int i = 0; i < 300; ++i) {
    httplib::Client once("127.0.0.1", transport->Port());
    // Without keep-alive each request opens and closes a connection of its own, which leaves 300
    // closed ones behind.
    once.set_keep_alive(false);
    auto r = once.Get("/");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  auto ours = client->Get("/");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->status, 200);

#ifdef _WIN32
  GTEST_SKIP() << "a process of another user cannot be started from here";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes first: once the user is no longer root, setgid would be refused. Status 2
    // keeps a failed switch from passing as a refused connection.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    httplib::Client theirs("127.0.0.1", transport->Port());
    // The child exits 0 when no HTTP answer came and 1 when one did. It leaves through _exit so
    // that it does not run the rest of the tests or their cleanup in the copied process.
    auto r = theirs.Get("/");
    ::_exit(r ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
#endif
}

TEST(ServeToken, RandomAndComparedWhole) {
  auto a = randomToken(), b = randomToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constantTimeEqual(a, a));
  EXPECT_FALSE(constantTimeEqual(a, b));
  // Covers a proper prefix (63 of 64 characters) and the empty string: a length that differs must
  // compare as unequal.
  EXPECT_FALSE(constantTimeEqual(a, a.substr(0, 63)));
  EXPECT_FALSE(constantTimeEqual("", a));
}

}  // namespace
}  // namespace norvane::shell
