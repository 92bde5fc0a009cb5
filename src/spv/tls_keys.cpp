// The key objects below use OpenSSL's RSA_METHOD / EC_KEY_METHOD and one
// in-process ENGINE that only supplies an RSA signing method. These are the
// interfaces OpenSSL 3.0 keeps for keys held outside the library; a provider
// would need its own key management and encoders for the same result.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "spv/tls_keys.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/tls1.h>
#include <p11-kit/pkcs11.h>

namespace norvane::spv {

namespace {

using SignerRef = std::shared_ptr<ExternalSigner>;
using OfferRef = std::shared_ptr<const ClientCertOffer>;

// The key's ex-data slot owns a heap-allocated shared_ptr, so the signer lives at least as long as
// the key. OpenSSL also calls this for slots that were not filled, where deleting null does
// nothing.
void freeSignerRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SignerRef*>(ptr);
}
void freeOfferRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<OfferRef*>(ptr);
}

// The slot number is reserved once, on first use, and registers the callback that frees what the
// slot holds. ecIndex and offerIndex work the same way for their own object types.
int rsaIndex() {
  static const int idx = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSignerRef);
  return idx;
}
int ecIndex() {
  static const int idx = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSignerRef);
  return idx;
}
int offerIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOfferRef);
  return idx;
}

// Leaves the signer's reason where a handshake failure report can find it.
void raise(const core::Error& e) {
  ERR_raise_data(ERR_LIB_USER, 100, "external key: %s", e.text().c_str());
}

// Copies a signature right-aligned into a buffer of exactly `width` bytes (a
// token may drop leading zero bytes of an RSA signature).
bool putFixed(const std::string& s, unsigned char* out, std::size_t width) {
  // 255 bytes for a width of 256 become one zero byte followed by the signature. A longer one
  // cannot be a valid result and is refused before the subtraction could wrap.
  if (s.size() > width) return false;
  std::memset(out, 0, width - s.size());
  // Binary signature bytes, not a C string.
  std::memcpy(out + (width - s.size()), s.data(), s.size());  // NOLINT(bugprone-not-null-terminated-result)
  return true;
}

// Null when the key was not made by makeOfferedCert; the signing callbacks then fail instead of
// dereferencing it.
SignerRef* rsaSigner(const RSA* rsa) {
  return static_cast<SignerRef*>(RSA_get_ex_data(rsa, rsaIndex()));
}
SignerRef* ecSigner(const EC_KEY* ec) {
  return static_cast<SignerRef*>(EC_KEY_get_ex_data(ec, ecIndex()));
}

// OpenSSL calls this for PKCS#1 v1.5 signatures. `type` is the NID of the hash and `m` the bare
// digest, not yet wrapped or padded. Returns 1 on success and 0 on failure, as RSA_METHOD expects.
int rsaSign(int type, const unsigned char* m, unsigned int mlen, unsigned char* sig, unsigned int* siglen,
            const RSA* rsa) {
  auto* s = rsaSigner(rsa);
  if (!s) return 0;
  auto r = (*s)->signPKCS1(type, std::string_view(reinterpret_cast<const char*>(m), mlen));
  if (!r) return raise(r.error()), 0;
  std::size_t width = RSA_size(rsa);
  if (!putFixed(*r, sig, width)) return 0;
  *siglen = static_cast<unsigned int>(width);
  return 1;
}

// Reached for RSA-PSS when the key can only do raw RSA (OpenSSL pads first).
int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  auto* s = rsaSigner(rsa);
  // `from` is already a padded block, so any other padding mode would ask for work the signer is
  // not told about. Failure is -1 here, not 0, because success returns a length.
  if (!s || padding != RSA_NO_PADDING || !(*s)->hasRaw()) return -1;
  auto r = (*s)->signRaw(std::string_view(reinterpret_cast<const char*>(from), flen));
  if (!r) return raise(r.error()), -1;
  std::size_t width = RSA_size(rsa);
  if (!putFixed(*r, to, width)) return -1;
  return static_cast<int>(width);
}

