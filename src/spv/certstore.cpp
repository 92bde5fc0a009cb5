#include "spv/certstore.h"

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "applog/applog.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/time.h"
#include "spv/calls.h"
#include "spv/http.h"

namespace norvane::spv {

void to_json(nlohmann::json& j, const StoreCertInfo& c) {
  j = nlohmann::json{{"thumbprint", c.Thumbprint},  {"subject", c.Subject},
                     {"common_name", c.CommonName}, {"serial_number", c.SerialNumber},
                     {"issuer", c.Issuer},          {"not_before", c.NotBefore},
                     {"not_after", c.NotAfter},     {"has_private_key", c.HasPrivateKey}};
}

namespace {

std::string nssErrorText() {
  PRErrorCode code = PORT_GetError();
  const char* name = PR_ErrorToName(code);
  const char* text = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
  if (text && *text) return name ? fmt::format("{} ({})", text, name) : std::string(text);
  return name ? name : fmt::format("NSS error {}", code);
}

// The store never asks for a password: the program has no prompt for it, so a
// key behind a database password counts as not usable.
char* noPassword(PK11SlotInfo*, PRBool, void*) {
  return nullptr;
}

// One opened view of the store database. Shared by a session's signer so the
// database stays open while the key is in use.
class StoreDb {
 public:
  static core::Result<std::shared_ptr<StoreDb>> open(const std::string& dir) {
    static std::once_flag once;
    std::call_once(once, [] { PK11_SetPasswordFunc(noPassword); });
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec))
      return std::shared_ptr<StoreDb>();  // no store: nothing in it
    // Cooperative flags: modules this database names may be ones the program
    // also uses directly; NSS must neither fail on them nor finalise them.
    NSSInitContext* ctx = NSS_InitContext(("sql:" + dir).c_str(), "", "", "", nullptr,
                                          NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_PK11THREADSAFE |
                                              NSS_INIT_PK11RELOAD | NSS_INIT_NOPK11FINALIZE);
    if (!ctx) return core::failf("{}", nssErrorText());
    auto db = std::shared_ptr<StoreDb>(new StoreDb());
    db->ctx_ = ctx;
    return db;
  }
  ~StoreDb() {
    if (ctx_) NSS_ShutdownContext(ctx_);
  }

 private:
  StoreDb() = default;
  NSSInitContext* ctx_ = nullptr;
};

struct CertListDeleter {
  void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};

std::string sha1Hex(const unsigned char* data, std::size_t len) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(data, len, md);
  return core::hexLower(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string lastCN(const X509_NAME* name) {
  std::string out;
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) out.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string rfc2253(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // UTF-8 kept as is rather than escaped byte by byte: names carry diacritics.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

std::string serialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  std::string s = hex ? core::toLowerASCII(hex) : "";
  OPENSSL_free(hex);
  BN_free(bn);
  bool neg = !s.empty() && s[0] == '-';
  std::string digits = neg ? s.substr(1) : s;
  auto nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  return neg ? "-" + digits : digits;
}

std::string asn1TimeRFC3339(const ASN1_TIME* t) {
  struct tm tm = {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  std::time_t secs = timegm(&tm);
  return core::formatRFC3339(core::SysTime(std::chrono::seconds(secs)));
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Fields of the certificate; nullopt when it does not parse.
std::optional<StoreCertInfo> describe(const SECItem& der) {
  const unsigned char* p = der.data;
  std::unique_ptr<X509, X509Deleter> x(d2i_X509(nullptr, &p, der.len));
  if (!x) return std::nullopt;
  StoreCertInfo info;
  info.Thumbprint = sha1Hex(der.data, der.len);
  info.Subject = rfc2253(X509_get_subject_name(x.get()));
  info.CommonName = lastCN(X509_get_subject_name(x.get()));
  info.SerialNumber = serialHex(X509_get0_serialNumber(x.get()));
  info.Issuer = lastCN(X509_get_issuer_name(x.get()));
  info.NotBefore = asn1TimeRFC3339(X509_get0_notBefore(x.get()));
  info.NotAfter = asn1TimeRFC3339(X509_get0_notAfter(x.get()));
  return info;
}

bool hasUsableKey(CERTCertificate* cert) {
  SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(cert, nullptr);
  if (!key) return false;
  SECKEY_DestroyPrivateKey(key);
  return true;
}

// The store's personal certificates: every certificate except CA
// certificates it holds only as trust anchors (no key of their own).
template <class Fn>
void forEachPersonalCert(CERTCertList* list, Fn&& fn) {
  for (CERTCertListNode* node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list); node = CERT_LIST_NEXT(node)) {
    CERTCertificate* cert = node->cert;
    bool hasKey = hasUsableKey(cert);
    if (!hasKey && CERT_IsCACert(cert, nullptr)) continue;
    if (!fn(cert, hasKey)) break;
  }
}

// Go-style texts of a hex decoder, so reports read the same everywhere.
core::Error invalidHexByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f)
    return core::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c)));
  return core::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
}

