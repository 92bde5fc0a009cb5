// Keys that sign outside OpenSSL, in real handshakes between two in-memory
// TLS endpoints: which signing path each scheme takes, which certificate the
// server's request picks, and the DER form of raw ECDSA signatures.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "spv/tls_keys.h"

using namespace norvane;
using namespace norvane::spv;

namespace {

using PKey = std::unique_ptr<EVP_PKEY, OwnedPKey>;
using Cert = std::unique_ptr<X509, OwnedX509>;

PKey rsaKey() {
  // EVP_PKEY_Q_keygen is variadic and reads the size as a size_t; a plain int would not be
  // converted, hence the cast.
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}
// P-256 keeps r and s within 32 bytes each, which the 64-byte raw buffers in this file depend on.
PKey ecKey() {
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Issuer name and issuer key are passed separately and must belong together. Passing the
// certificate's own name and key makes it self-signed, as SetUp does for both CAs.
Cert makeCert(const std::string& cn, EVP_PKEY* key, const std::string& issuerCN, EVP_PKEY* issuerKey, bool ca) {
  Cert x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(issuerCN.c_str()), -1, -1, 0);
  if (ca) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x.get(), issuerKey, EVP_sha256());
  return x;
}

std::string der(X509* x) {
  unsigned char* buf = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Signs with a key OpenSSL does hold, recording which path was asked for.
class RecordingSigner : public ExternalSigner {
 public:
  // Takes its own reference on the key, released in the destructor, so the signer stays usable
  // whatever happens to the caller's handle.
  RecordingSigner(EVP_PKEY* key, bool pss, bool raw) : key_(key), pss_(pss), raw_(raw) { EVP_PKEY_up_ref(key); }
  ~RecordingSigner() override { EVP_PKEY_free(key_); }

  core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) override {
    record("pkcs1:" + std::string(OBJ_nid2sn(hashNid)));
    // No digest is set on the context, so OpenSSL pads the input just as it is. The DigestInfo
    // header naming the hash therefore has to be put in front here.
    auto di = digestInfo(hashNid, digest);
    if (!di) return di;
    return sign(*di, [](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING); });
  }
  core::Result<std::string> signPSS(int hashNid, int mgf1Nid, int saltLen, std::string_view digest) override {
    record("pss:" + std::string(OBJ_nid2sn(hashNid)));
    // Here OpenSSL does the PSS encoding, so it gets the bare digest along with both hashes and
    // the salt length. The setters report success with a positive value, and the first failure
    // stops the chain.
    return sign(digest, [&](EVP_PKEY_CTX* c) {
      return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_signature_md(c, EVP_get_digestbynid(hashNid)) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_get_digestbynid(mgf1Nid)) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(c, saltLen) > 0;
    });
  }
  // Without padding the block must be exactly as long as the modulus, 256 bytes for these keys.
  // The caller has already done the PSS encoding.
  core::Result<std::string> signRaw(std::string_view block) override {
    record("raw");
    return sign(block, [](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING); });
  }
  core::Result<std::string> signECDSA(std::string_view digest) override {
    // Recorded before the failure check, so a test can see that a signature was asked for even
    // when none was produced.
    record("ecdsa");
    if (fail) return core::fail("token removed");
    // Through the raw form, as a token returns it.
    auto derSig = sign(digest, [](EVP_PKEY_CTX*) { return 1; });
    if (!derSig) return derSig;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(derSig->data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSig->size()));
    unsigned char raw[64];
    // Padding to a fixed 32 bytes keeps s at offset 32. An r of 31 bytes gets one leading zero;
    // without it the halves could not be told apart.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return ecdsaRawToDER(std::string_view(reinterpret_cast<char*>(raw), 64));
  }
  bool hasPSS() const override { return pss_; }
  bool hasRaw() const override { return raw_; }

  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Only signECDSA looks at this flag; the RSA methods ignore it.
  bool fail = false;

 private:
  void record(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  template <class Setup>
  core::Result<std::string> sign(std::string_view in, Setup setup) {
    // The shared tail of all four signing methods. `setup` chooses the padding and must run after
    // EVP_PKEY_sign_init, since those settings apply to a started operation.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key_)), '\0');
    // Goes in as the buffer's capacity and comes out as the length written. A DER ECDSA signature
    // is often shorter than the maximum, so the string is cut to size afterwards.
    std::size_t len = out.size();
    bool ok = EVP_PKEY_sign_init(ctx) > 0 && setup(ctx) &&
              EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                            reinterpret_cast<const unsigned char*>(in.data()), in.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return core::fail("sign failed");
    out.resize(len);
    return out;
  }
  EVP_PKEY* key_;
  bool pss_, raw_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The certificate and the signer belong to the same key. Tests keep hold of the signer to read its
// calls after the handshake.
struct Identity {
  PKey key;
  Cert cert;
  std::shared_ptr<RecordingSigner> signer;
};

class TlsKeysTest : public ::testing::Test {
 protected:
  // Two CAs with different names let a test steer the choice by issuer. Keys and certificates are
  // made afresh for every test.
  void SetUp() override {
    caKey = rsaKey();
    caCert = makeCert("Test CA", caKey.get(), "Test CA", caKey.get(), true);
    otherCaKey = ecKey();
    otherCaCert = makeCert("Other CA", otherCaKey.get(), "Other CA", otherCaKey.get(), true);
    serverKey = ecKey();
    serverCert = makeCert("localhost", serverKey.get(), "Test CA", caKey.get(), false);
  }

  // `otherCA` switches issuer name and signing key together. `pss` and `raw` set what the signer
  // claims to support, and EC identities have no use for them.
  Identity identity(const std::string& cn, bool ec, bool pss, bool raw, bool otherCA = false) {
    Identity id;
    id.key = ec ? ecKey() : rsaKey();
    id.cert = otherCA ? makeCert(cn, id.key.get(), "Other CA", otherCaKey.get(), false)
                      : makeCert(cn, id.key.get(), "Test CA", caKey.get(), false);
    id.signer = std::make_shared<RecordingSigner>(id.key.get(), pss, raw);
    return id;
  }

  // ok with an empty peerCN means the handshake completed but the client sent no certificate.
  struct Outcome {
    bool ok = false;
    std::string peerCN;  // what the server received
  };

  // One handshake; the server asks for a certificate, names `caNames` and
  // accepts only `serverSigalgs` for the client's signature.
  Outcome handshake(const std::vector<Identity*>& offered, int version, const char* serverSigalgs,
                    std::vector<X509*> caNames = {}) {
    auto offer = std::make_shared<ClientCertOffer>();
    for (Identity* id : offered) {
      auto oc = makeOfferedCert(der(id->cert.get()), id->signer);
      EXPECT_TRUE(oc.has_value()) << oc.error().text();
      offer->certs.push_back(std::move(*oc));
    }

    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx, serverCert.get());
    SSL_CTX_use_PrivateKey(sctx, serverKey.get());
    // Equal minimum and maximum pin the handshake to one protocol version.
    SSL_CTX_set_min_proto_version(sctx, version);
    SSL_CTX_set_max_proto_version(sctx, version);
    // SSL_VERIFY_PEER makes the server ask for a certificate, and without the fail-if-none flag it
    // accepts getting none. The callback approves any chain, so the outcome depends on what the
    // client sends and not on trust.
    SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // With a null list OpenSSL's defaults stay in place.
    if (serverSigalgs) SSL_CTX_set1_client_sigalgs_list(sctx, serverSigalgs);
    if (!caNames.empty()) {
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (X509* c : caNames) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
      // The context takes over the list, so it is not freed here. The names in it are duplicates,
      // because freeing the list frees them as well.
      SSL_CTX_set_client_CA_list(sctx, names);
    }

    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
    EXPECT_TRUE(installClientCertOffer(cctx, offer).has_value());

    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    BIO *b1 = nullptr, *b2 = nullptr;
    BIO_new_bio_pair(&b1, 0, &b2, 0);
    // Each end of the pair serves its endpoint for both reading and writing. SSL_set_bio takes
    // ownership, so SSL_free releases them.
    SSL_set_bio(server, b1, b1);
    SSL_set_bio(client, b2, b2);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);

    Outcome out;
    bool cDone = false, sDone = false, failed = false;
    // The two sides take turns, and WANT_READ only means that one is waiting for the other's
    // bytes. The limit of 100 rounds turns a stall into a result with ok false instead of an
    // endless loop.
    for (int i = 0; i < 100 && !(cDone && sDone) && !failed; ++i) {
      if (!cDone) {
        int r = SSL_do_handshake(client);
        if (r == 1)
          cDone = true;
        else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
          failed = true;
      }
      if (!sDone) {
        int r = SSL_do_handshake(server);
        if (r == 1)
          sDone = true;
        else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
          failed = true;
      }
    }
    // TLS 1.3 servers see the client's certificate once they have read its
    // Finished; a little application data settles it.
    if (cDone && sDone && !failed) {
      char c = 'x';
      SSL_write(client, &c, 1);
      SSL_read(server, &c, 1);
      // The pointer is borrowed from the connection, so the name is copied out before SSL_free.
      X509* peer = SSL_get0_peer_certificate(server);
      out.ok = true;
      if (peer) {
        char cn[128] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out.peerCN = cn;
      }
    }
    // The error queue belongs to the thread, and leftovers from a failed handshake could make
    // SSL_get_error misjudge the next one.
    ERR_clear_error();
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    return out;
  }

  PKey caKey, otherCaKey, serverKey;
  Cert caCert, otherCaCert, serverCert;
};