// These keys are for signing; decryption is refused.
int rsaPrivDec(int, const unsigned char*, unsigned char*, RSA*, int) {
  return -1;
}

RSA_METHOD* rsaMethod() {
  static RSA_METHOD* m = [] {
    // Starts from a copy of the default method, so public-key operations keep OpenSSL's code. The
    // result is not freed, because the keys refer to it by pointer.
    RSA_METHOD* m = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    RSA_meth_set1_name(m, "norvane external RSA");
    RSA_meth_set_sign(m, rsaSign);
    RSA_meth_set_priv_enc(m, rsaPrivEnc);
    RSA_meth_set_priv_dec(m, rsaPrivDec);
    // Tells OpenSSL that the private components are held outside the RSA structure.
    RSA_meth_set_flags(m, RSA_meth_get_flags(m) | RSA_FLAG_EXT_PKEY);
    return m;
  }();
  return m;
}

// Signs a digest and hands back DER. The two BIGNUM parameters are precomputed nonce values, which
// are ignored because the signer does the whole operation.
int ecSign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen, const BIGNUM*,
           const BIGNUM*, EC_KEY* ec) {
  auto* s = ecSigner(ec);
  if (!s) return 0;
  auto r = (*s)->signECDSA(std::string_view(reinterpret_cast<const char*>(dgst), dlen));
  if (!r) return raise(r.error()), 0;
  // ECDSA_size is the longest DER signature for this curve and the room the caller provides.
  // Shorter ones are normal, so the real length is reported and nothing is padded, unlike RSA.
  if (r->size() > static_cast<std::size_t>(ECDSA_size(ec))) return 0;
  std::memcpy(sig, r->data(), r->size());  // NOLINT(bugprone-not-null-terminated-result): DER bytes
  *siglen = static_cast<unsigned int>(r->size());
  return 1;
}

// The same signature for callers that want the two numbers: the signer's DER is decoded into a
// structure that the caller then owns. Undecodable DER gives null.
ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
  auto* s = ecSigner(ec);
  if (!s) return nullptr;
  auto r = (*s)->signECDSA(std::string_view(reinterpret_cast<const char*>(dgst), dlen));
  if (!r) return raise(r.error()), nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r->data());
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(r->size()));
}

EC_KEY_METHOD* ecMethod() {
  static EC_KEY_METHOD* m = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    // EC_KEY_METHOD_set_sign replaces three functions at once, so the default setup function is
    // fetched first and passed back unchanged.
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    EC_KEY_METHOD_get_sign(m, nullptr, &setup, nullptr);
    EC_KEY_METHOD_set_sign(m, ecSign, setup, ecSignSig);
    return m;
  }();
  return m;
}