core::Result<std::string> hexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0) return core::fail(invalidHexByte(static_cast<unsigned char>(s[i])));
    if (lo < 0) return core::fail(invalidHexByte(static_cast<unsigned char>(s[i + 1])));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (s.size() % 2 == 1) {
    if (val(s.back()) < 0) return core::fail(invalidHexByte(static_cast<unsigned char>(s.back())));
    return core::failf("encoding/hex: odd length hex string");
  }
  return out;
}

// A store key seen by the TLS layer; signs through NSS.
class NssSigner : public ExternalSigner {
 public:
  NssSigner(std::shared_ptr<StoreDb> db, SECKEYPrivateKey* key) : db_(std::move(db)), key_(key) {
    PK11SlotInfo* slot = PK11_GetSlotFromPrivateKey(key_);
    if (slot) {
      pss_ = PK11_DoesMechanism(slot, CKM_RSA_PKCS_PSS);
      raw_ = PK11_DoesMechanism(slot, CKM_RSA_X_509);
      PK11_FreeSlot(slot);
    }
  }
  ~NssSigner() override { release(); }

  // Frees the key; later signatures fail.
  void release() {
    std::lock_guard l(mu_);
    if (key_) SECKEY_DestroyPrivateKey(key_);
    key_ = nullptr;
    db_.reset();
  }

  core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) override {
    ASSIGN_OR_RETURN(auto di, digestInfo(hashNid, digest));
    return sign(CKM_INVALID_MECHANISM, nullptr, di);  // the key's own mechanism: CKM_RSA_PKCS
  }
  core::Result<std::string> signPSS(int hashNid, int mgf1Nid, int saltLen, std::string_view digest) override {
    auto mech = pssMechanisms(hashNid, mgf1Nid);
    if (!mech) return core::failf("unsupported hash");
    CK_RSA_PKCS_PSS_PARAMS params{mech->hashAlg, mech->mgf, static_cast<CK_ULONG>(saltLen)};
    SECItem p{siBuffer, reinterpret_cast<unsigned char*>(&params), sizeof params};
    return sign(CKM_RSA_PKCS_PSS, &p, digest);
  }
  core::Result<std::string> signRaw(std::string_view block) override { return sign(CKM_RSA_X_509, nullptr, block); }
  core::Result<std::string> signECDSA(std::string_view digest) override {
    auto raw = sign(CKM_INVALID_MECHANISM, nullptr, digest);
    if (!raw) return raw;
    return ecdsaRawToDER(*raw);
  }
  bool hasPSS() const override { return pss_; }
  bool hasRaw() const override { return raw_; }

 private:
  core::Result<std::string> sign(CK_MECHANISM_TYPE mech, SECItem* params, std::string_view data) {
    std::lock_guard l(mu_);
    if (!key_) return core::failf("store session closed");
    int len = PK11_SignatureLen(key_);
    if (len <= 0) return core::failf("PK11_Sign: {}", nssErrorText());
    std::string out(static_cast<std::size_t>(len), '\0');
    std::string in(data);
    SECItem sig{siBuffer, reinterpret_cast<unsigned char*>(out.data()), static_cast<unsigned int>(out.size())};
    SECItem hash{siBuffer, reinterpret_cast<unsigned char*>(in.data()), static_cast<unsigned int>(in.size())};
    SECStatus rv = mech == CKM_INVALID_MECHANISM ? PK11_Sign(key_, &sig, &hash)
                                                 : PK11_SignWithMechanism(key_, mech, params, &sig, &hash);
    if (rv != SECSuccess) return core::failf("PK11_Sign: {}", nssErrorText());
    out.resize(sig.len);
    return out;
  }

  std::mutex mu_;
  std::shared_ptr<StoreDb> db_;
  SECKEYPrivateKey* key_;
  bool pss_ = false;
  bool raw_ = false;
};