TEST_F(TlsKeysTest, SigningPathPerScheme) {
  struct Case {
    const char* name;
    bool ec, pss, raw;
    int version;
    const char* serverSigalgs;
    std::vector<std::string> calls;
    bool sent;
  };
  // For RSA-PSS the signer's own PSS comes first, then raw RSA, then nothing. So
  // rsa_pss_rsae_sha256 with pss false and raw true records just "raw", and with both false the
  // client sends no certificate and signs nothing. TLS 1.3 does not allow PKCS#1 for handshake
  // signatures, so its RSA cases follow the same path.
  std::vector<Case> cases = {
      {"TLS 1.2 PKCS#1", false, true, true, TLS1_2_VERSION, "RSA+SHA256", {"pkcs1:SHA256"}, true},
      {"TLS 1.2 PKCS#1 SHA-384", false, false, false, TLS1_2_VERSION, "RSA+SHA384", {"pkcs1:SHA384"}, true},
      {"TLS 1.2 PSS on the token", false, true, false, TLS1_2_VERSION, "rsa_pss_rsae_sha384", {"pss:SHA384"}, true},
      {"TLS 1.2 PSS through raw RSA", false, false, true, TLS1_2_VERSION, "rsa_pss_rsae_sha256", {"raw"}, true},
      {"TLS 1.2 PSS impossible: nothing sent", false, false, false, TLS1_2_VERSION, "rsa_pss_rsae_sha256", {}, false},
      {"TLS 1.3 RSA on the token", false, true, true, TLS1_3_VERSION, nullptr, {"pss:SHA256"}, true},
      {"TLS 1.3 RSA through raw RSA", false, false, true, TLS1_3_VERSION, nullptr, {"raw"}, true},
      {"TLS 1.3 RSA without PSS: nothing sent", false, false, false, TLS1_3_VERSION, nullptr, {}, false},
      {"TLS 1.2 ECDSA", true, false, false, TLS1_2_VERSION, "ECDSA+SHA256", {"ecdsa"}, true},
      {"TLS 1.3 ECDSA", true, false, false, TLS1_3_VERSION, nullptr, {"ecdsa"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = identity("Client", c.ec, c.pss, c.raw);
    Outcome o = handshake({&id}, c.version, c.serverSigalgs);
    EXPECT_TRUE(o.ok);  // the server does not insist on a certificate
    EXPECT_EQ(o.peerCN, c.sent ? "Client" : "");
    // An exact match, so a second signature or an attempt on another path would also fail the
    // case.
    EXPECT_EQ(id.signer->calls(), c.calls);
  }
}

// Several identities are offered in order, and the common name the server receives tells which one
// was picked. The signers' call lists are checked at the end, after all the handshakes.
TEST_F(TlsKeysTest, FirstCertificateTheRequestAccepts) {
  Identity ec = identity("EC client", true, false, false);
  Identity rsa = identity("RSA client", false, true, true);
  Identity foreign = identity("Foreign client", false, true, true, true);
  Identity rsa2 = identity("Second RSA client", false, true, true);

  // Signature algorithms decide.
  EXPECT_EQ(handshake({&ec, &rsa}, TLS1_2_VERSION, "RSA+SHA256").peerCN, "RSA client");
  EXPECT_EQ(handshake({&ec, &rsa}, TLS1_2_VERSION, "ECDSA+SHA256:RSA+SHA256").peerCN, "EC client");
  // Acceptable issuers decide.
  EXPECT_EQ(handshake({&foreign, &rsa}, TLS1_2_VERSION, nullptr, {caCert.get()}).peerCN, "RSA client");
  EXPECT_EQ(handshake({&foreign, &rsa}, TLS1_2_VERSION, nullptr, {otherCaCert.get()}).peerCN, "Foreign client");
  // When no offered issuer is named in the request, nothing is sent, even though there is a
  // certificate to offer.
  EXPECT_EQ(handshake({&foreign}, TLS1_2_VERSION, nullptr, {caCert.get()}).peerCN, "");
  // No names: the first one.
  EXPECT_EQ(handshake({&rsa2, &rsa}, TLS1_3_VERSION, nullptr).peerCN, "Second RSA client");
  // Only the certificate sent signs: the EC one was offered twice, sent once.
  EXPECT_EQ(ec.signer->calls(), std::vector<std::string>{"ecdsa"});
  // Offered in three handshakes and sent only in the one naming Other CA, hence a single
  // signature.
  EXPECT_EQ(foreign.signer->calls().size(), 1u);
}

// Once a certificate has been chosen, a signer error must end the handshake; going on without a
// certificate would show as ok. The single recorded call shows that the signer was reached and not
// asked again.
TEST_F(TlsKeysTest, SignerFailureFailsTheHandshake) {
  Identity id = identity("Client", true, false, false);
  id.signer->fail = true;
  Outcome o = handshake({&id}, TLS1_3_VERSION, nullptr);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(id.signer->calls(), std::vector<std::string>{"ecdsa"});
}

TEST(EcdsaRawToDER, Table) {
  struct Case {
    const char* name;
    std::string raw;
    std::string der;
  };
  // Builds the strings byte by byte, because a zero byte would end a string made from a plain
  // literal.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
  };
  // DER integers are signed, so 0x80 needs a zero byte in front to stay positive: {80, 7f} splits
  // into r = 80 and s = 7f, encoded as 02 02 00 80 and 02 01 7f, 7 bytes inside the sequence. For
  // three bytes the split is at 3 / 2 = 1, giving r = 01 and s = 02 03.
  std::vector<Case> cases = {
      {"small values", bytes({0x01, 0x02}), bytes({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02})},
      {"high bit gets a zero byte", bytes({0x80, 0x7f}), bytes({0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x7f})},
      {"leading zeros dropped", bytes({0x00, 0x00, 0x05, 0x00, 0x00, 0x06}),
       bytes({0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06})},
      {"zero", bytes({0x00, 0x00}), bytes({0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00})},
      {"odd length splits at the floor of half", bytes({0x01, 0x02, 0x03}),
       bytes({0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x02, 0x03})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ecdsaRawToDER(c.raw);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.der);
  }
}

// The table above checks exact bytes; this one takes a real signature apart and has OpenSSL verify
// the re-encoded form. Its r and s differ on each run.
TEST(EcdsaRawToDER, P256SignatureVerifies) {
  PKey key = ecKey();
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(i * 7);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_GT(EVP_PKEY_sign_init(ctx), 0);
  // Large enough for any P-256 signature, which takes at most 72 bytes in DER.
  unsigned char sigbuf[80];
  std::size_t len = sizeof sigbuf;
  ASSERT_GT(EVP_PKEY_sign(ctx, sigbuf, &len, digest, sizeof digest), 0);
  EVP_PKEY_CTX_free(ctx);
  // Back to the 64-byte form a token returns, then through the conversion.
  const unsigned char* p = sigbuf;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  unsigned char raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  auto derSig = ecdsaRawToDER(std::string_view(reinterpret_cast<char*>(raw), 64));
  ASSERT_TRUE(derSig.has_value());
  // Each integer takes at most 2 header bytes and 33 value bytes, and the sequence adds 2 more: 2
  // + 2 * 35 = 72.
  EXPECT_LE(derSig->size(), 72u);
  ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_GT(EVP_PKEY_verify_init(ctx), 0);
  // Compared with 1 because a wrong signature gives 0 and other failures may give a negative
  // value.
  EXPECT_EQ(EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(derSig->data()), derSig->size(), digest,
                            sizeof digest),
            1);
  EVP_PKEY_CTX_free(ctx);
}

TEST(DigestInfo, Errors) {
  EXPECT_FALSE(digestInfo(NID_sha256, std::string(20, 'x')).has_value());
  // 16 bytes is the right length for MD5, so this refusal is about the algorithm, while the
  // 20-byte case above is about the length.
  EXPECT_FALSE(digestInfo(NID_md5, std::string(16, 'x')).has_value());
  auto di = digestInfo(NID_sha256, std::string(32, 'x'));
  ASSERT_TRUE(di.has_value());
  // A header of 19 bytes for SHA-256 plus the 32 bytes of the digest.
  EXPECT_EQ(di->size(), 51u);
}

}  // namespace