// RSA-PSS straight from the digest when the key holder can do it (a token's
// CKM_RSA_PKCS_PSS); everything else goes to OpenSSL's own RSA signing,
// which ends in the RSA method above.
int (*defaultRsaSign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;

// Sits in front of OpenSSL's RSA signing. `tbs` is the digest, and `siglen` carries the buffer
// size in and the signature size out.
int pkeyRsaSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  const RSA* rsa = EVP_PKEY_get0_RSA(EVP_PKEY_CTX_get0_pkey(ctx));
  int pad = 0;
  SignerRef* s = rsa ? rsaSigner(rsa) : nullptr;
  if (s && (*s)->hasPSS() && EVP_PKEY_CTX_get_rsa_padding(ctx, &pad) > 0 && pad == RSA_PKCS1_PSS_PADDING) {
    std::size_t width = RSA_size(rsa);
    // A null buffer is a size query: it is answered without touching the token.
    if (!sig) {
      *siglen = width;
      return 1;
    }
    if (*siglen < width) return 0;
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf = nullptr;
    int salt = 0;
    if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0 || !md) return 0;
    // Without an explicit MGF1 hash the signature hash serves for both.
    if (EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf) <= 0 || !mgf) mgf = md;
    if (EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) <= 0) return 0;
    int hlen = EVP_MD_get_size(md);
    // The signer gets a finished digest, so its length must match the hash, 32 bytes for SHA-256.
    if (static_cast<int>(tbslen) != hlen) return 0;
    // The encoded message has one bit less than the modulus, rounded up to bytes: for 2048 bits
    // (2047 + 7) / 8 = 256. With SHA-256 the largest salt is then 256 - 32 - 2 = 222.
    int emLen = (RSA_bits(rsa) - 1 + 7) / 8;
    // This constant is itself negative, so it has to be tested before the general negative case.
    if (salt == RSA_PSS_SALTLEN_DIGEST)
      salt = hlen;
    else if (salt < 0)
      salt = emLen - hlen - 2;  // the largest salt that fits
    auto r = (*s)->signPSS(EVP_MD_get_type(md), EVP_MD_get_type(mgf), salt,
                           std::string_view(reinterpret_cast<const char*>(tbs), tbslen));
    if (!r) return raise(r.error()), 0;
    if (!putFixed(*r, sig, width)) return 0;
    *siglen = width;
    return 1;
  }
  // For PKCS#1 v1.5 this ends in rsaSign. For PSS OpenSSL pads the block itself and ends in
  // rsaPrivEnc.
  return defaultRsaSign(ctx, sig, siglen, tbs, tbslen);
}

EVP_PKEY_METHOD* rsaPkeyMethod() {
  static EVP_PKEY_METHOD* m = [] {
    const EVP_PKEY_METHOD* def = EVP_PKEY_meth_find(EVP_PKEY_RSA);
    int id = 0, flags = 0;
    // EVP_PKEY_meth_copy leaves the id and flags of its target alone, so they are read here and
    // given to EVP_PKEY_meth_new.
    EVP_PKEY_meth_get0_info(&id, &flags, def);
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(EVP_PKEY_RSA, flags);
    EVP_PKEY_meth_copy(m, def);
    int (*init)(EVP_PKEY_CTX*) = nullptr;
    // Fills defaultRsaSign before the new method is handed out, so pkeyRsaSign cannot run while it
    // is still null.
    EVP_PKEY_meth_get_sign(def, &init, &defaultRsaSign);
    EVP_PKEY_meth_set_sign(m, init, pkeyRsaSign);
    return m;
  }();
  return m;
}

// OpenSSL calls this in two ways: with a null `pmeth` to list the supported key types, where the
// return value is their count, and with a `nid` to fetch the method for one type.
int enginePkeyMeths(ENGINE*, EVP_PKEY_METHOD** pmeth, const int** nids, int nid) {
  static const int kNids[] = {EVP_PKEY_RSA};
  if (!pmeth) {
    *nids = kNids;
    return 1;
  }
  if (nid == EVP_PKEY_RSA) {
    *pmeth = rsaPkeyMethod();
    return 1;
  }
  *pmeth = nullptr;
  return 0;
}

// The engine is not added to OpenSSL's global list, so it affects just the keys it is attached to.
// It is kept for the life of the process.
ENGINE* rsaEngine() {
  static ENGINE* e = [] {
    ENGINE* e = ENGINE_new();
    ENGINE_set_id(e, "norvane-external-key");
    ENGINE_set_name(e, "keys signing outside OpenSSL");
    ENGINE_set_pkey_meths(e, enginePkeyMeths);
    return e;
  }();
  return e;
}