// The diagnostic asks for one day, with the query written literally.
std::string spvListingURL(const Session& session) {
  return spvBaseURL(session.baseURL) + "/SPVWS2/rest/listaMesaje?zile=1";
}

}  // namespace

core::Result<std::vector<StoreCertInfo>> ListStoreCerts(const Endpoints& where) {
  auto db = StoreDb::open(where.nssDir);
  if (!db) return core::fail(core::wrapf(db.error(), "open cert store"));
  std::vector<StoreCertInfo> out;
  if (!*db) return out;
  std::unique_ptr<CERTCertList, CertListDeleter> list(PK11_ListCerts(PK11CertListUnique, nullptr));
  if (!list) return out;
  forEachPersonalCert(list.get(), [&](CERTCertificate* cert, bool hasKey) {
    auto info = describe(cert->derCert);
    if (!info) return true;  // certificates that do not parse are skipped
    info->HasPrivateKey = hasKey;
    out.push_back(std::move(*info));
    return true;
  });
  return out;
}

core::Result<Session> OpenSessionFromStoreCert(const Endpoints& where, const std::string& thumbprint) {
  auto want = hexDecode(thumbprint);
  if (!want) return core::fail(core::wrapf(want.error(), "invalid thumbprint"));
  auto db = StoreDb::open(where.nssDir);
  if (!db) return core::fail(core::wrapf(db.error(), "open cert store"));
  if (!*db || want->size() != SHA_DIGEST_LENGTH) return core::failf("certificate not found: {}", thumbprint);

  std::string der;
  SECKEYPrivateKey* key = nullptr;
  core::Error keyErr("");
  bool found = false;
  {
    std::unique_ptr<CERTCertList, CertListDeleter> list(PK11_ListCerts(PK11CertListUnique, nullptr));
    for (CERTCertListNode* node = list ? CERT_LIST_HEAD(list.get()) : nullptr; node && !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
      CERTCertificate* cert = node->cert;
      unsigned char md[SHA_DIGEST_LENGTH];
      SHA1(cert->derCert.data, cert->derCert.len, md);
      if (std::string_view(reinterpret_cast<char*>(md), sizeof md) != *want) continue;
      found = true;
      der.assign(reinterpret_cast<char*>(cert->derCert.data), cert->derCert.len);
      key = PK11_FindKeyByAnyCert(cert, nullptr);
      if (!key) keyErr = core::Error(nssErrorText());
      break;
    }
  }
  if (!found) return core::failf("certificate not found: {}", thumbprint);
  if (!key) return core::fail(core::wrapf(keyErr, "acquire private key"));

  auto signer = std::make_shared<NssSigner>(*db, key);
  auto oc = makeOfferedCert(der, signer);
  if (!oc) {
    signer->release();
    return core::fail(core::wrapf(oc.error(), "parse certificate"));
  }
  auto offer = std::make_shared<ClientCertOffer>();
  offer->certs.push_back(std::move(*oc));

  HttpClientOptions opts;
  opts.extraCAFile = where.extraCAFile;
  opts.sslContextSetup = [offer = std::shared_ptr<const ClientCertOffer>(offer)](SSL_CTX* ctx) {
    return installClientCertOffer(ctx, offer);
  };
  auto client = NewCurlClient(std::move(opts));
  if (!client) {
    signer->release();
    return core::fail(client.error());
  }
  std::weak_ptr<NssSigner> weak = signer;
  std::weak_ptr<HttpClient> pooled = *client;
  // The pooled connections were authenticated with this key: they go first,
  // so that no request can reach the service as this certificate after Close.
  Session session(std::move(*client), [weak, pooled] {
    if (auto c = pooled.lock()) c->closeIdleConnections();
    if (auto s = weak.lock()) s->release();
  });
  session.baseURL = where.spvURL;
  return session;
}

