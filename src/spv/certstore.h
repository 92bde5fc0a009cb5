#pragma once
// Client certificates from the user's own certificate store (the NSS shared
// database, by default sql:$HOME/.pki/nssdb): listing for the settings
// screen, SPV sessions signed through NSS, and two diagnostic reports.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "core/error.h"
#include "core/log.h"
#include "spv/endpoints.h"
#include "spv/session.h"
#include "spv/tls_keys.h"  // ecdsaRawToDER

namespace norvane::spv {

struct StoreCertInfo {
  std::string Thumbprint;  // SHA-1 of the DER, lower-case hex
  std::string Subject;     // RFC 2253
  std::string CommonName;
  std::string SerialNumber;  // lower-case hex, no leading zeros
  std::string Issuer;        // the issuer's common name
  std::string NotBefore;     // RFC 3339
  std::string NotAfter;
  bool HasPrivateKey = false;  // usable without asking the user
  bool operator==(const StoreCertInfo&) const = default;
};
void to_json(nlohmann::json& j, const StoreCertInfo& c);

// The certificates of the store in `where.nssDir`; none when that folder
// does not exist.
core::Result<std::vector<StoreCertInfo>> ListStoreCerts(const Endpoints& where);

// A session with the store certificate of that thumbprint (either case).
core::Result<Session> OpenSessionFromStoreCert(const Endpoints& where, const std::string& thumbprint);

// Diagnostics for the settings screen; they never fail, every failure ends up
// in the report.
// `appLog` gets their steps and notices.
core::Result<std::string> TestSoftCertConnection(const Endpoints& where, core::Logger* logger,
                                                 const applog::Log& appLog = {});
core::Result<std::string> TestSoftCertWithStoreCert(const Endpoints& where, const std::string& thumbprint,
                                                    core::Logger* logger, const applog::Log& appLog = {});

// One line to the process log, when there is one.
void logLine(core::Logger* logger, std::string_view text);

}  // namespace norvane::spv
