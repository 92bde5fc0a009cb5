// The Windows forms of the session pieces under Wine: PKCS#11 modules loaded
// by full path only, the vendor paths, and the personal "MY" store listed
// and searched by thumbprint. Signing with a stored CNG key needs a real
// Windows (Wine's key storage is a stub).
#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/paths.h"
#include "spv/certstore.h"
#include "spv/module_slot.h"
#include "spv/pkcs11_module.h"
#include "spv/shared_library.h"

namespace norvane::spv {
namespace {

namespace fs = std::filesystem;

// The build folder as a full Windows path (a drive and all).
const std::string kFake = norvane::core::pathToUtf8(std::filesystem::absolute(FAKE_PKCS11_PATH));

TEST(WindowsModule, OnlyAFullPathIsLoaded) {
  std::string name = core::pathToUtf8(core::pathFromUtf8(kFake).filename());
  // The module's own folder as the working folder: a search would find it.
  auto old = fs::current_path();
  fs::current_path(core::pathFromUtf8(kFake).parent_path());
  for (const std::string& relative : {name, ".\\" + name, "\\" + name}) {
    auto lib = SharedLibrary::open(relative);
    ASSERT_FALSE(lib) << relative;
    EXPECT_NE(lib.error().text().find("not an absolute path"), std::string::npos) << lib.error().text();
  }
  fs::current_path(old);
  auto mod = Pkcs11Module::acquire(name);
  ASSERT_FALSE(mod);
  EXPECT_EQ(mod.error().text(), "failed to load pkcs11 module " + name);

  auto lib = SharedLibrary::open(kFake);
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_NE(lib->symbol("C_GetFunctionList"), nullptr);
  EXPECT_EQ(lib->symbol("NoSuchFunction"), nullptr);
}

TEST(WindowsModule, DetectionFindsTheFirstSlotWithAToken) {
  _putenv_s("FAKE_PKCS11_SLOTS", "7,3");
  auto slot = DetectSlot(kFake);
  ASSERT_TRUE(slot) << slot.error().text();
  EXPECT_EQ(*slot, 7);
  _putenv_s("FAKE_PKCS11_SLOTS", "");
  auto none = DetectSlot(kFake);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no active slots found in module " + kFake);
  auto missing = DetectSlot("C:\\Windows\\System32\\no-such-module.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to load pkcs11 module C:\\Windows\\System32\\no-such-module.dll");
}

TEST(WindowsModule, VendorPathsInTheirOrder) {
  setModuleCandidatesForTesting(std::nullopt);
  // Neither SafeNet module is installed in the test prefix.
  EXPECT_EQ(DetectModulePath(), "");
  auto r = DetermineModuleAndSlot(config::PKCS11Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unable to determine PKCS#11 module path; set SPV_PKCS11_MODULE or configure the client");
  setModuleCandidatesForTesting(std::vector<std::string>{"C:\\Windows\\System32\\eTPKCS11.dll", kFake});
  EXPECT_EQ(DetectModulePath(), kFake);
  setModuleCandidatesForTesting(std::nullopt);
}

// A self-signed RSA certificate, DER.
std::string makeCertificate(const char* cn) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0x0102AB);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Firma Ștefan SRL"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Puts a certificate (without a key) into the user's "MY" store for the
// length of a test.
class StoreCert {
 public:
  explicit StoreCert(const std::string& der) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    EXPECT_NE(store_, nullptr);
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                   &added_));
    // Wine writes a system store's changes out only when asked (or closed).
    ::CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~StoreCert() {
    if (added_) ::CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) ::CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(WindowsStore, ListsTheFieldsOfEachCertificate) {
  StoreCert added(makeCertificate("Ion Popescu"));
  auto certs = ListStoreCerts(Endpoints{});
  ASSERT_TRUE(certs) << certs.error().text();
  const StoreCertInfo* mine = nullptr;
  std::string seen;
  for (const auto& c : *certs) {
    if (c.CommonName == "Ion Popescu") mine = &c;
    seen += c.CommonName + "; ";
  }
  ASSERT_NE(mine, nullptr) << certs->size() << " in the store: " << seen;
  EXPECT_EQ(mine->Thumbprint.size(), 40u);
  EXPECT_EQ(mine->Subject, "CN=Ion Popescu,O=Firma Ștefan SRL");
  EXPECT_EQ(mine->Issuer, "Ion Popescu");
  EXPECT_EQ(mine->SerialNumber, "102ab");
  EXPECT_EQ(mine->NotBefore.size(), 20u) << mine->NotBefore;  // 2026-01-02T03:04:05Z
  EXPECT_FALSE(mine->HasPrivateKey);
}

TEST(WindowsStore, SessionsFindTheCertificateByThumbprint) {
  StoreCert added(makeCertificate("Maria Ionescu"));
  auto certs = ListStoreCerts(Endpoints{});
  ASSERT_TRUE(certs) << certs.error().text();
  std::string thumb;
  for (const auto& c : *certs)
    if (c.CommonName == "Maria Ionescu") thumb = c.Thumbprint;
  ASSERT_EQ(thumb.size(), 40u);

  struct Case {
    std::string thumbprint;
    std::string wantPrefix;
  } cases[] = {
      {"abc", "invalid thumbprint: encoding/hex: odd length hex string"},
      {"zz", "invalid thumbprint: encoding/hex: invalid byte: U+007A 'z'"},
      {std::string(40, '0'), "certificate not found: " + std::string(40, '0')},
      {"00", "certificate not found: 00"},
      // Found in upper case too; without a key it cannot open.
      {[&] {
         std::string up = thumb;
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       "acquire private key: "},
  };
  for (const auto& c : cases) {
    auto s = OpenSessionFromStoreCert(Endpoints{}, c.thumbprint);
    ASSERT_FALSE(s) << c.thumbprint;
    EXPECT_TRUE(s.error().text().starts_with(c.wantPrefix)) << c.thumbprint << ": " << s.error().text();
  }
}

}  // namespace
}  // namespace norvane::spv
