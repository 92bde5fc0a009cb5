// The libcurl client against an in-process HTTPS server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/context.h"
#include "spv/http.h"
#include "test_pki.h"

using namespace norvane;
using namespace norvane::spv;
using namespace std::chrono_literals;

namespace {

// Runs an HTTPS server on a thread of its own, on loopback. Tests register their handlers through
// srv(), then call start(), and only then ask for addresses. The destructor stops the server, so a
// test that leaves early through an ASSERT still ends the thread.
class TlsServer {
 public:
  // Given a CA file, httplib demands a client certificate and verifies it against that CA; with a
  // null pointer it does not ask for one.
  TlsServer(const testpki::TestPKI& pki, bool requireClientCert)
      : srv_(pki.serverCert.c_str(), pki.serverKey.c_str(), requireClientCert ? pki.caCert.c_str() : nullptr) {}
  ~TlsServer() { stop(); }

  httplib::SSLServer& srv() { return srv_; }

  // Binding comes before the thread starts, so the port chosen by the system is known once this
  // returns. If binding fails, the ASSERT returns before a thread exists, and stop() then has
  // nothing to do.
  void start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is lost if it comes before the accept loop runs.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  // The joinable check lets this run twice, or without a successful start. The join must finish
  // before the members are destroyed: the thread uses srv_, and destroying a joinable std::thread
  // ends the program.
  void stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Reaches the same server by name instead of by address, so the certificate check is exercised
  // for both kinds of host.
  std::string hostUrl(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
};

// The certificates are made once and shared by the tests of the suite, while servers and clients
// are created inside each test, so cookies and connections do not carry over.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testpki::makeTempDir("norvane-http"));
    pki_ = new testpki::TestPKI(testpki::TestPKI::create(*dir_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  // Fills in the test CA only when the caller has named none. A creation failure is recorded with
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) {
    if (o.extraCAFile.empty()) o.extraCAFile = pki_->caCert;
    auto c = NewCurlClient(std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }

  // Leaves the method and the limits at their defaults, so the tests built on it also rely on a
  // default request being a GET without a body limit.
  static HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline testpki::TestPKI* pki_ = nullptr;
};

TEST_F(HttpClientTest, GetOverTlsWithExtraCA) {
  TlsServer s(*pki_, false);
  s.srv().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo-Query", req.get_param_value("a"));
    res.set_content("salut", "text/plain");
  });
  s.start();
  auto c = client();
  for (auto url : {s.url("/hello?a=1"), s.hostUrl("/hello?a=1")}) {
    auto r = c->Do(get(url), core::Context::background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "salut");
    // Header names are looked up without regard to case: the server sends X-Echo-Query and the
    // test asks for x-echo-query.
    EXPECT_EQ(r->header("x-echo-query"), "1");
    EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r->statusText(), "200 OK");
    EXPECT_FALSE(r->truncated);
  }
}

// An HTTP error status is still a successful Do: the result carries the status and the body.
// Failed results are for calls that got no usable answer, so callers have to check the status
// themselves.
TEST_F(HttpClientTest, StatusTextAndHeadersOfErrorAnswers) {
  TlsServer s(*pki_, false);
  s.srv().Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<html>busy</html>", "text/html");
  });
  s.start();
  auto r = client()->Do(get(s.url("/down")), core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->statusText(), "503 Service Unavailable");
  EXPECT_EQ(r->body, "<html>busy</html>");
}

TEST_F(HttpClientTest, UntrustedServerFails) {
  TlsServer s(*pki_, false);
  s.srv().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  s.start();
  // Trusting only a foreign CA: the server's chain does not verify.
  HttpClientOptions o;
  o.extraCAFile = pki_->foreignCert;
  auto c = NewCurlClient(o);
  ASSERT_TRUE(c);
  auto r = (*c)->Do(get(s.url("/x")), core::Context::background());
  ASSERT_FALSE(r);
  // The error names the request by method and quoted URL. Only the start of the URL is compared,
  // since the port differs from run to run.
  EXPECT_NE(r.error().text().find("Get \"https://127.0.0.1"), std::string::npos) << r.error().text();
}

// The CA file is checked when the client is made, so a wrong path shows up there and not at the
// first request.
TEST_F(HttpClientTest, MissingCAFileIsAnError) {
  HttpClientOptions o;
  o.extraCAFile = (*dir_ / "nope.pem").string();
  auto c = NewCurlClient(o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("nope.pem"), std::string::npos);
}

