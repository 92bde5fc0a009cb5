// The store certificates from the user's NSS shared database, signing
// through NSS.
#include "spv/certstore.h"

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include <openssl/sha.h>

#include <filesystem>
#include <mutex>

#include "spv/certstore_fields.h"
#include "spv/http.h"

namespace norvane::spv {

namespace {

// Lists the certificates of an NSS database and opens sessions whose handshake signatures NSS
// computes. Both public functions open a StoreDb first and query NSS while it is alive. For a
// session, the key found there passes to an NssSigner together with a share of the StoreDb, and
// the TLS layer then calls the signer until the session's close releases it. Signing and releasing
// take the same mutex, so a key is not freed in the middle of a signature.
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
  // There are three outcomes: an error when NSS cannot open the database, a null pointer when the
  // folder is absent, and an open database. Callers therefore test both the result and the pointer
  // inside it.
  static core::Result<std::shared_ptr<StoreDb>> open(const std::string& dir) {
    // The password callback is one setting for the whole process, so it is installed once, before
    // the first database opens.
    static std::once_flag once;
    std::call_once(once, [] { PK11_SetPasswordFunc(noPassword); });
    // With an error code, a path that cannot be examined counts as no folder instead of throwing.
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec))
      return std::shared_ptr<StoreDb>();  // no store: nothing in it
    // Cooperative flags: modules this database names may be ones the program
    // also uses directly; NSS must neither fail on them nor finalise them.
    NSSInitContext* ctx = NSS_InitContext(("sql:" + dir).c_str(), "", "", "", nullptr,
                                          NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_PK11THREADSAFE |
                                              NSS_INIT_PK11RELOAD | NSS_INIT_NOPK11FINALIZE);
    if (!ctx) return core::failf("{}", nssErrorText());
    // The constructor is private, which rules out make_shared.
    auto db = std::shared_ptr<StoreDb>(new StoreDb());
    db->ctx_ = ctx;
    return db;
  }
  // Runs when the last share goes, which may be inside NssSigner::release. It ends this context
  // alone; others opened in the process stay valid.
  ~StoreDb() {
    if (ctx_) NSS_ShutdownContext(ctx_);
  }

 private:
  StoreDb() = default;
  NSSInitContext* ctx_ = nullptr;
};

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
    // A CA certificate with its own key is kept, and so is an ordinary certificate without one,
    // which reaches `fn` with hasKey false. CA certificates without a key are dropped.
    if (!hasKey && CERT_IsCACert(cert, nullptr)) continue;
    if (!fn(cert, hasKey)) break;
  }
}

// The view points into the certificate's own memory, so it must not outlive the list that holds
// the certificate.
std::string_view derBytes(const SECItem& der) {
  return std::string_view(reinterpret_cast<const char*>(der.data), der.len);
}

struct CertListDeleter {
  void operator()(CERTCertList* l) const { CERT_DestroyCertList(l); }
};

// A store key seen by the TLS layer; signs through NSS.
class NssSigner : public ExternalSigner {
 public:
  // Takes ownership of `key`. What the slot can do is asked once here and remembered; without a
  // slot both flags stay false.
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
    // Waits for a running signature to finish. The key is destroyed before the share of the
    // database is dropped, since that may shut down the context the key belongs to. A second call,
    // such as the destructor's after a session close, finds nothing left to free.
    std::lock_guard l(mu_);
    if (key_) SECKEY_DestroyPrivateKey(key_);
    key_ = nullptr;
    db_.reset();
  }

  core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) override {
    // The RSA mechanism pads what it is given without naming the hash, so the digest is wrapped in
    // its DigestInfo first.
    ASSIGN_OR_RETURN(auto di, digestInfo(hashNid, digest));
    return sign(CKM_INVALID_MECHANISM, nullptr, di);  // the key's own mechanism: CKM_RSA_PKCS
  }
  core::Result<std::string> signPSS(int hashNid, int mgf1Nid, int saltLen, std::string_view digest) override {
    auto mech = pssMechanisms(hashNid, mgf1Nid);
    if (!mech) return core::failf("unsupported hash");
    CK_RSA_PKCS_PSS_PARAMS params{mech->hashAlg, mech->mgf, static_cast<CK_ULONG>(saltLen)};
    // Points at a local variable, which is enough because sign finishes before this method
    // returns.
    SECItem p{siBuffer, reinterpret_cast<unsigned char*>(&params), sizeof params};
    return sign(CKM_RSA_PKCS_PSS, &p, digest);
  }
  core::Result<std::string> signRaw(std::string_view block) override { return sign(CKM_RSA_X_509, nullptr, block); }
  core::Result<std::string> signECDSA(std::string_view digest) override {
    // PKCS#11 returns r and s side by side, 64 bytes for a P-256 key, while TLS expects them as a
    // DER sequence.
    auto raw = sign(CKM_INVALID_MECHANISM, nullptr, digest);
    if (!raw) return raw;
    return ecdsaRawToDER(*raw);
  }
  bool hasPSS() const override { return pss_; }
  bool hasRaw() const override { return raw_; }

 private:
  // CKM_INVALID_MECHANISM serves as the marker for "use the key's default mechanism"; `params` is
  // ignored in that case.
  core::Result<std::string> sign(CK_MECHANISM_TYPE mech, SECItem* params, std::string_view data) {
    std::lock_guard l(mu_);
    if (!key_) return core::failf("store session closed");
    int len = PK11_SignatureLen(key_);
    if (len <= 0) return core::failf("PK11_Sign: {}", nssErrorText());
    std::string out(static_cast<std::size_t>(len), '\0');
    // SECItem takes a non-const pointer, so the input is copied rather than cast.
    std::string in(data);
    SECItem sig{siBuffer, reinterpret_cast<unsigned char*>(out.data()), static_cast<unsigned int>(out.size())};
    SECItem hash{siBuffer, reinterpret_cast<unsigned char*>(in.data()), static_cast<unsigned int>(in.size())};
    SECStatus rv = mech == CKM_INVALID_MECHANISM ? PK11_Sign(key_, &sig, &hash)
                                                 : PK11_SignWithMechanism(key_, mech, params, &sig, &hash);
    if (rv != SECSuccess) return core::failf("PK11_Sign: {}", nssErrorText());
    // The buffer was sized by PK11_SignatureLen; NSS sets sig.len to the bytes it really wrote.
    out.resize(sig.len);
    return out;
  }

  std::mutex mu_;
  std::shared_ptr<StoreDb> db_;
  SECKEYPrivateKey* key_;
  bool pss_ = false;
  bool raw_ = false;
};

}  // namespace

