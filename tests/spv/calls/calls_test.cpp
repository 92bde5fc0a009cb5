// The SPV calls and the registry lookup against the devstack stand-ins, over
// real TLS with a client certificate asked for by renegotiation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/strings.h"
#include "core/time.h"
#include "spv/calls.h"
#include "spv/registry.h"
#include "standin.h"
#include "test_pki.h"

using namespace norvane;
using namespace norvane::spv;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace tp = norvane::spv::testpki;

namespace {

// One PKI, made by the devstack scripts once per build folder and shared by
// every test process (ctest runs each case in its own process).
struct Pki {
  fs::path dir;
  fs::path ca() const { return dir / "ca"; }
  // A second authority that the server is not told about. Its client certificate is well formed
  // but comes from an issuer the server does not accept.
  fs::path other() const { return dir / "other"; }
  std::string caFile() const { return (ca() / "ca.pem").string(); }
};

// Set before the first test runs and valid until the environment is torn down; the fixtures read
// it without a check.
Pki* gPki = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    gPki = new Pki{fs::path(NORVANE_BINARY_DIR) / "testdata" / "spv-calls-pki"};
    // The folder has to exist first, because flock creates its lock file inside it.
    fs::create_directories(gPki->dir);
    // The marker file is touched last and only if both script runs succeed. A run that was cut
    // short therefore leaves no marker, and the next process to get the lock runs the scripts
    // again.
    std::string scripts = std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/pki";
    // The scripts keep what exists; the lock keeps parallel test processes
    // from writing the same files at once.
    tp::run("flock " + (gPki->dir / ".lock").string() + " sh -c '[ -f " + (gPki->dir / "done").string() +
            " ] || { bash " + scripts + "/ca.sh " + gPki->ca().string() + " && bash " + scripts + "/ca.sh " +
            gPki->other().string() + " \"Other CA\" && touch " + (gPki->dir / "done").string() + "; } >/dev/null'");
  }
  void TearDown() override { delete gPki; }
};
// The call has to happen before the tests start, so it sits in the initializer of a global.
// GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// The ages, 90 minutes, 2 days and 10 days, are chosen for the windows used below: 3 days gives
// the first two messages, 30 days gives all three. The request number is present in one, absent in
// one and null in one.
json baseScenario() {
  return {
      {"messages",
       {
           {{"id", "3001"},
            {"cif", "12345678"},
            {"tip", "FACTURA PRIMITA"},
            {"detalii", "Factura cu id_incarcare=4001 emisa de cif_emitent=11111111 pentru cif_beneficiar=12345678"},
            {"id_solicitare", "4001"},
            {"ageMinutes", 90}},
           {{"id", "3002"},
            {"cif", "87654321"},
            {"tip", "RECIPISA"},
            {"detalii", "Recipisa pentru declaratia D300 nr. INTERNT-1234"},
            {"ageMinutes", 60 * 24 * 2}},
           {{"id", "3003"},
            {"cif", "12345678"},
            {"tip", "FACTURA TRIMISA"},
            {"detalii", "Factura cu id_incarcare=4002"},
            {"id_solicitare", nullptr},
            {"ageMinutes", 60 * 24 * 10}},
       }},
      {"rules", json::array()},
  };
}

class SpvCallsTest : public ::testing::Test {
 protected:
  // The server is not started here, because each test picks its TLS mode through start(). The
  // scenario file is ready by then, as its path is passed on the command line.
  void SetUp() override {
    dir_ = tp::makeTempDir("norvane-calls");
    scenario_ = dir_ / "scenario.json";
    log_ = dir_ / "requests.jsonl";
    tp::writeScenario(scenario_, baseScenario());
  }
  // The server goes first, since its scenario and log files live in the folder that is deleted
  // next.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // In "reneg" mode the server speaks TLS 1.2 and asks for the client certificate after the
  // handshake; in "tls13" mode it asks during the handshake.
  void start(const std::string& mode = "reneg") {
    server_ = std::make_unique<tp::StandIn>(
        "spv/server.js",
        std::vector<std::string>{"--cert", (gPki->ca() / "server.pem").string(), "--key",
                                 (gPki->ca() / "server.key").string(), "--ca", gPki->caFile(), "--mode", mode,
                                 "--scenario", scenario_.string(), "--log", log_.string()});
  }