// The program reads NORVANE_CA_FILE at start-up and passes it in; the client
// itself trusts only what its options name.
TEST_F(HttpClientTest, CAFileOnlyFromOptions) {
  TlsServer s(*pki_, false);
  s.srv().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.start();
  // The variable is set for the whole of the client's creation, the moment at which it could be
  // picked up. It is removed before the first ASSERT, so that an early exit cannot leave it set
  // for later tests.
  setenv("NORVANE_CA_FILE", pki_->caCert.c_str(), 1);
  auto bare = NewCurlClient({});
  unsetenv("NORVANE_CA_FILE");
  ASSERT_TRUE(bare);
  EXPECT_FALSE((*bare)->Do(get(s.url("/x")), core::Context::background()));

  // The same server answers once the CA is named in the options, which shows that the failure
  // above came from missing trust and not from the server.
  HttpClientOptions o;
  o.extraCAFile = pki_->caCert;
  auto c = NewCurlClient(o);
  ASSERT_TRUE(c);
  auto r = (*c)->Do(get(s.url("/x")), core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
}

// The server accepts only certificates that verify against the test CA. All three clients trust
// the server, so the outcome depends on what they present: a certificate from that CA, none, or a
// foreign one.
TEST_F(HttpClientTest, ClientCertificateThroughContextHook) {
  TlsServer s(*pki_, true);
  s.srv().Get("/who", [](const httplib::Request&, httplib::Response& res) { res.set_content("known", "text/plain"); });
  s.start();

  HttpClientOptions withCert;
  withCert.sslContextSetup = testpki::pemClientCert(pki_->clientCert, pki_->clientKey);
  auto r = client(withCert)->Do(get(s.url("/who")), core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "known");

  auto none = client()->Do(get(s.url("/who")), core::Context::background());
  EXPECT_FALSE(none);

  HttpClientOptions foreign;
  foreign.sslContextSetup = testpki::pemClientCert(pki_->foreignCert, pki_->foreignKey);
  EXPECT_FALSE(client(foreign)->Do(get(s.url("/who")), core::Context::background()));
}

TEST_F(HttpClientTest, ContextHookErrorIsReturned) {
  TlsServer s(*pki_, false);
  s.srv().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  s.start();
  HttpClientOptions o;
  // The hook runs during the call, not when the client is made. A libcurl context callback can
  // hand back only a result code, so the client has to carry the hook's own text to the caller by
  // another way.
  o.sslContextSetup = [](SSL_CTX*) -> core::Status { return core::fail("token went away"); };
  auto r = client(o)->Do(get(s.url("/x")), core::Context::background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("token went away"), std::string::npos) << r.error().text();
}

// The jar belongs to the client object: a second client starts empty, and with cookies set to
// false even the same client sends nothing back. Two sessions can therefore run side by side
// without sharing a login cookie.
TEST_F(HttpClientTest, CookiesStayWithinOneClient) {
  TlsServer s(*pki_, false);
  s.srv().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "JSESSIONID=abc123; Path=/; Secure; HttpOnly");
    res.set_content("set", "text/plain");
  });
  s.srv().Get("/get", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  s.start();
  auto a = client();
  ASSERT_TRUE(a->Do(get(s.url("/set")), core::Context::background()));
  auto back = a->Do(get(s.url("/get")), core::Context::background());
  ASSERT_TRUE(back);
  // Only the name and value go back to the server; Path, Secure and HttpOnly are instructions to
  // the client.
  EXPECT_EQ(back->body, "JSESSIONID=abc123");

  auto b = client();
  auto other = b->Do(get(s.url("/get")), core::Context::background());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "");

  HttpClientOptions noJar;
  noJar.cookies = false;
  auto c = client(noJar);
  ASSERT_TRUE(c->Do(get(s.url("/set")), core::Context::background()));
  auto none = c->Do(get(s.url("/get")), core::Context::background());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "");
}

// The Content-Type given by the caller must replace the form type that libcurl adds to a POST by
// default. The request is then sent again with only the method changed, and the "put:" prefix
// proves that it reached the other handler with its body intact.
TEST_F(HttpClientTest, PostWithHeadersAndBody) {
  TlsServer s(*pki_, false);
  s.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "|" + req.get_header_value("Accept") + "|" + req.body,
                    "text/plain");
  });
  s.srv().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("put:" + req.body, "text/plain");
  });
  s.start();
  auto c = client();
  HttpRequest r;
  r.method = "POST";
  r.url = s.url("/echo");
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  r.body = R"([{"cui":1}])";
  auto res = c->Do(r, core::Context::background());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, R"(application/json|application/json|[{"cui":1}])");
  r.method = "PUT";
  res = c->Do(r, core::Context::background());
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, R"(put:[{"cui":1}])");
}

