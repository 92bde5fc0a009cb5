// Token sessions against a SoftHSM2 token and a local HTTPS server that asks
// for the client certificate by renegotiation or in a TLS 1.3 handshake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "spv/calls.h"
#include "spv/module_slot.h"
#include "spv/token_session.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv;
using namespace norvane::spv::testing;

namespace {

// makeToken gives this value to the token script and to the Client alike, so a login fails only
// where a test overrides one side, as WrongPINIsTheSentinelItself does with "0000".
constexpr const char* kPIN = "4321";

// Each test starts from its own temporary folder with a fresh CA. makeToken and opts both take
// pkiDir from here, so by default the token's certificates and the server's come from the same CA.
class TokenSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkiDir = tmp.path / "ca";
    pki("ca.sh", {pkiDir.string()});
  }

  // A token in this test's own folder; SOFTHSM2_CONF points at it.
  Client makeToken(const std::vector<std::string>& kinds, const fs::path& caDir = {}) {
    // The script takes its arguments by position: token folder, CA folder, PIN, then the kinds of
    // entries to create. The token folder is the same on every call within a test, so a second
    // call adds to the token that is already there.
    std::vector<std::string> args{(tmp.path / "token").string(), (caDir.empty() ? pkiDir : caDir).string(), kPIN};
    args.insert(args.end(), kinds.begin(), kinds.end());
    std::string conf = pki("softhsm-token.sh", args);
    // This must come before DetectSlot, because SoftHSM finds its token through this variable. A
    // second call in the same test replaces the earlier setting.
    confEnv.emplace("SOFTHSM2_CONF", conf.c_str());
    auto slot = DetectSlot(kSoftHSM);
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the expectation here
    // and the value_or(0) below, which lets the function finish. The streamed error text is
    // evaluated only when the check fails.
    EXPECT_TRUE(slot.has_value()) << slot.error().text();
    Client c;
    c.ModulePath = kSoftHSM;
    c.Slot = slot.value_or(0);
    c.PIN = kPIN;
    // This is the fixture's CA even when caDir names another one. The client keeps trusting the
    // test server while the token holds certificates from a foreign CA.
    c.ExtraCAFile = (pkiDir / "ca.pem").string();
    return c;
  }

  // Tests that need more than a mode change the returned copy before they build the server from
  // it.
  TestServer::Options opts(const std::string& mode) const {
    TestServer::Options o;
    o.mode = mode;
    o.pkiDir = pkiDir;
    return o;
  }

  static core::Result<HttpResponse> get(Session& s, const std::string& url) {
    HttpRequest req;
    req.url = url;
    return s.httpClient->Do(req, core::Context::background());
  }

  // Members are destroyed in reverse order, so confEnv goes first and the folder it points into
  // goes last.
  TempDir tmp;
  fs::path pkiDir;
  std::optional<ScopedEnv> confEnv;
};

// The token also holds a certificate without a key. It must neither stop the session from opening
// nor be sent: the common name the server reports is the one of the rsa entry.
TEST_F(TokenSessionTest, ListingAndDownloadOverRenegotiation) {
  Client c = makeToken({"rsa", "nokey"});
  TestServer server(opts("renego"));
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();

  auto list = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=3");
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(list->header("X-Client-CN"), "Norvane Token rsa 01");
  EXPECT_EQ(list->header("X-Renegotiations"), "1");
  EXPECT_EQ(list->header("X-Protocol"), "TLSv1.2");
  EXPECT_NE(list->body.find("\"mesaje\""), std::string::npos);

  auto doc = get(*s, server.url() + "/SPVWS2/rest/descarcare?id=4001");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->status, 200);
  // rfind with position 0 looks at the start of the body and nowhere else, so this is a prefix
  // check. A mismatch gives npos, which differs from 0.
  EXPECT_EQ(doc->body.rfind("%PDF-", 0), 0u);
  s->Close();
}

