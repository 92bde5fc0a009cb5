// The user's certificate store (an NSS database made by the PKI scripts):
// listing, sessions signed through NSS, and the two diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "applog/applog.h"
#include "core/log.h"
#include "core/strings.h"
#include "spv/certstore.h"
#include "support.h"

using namespace norvane;
using namespace norvane::spv;
using namespace norvane::spv::testing;

namespace {

// Records the UI events of the application log and notices.
struct RecordingEmitter : core::Emitter {
  // Takes the same lock as the readers, so an event sent from another thread cannot change the
  // vector while a test walks it.
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(name, payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Runs openssl x509 on a PEM file and returns what follows the first equals sign, without trailing
// newlines: "serial=0A" becomes "0A". Output without an equals sign is returned whole. A failing
// command marks the test as failed but does not stop it.
std::string opensslField(const fs::path& pem, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl", "x509", "-in", pem.string(), "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(run(argv, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto eq = out.find('=');
  return eq == std::string::npos ? out : out.substr(eq + 1);
}

class CertStoreTest : public ::testing::Test {
 protected:
  // Makes the CA and points HOME and the store path into the temporary folder, but creates no
  // database: a test calls makeStore for that, or leaves the folder absent on purpose. The log is
  // enabled and given the emitter here, so both its text and its events can be checked.
  void SetUp() override {
    pkiDir = tmp.path / "ca";
    pki("ca.sh", {pkiDir.string()});
    where.extraCAFile = (pkiDir / "ca.pem").string();
    homeEnv.emplace("HOME", tmp.path.c_str());
    dbDir = tmp.path / "nssdb";
    where.nssDir = dbDir.string();

    // The sink runs inside the log's own calls and appends to one string, so tests can search for
    // text that spans several lines.
    alog = applog::Log::Open(tmp.path, [this](std::string_view line) {
      std::lock_guard l(logMu);
      appLog += line;
    });
    alog.SetEnabled(true);
    emitter = std::make_shared<RecordingEmitter>();
    core::AppContext ctx;
    ctx.emitter = emitter;
    alog.SetContext(ctx);
  }

  // Creates the database with one entry per kind, signed by the CA from SetUp. Position counts
  // from 1 and appears both in the file name and in the common name: for {"rsa", "ec"}, the second
  // is work/c2.pem, named "Norvane Store ec 2".
  void makeStore(const std::vector<std::string>& kinds) {
    std::vector<std::string> args{dbDir.string(), pkiDir.string()};
    args.insert(args.end(), kinds.begin(), kinds.end());
    pki("nssdb.sh", args);
  }

  // Computes the expected thumbprint with openssl rather than with the code under test. The
  // colon-separated uppercase SHA-1 becomes 40 lowercase hex digits, the form the store listing
  // uses.
  std::string thumbprintOf(int n) {
    std::string fp = opensslField(dbDir / "work" / ("c" + std::to_string(n) + ".pem"), {"-fingerprint", "-sha1"});
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    return core::toLowerASCII(fp);
  }

  // Returns "name:id" for each event in order, leaving out log entries, whose number depends on
  // how much is logged. An event without an id ends in a bare colon. It locks the emitter's mutex,
  // which is not recursive, so the caller must not already hold it.
  std::vector<std::string> eventNames() {
    std::lock_guard l(emitter->mu);
    std::vector<std::string> out;
    for (auto& [name, payload] : emitter->events)
      if (name != "log:entry") out.push_back(name + ":" + payload.value("id", ""));
    return out;
  }

  TempDir tmp;
  fs::path pkiDir, dbDir;
  // Declared after tmp and therefore destroyed before it, so HOME stops being overridden while the
  // folder still exists.
  std::optional<ScopedEnv> homeEnv;
  Endpoints where;
  applog::Log alog;
  std::shared_ptr<RecordingEmitter> emitter;
  std::mutex logMu;
  std::string appLog;
};

TEST_F(CertStoreTest, ListsPersonalCertificatesWithTheirFields) {
  makeStore({"rsa", "ec", "nokey", "ca"});
  auto certs = ListStoreCerts(where);
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  ASSERT_EQ(certs->size(), 3u);  // the CA is a trust anchor, not a personal certificate

  struct Want {
    int n;
    std::string cn;
    bool key;
  };
  for (Want w : {Want{1, "Norvane Store rsa 1", true}, Want{2, "Norvane Store ec 2", true},
                 Want{3, "Norvane Store nokey 3", false}}) {
    SCOPED_TRACE(w.cn);
    // Looked up by common name, because the order of the listing is not part of what this test
    // requires.
    auto it = std::find_if(certs->begin(), certs->end(), [&](auto& c) { return c.CommonName == w.cn; });
    ASSERT_NE(it, certs->end());
    fs::path pem = dbDir / "work" / ("c" + std::to_string(w.n) + ".pem");
    EXPECT_EQ(it->Thumbprint, thumbprintOf(w.n));
    EXPECT_EQ(it->Subject, "CN=" + w.cn + ",O=Norvane Test,C=RO");
    // openssl prints uppercase hex that may start with zeros; the listing holds lowercase without
    // them, so "0A1B" has to be compared as "a1b".
    std::string serial = core::toLowerASCII(opensslField(pem, {"-serial"}));
    serial.erase(0, serial.find_first_not_of('0'));
    EXPECT_EQ(it->SerialNumber, serial);
    EXPECT_EQ(it->Issuer, "Norvane Test CA");
    EXPECT_EQ(it->HasPrivateKey, w.key);
    // Twenty characters ending in Z is the length of a UTC time such as 2026-03-15T00:01:00Z. With
    // a fixed width, comparing the strings also compares the times.
    EXPECT_EQ(it->NotBefore.size(), 20u);
    EXPECT_EQ(it->NotBefore.back(), 'Z');
    EXPECT_LT(it->NotBefore, it->NotAfter);
  }

  // Converts through the type's JSON mapping; the key names are fixed here because renaming one
  // would break whoever reads that JSON.
  nlohmann::json j = (*certs)[0];
  for (const char* key : {"thumbprint", "subject", "common_name", "serial_number", "issuer", "not_before", "not_after",
                          "has_private_key"})
    EXPECT_TRUE(j.contains(key)) << key;
}

TEST_F(CertStoreTest, MissingStoreIsEmpty) {
  where.nssDir = (tmp.path / "no-such-db").string();
  auto certs = ListStoreCerts(where);
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  EXPECT_TRUE(certs->empty());
  // The logger is optional. The diagnostic returns a report even when there is nothing to list, so
  // the outcome must be read from its text and not from has_value.
  auto report = TestSoftCertConnection(where, nullptr, alog);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "No client certificates found in OS store\n");
  EXPECT_NE(appLog.find("[SoftCert] WARN: No client certificates found"), std::string::npos) << appLog;
}

TEST_F(CertStoreTest, UnreadableStoreIsAnError) {
  fs::create_directories(dbDir);  // a folder without a database
  // cert9.db is the file name NSS uses for its SQL certificate database, so the store looks
  // present but cannot be opened. That must be an error, unlike a missing folder, which gives an
  // empty list.
  std::ofstream(dbDir / "cert9.db") << "not a database";
  auto certs = ListStoreCerts(where);
  ASSERT_FALSE(certs.has_value());
  // rfind with position 0 is a starts-with test; the rest of the message comes from the failure
  // itself and is left open.
  EXPECT_EQ(certs.error().text().rfind("open cert store: ", 0), 0u) << certs.error().text();
  auto report = TestSoftCertConnection(where, nullptr, alog);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->rfind("Error: open cert store: ", 0), 0u) << *report;
  EXPECT_NE(appLog.find("[SoftCert] ERROR: Failed to list certificates: open cert store: "), std::string::npos);
}

// The text is decoded as hex before the store is searched, so malformed input and an unknown
// certificate give different errors. "abc" has only valid digits and fails on its length, while
// "0g" fails on its second character. The 38-digit case is a real thumbprint short of one byte: a
// prefix must not match.
TEST_F(CertStoreTest, ThumbprintErrors) {
  makeStore({"rsa"});
  struct Case {
    std::string thumbprint;
    std::string error;
  };
  std::string absent(40, 'a');
  for (const Case& c :
       {Case{"abc", "invalid thumbprint: encoding/hex: odd length hex string"},
        Case{"zz", "invalid thumbprint: encoding/hex: invalid byte: U+007A 'z'"},
        Case{"0g", "invalid thumbprint: encoding/hex: invalid byte: U+0067 'g'"},
        Case{absent, "certificate not found: " + absent}, Case{"abcd", "certificate not found: abcd"},
        Case{thumbprintOf(1).substr(0, 38), "certificate not found: " + thumbprintOf(1).substr(0, 38)}}) {
    SCOPED_TRACE(c.thumbprint);
    auto s = OpenSessionFromStoreCert(where, c.thumbprint);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
  }
}

// The certificate itself is found by its thumbprint, so the failure has to come from the key step
// and not from the lookup.
TEST_F(CertStoreTest, CertificateWithoutKeyCannotOpen) {
  makeStore({"nokey"});
  auto s = OpenSessionFromStoreCert(where, thumbprintOf(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text().rfind("acquire private key: ", 0), 0u) << s.error().text();
}

// A database with a password: the program has no prompt for it, so the key
// counts as not usable without asking, and a session cannot get it.
TEST_F(CertStoreTest, KeyBehindADatabasePassword) {
  {
    // The password is in the environment only while the script builds the database; the block ends
    // before the store is opened, so the code under test cannot pick it up there.
    ScopedEnv pw("NSSDB_PASSWORD", "secret");
    makeStore({"rsa"});
  }
  auto certs = ListStoreCerts(where);
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  ASSERT_EQ(certs->size(), 1u);
  // The certificate is still listed, since reading it needs no password; only its key is reported
  // as not usable.
  EXPECT_FALSE((*certs)[0].HasPrivateKey);
  auto s = OpenSessionFromStoreCert(where, thumbprintOf(1));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text().rfind("acquire private key: ", 0), 0u) << s.error().text();
}

TEST_F(CertStoreTest, SessionsFromStoreCertificates) {
  makeStore({"rsa", "ec"});
  struct Case {
    int n;
    const char* mode;
    const char* cn;
  };
  // Each key type runs against both server modes, because the signature made through NSS differs
  // by key type and by the handshake that asks for it.
  for (Case c : {Case{1, "renego", "Norvane Store rsa 1"}, Case{1, "tls13", "Norvane Store rsa 1"},
                 Case{2, "renego", "Norvane Store ec 2"}, Case{2, "tls13", "Norvane Store ec 2"}}) {
    SCOPED_TRACE(std::string(c.cn) + " " + c.mode);
    TestServer::Options o;
    o.mode = c.mode;
    o.pkiDir = pkiDir;
    TestServer server(o);
    // The store lists thumbprints in lowercase, so passing uppercase shows that the lookup does
    // not depend on letter case.
    auto s = OpenSessionFromStoreCert(where, core::toUpperASCII(thumbprintOf(c.n)));  // either case
    ASSERT_TRUE(s.has_value()) << s.error().text();
    HttpRequest req;
    req.url = server.url() + "/SPVWS2/rest/listaMesaje?zile=3";
    auto r = s->httpClient->Do(req, core::Context::background());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    // The header names the client the server saw, which proves that the chosen certificate was
    // presented; a 200 alone would not tell which one was used.
    EXPECT_EQ(r->header("X-Client-CN"), c.cn);
    s->Close();
  }
}

TEST_F(CertStoreTest, ConnectionReportListsCertificates) {
  makeStore({"rsa", "nokey"});
  std::vector<std::string> lines;
  // Collects the plain logger's lines separately from the application log, since the two receive
  // different text.
  core::Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  auto report = TestSoftCertConnection(where, &logger, alog);
  ASSERT_TRUE(report.has_value());
  auto certs = ListStoreCerts(where);
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 2u);
  // The expected text is built from a second listing, so the report must keep the same order and
  // numbering from 1. fmt writes the key flag as true or false.
  std::string want = "Found 2 certificate(s)\n";
  for (std::size_t i = 0; i < certs->size(); ++i)
    want += fmt::format("  [{}] {} (serial: {}, key: {})\n", i + 1, (*certs)[i].CommonName, (*certs)[i].SerialNumber,
                        (*certs)[i].HasPrivateKey);
  EXPECT_EQ(*report, want);
  // One heading plus one line per certificate: 1 + 2 = 3. The "Found" line goes to the application
  // log, directly after its heading, and is not among these.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("softcert: === Enumerating OS client certificates ==="), std::string::npos);
  EXPECT_NE(lines[1].find("softcert:   [1] "), std::string::npos) << lines[1];
  EXPECT_NE(appLog.find("[SoftCert] === Enumerating OS client certificates ===\n[SoftCert] Found 2 certificate(s)\n"),
            std::string::npos)
      << appLog;
}

TEST_F(CertStoreTest, ConnectionTestWithAStoreCertificate) {
  makeStore({"rsa"});
  TestServer::Options o;
  o.pkiDir = pkiDir;
  // Larger than the 500 characters the report keeps, so the truncation is exercised.
  o.listBodySize = 1000;
  TestServer server(o);
  where.spvURL = server.url();
  std::vector<std::string> lines;
  core::Logger logger([&](std::string_view l) { lines.emplace_back(l); });

  auto report = TestSoftCertWithStoreCert(where, thumbprintOf(1), &logger, alog);
  ASSERT_TRUE(report.has_value());
  std::string body(1000, 'b');
  // The report is cut to the first 500 characters and says so, while the application log, checked
  // next, holds the whole 1000-character body.
  EXPECT_EQ(*report, "Status: 200 OK\nContent-Type: text/plain; charset=utf-8\nBody: " + body.substr(0, 500) +
                         "... (truncated)\n");
  EXPECT_NE(appLog.find("[SoftCert] Body: " + body + "\n"), std::string::npos);
  EXPECT_NE(appLog.find("[SoftCert] Testing connection with certificate " + thumbprintOf(1)), std::string::npos);
  EXPECT_NE(appLog.find("[SoftCert] Session opened, fetching from ANAF..."), std::string::npos);
  EXPECT_NE(appLog.find("[SoftCert] Response status: 200 OK"), std::string::npos);
  // Searches all lines, so the test does not depend on how many others are logged or in what
  // order.
  bool sawStatus = std::any_of(lines.begin(), lines.end(), [](auto& l) {
    return l.find("softcert: Status: 200 OK, Content-Type: text/plain; charset=utf-8") != std::string::npos;
  });
  EXPECT_TRUE(sawStatus);
  // The toast and its dismissal carry the same id, so the loading notice is removed when the test
  // ends. This call must come before the lock below, because eventNames takes that mutex itself.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"toast:softcert", "toast-dismiss:softcert"}));
  std::lock_guard l(emitter->mu);
  for (auto& [name, payload] : emitter->events)
    if (name == "toast") {
      EXPECT_EQ(payload["message"], "Se testează certificatul");
      EXPECT_EQ(payload["loading"], true);
      EXPECT_EQ(payload["persistent"], false);
    }
}

TEST_F(CertStoreTest, ConnectionTestFailures) {
  makeStore({"rsa"});
  // "xyz" has an odd length too, but the invalid first character is reported first. The failure is
  // returned as report text, not as an error.
  auto report = TestSoftCertWithStoreCert(where, "xyz", nullptr, alog);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "Failed to open session: invalid thumbprint: encoding/hex: invalid byte: U+0078 'x'\n");
  EXPECT_NE(appLog.find("[SoftCert] ERROR: Failed to open session: invalid thumbprint"), std::string::npos);