// Handles are kept between calls: each call must go out as it was asked,
// with nothing left over from the call before.
TEST_F(HttpClientTest, EachCallCarriesNothingOfThePrevious) {
  TlsServer s(*pki_, false);
  // The answer repeats the method, the mark and the body, so "GET||" proves that neither a header
  // nor a body was left over.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.get_header_value("X-Mark") + "|" + req.body, "text/plain");
  };
  s.srv().Get("/echo", echo);
  s.srv().Post("/echo", echo);
  s.srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(50'000, 'b'), "text/plain");
  });
  s.start();
  auto c = client();
  HttpRequest post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.headers = {{"X-Mark", "first"}};
  post.body = "payload";
  HttpRequest limited = get(s.url("/big"));
  limited.bodyLimit = 100;
  struct Step {
    HttpRequest req;
    std::string body;
  };
  // The order matters. A GET follows a POST to catch a leftover method, header or body, and the
  // unlimited /big follows the limited one to catch a leftover limit: it must return 50,000 bytes,
  // not 100.
  std::vector<Step> steps = {
      {post, "POST|first|payload"},     {get(s.url("/echo")), "GET||"},
      {limited, std::string(100, 'b')}, {get(s.url("/big")), std::string(50'000, 'b')},
      {post, "POST|first|payload"},     {get(s.url("/echo?x=1")), "GET||"},
  };
  // The second round repeats the steps after a call that ended with its context, so it also covers
  // handles in that state.
  for (int round = 0; round < 2; ++round) {
    for (const auto& step : steps) {
      auto r = c->Do(step.req, core::Context::background());
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, step.body) << step.req.method << " " << step.req.url;
    }
    // A call cut short by its context leaves the next one whole.
    auto [ended, cancel] = core::Context::background().withCancel();
    cancel();
    EXPECT_FALSE(c->Do(get(s.url("/echo")), ended));
  }
}

// Reaching the limit is a success with truncated set, not an error: of 200,000 bytes exactly 4,096
// are kept. The client must tell its own early stop of the transfer from a real transport failure.
// A limit of 0 means no limit.
TEST_F(HttpClientTest, BodyLimitTruncates) {
  TlsServer s(*pki_, false);
  std::string big(200'000, 'x');
  s.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.start();
  auto c = client();
  auto req = get(s.url("/big"));
  req.bodyLimit = 4096;
  auto r = c->Do(req, core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 4096u);
  EXPECT_TRUE(r->truncated);
  // The client still works afterwards.
  req.bodyLimit = 0;
  r = c->Do(req, core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_FALSE(r->truncated);
}

// The same limit stays set for both requests. It cuts the 503 answer to 4,096 bytes but leaves the
// 200 answer at its full 100,000, so a caller can bound error pages without risking a download.
TEST_F(HttpClientTest, ErrorBodyLimitAppliesOnlyToErrorAnswers) {
  TlsServer s(*pki_, false);
  std::string big(100'000, 'e');
  s.srv().Get("/fail", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(big, "text/html");
  });
  s.srv().Get("/fine", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  s.start();
  auto c = client();
  auto req = get(s.url("/fail"));
  req.errorBodyLimit = 4096;
  auto r = c->Do(req, core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body.size(), 4096u);
  EXPECT_TRUE(r->truncated);
  req.url = s.url("/fine");
  r = c->Do(req, core::Context::background());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), big.size());
}

// A handler that holds its answer until the test lets it go. The state is
// shared with the handler so that a late or repeated request stays safe.
class SlowServer {
 public:
  // Adds its handler to the server, so it must be created before start(). The handler captures the
  // shared state and not this object.
  explicit SlowServer(TlsServer& s) : st_(std::make_shared<State>()) {
    s.srv().Get("/slow", [st = st_](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(st->mu);
      st->entered = true;
      st->cv.notify_all();
      // released is never set back, so a request that arrives after open() passes straight
      // through.
      st->cv.wait(lk, [&] { return st->released; });
      res.set_content("late", "text/plain");
    });
  }
  // Declared after its TlsServer in the tests, this object is destroyed first. That order is
  // needed: stop() joins the server thread, which could not finish while a handler still waited
  // here.
  ~SlowServer() { open(); }
  // Waits on a flag and not on the bare signal, so it also returns when the handler was entered
  // before this call.
  void waitEntered() {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->entered; });
  }
  void open() {
    std::lock_guard lk(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<State> st_;
};

TEST_F(HttpClientTest, ContextDeadlineBoundsTheCall) {
  TlsServer s(*pki_, false);
  SlowServer slow(s);
  s.start();
  auto c = client();
  auto [ctx, cancel] = core::Context::background().withTimeout(300ms);
  // The server holds its answer until after the call has returned: the
  // call can only have ended through the deadline.
  auto r = c->Do(get(s.url("/slow")), ctx);
  slow.open();
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().text();
}

// Here the limit comes from the client's options while the context has no deadline. Both kinds of
// timeout give ErrDeadlineExceeded, so callers need to test for one error only.
TEST_F(HttpClientTest, ClientTimeoutReadsAsDeadline) {
  TlsServer s(*pki_, false);
  SlowServer slow(s);
  s.start();
  HttpClientOptions o;
  o.requestTimeout = 300ms;
  auto r = client(o)->Do(get(s.url("/slow")), core::Context::background());
  slow.open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().text();
}

TEST_F(HttpClientTest, CancellationEndsTheCallPromptly) {
  TlsServer s(*pki_, false);
  SlowServer slow(s);
  s.start();
  auto c = client();
  auto [ctx, cancel] = core::Context::background().withCancel();
  // The context is copied into the lambda by name because ctx is a structured binding, which C++17
  // does not allow a lambda to capture directly.
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return c->Do(get(s.url("/slow")), ctx); });
  // Cancelling only after the handler was entered makes sure that a running transfer is
  // interrupted; without this wait the context could end before the request was sent.
  slow.waitEntered();
  cancel();
  // The server still holds its answer: the call returns because it was
  // cancelled, not because the request finished.
  auto r = fut.get();
  slow.open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().text();
}