// The whole road: resolution, a token session, a listing and a download from
// the SPV stand-in, which asks for the certificate by renegotiation.
TEST_F(TokenSessionTest, FullListingAndDownloadFromTheStandIn) {
  Client c = makeToken({"ec", "rsa"});
  fs::path scenario = tmp.path / "scenario.json";
  std::ofstream(scenario) << R"({"messages": [
    {"id": "3001", "cif": "12345678", "tip": "FACTURA PRIMITA", "detalii": "Factura 1", "ageMinutes": 60},
    {"id": "3002", "cif": "87654321", "tip": "RECIPISA", "detalii": "Recipisa", "ageMinutes": 120}]})";
  StandIn spv(pkiDir, scenario, tmp.path / "requests.jsonl");
  // Just the module path is forced. The slot is left to detection and has to match the one
  // makeToken found.
  ModuleOverrides forced;
  forced.modulePath = kSoftHSM;
  auto where = DetermineModuleAndSlot(config::PKCS11Settings{}, forced);
  ASSERT_TRUE(where.has_value()) << where.error().text();
  EXPECT_EQ(where->slot, c.Slot);
  Client client{where->modulePath, where->slot, kPIN, spv.url(), c.ExtraCAFile};
  auto s = client.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();

  // The listing and the download share this one limit of 60 seconds.
  auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(60));
  auto list = FetchMessagesWithSession(ctx, &*s, 3, "");
  ASSERT_TRUE(list.ok()) << list.error->text();
  ASSERT_EQ(list.response->Messages.size(), 2u);
  EXPECT_EQ(list.response->Messages[0].ID, "3001");
  auto doc = DownloadMessage(ctx, &*s, "3002");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->rfind("%PDF-", 0), 0u);
  s->Close();
  cancel();

  std::string log = readText(tmp.path / "requests.jsonl");
  EXPECT_NE(log.find("\"renegotiated\":true"), std::string::npos) << log;
  EXPECT_NE(log.find("\"authorized\":true"), std::string::npos) << log;
  // The check above is satisfied by a single authorized request. This one makes sure that no
  // logged request went through without authorization.
  EXPECT_EQ(log.find("\"authorized\":false"), std::string::npos) << log;
}

// In TLS 1.2 every handshake with a client certificate needs a new signature from its key. Five
// requests therefore mean five uses of the token, and the login made by OpenSession has to last
// through them.
TEST_F(TokenSessionTest, RenegotiationOnEveryRequest) {
  Client c = makeToken({"rsa"});
  auto so = opts("renego");
  so.renegotiateEveryRequest = true;
  TestServer server(so);
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  for (int i = 1; i <= 5; ++i) {
    auto r = get(*s, server.url() + "/SPVWS2/rest/descarcare?id=" + std::to_string(i));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Renegotiations"), std::to_string(i));  // one connection, renegotiated again each time
  }
}

TEST_F(TokenSessionTest, KeyTypesAndProtocols) {
  struct Case {
    const char* kind;
    const char* mode;
    const char* protocol;
    const char* cn;
  };
  for (Case c :
       {Case{"ec", "renego", "TLSv1.2", "Norvane Token ec 01"}, Case{"ec", "tls13", "TLSv1.3", "Norvane Token ec 01"},
        Case{"rsa", "tls13", "TLSv1.3", "Norvane Token rsa 01"},
        Case{"rsa", "handshake", "TLSv1.2", "Norvane Token rsa 01"}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.mode);
    // Without this the next token would be built on top of the last one and keep its certificates.
    // The "ec" kind comes up twice, and both cases expect the number 01, which holds only for a
    // token started from nothing.
    fs::remove_all(tmp.path / "token");
    Client client = makeToken({c.kind});
    TestServer server(opts(c.mode));
    auto s = client.OpenSession();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto r = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("X-Client-CN"), c.cn);
    EXPECT_EQ(r->header("X-Protocol"), c.protocol);
  }
}