std::string opensslErrors() {
  std::string out;
  // ERR_get_error removes what it returns, oldest first, so the queue is empty afterwards and a
  // later report does not repeat these entries.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The wire codes of TLS signature schemes.
constexpr int kRsaPkcs1[] = {0x0401, 0x0501, 0x0601};
constexpr int kRsaPssRsae[] = {0x0804, 0x0805, 0x0806};

// TLS 1.3 ties each ECDSA scheme to one curve. 0 means that the curve has no scheme here.
int ecSchemeForCurve(int curveNid) {
  switch (curveNid) {
    case NID_X9_62_prime256v1:
      return 0x0403;
    case NID_secp384r1:
      return 0x0503;
    case NID_secp521r1:
      return 0x0603;
    default:
      return 0;
  }
}

// Whether the peer's list contains a scheme this certificate's key can sign with. `peer` holds
// wire codes such as 0x0401.
bool fitsSigalgs(const OfferedCert& oc, const std::vector<int>& peer, bool tls13) {
  if (peer.empty()) return !tls13;  // TLS 1.2 peer without a list: its defaults
  auto has = [&](int code) { return std::find(peer.begin(), peer.end(), code) != peer.end(); };
  EVP_PKEY* pub = X509_get0_pubkey(oc.cert.get());
  int type = EVP_PKEY_get_base_id(pub);
  if (type == EVP_PKEY_RSA) {
    // TLS 1.3 does not allow PKCS#1 v1.5 in handshake signatures, so there an RSA key without PSS
    // cannot be used.
    if (!tls13)
      for (int c : kRsaPkcs1)
        if (has(c)) return true;
    if (oc.pss)
      for (int c : kRsaPssRsae)
        if (has(c)) return true;
    return false;
  }
  if (type == EVP_PKEY_EC) {
    const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pub);
    // A missing EC key gives curve 0, which maps to no scheme.
    int scheme = ecSchemeForCurve(ec ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : 0);
    if (tls13) return scheme != 0 && has(scheme);
    // TLS 1.2 leaves curve and hash independent. A P-384 key facing a peer that lists just 0x0403
    // fits here, while TLS 1.3 would need 0x0503.
    return has(0x0403) || has(0x0503) || has(0x0603);
  }
  return false;
}

// A peer that names no authorities accepts any issuer. Otherwise the certificate's direct issuer
// must be among the names; no chain is followed.
bool fitsIssuers(const OfferedCert& oc, const STACK_OF(X509_NAME) * cas) {
  if (!cas || sk_X509_NAME_num(cas) == 0) return true;
  const X509_NAME* issuer = X509_get_issuer_name(oc.cert.get());
  for (int i = 0; i < sk_X509_NAME_num(cas); ++i)
    if (X509_NAME_cmp(sk_X509_NAME_value(cas, i), issuer) == 0) return true;
  return false;
}

// Called by OpenSSL when the server asks for a client certificate. Returning 0 means none is
// available, and the handshake goes on without one.
int clientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  auto* ref = static_cast<OfferRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), offerIndex()));
  if (!ref || !*ref) return 0;
  int i = chooseClientCert(ssl, **ref);
  if (i < 0) return 0;
  const OfferedCert& oc = (*ref)->certs[static_cast<std::size_t>(i)];
  // OpenSSL releases both objects after use, so it gets references of its own and the offer keeps
  // its copies.
  X509_up_ref(oc.cert.get());
  EVP_PKEY_up_ref(oc.key.get());
  *x509 = oc.cert.get();
  *pkey = oc.key.get();
  return 1;
}

}  // namespace

// Translates OpenSSL hash NIDs to the PKCS#11 constants for PSS parameters. Both hashes go through
// one table, the first giving hashAlg and the second mgf: SHA-256 with SHA-1 gives CKM_SHA256 and
// CKG_MGF1_SHA1. An unknown hash on either side gives nullopt.
std::optional<PssMechanisms> pssMechanisms(int hashNid, int mgf1Nid) {
  auto of = [](int nid) -> std::optional<PssMechanisms> {
    switch (nid) {
      case NID_sha1:
        return PssMechanisms{CKM_SHA_1, CKG_MGF1_SHA1};
      case NID_sha224:
        return PssMechanisms{CKM_SHA224, CKG_MGF1_SHA224};
      case NID_sha256:
        return PssMechanisms{CKM_SHA256, CKG_MGF1_SHA256};
      case NID_sha384:
        return PssMechanisms{CKM_SHA384, CKG_MGF1_SHA384};
      case NID_sha512:
        return PssMechanisms{CKM_SHA512, CKG_MGF1_SHA512};
      default:
        return std::nullopt;
    }
  };
  auto hash = of(hashNid), mgf = of(mgf1Nid);
  if (!hash || !mgf) return std::nullopt;
  return PssMechanisms{hash->hashAlg, mgf->mgf};
}