TEST_F(HttpClientTest, AlreadyEndedContextSendsNothing) {
  TlsServer s(*pki_, false);
  // The counter is atomic because the handler runs on a server thread while the test reads it.
  std::atomic<int> hits{0};
  s.srv().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  s.start();
  auto [ctx, cancel] = core::Context::background().withCancel();
  cancel();
  auto r = client()->Do(get(s.url("/x")), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(core::ErrCanceled));
  EXPECT_EQ(hits.load(), 0);
}

// Six threads make eight calls each, 48 in total. The numbers do not repeat, as t * 100 + i gives
// 203 for thread 2 and call 3, so an answer delivered to the wrong caller fails the body check.
// The cookie set by each answer makes the threads write to the shared jar at the same time.
TEST_F(HttpClientTest, ConcurrentCallsOnOneClient) {
  TlsServer s(*pki_, false);
  s.srv().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "n" + std::string(req.matches[1]) + "=1; Path=/");
    res.set_content(std::string(req.matches[1]), "text/plain");
  });
  s.start();
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto n = std::to_string(t * 100 + i);
        auto r = c->Do(get(s.url("/n/" + n)), core::Context::background());
        if (r && r->status == 200 && r->body == n) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 48);
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  // A port that was free a moment ago and has no listener now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one and getsockname reads it back. The
  // socket never listens, and closing it frees the port.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  auto r = client()->Do(get("https://127.0.0.1:" + std::to_string(port) + "/x"), core::Context::background());
  ASSERT_FALSE(r);
  // A refused connection must not look like a timeout or a cancellation, so that callers can tell
  // the three apart.
  EXPECT_FALSE(r.error().is(core::ErrDeadlineExceeded));
  EXPECT_FALSE(r.error().is(core::ErrCanceled));
}

// Pairs are ordered by key alone, and equal keys keep their given order: b=2, a=1, b=1 becomes
// a=1, b=2, b=1. Escaping works on UTF-8 bytes, so é becomes %C3%A9, and a space becomes %20, not
// a plus sign. An empty list gives no question mark.
TEST(EncodeQuery, SortsKeysAndEscapesValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"zile", "3"}}, "?zile=3"},
      {{{"zile", "60"}, {"cif", "RO123"}}, "?cif=RO123&zile=60"},
      {{{"id", "a b&c=d/é"}}, "?id=a%20b%26c%3Dd%2F%C3%A9"},
      {{{"b", "2"}, {"a", "1"}, {"b", "1"}}, "?a=1&b=2&b=1"},
      {{{"k y", "-_.~"}}, "?k%20y=-_.~"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.in), c.want);
}

// A reason sent by the server wins over the built-in phrase. Without either, as for 599, the
// status text is the bare number with no space after it.
TEST(ReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(reasonPhrase(599), "");
  HttpResponse r;
  r.status = 599;
  EXPECT_EQ(r.statusText(), "599");
  r.status = 503;
  r.reason = "Backend Down";
  EXPECT_EQ(r.statusText(), "503 Backend Down");
}

}  // namespace