  // A session whose client certificate is the PEM pair in `certDir`.
  Session session(std::optional<fs::path> certDir = std::nullopt, bool trustCA = true) {
    HttpClientOptions o;
    // With no extra CA file the client cannot verify the server's certificate, which the transport
    // error test relies on.
    o.extraCAFile = trustCA ? gPki->caFile() : "";
    // Three cases: no argument uses the accepted client certificate, an empty path sends no
    // certificate, and another folder sends the pair found there.
    fs::path d = certDir.value_or(gPki->ca());
    if (!d.empty()) o.sslContextSetup = tp::pemClientCert((d / "client.pem").string(), (d / "client.key").string());
    auto c = NewCurlClient(o);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a session.
    EXPECT_TRUE(c) << c.error().text();
    Session s(*c, [] {});
    // The address comes from the running server, so start() must be called before session().
    s.baseURL = server_->url();
    return s;
  }

  // Replaces the whole scenario: the base messages come back and earlier rules are gone. Tests
  // call it between requests without restarting the server, so each request is answered by the
  // rules written last.
  void rules(json r) {
    auto sc = baseScenario();
    sc["rules"] = std::move(r);
    tp::writeScenario(scenario_, sc);
  }

  std::vector<json> requests() const { return tp::readLog(log_); }

  fs::path dir_, scenario_, log_;
  std::unique_ptr<tp::StandIn> server_;
  core::Context ctx_ = core::Context::background();
};

TEST_F(SpvCallsTest, ListingOverRenegotiatedClientCertificate) {
  start();
  auto s = session();
  // Three days leave out the message that is ten days old, so two of the three remain. An empty
  // company code asks for every company and must not appear in the query.
  auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
  ASSERT_TRUE(r.ok()) << r.error->text();
  ASSERT_TRUE(r.response);
  ASSERT_EQ(r.response->Messages.size(), 2u);
  const auto& m = r.response->Messages[0];
  EXPECT_EQ(m.ID, "3001");
  EXPECT_EQ(m.CIF, "12345678");
  EXPECT_EQ(m.Type, "FACTURA PRIMITA");
  EXPECT_EQ(m.RequestID, std::optional<std::string>("4001"));
  // The receipt has no request number, which has to read as no value and not as an empty text.
  EXPECT_FALSE(r.response->Messages[1].RequestID);
  // The creation date reads back as roughly 90 minutes ago.
  auto created = ParseCreatedAt(m.CreatedAt);
  ASSERT_TRUE(created) << created.error().text();
  auto age = core::now() - *created;
  // The slack of one minute below and two above allows for how the date is written and for the
  // time the test takes.
  EXPECT_GT(age, 89min);
  EXPECT_LT(age, 92min);

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/SPVWS2/rest/listaMesaje");
  EXPECT_EQ(log[0]["rawQuery"], "?zile=3");
  // Renegotiation exists up to TLS 1.2 and was removed in 1.3, so the version and the renegotiated
  // flag belong together.
  EXPECT_EQ(log[0]["tlsVersion"], "TLSv1.2");
  EXPECT_EQ(log[0]["renegotiated"], true);
  EXPECT_EQ(log[0]["authorized"], true);
  EXPECT_EQ(log[0]["clientCert"]["subject"], "Norvane Test Client");
}

TEST_F(SpvCallsTest, ListingForOneCompanySortsAndEncodesTheQuery) {
  start();
  auto s = session();
  // The window covers all three messages, so the company code alone accounts for the one that is
  // missing.
  auto r = FetchMessagesWithSession(ctx_, &s, 30, "12345678");
  ASSERT_TRUE(r.ok()) << r.error->text();
  ASSERT_EQ(r.response->Messages.size(), 2u);
  for (const auto& m : r.response->Messages) EXPECT_EQ(m.CIF, "12345678");
  // A value that needs escaping is sent escaped.
  auto odd = FetchMessagesWithSession(ctx_, &s, 5, "12 34&x=1");
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["rawQuery"], "?cif=12345678&zile=30");
  // The space, the ampersand and the equals sign are escaped. Sent raw, the ampersand would end
  // the code at "12 34" and start a second parameter named x.
  EXPECT_EQ(log[1]["rawQuery"], "?cif=12%2034%26x%3D1&zile=5");
  EXPECT_EQ(log[1]["query"]["cif"], "12 34&x=1");
}

