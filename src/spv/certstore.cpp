// The parts of the store certificates that do not depend on the store: the
// fields shown for a certificate, the thumbprint, and the two diagnostic
// reports of the settings screen.
#include "spv/certstore.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "applog/applog.h"
#include "core/strings.h"
#include "core/time.h"
#include "spv/calls.h"
#include "spv/certstore_fields.h"
#include "spv/http.h"
#include "spv/tls_keys.h"

namespace norvane::spv {

// Reads certificates into display strings, decodes thumbprints, builds sessions around a store
// key, and runs two diagnostics that answer in plain text. describeCert parses the DER once and
// hands its parts to the small formatters; it leaves HasPrivateKey for the platform code to fill,
// since the DER cannot tell. The diagnostics sit on top of ListStoreCerts and
// OpenSessionFromStoreCert, which each platform implements, and the latter comes back here through
// sessionWithStoreKey. Failures in the diagnostics become report text, while the parsing and
// session functions return an empty value or an error.
void to_json(nlohmann::json& j, const StoreCertInfo& c) {
  j = nlohmann::json{{"thumbprint", c.Thumbprint},  {"subject", c.Subject},
                     {"common_name", c.CommonName}, {"serial_number", c.SerialNumber},
                     {"issuer", c.Issuer},          {"not_before", c.NotBefore},
                     {"not_after", c.NotAfter},     {"has_private_key", c.HasPrivateKey}};
}

namespace {

// With several common names the last one wins, because each round overwrites `out`: CN=A followed
// by CN=B gives "B". Starting from -1 searches from the first entry, and passing the found index
// back continues after it. A name without a common name gives an empty string.
std::string lastCN(const X509_NAME* name) {
  std::string out;
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A negative length means the conversion failed: `out` keeps the previous name, and freeing
    // the null `utf8` does nothing.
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
  // The bytes belong to the BIO, so they are copied into `out` before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// BN_bn2hex writes upper-case digits in whole bytes, so 0x0A1B comes out as "0A1B" and is shown as
// "a1b". The sign is set aside while the zeros are stripped, or the search would stop at it: "-0F"
// becomes "-f". A serial of zero keeps one digit, "0".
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
  // The null check comes first because ASN1_TIME_to_tm fills in the current time for a null input,
  // which would pass for a real date.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is January
  // 2024. The fields are already in UTC, hence sys_days and no time zone step.
  auto day = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                      static_cast<unsigned>(tm.tm_mday));
  auto at = day + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  return core::formatRFC3339(core::SysTime(time_point_cast<core::SysTime::duration>(at)));
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// The digest is raw bytes, which may include zeros, so the string is built with an explicit
// length. It compares directly with what decodeThumbprint returns.
std::string sha1(std::string_view der) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::optional<StoreCertInfo> describeCert(std::string_view der) {
  // d2i_X509 advances the pointer it is given; working on a local copy leaves `der` whole for the
  // hash below.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Deleter> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return std::nullopt;
  StoreCertInfo info;
  info.Thumbprint = core::hexLower(sha1(der));
  info.Subject = rfc2253(X509_get_subject_name(x.get()));
  info.CommonName = lastCN(X509_get_subject_name(x.get()));
  info.SerialNumber = serialHex(X509_get0_serialNumber(x.get()));
  info.Issuer = lastCN(X509_get_issuer_name(x.get()));
  info.NotBefore = asn1TimeRFC3339(X509_get0_notBefore(x.get()));
  info.NotAfter = asn1TimeRFC3339(X509_get0_notAfter(x.get()));
  return info;
}

namespace {

// Go-style texts of a hex decoder, so reports read the same everywhere.
core::Error invalidHexByte(unsigned char c) {
  // Printable ASCII is also shown as a character: 'g' gives U+0067 'g', a line feed just U+000A.
  // Input is judged byte by byte, so a multi-byte UTF-8 letter is reported by the value of one
  // byte.
  if (c >= 0x20 && c < 0x7f)
    return core::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c)));
  return core::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c));
}

}  // namespace

// "0a1B" gives the two bytes 0x0a and 0x1b. The length is not checked against a SHA-1 digest, and
// empty input succeeds with an empty result, so a caller that needs 20 bytes must test for that.
core::Result<std::string> decodeThumbprint(std::string_view s) {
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
    // A bad last digit is reported ahead of the odd length: "0ag" complains about 'g', "0a1" about
    // the length.
    if (val(s.back()) < 0) return core::fail(invalidHexByte(static_cast<unsigned char>(s.back())));
    return core::failf("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {

// The diagnostic asks for one day, with the query written literally.
std::string spvListingURL(const Session& session) {
  return spvBaseURL(session.baseURL) + "/SPVWS2/rest/listaMesaje?zile=1";
}

}  // namespace

void logLine(core::Logger* logger, std::string_view text) {
  // The text goes in as an argument, not as the format, so braces in a certificate name or a
  // server reply are printed as they are.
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
    // Numbering starts at 1 for the reader, as in "  [1] Ana (serial: a1b, key: true)".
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
  // This notice stays up during the test, so each return below has to dismiss it; once the session
  // is open, each return must close that too.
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
  // The cut is repeated here so that the logged body stays within 4096 bytes however the client
  // applies bodyLimit.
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
    // The logs get the whole trimmed body, the report at most its first 500 bytes: a 600-byte body
    // is cut and marked as truncated.
    std::string shown = body.size() > 500 ? body.substr(0, 500) + "... (truncated)" : body;
    report += fmt::format("Body: {}\n", shown);
  }
  appLog.ToastDismiss("softcert");
  session->Close();
  return report;
}
// Responsibility for the key passes to this function on entry: both failure paths call
// `releaseKey`, and after success the session's close callback does. Callers must not release it
// again themselves on error.
core::Result<Session> sessionWithStoreKey(const Endpoints& where, std::string_view der,
                                          const std::shared_ptr<ExternalSigner>& signer,
                                          const std::function<void()>& releaseKey) {
  auto oc = makeOfferedCert(der, signer);
  if (!oc) {
    releaseKey();
    return core::fail(core::wrapf(oc.error(), "parse certificate"));
  }
  auto offer = std::make_shared<ClientCertOffer>();
  offer->certs.push_back(std::move(*oc));

  HttpClientOptions opts;
  opts.extraCAFile = where.extraCAFile;
  // The callback holds its own share of the offer, so the certificate and signer last as long as
  // the client's options may still set up a context.
  opts.sslContextSetup = [offer = std::shared_ptr<const ClientCertOffer>(offer)](SSL_CTX* ctx) {
    return installClientCertOffer(ctx, offer);
  };
  auto client = NewCurlClient(std::move(opts));
  if (!client) {
    releaseKey();
    return core::fail(client.error());
  }
  // Taken before the client is moved into the session. It is weak so that the close callback does
  // not keep the client alive by itself; if the client is already gone, there are no idle
  // connections left to close.
  std::weak_ptr<HttpClient> pooled = *client;
  // The pooled connections were authenticated with this key: they go first,
  // so that no request can reach the service as this certificate after Close.
  Session session(std::move(*client), [releaseKey, pooled] {
    if (auto c = pooled.lock()) c->closeIdleConnections();
    releaseKey();
  });
  session.baseURL = where.spvURL;
  return session;
}

}  // namespace norvane::spv