  // A server the session does not trust.
  fs::path other = tmp.path / "other-ca";
  pki("ca.sh", {other.string(), "Other CA"});
  TestServer::Options o;
  o.pkiDir = pkiDir;
  // The server's certificate comes from the second CA, while the session is given only the first
  // one as its extra CA, so the request fails although the client certificate opens normally.
  o.serverCert = other / "server.pem";
  o.serverKey = other / "server.key";
  TestServer server(o);
  where.spvURL = server.url();
  report = TestSoftCertWithStoreCert(where, thumbprintOf(1), nullptr, alog);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->rfind("Request failed: ", 0), 0u) << *report;
  // Events add up over both runs, hence two pairs: the toast is dismissed whether opening the
  // session fails or the request does.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"toast:softcert", "toast-dismiss:softcert", "toast:softcert",
                                                    "toast-dismiss:softcert"}));
}

}  // namespace

// Uses the fixture from the unnamed namespace above, which stays visible to the rest of this
// source file.
TEST_F(CertStoreTest, CloseEndsThePooledConnections) {
  makeStore({"rsa"});
  fs::path scenario = tmp.path / "scenario.json";
  std::ofstream(scenario) << R"({"messages": [{"id": "3001", "cif": "12345678", "ageMinutes": 60}]})";
  fs::path log = tmp.path / "requests.jsonl";
  // Writes each request as a JSON line to the log, including which connection carried it; the
  // comparison at the end rests on that field.
  StandIn spv(pkiDir, scenario, log);
  auto s = OpenSessionFromStoreCert(where, thumbprintOf(1));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  HttpRequest req;
  req.url = spv.url() + "/SPVWS2/rest/listaMesaje?zile=3";
  // The first request must succeed, so that an authenticated connection exists before the session
  // is closed.
  auto first = s->httpClient->Do(req, core::Context::background());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->status, 200);
  // A second owner keeps the client object alive after Close, so the later request tests what
  // Close did to its connections and not a destroyed client.
  std::shared_ptr<HttpClient> kept = s->httpClient;
  s->Close();

  // Kept past Close, the client either fails or opens a new connection; it
  // never reaches the service over the one the certificate authenticated.
  auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(30));
  // The context limits this request to 30 seconds, so a client left unusable by Close cannot hang
  // the test.
  auto after = kept->Do(req, ctx);
  cancel();
  // A refused request is one of the two accepted outcomes, and nothing is left to compare.
  if (!after) return;
  auto lines = core::split(readText(log), '\n');
  // Splitting after the final newline leaves an empty last element, which the JSON parser would
  // reject with an exception.
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  ASSERT_GE(lines.size(), 2u);
  // The first line belongs to the request before Close and the last to the one after it; equal
  // values would mean that the old connection was reused.
  EXPECT_NE(nlohmann::json::parse(lines.back())["connection"], nlohmann::json::parse(lines.front())["connection"]);
  // Even over a new connection, the closed session must not get the normal listing answer.
  EXPECT_NE(after->status, 200);
}