TEST_F(SpvCallsTest, WindowMustBePositiveAndNothingIsSent) {
  start();
  auto s = session();
  // Zero is the edge: a window of 1 day is accepted, as the next test shows. The refusal comes
  // before a request is made, so the server's log stays empty.
  for (int days : {0, -3}) {
    auto r = FetchMessagesWithSession(ctx_, &s, days, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), fmt::format("days must be positive, got {}", days));
    EXPECT_FALSE(r.response);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(SpvCallsTest, NoMessagesIsTheFixedErrorWithTheResponse) {
  start();
  auto s = session();
  // The stand-in's own answer for an empty window.
  tp::writeScenario(scenario_, json{{"messages", json::array()}});
  auto r = FetchMessagesWithSession(ctx_, &s, 1, "");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->same(ErrNoMessagesInPeriod)) << r.error->text();
  // Error and response are both set here, unlike the other failures of a listing that carry no
  // response. A caller can tell an empty period from a broken call and still show the service's
  // own sentence.
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Error, "Nu exista mesaje in ultimele 1 zile");

  // Capitals anywhere in the sentence.
  rules({{{"path", "/SPVWS2/rest/listaMesaje"},
          {"json", {{"eroare", "Pentru CIF 123 NU Exista Mesaje in intervalul selectat"}, {"titlu", "Lista"}}}}});
  r = FetchMessagesWithSession(ctx_, &s, 3, "123");
  ASSERT_TRUE(r.error);
  // The words before and after the phrase differ from the first answer too, so recognition cannot
  // depend on the full sentence.
  EXPECT_TRUE(r.error->is(ErrNoMessagesInPeriod));
  EXPECT_EQ(r.response->Title, "Lista");
}

TEST_F(SpvCallsTest, OtherServiceErrorIsItsOwnText) {
  start();
  auto s = session();
  // The server now accepts company 1 alone, so asking for another one brings its refusal sentence
  // in a normal listing answer.
  tp::writeScenario(scenario_, json{{"messages", json::array()}, {"allowedCifs", {"1"}}});
  auto r = FetchMessagesWithSession(ctx_, &s, 3, "12345678");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "Nu aveti dreptul de inrolare pentru CIF=12345678");
  EXPECT_FALSE(r.error->is(ErrNoMessagesInPeriod));
  ASSERT_TRUE(r.response);
  // The service's sentence becomes the error text with no prefix added.
  EXPECT_EQ(r.response->Error, r.error->text());
}

TEST_F(SpvCallsTest, HtmlPageIsADecodeErrorWithAShortExcerpt) {
  start();
  auto s = session();
  // The newline, the tab, the quote and the two-byte letter further on fall within the first 256
  // bytes, so the excerpt has characters that test the quoting.
  std::string page = "<!DOCTYPE html>\n<html><head><title>Sesiune expirata</title></head><body>\t\"";
  while (page.size() < 600) page += "<p>Va rugam sa va autentificati din nou în SPV.</p>\n";
  page += "</body></html>";
  rules({{{"path", "/SPVWS2/rest/listaMesaje"}, {"text", page}}});
  auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  const auto& text = r.error->text();
  EXPECT_TRUE(text.starts_with("decode failed: ")) << text;
  // The page is over 600 bytes long but just its first 256 may appear, which keeps the error short
  // whatever the service sends.
  std::string tail = " (body starts with " + core::quote(page.substr(0, 256)) + ")";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  ASSERT_NE(r.error->cause(), nullptr);

  // A short body is quoted whole; a body of the wrong shape fails the same way.
  rules({{{"path", "/SPVWS2/rest/listaMesaje"}, {"json", {{"mesaje", {{{"id", 42}}}}}}}});
  r = FetchMessagesWithSession(ctx_, &s, 3, "");
  ASSERT_TRUE(r.error);
  // The id is a number where a text is expected. That fails the whole listing; the value is
  // neither converted nor skipped.
  EXPECT_TRUE(r.error->text().ends_with(R"( (body starts with "{\"mesaje\":[{\"id\":42}]}"))")) << r.error->text();
}

TEST_F(SpvCallsTest, StatusErrorsOfTheListing) {
  start();
  auto s = session();
  struct Case {
    json rule;
    std::string want;
    // Zero marks a status that is not a server error. In this table the 5xx rows carry their
    // status as the code and match ErrServerError, while 404 and 429 do neither.
    int serverCode;
  };
  // The 502 row sends its own reason phrase, so the text must come from the status line and not
  // from a fixed list of names. The 503 row sends two million bytes, which the error text must not
  // include.
  std::vector<Case> cases = {
      {{{"status", 503}, {"bodyBytes", 2'000'000}}, "server error: 503 Service Unavailable", 503},
      {{{"status", 500}, {"text", "<html>Internal</html>"}}, "server error: 500 Internal Server Error", 500},
      {{{"status", 502}, {"reason", "Proxy Error"}, {"text", "x"}}, "server error: 502 Proxy Error", 502},
      {{{"status", 404}, {"text", "<html>nu</html>"}}, "request failed: 404 Not Found", 0},
      {{{"status", 429}, {"text", ""}}, "request failed: 429 Too Many Requests", 0},
  };
  for (auto& c : cases) {
    // The path is the same for each row, so it is added here and the table holds just the answers.
    c.rule["path"] = "/SPVWS2/rest/listaMesaje";
    rules({c.rule});
    auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
    ASSERT_TRUE(r.error) << c.want;
    EXPECT_EQ(r.error->text(), c.want);
    EXPECT_EQ(r.error->is(ErrServerError), c.serverCode != 0) << c.want;
    EXPECT_EQ(r.error->code(), c.serverCode) << c.want;
    EXPECT_FALSE(r.response);
  }
  // The session still works after a large error page was cut short.
  rules(json::array());
  auto ok = FetchMessagesWithSession(ctx_, &s, 3, "");
  EXPECT_TRUE(ok.ok()) << ok.error->text();
}

TEST_F(SpvCallsTest, WithoutAClientCertificateTheServiceRefuses) {
  start();
  // The empty path sends no certificate; the other folder sends one from an unknown issuer. In
  // both cases the handshake completes and the refusal arrives as an ordinary 403, not as a
  // transport error.
  for (auto certDir : {fs::path(), gPki->other()}) {
    auto s = session(certDir);
    auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "request failed: 403 Forbidden");
  }
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The log follows the order of the loop, so entry 0 is the session without a certificate and
  // entry 1 the one with the foreign issuer.
  EXPECT_TRUE(log[0]["clientCert"].is_null());
  EXPECT_EQ(log[1]["clientCert"]["issuer"], "Other CA");
}