// Puts the fixed prefix of the hash in front of the digest; for SHA-256 that makes 19 + 32 = 51
// bytes. The prefixes contain zero bytes, so their lengths are stored and must match the literals.
core::Result<std::string> digestInfo(int hashNid, std::string_view digest) {
  static const struct {
    int nid;
    std::size_t len;
    const char* prefix;
    std::size_t prefixLen;
  } kPrefixes[] = {
      {NID_sha1, 20, "\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15},
      {NID_sha224, 28, "\x30\x2d\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x04\x05\x00\x04\x1c", 19},
      {NID_sha256, 32, "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19},
      {NID_sha384, 48, "\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19},
      {NID_sha512, 64, "\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19},
  };
  if (hashNid == NID_md5_sha1 && digest.size() == 36) return std::string(digest);  // old TLS: no DigestInfo
  for (const auto& p : kPrefixes) {
    if (p.nid != hashNid) continue;
    if (digest.size() != p.len)
      return core::failf("digest length {} does not match {}", digest.size(), OBJ_nid2sn(hashNid));
    return std::string(p.prefix, p.prefixLen).append(digest);
  }
  return core::failf("unsupported hash: {}", OBJ_nid2sn(hashNid) ? OBJ_nid2sn(hashNid) : "unknown");
}

// Splits the input into two equal halves, r then s, and encodes them as DER: 64 bytes give two
// 32-byte numbers. The DER length varies, because leading zeros are dropped and a number with its
// top bit set gets an extra zero byte.
core::Result<std::string> ecdsaRawToDER(std::string_view raw) {
  std::size_t half = raw.size() / 2;
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(raw.size() - half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!r || !s || !sig) {
    // The structure does not own r and s yet, so all three are freed separately; the free
    // functions accept null.
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return core::failf("asn1: out of memory");
  }
  // From here the structure owns r and s, and freeing it frees them.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  // With a null pointer i2d allocates the buffer, which must go back through OPENSSL_free.
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return core::failf("asn1: cannot encode signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Pairs a certificate with a key object that has the certificate's public half and no private
// part. OpenSSL sees an ordinary key, and signing with it reaches `signer` through the methods
// above.
core::Result<OfferedCert> makeOfferedCert(std::string_view der, const std::shared_ptr<ExternalSigner>& signer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  OfferedCert oc;
  oc.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!oc.cert) return core::failf("parse certificate: {}", opensslErrors());
  EVP_PKEY* pub = X509_get0_pubkey(oc.cert.get());
  if (!pub) return core::failf("certificate public key: {}", opensslErrors());
  std::unique_ptr<EVP_PKEY, OwnedPKey> key(EVP_PKEY_new());

  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_RSA: {
      RSA* src = EVP_PKEY_get1_RSA(pub);
      if (!src) return core::failf("certificate RSA key: {}", opensslErrors());
      RSA* rsa = RSA_new();
      RSA_set_method(rsa, rsaMethod());
      // RSA_set0_key takes ownership of the numbers, so they are duplicated from `src`, which is
      // released next. The null is the absent private exponent.
      RSA_set0_key(rsa, BN_dup(RSA_get0_n(src)), BN_dup(RSA_get0_e(src)), nullptr);
      RSA_free(src);
      RSA_set_ex_data(rsa, rsaIndex(), new SignerRef(signer));
      EVP_PKEY_assign_RSA(key.get(), rsa);
      // Must follow the assignment above: OpenSSL looks up the engine's method by the key's type,
      // which an empty key lacks.
      if (EVP_PKEY_set1_engine(key.get(), rsaEngine()) != 1)
        return core::failf("external RSA key: {}", opensslErrors());
      // With raw RSA alone, PSS still works because OpenSSL does the padding.
      oc.pss = signer->hasPSS() || signer->hasRaw();
      break;
    }
    case EVP_PKEY_EC: {
      EC_KEY* src = EVP_PKEY_get1_EC_KEY(pub);
      if (!src) return core::failf("certificate EC key: {}", opensslErrors());
      EC_KEY* ec = EC_KEY_new();
      EC_KEY_set_method(ec, ecMethod());
      // The group goes in first, since the public point is copied using the key's group. No engine
      // is needed for EC: the key's own method covers signing.
      EC_KEY_set_group(ec, EC_KEY_get0_group(src));
      EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(src));
      EC_KEY_free(src);
      EC_KEY_set_ex_data(ec, ecIndex(), new SignerRef(signer));
      EVP_PKEY_assign_EC_KEY(key.get(), ec);
      break;
    }
    default:
      return core::failf("unsupported certificate key type {}", OBJ_nid2sn(EVP_PKEY_get_base_id(pub)));
  }
  oc.key = std::move(key);
  return oc;
}

// Returns the index of the first certificate that fits both the peer's issuers and its signature
// schemes, or -1. The order of the offer is therefore the order of preference.
int chooseClientCert(SSL* ssl, const ClientCertOffer& offer) {
  bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
  std::vector<int> peer;
  // Index -1 asks for the number of entries only.
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    // Rebuilds the wire code with the hash in the high byte: 0x04 and 0x01 give 0x0401.
    peer.push_back((rhash << 8) | rsig);
  }
  const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
  for (std::size_t i = 0; i < offer.certs.size(); ++i)
    if (fitsIssuers(offer.certs[i], cas) && fitsSigalgs(offer.certs[i], peer, tls13)) return static_cast<int>(i);
  return -1;
}

// Prepares `ctx` to answer certificate requests from `offer`, which must not be null. The context
// shares ownership of the offer, so the caller may drop its own reference.
core::Status installClientCertOffer(SSL_CTX* ctx, std::shared_ptr<const ClientCertOffer> offer) {
  bool rsa = false, pss = false, ec = false;
  for (const auto& oc : offer->certs) {
    int type = EVP_PKEY_get_base_id(X509_get0_pubkey(oc.cert.get()));
    rsa |= type == EVP_PKEY_RSA;
    pss |= type == EVP_PKEY_RSA && oc.pss;
    ec |= type == EVP_PKEY_EC;
  }
  // Only what the keys can actually sign, so the handshake never settles on
  // a scheme the token would refuse.
  std::string sigalgs;
  auto add = [&](const char* s) { sigalgs.append(sigalgs.empty() ? "" : ":").append(s); };
  if (pss) add("rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512");
  if (rsa) add("RSA+SHA256:RSA+SHA384:RSA+SHA512");
  if (ec) add("ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512");
  // An offer without RSA or EC keys leaves the context's list as it was.
  if (!sigalgs.empty() && SSL_CTX_set1_client_sigalgs_list(ctx, sigalgs.c_str()) != 1)
    return core::failf("client signature algorithms: {}", opensslErrors());

  auto* old = static_cast<OfferRef*>(SSL_CTX_get_ex_data(ctx, offerIndex()));
  // Setting ex-data overwrites the slot without calling freeOfferRef, so an earlier offer is
  // deleted by hand; the callback handles the last one when the context goes.
  delete old;
  SSL_CTX_set_ex_data(ctx, offerIndex(), new OfferRef(std::move(offer)));
  SSL_CTX_set_client_cert_cb(ctx, clientCertCallback);
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);  // the certificate alone, no intermediates
  // A TLS 1.2 server may ask for the certificate in a second handshake, which this option would
  // refuse.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Raises the minimum but does not lower it: a context already at TLS 1.3 stays there, and 0,
  // meaning no minimum, becomes TLS 1.2.
  if (SSL_CTX_get_min_proto_version(ctx) < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return {};
}

}  // namespace norvane::spv