// OpenSession itself logs in, so a wrong PIN shows up here and not at the first request. The error
// has to be the sentinel without any wrapping: same identity, bare text and no cause.
TEST_F(TokenSessionTest, WrongPINIsTheSentinelItself) {
  Client c = makeToken({"rsa"});
  c.PIN = "0000";
  auto s = c.OpenSession();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().same(ErrPINIncorrect));
  EXPECT_EQ(s.error().text(), "pkcs11 pin incorrect");
  EXPECT_EQ(s.error().cause(), nullptr);
}

// A certificate whose key is not on the token does not count, so the message says none were found
// although one is stored.
TEST_F(TokenSessionTest, OnlyCertificateWithoutKey) {
  Client c = makeToken({"nokey"});
  auto s = c.OpenSession();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "no certificates found on token");
}

TEST_F(TokenSessionTest, SlotWithoutTokenIsTheModulesError) {
  Client c = makeToken({"rsa"});
  // Changed after the token is made, so the module, the PIN and the token stay valid and the slot
  // number is the single thing wrong.
  c.Slot = 987654;
  auto s = c.OpenSession();
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text().find("CKR_SLOT_ID_INVALID"), std::string::npos) << s.error().text();
}

TEST_F(TokenSessionTest, UntrustedServerCertificateFails) {
  Client c = makeToken({"rsa"});
  fs::path other = tmp.path / "other-ca";
  pki("ca.sh", {other.string(), "Some Other CA"});
  auto so = opts("renego");
  // The server's own certificate comes from the other CA, while the client still trusts the one in
  // pkiDir.
  so.serverCert = other / "server.pem";
  so.serverKey = other / "server.key";
  TestServer server(so);
  auto s = c.OpenSession();
  // Opening succeeds because the client was never given this server's address. The bad certificate
  // can come to light only at the request below.
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto r = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
  EXPECT_FALSE(r.has_value());
}

TEST_F(TokenSessionTest, SendsTheCertificateTheServerAccepts) {
  // A certificate from a CA the server does not name, then one from its CA.
  fs::path foreign = tmp.path / "foreign-ca";
  pki("ca.sh", {foreign.string(), "Foreign CA"});
  // The returned Client is dropped; the call matters for what it leaves on the token. The foreign
  // certificate becomes number 01 and the next call adds number 02, so a session that simply took
  // the first certificate would fail the name check at the end.
  makeToken({"rsa"}, foreign);
  Client c = makeToken({"rsa"});
  auto so = opts("renego");
  so.clientCANames = pkiDir / "ca.pem";
  TestServer server(so);
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto r = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("X-Client-CN"), "Norvane Token rsa 02");
}

TEST_F(TokenSessionTest, NoFittingCertificateSendsNone) {
  fs::path foreign = tmp.path / "foreign-ca";
  pki("ca.sh", {foreign.string(), "Foreign CA"});
  Client c = makeToken({"rsa"}, foreign);
  auto so = opts("renego");
  so.clientCANames = pkiDir / "ca.pem";
  TestServer server(so);
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto r = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The TLS handshake completes without a client certificate and the refusal arrives as an
  // ordinary HTTP answer. That is why the result holds a value here, unlike with an untrusted
  // server certificate, where the request itself fails.
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("X-Client-CN"), "");
}