void logLine(core::Logger* logger, std::string_view text) {
  if (logger) NV_LOGF(*logger, "{}", text);
}

core::Result<std::string> TestSoftCertConnection(const Endpoints& where, core::Logger* logger,
                                                 const applog::Log& appLog) {
  appLog.Info("SoftCert", "=== Enumerating OS client certificates ===");
  logLine(logger, "softcert: === Enumerating OS client certificates ===");
  auto certs = ListStoreCerts(where);
  if (!certs) {
    appLog.Error("SoftCert", "Failed to list certificates: {}", certs.error().text());
    logLine(logger, fmt::format("softcert: Failed to list certificates: {}", certs.error().text()));
    return fmt::format("Error: {}\n", certs.error().text());
  }
  if (certs->empty()) {
    appLog.Warn("SoftCert", "No client certificates found");
    return std::string("No client certificates found in OS store\n");
  }
  appLog.Info("SoftCert", "Found {} certificate(s)", certs->size());
  std::string report = fmt::format("Found {} certificate(s)\n", certs->size());
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const auto& c = (*certs)[i];
    std::string line = fmt::format("  [{}] {} (serial: {}, key: {})", i + 1, c.CommonName, c.SerialNumber,
                                   c.HasPrivateKey ? "true" : "false");
    appLog.Info("SoftCert", "{}", line);
    logLine(logger, "softcert: " + line);
    report += line + "\n";
  }
  return report;
}

core::Result<std::string> TestSoftCertWithStoreCert(const Endpoints& where, const std::string& thumbprint,
                                                    core::Logger* logger, const applog::Log& appLog) {
  appLog.Info("SoftCert", "Testing connection with certificate {}", thumbprint);
  logLine(logger, fmt::format("softcert: Testing connection with cert {}", thumbprint));
  appLog.ToastWithOptions("softcert", "Se testează certificatul", true, false, 0);

  auto session = OpenSessionFromStoreCert(where, thumbprint);
  if (!session) {
    appLog.Error("SoftCert", "Failed to open session: {}", session.error().text());
    appLog.ToastDismiss("softcert");
    return fmt::format("Failed to open session: {}\n", session.error().text());
  }
  appLog.Info("SoftCert", "Session opened, fetching from ANAF...");
  logLine(logger, "softcert: Session opened, fetching from ANAF...");

  HttpRequest req;
  req.url = spvListingURL(*session);
  req.bodyLimit = 4096;
  auto resp = session->httpClient->Do(req, core::Context::background());
  if (!resp) {
    appLog.Error("SoftCert", "Request failed: {}", resp.error().text());
    appLog.ToastDismiss("softcert");
    session->Close();
    return fmt::format("Request failed: {}\n", resp.error().text());
  }
  std::string body(core::trimSpace(std::string_view(resp->body).substr(0, 4096)));
  std::string status = resp->statusText();
  std::string contentType = resp->header("Content-Type");
  appLog.Info("SoftCert", "Response status: {}", status);
  appLog.Info("SoftCert", "Content-Type: {}", contentType);
  logLine(logger, fmt::format("softcert: Status: {}, Content-Type: {}", status, contentType));
  std::string report = fmt::format("Status: {}\nContent-Type: {}\n", status, contentType);
  if (!body.empty()) {
    appLog.Info("SoftCert", "Body: {}", body);
    logLine(logger, "softcert: Body: " + body);
    std::string shown = body.size() > 500 ? body.substr(0, 500) + "... (truncated)" : body;
    report += fmt::format("Body: {}\n", shown);
  }
  appLog.ToastDismiss("softcert");
  session->Close();
  return report;
}

}  // namespace norvane::spv