TEST_F(SpvCallsTest, Tls13WithTheCertificateAskedInTheHandshake) {
  start("tls13");
  auto s = session();
  auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.response->Messages.size(), 2u);
  auto doc = DownloadMessage(ctx_, &s, "3001");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->starts_with("%PDF-"));
  // A second session with no certificate gets through the handshake and is refused by status, as
  // under TLS 1.2. The log then holds three entries: listing, download and refusal.
  auto none = session(fs::path());
  auto refused = FetchMessagesWithSession(ctx_, &none, 3, "");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->text(), "request failed: 403 Forbidden");
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["tlsVersion"], "TLSv1.3");
  EXPECT_EQ(log[0]["renegotiated"], false);
}

TEST_F(SpvCallsTest, UntrustedServerIsATransportError) {
  start();
  auto s = session(std::nullopt, false);
  auto r = FetchMessagesWithSession(ctx_, &s, 3, "");
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  // Only the start is compared, because the port changes from run to run and the rest is the TLS
  // library's wording. The empty log shows that the handshake failed before a request was sent.
  EXPECT_TRUE(r.error->text().starts_with("Get \"https://127.0.0.1:")) << r.error->text();
  EXPECT_TRUE(requests().empty());
}

TEST_F(SpvCallsTest, DownloadReturnsTheDocumentUnchanged) {
  start();
  // Every byte value, so nothing is lost or transcoded on the way.
  std::string bytes = "%PDF-1.7\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The long run of zero bytes would expose code that treats the body as a C string, and its
  // length makes the body arrive in more than one read.
  bytes += std::string(300'000, '\0') + "\n%%EOF\n";
  std::ofstream(dir_ / "doc.pdf", std::ios::binary) << bytes;
  rules({{{"path", "/SPVWS2/rest/descarcare"},
          {"query", {{"id", "3001"}}},
          {"file", "doc.pdf"},
          {"contentType", "application/pdf"}}});
  auto s = session();
  // The identifier is trimmed before it is sent: the log must show ?id=3001, without the space or
  // the tab.
  auto doc = DownloadMessage(ctx_, &s, " 3001\t");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->size(), bytes.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing some 300,000 bytes of binary data.
  EXPECT_TRUE(*doc == bytes);
  // The stand-in's generated document for another message.
  auto other = DownloadMessage(ctx_, &s, "3002");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(other->starts_with("%PDF-1.4"));
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // The rule matches id 3001 alone, so the second download fell through to the server's generated
  // document.
  EXPECT_EQ(log[0]["rawQuery"], "?id=3001");
  EXPECT_EQ(log[0]["path"], "/SPVWS2/rest/descarcare");
}

TEST_F(SpvCallsTest, DownloadErrors) {
  start();
  auto s = session();
  struct Case {
    json rule;
    std::string want;
    // Defaults to zero so that rows for errors other than 5xx can leave it out.
    int serverCode = 0;
  };
  // A JSON body means failure even with status 200. Title and reason are joined with " - ", a
  // missing title is left out, and JSON with no reason is shown whole. The third row sends no
  // content type and starts with whitespace, so JSON must be recognized from the body as well.
  std::vector<Case> cases = {
      {{{"json", {{"titlu", "Descarcare mesaj"}, {"eroare", "Nu aveti drept sa descarcati mesajul"}}}},
       "anaf download error: Descarcare mesaj - Nu aveti drept sa descarcati mesajul"},
      {{{"json", {{"eroare", "Mesajul nu exista"}}}, {"contentType", "application/json;charset=UTF-8"}},
       "anaf download error: Mesajul nu exista"},
      {{{"text", "  \n {\"titlu\": \"T\", \"eroare\": \"E\"}"}, {"contentType", nullptr}},
       "anaf download error: T - E"},
      {{{"json", json::object()}}, "unexpected JSON response: {}"},
      {{{"json", {{"titlu", "doar titlu"}}}}, R"(unexpected JSON response: {"titlu":"doar titlu"})"},
      {{{"status", 404}, {"text", "<html>404</html>"}}, "download failed: 404 Not Found"},
      {{{"status", 403}, {"text", ""}}, "download failed: 403 Forbidden"},
      {{{"status", 503}, {"bodyBytes", 100'000}}, "server error: 503 Service Unavailable", 503},
      {{{"status", 500}, {"text", "boom"}}, "server error: 500 Internal Server Error", 500},
  };
  for (auto& c : cases) {
    c.rule["path"] = "/SPVWS2/rest/descarcare";
    rules({c.rule});
    auto r = DownloadMessage(ctx_, &s, "3001");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().is(ErrServerError), c.serverCode != 0);
    EXPECT_EQ(r.error().code(), c.serverCode);
  }
  // Undecodable JSON keeps the decoder's error as its cause.
  rules({{{"path", "/SPVWS2/rest/descarcare"}, {"text", "{\"eroare\": "}, {"contentType", "application/json"}}});
  auto r = DownloadMessage(ctx_, &s, "3001");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("unexpected response: ")) << r.error().text();
  // The cause is checked apart from the text, because the decoder's wording belongs to its
  // library.
  ASSERT_NE(r.error().cause(), nullptr);
  // The stand-in's own record for an unknown message.
  rules(json::array());
  r = DownloadMessage(ctx_, &s, "999");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "anaf download error: Descarcare mesaj - Nu exista mesaj cu id=999");
}

TEST_F(SpvCallsTest, DownloadWithoutIdentifierSendsNothing) {
  start();
  auto s = session();
  // Trimming comes before the check, so an identifier of spaces, tabs or newlines counts as empty.
  for (std::string id : {"", "   ", "\t\n"}) {
    auto r = DownloadMessage(ctx_, &s, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "message id required");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(SpvCallsTest, DeadlineBoundsEachCall) {
  start();
  auto s = session();
  rules({{{"path", "/SPVWS2/rest/listaMesaje"}, {"delayMs", 20'000}},
         {{"path", "/SPVWS2/rest/descarcare"}, {"delayMs", 20'000}}});
  {
    auto [ctx, cancel] = ctx_.withTimeout(400ms);
    auto t0 = std::chrono::steady_clock::now();
    auto r = FetchMessagesWithSession(ctx, &s, 3, "");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(core::ErrDeadlineExceeded)) << r.error->text();
    // The server would wait 20 seconds, so returning in under 10 proves that the deadline ended
    // the call. The wide margin over 400 ms is for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    cancel();
  }
  {
    // The context is cancelled before the call starts, and the error must name the cancellation
    // and not a deadline. Callers can then tell a user who stopped the work from a service that
    // was too slow.
    auto [ctx, cancel] = ctx_.withCancel();
    cancel();
    auto r = DownloadMessage(ctx, &s, "3001");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrCanceled)) << r.error().text();
  }
  {
    auto [ctx, cancel] = ctx_.withTimeout(400ms);
    auto r = DownloadMessage(ctx, &s, "3001");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(core::ErrDeadlineExceeded)) << r.error().text();
    cancel();
  }
}

TEST_F(SpvCallsTest, CookiesComeBackWithinASessionOnly) {
  start();
  tp::writeScenario(scenario_, json{{"messages", baseScenario()["messages"]},
                                    {"setCookie", "JSESSIONID=sesiune-1; Path=/; Secure; HttpOnly"}});
  {
    // Cookies belong to the session. The first request has none to send, the next two return what
    // the first answer set, and the new session below starts with none again.
    auto s = session();
    ASSERT_TRUE(FetchMessagesWithSession(ctx_, &s, 3, "").ok());
    ASSERT_TRUE(DownloadMessage(ctx_, &s, "3001"));
    ASSERT_TRUE(DownloadMessage(ctx_, &s, "3002"));
  }
  {
    auto next = session();
    ASSERT_TRUE(FetchMessagesWithSession(ctx_, &next, 3, "").ok());
  }
  auto log = requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["cookie"], "");
  EXPECT_EQ(log[1]["cookie"], "JSESSIONID=sesiune-1");
  EXPECT_EQ(log[2]["cookie"], "JSESSIONID=sesiune-1");
  EXPECT_EQ(log[3]["cookie"], "");
  // One connection carried the whole first session.
  EXPECT_EQ(log[0]["connection"], log[2]["connection"]);
  EXPECT_NE(log[0]["connection"], log[3]["connection"]);
}

TEST_F(SpvCallsTest, ClosingIdleConnectionsKeepsTheCookies) {
  start();
  tp::writeScenario(scenario_, json{{"messages", baseScenario()["messages"]},
                                    {"setCookie", "JSESSIONID=sesiune-2; Path=/; Secure; HttpOnly"}});
  auto s = session();
  ASSERT_TRUE(FetchMessagesWithSession(ctx_, &s, 3, "").ok());
  // Drops the connection but keeps the client and its cookies. The next request has to connect
  // again and go through the renegotiation again, while the service still sees the same login
  // cookie.
  s.httpClient->closeIdleConnections();
  ASSERT_TRUE(DownloadMessage(ctx_, &s, "3001"));
  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0]["connection"], log[1]["connection"]);
  EXPECT_EQ(log[1]["cookie"], "JSESSIONID=sesiune-2");
  EXPECT_EQ(log[1]["renegotiated"], true);
  EXPECT_EQ(log[1]["authorized"], true);
}

// ---- registry ----

class RegistryTest : public ::testing::Test {
 protected:
  // Unlike the SPV fixture, this one starts its server at once, as there is a single mode. The
  // server is given no CA for clients, so no client certificate takes part in these tests.
  void SetUp() override {
    dir_ = tp::makeTempDir("norvane-registry");
    scenario_ = dir_ / "scenario.json";
    log_ = dir_ / "requests.jsonl";
    tp::writeScenario(scenario_, json::object());
    server_ = std::make_unique<tp::StandIn>(
        "registry/server.js", std::vector<std::string>{"--cert", (gPki->ca() / "server.pem").string(), "--key",
                                                       (gPki->ca() / "server.key").string(), "--scenario",
                                                       scenario_.string(), "--log", log_.string()});
    where_.registryURL = server_->url();
    where_.extraCAFile = gPki->caFile();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  std::vector<json> requests() const { return tp::readLog(log_); }
  // The log keeps each body as text, so it is parsed a second time here. at() makes a missing
  // request fail the test with an exception instead of reading past the end.
  json askedBody(size_t i = 0) const { return json::parse(requests().at(i)["body"].get<std::string>()); }

  fs::path dir_, scenario_, log_;
  Endpoints where_;
  std::unique_ptr<tp::StandIn> server_;
};

TEST_F(RegistryTest, PrefixesSpacesAndZerosAskForTheBareNumber) {
  // RORO5, 0, -5, abc and the empty text are dropped. The others are reduced to their number:
  // RO0012345678 gives 12345678 and 123xyz gives 123.
  std::vector<std::string> cifs = {"RO12345678", "ro12345678",   "  Ro 87654321 ", "RORO5", "0",       "-5",
                                   "abc",        "RO0012345678", "123xyz",         "",      "87654321"};
  auto r = LookupCompanyNames(cifs, where_);
  ASSERT_TRUE(r) << r.error().text();
  std::map<std::string, std::string> want = {{"12345678", "EXEMPLU SOFTWARE SRL"},
                                             {"87654321", "CONTABILITATE DEMO SRL"}};
  // The keys are bare numbers, without the RO prefix the caller may have used. 123 was asked for
  // but is unknown to the registry, so it has no entry.
  EXPECT_EQ(*r, want);

  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/PlatitorTvaRest/v9/tva");
  EXPECT_EQ(log[0]["contentType"], "application/json");
  EXPECT_EQ(log[0]["accept"], "application/json");
  auto body = askedBody();
  auto lt = core::toLocal(core::now());
  std::string today = fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
  std::vector<int64_t> asked;
  for (const auto& e : body) {
    asked.push_back(e.at("cui").get<int64_t>());
    EXPECT_TRUE(e.at("cui").is_number_integer());
    EXPECT_EQ(e.at("data"), today);
  }
  // Order and repeats are kept: three spellings of 12345678 are sent three times, and the repeats
  // merge only in the result map.
  EXPECT_EQ(asked, (std::vector<int64_t>{12345678, 12345678, 87654321, 12345678, 123, 87654321}));
}

// A pacer whose clock moves only when it waits: what it waited is exactly
// the spacing it kept.
struct FakeTime {
  // Overlapping lookups reach the two callbacks below from different threads, so the clock and the
  // list of waits need the lock.
  std::mutex mu;
  core::Context::Clock::time_point now{};
  std::vector<core::Context::Clock::duration> waits;
  // Declared last, so the members its callbacks use exist before it is built and outlive it.
  RegistryPacer pacer{std::chrono::seconds(1),
                      [this] {
                        std::lock_guard lk(mu);
                        return now;
                      },
                      [this](const core::Context&, core::Context::Clock::duration d) {
                        std::lock_guard lk(mu);
                        waits.push_back(d);
                        now += d;
                        return false;
                      }};
};

TEST_F(RegistryTest, EveryCodeIsAskedInRequestsOfAHundredASecondApart) {
  // A hundred codes the registry never names (personal codes) come first;
  // the companies after them are still looked up.
  std::vector<std::string> cifs;
  // These thirteen-digit codes do not fit in 32 bits, so they also check that a code stays whole
  // from the text to the request body.
  for (int i = 0; i < 100; ++i) cifs.push_back(std::to_string(1800101000000LL + i));
  for (int i = 1; i <= 140; ++i) cifs.push_back(std::to_string(1000 + i));
  cifs.push_back("RO12345678");
  cifs.push_back("87654321");
  FakeTime time;
  auto r = LookupCompanyNames(cifs, where_, core::Context::background(), time.pacer);
  ASSERT_TRUE(r) << r.error().text();
  std::map<std::string, std::string> want = {{"12345678", "EXEMPLU SOFTWARE SRL"},
                                             {"87654321", "CONTABILITATE DEMO SRL"}};
  EXPECT_EQ(*r, want);
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < log.size(); ++i) sizes.push_back(askedBody(i).size());
  // 100 personal codes, 140 unknown companies and 2 known ones make 242 codes, sent as 100, 100
  // and 42. The known companies sit at the very end, so they are found only if the last, partly
  // filled request is sent too.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 42}));
  EXPECT_EQ(askedBody(0).front()["cui"], 1800101000000LL);
  EXPECT_EQ(askedBody(1).front()["cui"], 1001);
  EXPECT_EQ(askedBody(2).back()["cui"], 87654321);
  // Three requests need two waits, as the first goes at once. The fake clock stands still during
  // the real requests, so each wait is the full second.
  EXPECT_EQ(time.waits,
            (std::vector<core::Context::Clock::duration>{std::chrono::seconds(1), std::chrono::seconds(1)}));
}

// Lookups running at the same time share the pace: one request at a time,
// each a second after the one before, whoever sends it.
TEST_F(RegistryTest, OverlappingLookupsShareOnePace) {
  FakeTime time;
  std::vector<std::string> cifs;
  // 150 codes take two requests, 100 and 50, so the two lookups make four requests with three gaps
  // between them.
  for (int i = 1; i <= 150; ++i) cifs.push_back(std::to_string(2000 + i));
  auto lookup = [&] { return LookupCompanyNames(cifs, where_, core::Context::background(), time.pacer); };
  // The launch policy forces real threads. Without it the work could be put off until get(), and
  // the lookups would run one after the other.
  auto a = std::async(std::launch::async, lookup);
  auto b = std::async(std::launch::async, lookup);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(requests().size(), 4u);
  // Three waits of exactly one second mean that the four requests used one queue. With a pace for
  // each lookup there would be two waits.
  EXPECT_EQ(time.waits, std::vector<core::Context::Clock::duration>(3, std::chrono::seconds(1)));
}

TEST_F(RegistryTest, PacerWaitsOnlyWhatIsLeftAndGivesUpWithItsContext) {
  FakeTime time;
  ASSERT_TRUE(time.pacer.turn(core::Context::background()));
  time.now += std::chrono::milliseconds(400);  // the first request took 400 ms
  ASSERT_TRUE(time.pacer.turn(core::Context::background()));
  time.now += std::chrono::seconds(3);
  ASSERT_TRUE(time.pacer.turn(core::Context::background()));
  // The first turn is free. The second comes 400 ms later and waits the remaining 600 ms; the
  // third comes 3 seconds later, with nothing left to wait.
  EXPECT_EQ(time.waits, (std::vector<core::Context::Clock::duration>{std::chrono::milliseconds(600)}));

  auto [ctx, cancel] = core::Context::background().withCancel();
  cancel();
  EXPECT_FALSE(time.pacer.turn(ctx));
  // The lookup must give up while waiting for its turn, before it contacts the registry, which the
  // empty log confirms.
  EXPECT_FALSE(LookupCompanyNames({"12345678"}, where_, ctx, time.pacer));
  EXPECT_TRUE(requests().empty());
}

TEST_F(RegistryTest, NotFoundPageIsAnErrorWithTheStartOfTheBody) {
  std::string page = "<!DOCTYPE html><html><head><title>404 - File or directory not found.</title></head><body>";
  while (page.size() < 3000) page += "<p>The resource you are looking for might have been removed.</p>";
  page += "</body></html>";
  tp::writeScenario(scenario_, json{{"rules", {{{"status", 404}, {"text", page}}}}});
  auto r = LookupCompanyNames({"RO12345678"}, where_);
  ASSERT_FALSE(r);
  // The text holds the first 1024 bytes of the body as they are, without the quoting that the SPV
  // listing applies to its excerpt.
  EXPECT_EQ(r.error().text(), "ANAF registry returned 404 Not Found: " + page.substr(0, 1024));
}

TEST_F(RegistryTest, MalformedFoundObjectsAreSkipped) {
  // Each extra entry breaks one rule: the details are missing or not an object, the code is empty,
  // signed, spaced, fractional, zero or too large for 64 bits, or the name is empty or not a text.
  // One bad entry must not spoil the good ones.
  tp::writeScenario(scenario_, json{{"companies", {{"12345678", "EXEMPLU SOFTWARE SRL"}, {"222", {{"denumire", ""}}}}},
                                    {"extraFound",
                                     {json::object(),
                                      {{"date_generale", nullptr}},
                                      {{"date_generale", "text"}},
                                      {{"date_generale", {{"cui", "333"}, {"denumire", "CUI CA TEXT SRL"}}}},
                                      {{"date_generale", {{"cui", "00777"}, {"denumire", "ZEROURI SRL"}}}},
                                      {{"date_generale", {{"cui", "12a"}, {"denumire", "LITERA SRL"}}}},
                                      {{"date_generale", {{"cui", ""}, {"denumire", "GOL SRL"}}}},
                                      {{"date_generale", {{"cui", "-5"}, {"denumire", "MINUS SRL"}}}},
                                      {{"date_generale", {{"cui", " 88"}, {"denumire", "SPATIU SRL"}}}},
                                      {{"date_generale", {{"cui", "99999999999999999999"}, {"denumire", "MARE SRL"}}}},
                                      {{"date_generale", {{"cui", 0}, {"denumire", "ZERO SRL"}}}},
                                      {{"date_generale", {{"cui", 444.5}, {"denumire", "FRACTIE SRL"}}}},
                                      {{"date_generale", {{"cui", 555}, {"denumire", 5}}}},
                                      {{"date_generale", {{"cui", 666}, {"denumire", "IN PLUS SRL"}}}}}}});
  // 333, 777 and 666 were not asked for but come back anyway, so the result follows the registry's
  // answer and not the list of questions. The text "00777" is stored under "777".
  auto r = LookupCompanyNames({"12345678", "222"}, where_);
  ASSERT_TRUE(r) << r.error().text();
  // The registry writes the code as a number or as a text of digits.
  std::map<std::string, std::string> want = {
      {"12345678", "EXEMPLU SOFTWARE SRL"}, {"333", "CUI CA TEXT SRL"}, {"777", "ZEROURI SRL"}, {"666", "IN PLUS SRL"}};
  EXPECT_EQ(*r, want);
}

TEST_F(RegistryTest, UndecodableAnswerIsAnError) {
  // Here the answer as a whole has the wrong shape: not JSON, a list that is a text, or a list of
  // numbers. That fails the lookup, whereas an object with odd fields inside a proper list is just
  // skipped.
  for (json rule : {json{{"text", "<html>ok</html>"}, {"contentType", "text/html"}}, json{{"json", {{"found", "nu"}}}},
                    json{{"json", {{"found", {1, 2}}}}}, json{{"json", {{"notFound", "x"}}}}}) {
    tp::writeScenario(scenario_, json{{"rules", {rule}}});
    auto r = LookupCompanyNames({"12345678"}, where_);
    ASSERT_FALSE(r) << rule.dump();
    EXPECT_TRUE(r.error().text().starts_with("decode ANAF response: ")) << r.error().text();
  }
}

TEST_F(RegistryTest, FullAddressWithPathWorksToo) {
  // The other tests give just the server's base address, and the lookup adds this path itself. An
  // address that already ends in it must not get it twice.
  where_.registryURL = server_->url() + "/api/PlatitorTvaRest/v9/tva";
  auto r = LookupCompanyNames({"RO87654321"}, where_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("87654321"), "CONTABILITATE DEMO SRL");
}

}  // namespace