core::Result<std::vector<StoreCertInfo>> ListStoreCerts(const Endpoints& where) {
  auto db = StoreDb::open(where.nssDir);
  if (!db) return core::fail(core::wrapf(db.error(), "open cert store"));
  std::vector<StoreCertInfo> out;
  if (!*db) return out;
  // Declared after `db`, so the list is destroyed before the database can close.
  std::unique_ptr<CERTCertList, CertListDeleter> list(PK11_ListCerts(PK11CertListUnique, nullptr));
  if (!list) return out;
  forEachPersonalCert(list.get(), [&](CERTCertificate* cert, bool hasKey) {
    auto info = describeCert(derBytes(cert->derCert));
    if (!info) return true;  // certificates that do not parse are skipped
    info->HasPrivateKey = hasKey;
    out.push_back(std::move(*info));
    return true;
  });
  return out;
}

core::Result<Session> OpenSessionFromStoreCert(const Endpoints& where, const std::string& thumbprint) {
  auto want = decodeThumbprint(thumbprint);
  if (!want) return core::fail(core::wrapf(want.error(), "invalid thumbprint"));
  auto db = StoreDb::open(where.nssDir);
  if (!db) return core::fail(core::wrapf(db.error(), "open cert store"));
  // A short thumbprint such as "0a1b" decodes without error but cannot equal a 20-byte digest, so
  // it is answered as not found without listing anything.
  if (!*db || want->size() != SHA_DIGEST_LENGTH) return core::failf("certificate not found: {}", thumbprint);

  std::string der;
  SECKEYPrivateKey* key = nullptr;
  core::Error keyErr("");
  bool found = false;
  {
    // The list lives just for this block. The DER is copied out of it, and the key is a separate
    // reference that outlasts it.
    std::unique_ptr<CERTCertList, CertListDeleter> list(PK11_ListCerts(PK11CertListUnique, nullptr));
    for (CERTCertListNode* node = list ? CERT_LIST_HEAD(list.get()) : nullptr; node && !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
      CERTCertificate* cert = node->cert;
      if (sha1(derBytes(cert->derCert)) != *want) continue;
      found = true;
      der.assign(reinterpret_cast<char*>(cert->derCert.data), cert->derCert.len);
      key = PK11_FindKeyByAnyCert(cert, nullptr);
      // The error text is read at once, because later NSS calls may replace the thread's last
      // error.
      if (!key) keyErr = core::Error(nssErrorText());
      break;
    }
  }
  if (!found) return core::failf("certificate not found: {}", thumbprint);
  if (!key) return core::fail(core::wrapf(keyErr, "acquire private key"));

  // From here on the signer owns the key, so no path below destroys it directly.
  auto signer = std::make_shared<NssSigner>(*db, key);
  // A weak reference suffices: if the signer is already gone, its destructor has freed the key.
  return sessionWithStoreKey(where, der, signer, [weak = std::weak_ptr<NssSigner>(signer)] {
    if (auto s = weak.lock()) s->release();
  });
}

}  // namespace norvane::spv