TEST_F(TokenSessionTest, CookiesLiveWithTheSession) {
  Client c = makeToken({"rsa"});
  TestServer server(opts("renego"));
  std::string firstCookie;
  {
    auto s = c.OpenSession();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto r1 = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
    ASSERT_TRUE(r1.has_value()) << r1.error().text();
    // X-Cookie reports what the request carried. The first request has nothing to send; the second
    // returns the cookie set by the first answer.
    EXPECT_EQ(r1->header("X-Cookie"), "");
    auto r2 = get(*s, server.url() + "/SPVWS2/rest/descarcare?id=1");
    ASSERT_TRUE(r2.has_value()) << r2.error().text();
    firstCookie = r2->header("X-Cookie");
    EXPECT_EQ(firstCookie, "SPVSESSION=s1");
  }
  // Same Client and same server, but a new session after the first one was destroyed. An empty
  // cookie here shows that cookies belong to the session and not to the Client.
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto r = get(*s, server.url() + "/SPVWS2/rest/listaMesaje?zile=1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->header("X-Cookie"), "");
}

TEST_F(TokenSessionTest, ConcurrentRequestsShareTheToken) {
  Client c = makeToken({"rsa"});
  auto so = opts("renego");
  so.renegotiateEveryRequest = true;
  TestServer server(so);
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates while they run. Every thread
  // writes its own element, which needs no lock, and the values are read after the joins. A failed
  // request leaves -1.
  std::vector<int> statuses(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = get(*s, server.url() + "/SPVWS2/rest/descarcare?id=" + std::to_string(i));
      statuses[i] = r ? r->status : -1;
    });
  for (auto& t : threads) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
}

TEST_F(TokenSessionTest, CloseEndsTheLogin) {
  Client c = makeToken({"rsa"});
  auto so = opts("renego");
  // Needed for the last check: the request after Close has to sign again and cannot succeed just
  // by reusing a connection that was authenticated earlier.
  so.renegotiateEveryRequest = true;
  TestServer server(so);
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto client = s->httpClient;  // outlives the session on purpose
  // Shows that the client worked before Close, so the later failure can be put down to the
  // closing.
  auto r = get(*s, server.url() + "/SPVWS2/rest/descarcare?id=1");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  s->Close();
  s->Close();  // a second close does nothing
  HttpRequest req;
  req.url = server.url() + "/SPVWS2/rest/descarcare?id=2";
  auto after = client->Do(req, core::Context::background());
  EXPECT_FALSE(after.has_value() && after->status == 200);  // the token no longer signs
}

}  // namespace

namespace {

// A request through a client kept past Close: either it fails, or it went
// over a new connection; never over the one the token authenticated.
void expectNoConnectionOutlivesClose(const fs::path& log, const std::shared_ptr<HttpClient>& kept,
                                     const std::string& url) {
  HttpRequest req;
  req.url = url + "/SPVWS2/rest/listaMesaje?zile=3";
  auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(30));
  auto after = kept->Do(req, ctx);
  cancel();
  auto lines = core::split(readText(log), '\n');
  // A log that ends in a newline yields an empty last piece, and json::parse throws on empty text.
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  ASSERT_FALSE(lines.empty());
  // The first line belongs to the listing made before Close. Its connection number is the one that
  // must not turn up again.
  auto first = nlohmann::json::parse(lines.front());
  // A failed request may have left no line of its own. The last line could then be the first one,
  // and comparing them would report a reused connection that never was.
  if (!after) return;
  auto last = nlohmann::json::parse(lines.back());
  EXPECT_NE(last["connection"], first["connection"]) << "a pooled connection outlived Close";
  EXPECT_NE(after->status, 200) << "the token's identity was used after Close";
}

}  // namespace

TEST_F(TokenSessionTest, CloseEndsThePooledConnections) {
  Client c = makeToken({"rsa"});
  fs::path scenario = tmp.path / "scenario.json";
  std::ofstream(scenario) << R"({"messages": [{"id": "3001", "cif": "12345678", "ageMinutes": 60}]})";
  StandIn spv(pkiDir, scenario, tmp.path / "requests.jsonl");
  // FetchMessagesWithSession takes no address, so the session has to get it from the client it is
  // opened with.
  c.BaseURL = spv.url();
  auto s = c.OpenSession();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // This listing opens the connection under test and writes the log line that the helper compares
  // against.
  auto list = FetchMessagesWithSession(core::Context::background(), &*s, 3, "");
  ASSERT_TRUE(list.ok()) << list.error->text();
  std::shared_ptr<HttpClient> kept = s->httpClient;
  s->Close();
  expectNoConnectionOutlivesClose(tmp.path / "requests.jsonl", kept, spv.url());
}
