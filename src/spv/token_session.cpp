/*
 * Logs in to a PKCS#11 token and lets concurrent TLS handshakes sign with its private keys.
 * OpenSession() opens the token, pairs certificates with keys and hands the usable pairs to the
 * HTTP client as an offer. When a handshake needs a signature, TokenSigner picks the mechanism and
 * TokenContext borrows a pooled session, signs and returns it. The pool's state sits behind one
 * mutex, which is not held while the token signs. Closing drops idle connections first, then ends
 * the token's sessions.
 */
#include "spv/token_session.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "core/strings.h"
#include "spv/http.h"
#include "spv/pkcs11_module.h"
#include "spv/tls_keys.h"

namespace norvane::spv {

const core::Error ErrPINIncorrect = core::Error::sentinel("pkcs11 pin incorrect");

bool isPINIncorrect(const core::Error& err) {
  // The return code is checked first; the text search catches errors that carry the name only in
  // their message, in either letter case.
  if (pkcs11ReturnValue(err) == CKR_PIN_INCORRECT) return true;
  return core::toUpperASCII(err.text()).find("CKR_PIN_INCORRECT") != std::string::npos;
}

namespace {

constexpr int kMaxSessions = 4;

// One logged-in token: a small pool of PKCS#11 sessions shared by the TLS
// handshakes of a session. Closing it closes every PKCS#11 session, which
// also ends the login.
class TokenContext {
 public:
  static core::Result<std::shared_ptr<TokenContext>> open(const std::string& modulePath, CK_SLOT_ID slot,
                                                          const std::string& pin) {
    ASSIGN_OR_RETURN(auto mod, Pkcs11Module::acquire(modulePath));
    auto ctx = std::shared_ptr<TokenContext>(new TokenContext());
    ctx->module_ = mod;
    ctx->fn_ = ctx->module_->fn();
    ctx->slot_ = slot;
    ctx->pin_ = pin;

    CK_SESSION_HANDLE s = 0;
    CK_RV rv = ctx->fn_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    if (rv != CKR_OK) return core::fail(pkcs11Error("C_OpenSession", rv));
    // Counted and pooled before the login, so that close() on a failed login finds this session
    // and closes it.
    ctx->open_ = 1;
    ctx->idle_.push_back(s);
    rv = ctx->fn_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(ctx->pin_.data()), ctx->pin_.size());
    // PKCS#11 login state is shared by a process's sessions on a token, so an existing login
    // serves here too, and sessions that acquire() opens later need no login of their own.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      ctx->close();
      return core::fail(pkcs11Error("C_Login", rv));
    }

    // Asks for the count, then the list. A failure here does not fail open(): mechs_ stays empty,
    // so hasPSS() and hasRaw() answer false.
    CK_ULONG n = 0;
    if (ctx->fn_->C_GetMechanismList(slot, nullptr, &n) == CKR_OK && n > 0) {
      std::vector<CK_MECHANISM_TYPE> mechs(n);
      if (ctx->fn_->C_GetMechanismList(slot, mechs.data(), &n) == CKR_OK) {
        // The second call writes back the number it filled in, which may be smaller than the
        // first.
        mechs.resize(n);
        ctx->mechs_.insert(mechs.begin(), mechs.end());
      }
    }
    return ctx;
  }

  ~TokenContext() { close(); }

  bool hasMechanism(CK_MECHANISM_TYPE m) const { return mechs_.count(m) > 0; }

  // Closes idle sessions now and busy ones when they come back.
  void close() {
    std::unique_lock l(mu_);
    // Makes a second call harmless: the release action and the destructor may both get here.
    if (closed_) return;
    closed_ = true;
    for (auto s : idle_) fn_->C_CloseSession(s);
    // What remains in open_ is the sessions still lent out. With three open and one idle it drops
    // to 2, and the second release() after that lets the module go.
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    OPENSSL_cleanse(pin_.data(), pin_.size());
    pin_.clear();
    // Wakes every thread waiting in acquire(), which then sees closed_ and fails instead of
    // waiting for a session that will not come.
    cv_.notify_all();
    if (open_ == 0) module_.reset();
  }

  struct Key {
    CK_OBJECT_HANDLE handle = 0;
    bool alwaysAuthenticate = false;
  };

  // Certificates that have a private key of the same CKA_ID (or, without an
  // ID, the same label), in the token's order.
  core::Result<std::vector<std::pair<std::string, Key>>> pairedCertificates() {
    ASSIGN_OR_RETURN(auto lease, acquire());
    CK_SESSION_HANDLE s = lease;
    auto out = pairedIn(s);
    release(s, !out);
    return out;
  }

  // Blocks while all sessions are lent out. The session goes back on success and failure alike;
  // mu_ must not be held by the caller, since acquire() and release() both lock it.
  core::Result<std::string> sign(const Key& key, CK_MECHANISM mech, std::string_view data) {
    ASSIGN_OR_RETURN(auto lease, acquire());
    CK_SESSION_HANDLE s = lease;
    auto out = signIn(s, key, mech, data);
    release(s, !out);
    return out;
  }

 private:
  TokenContext() = default;

  core::Result<CK_SESSION_HANDLE> acquire() {
    std::unique_lock l(mu_);
    for (;;) {
      if (closed_) return core::failf("token session closed");
      if (!idle_.empty()) {
        auto s = idle_.back();
        idle_.pop_back();
        return s;
      }
      if (open_ < kMaxSessions) {
        // Takes the place in the pool before unlocking: with three open, this thread makes it 4
        // and the next one waits, even though C_OpenSession has not returned yet. The count also
        // makes a concurrent close() keep the module.
        ++open_;
        l.unlock();
        CK_SESSION_HANDLE s = 0;
        CK_RV rv = fn_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        if (rv == CKR_OK) return s;
        l.lock();
        // Gives the place back and wakes one waiter, which can then try to open a session itself.
        --open_;
        cv_.notify_one();
        return core::fail(pkcs11Error("C_OpenSession", rv));
      }
      cv_.wait(l);
    }
  }

  // A session that failed is closed rather than reused: its state is unknown.
  void release(CK_SESSION_HANDLE s, bool failed) {
    std::unique_lock l(mu_);
    // After close() even a healthy session is closed here, and the last one returned drops the
    // module, which has to outlast every call through fn_.
    if (closed_ || failed) {
      fn_->C_CloseSession(s);
      --open_;
      if (closed_ && open_ == 0) module_.reset();
    } else {
      idle_.push_back(s);
    }
    cv_.notify_one();
  }

  core::Result<std::vector<std::pair<std::string, Key>>> pairedIn(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    auto certs =
        findObjects(fn_, s, {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}});
    if (!certs) return core::fail(certs.error());
    std::vector<std::pair<std::string, Key>> out;
    for (auto c : *certs) {
      // A failed read of the value, ID or label abandons the whole listing, whereas an empty value
      // or a missing key skips just this certificate.
      ASSIGN_OR_RETURN(auto der, getAttribute(fn_, s, c, CKA_VALUE));
      if (der.empty()) continue;
      ASSIGN_OR_RETURN(auto id, getAttribute(fn_, s, c, CKA_ID));
      std::string label;
      if (id.empty()) {
        ASSIGN_OR_RETURN(auto lbl, getAttribute(fn_, s, c, CKA_LABEL));
        if (lbl.empty()) continue;  // nothing to pair with
        label = lbl;
      }
      CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
      // The template holds pointers to keyClass, id and label, so these must stay alive and
      // unchanged until findObjects() returns.
      std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &keyClass, sizeof keyClass}};
      if (!id.empty())
        tmpl.push_back({CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())});
      else
        tmpl.push_back({CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())});
      ASSIGN_OR_RETURN(auto keys, findObjects(fn_, s, tmpl));
      if (keys.empty()) continue;
      // If several private keys match, the first one found is used.
      Key k{keys.front(), false};
      // A token that cannot report this attribute is treated as not asking for the PIN at each
      // signature.
      auto always = getAttribute(fn_, s, k.handle, CKA_ALWAYS_AUTHENTICATE);
      if (always && always->size() == 1 && (*always)[0] != 0) k.alwaysAuthenticate = true;
      out.emplace_back(std::move(der), k);
    }
    return out;
  }

  core::Result<std::string> signIn(CK_SESSION_HANDLE s, const Key& key, CK_MECHANISM mech, std::string_view data) {
    // The order matters: a context-specific login applies to the operation just started, so it
    // must fall between C_SignInit and C_Sign. On an error after this point the caller closes the
    // session, which also discards the unfinished operation.
    CK_RV rv = fn_->C_SignInit(s, &mech, key.handle);
    if (rv != CKR_OK) return core::fail(pkcs11Error("C_SignInit", rv));
    if (key.alwaysAuthenticate) {
      // Keys that want the PIN for every signature; the token is already ours.
      std::string pin;
      {
        // Copied under the lock because close() may wipe pin_ from another thread; the slow token
        // call then runs without blocking the pool.
        std::lock_guard l(mu_);
        pin = pin_;
      }
      rv = fn_->C_Login(s, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
      OPENSSL_cleanse(pin.data(), pin.size());
      if (rv != CKR_OK) return core::fail(pkcs11Error("C_Login", rv));
    }
    std::string in(data);
    std::string out(1024, '\0');
    CK_ULONG len = out.size();
    rv = fn_->C_Sign(s, reinterpret_cast<CK_BYTE*>(in.data()), in.size(), reinterpret_cast<CK_BYTE*>(out.data()), &len);
    // The module has put the needed size in len and keeps the operation active, so C_Sign can be
    // repeated without a new C_SignInit. A 4096-bit RSA signature takes 512 bytes and fits the
    // first time.
    if (rv == CKR_BUFFER_TOO_SMALL) {
      out.resize(len);
      rv = fn_->C_Sign(s, reinterpret_cast<CK_BYTE*>(in.data()), in.size(), reinterpret_cast<CK_BYTE*>(out.data()),
                       &len);
    }
    if (rv != CKR_OK) return core::fail(pkcs11Error("C_Sign", rv));
    out.resize(len);
    return out;
  }

  std::shared_ptr<Pkcs11Module> module_;
  CK_FUNCTION_LIST* fn_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  std::string pin_;
  // Filled in open() before the context is shared and unchanged afterwards, so hasMechanism()
  // reads it without the lock.
  std::set<CK_MECHANISM_TYPE> mechs_;
  // Guards pin_, idle_, open_ and closed_ once the context is shared, and the reset of module_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CK_SESSION_HANDLE> idle_;
  // Sessions idle, lent out or just being opened; at most kMaxSessions.
  int open_ = 0;
  bool closed_ = false;
};

// A token key seen by the TLS layer.
class TokenSigner : public ExternalSigner {
 public:
  TokenSigner(std::shared_ptr<TokenContext> ctx, TokenContext::Key key) : ctx_(std::move(ctx)), key_(key) {}

  core::Result<std::string> signPKCS1(int hashNid, std::string_view digest) override {
    // CKM_RSA_PKCS adds the padding but not the hash identifier, so the DigestInfo is built here.
    ASSIGN_OR_RETURN(auto di, digestInfo(hashNid, digest));
    return ctx_->sign(key_, CK_MECHANISM{CKM_RSA_PKCS, nullptr, 0}, di);
  }
  core::Result<std::string> signPSS(int hashNid, int mgf1Nid, int saltLen, std::string_view digest) override {
    auto mech = pssMechanisms(hashNid, mgf1Nid);
    if (!mech) return core::failf("unsupported hash: {}", OBJ_nid2sn(hashNid));
    // The mechanism points at this local; that works because sign() finishes with it before
    // returning.
    CK_RSA_PKCS_PSS_PARAMS params{mech->hashAlg, mech->mgf, static_cast<CK_ULONG>(saltLen)};
    return ctx_->sign(key_, CK_MECHANISM{CKM_RSA_PKCS_PSS, &params, sizeof params}, digest);
  }
  core::Result<std::string> signRaw(std::string_view block) override {
    return ctx_->sign(key_, CK_MECHANISM{CKM_RSA_X_509, nullptr, 0}, block);
  }
  core::Result<std::string> signECDSA(std::string_view digest) override {
    // The token returns r and s as plain bytes, while TLS carries DER. For P-256 that is 64 bytes,
    // split into two numbers of 32.
    auto raw = ctx_->sign(key_, CK_MECHANISM{CKM_ECDSA, nullptr, 0}, digest);
    if (!raw) return raw;
    return ecdsaRawToDER(*raw);
  }
  bool hasPSS() const override { return ctx_->hasMechanism(CKM_RSA_PKCS_PSS); }
  bool hasRaw() const override { return ctx_->hasMechanism(CKM_RSA_X_509); }

 private:
  std::shared_ptr<TokenContext> ctx_;
  TokenContext::Key key_;
};

struct TokenTLS {
  std::shared_ptr<const ClientCertOffer> offer;
  std::function<void()> release;
};

// Every failure after the login closes the context explicitly, so the token is not left logged in.
core::Result<TokenTLS> buildTLSConfig(const Client& c) {
  auto ctx = TokenContext::open(c.ModulePath, static_cast<CK_SLOT_ID>(c.Slot), c.PIN);
  if (!ctx) {
    if (isPINIncorrect(ctx.error())) return core::fail(ErrPINIncorrect);
    return core::fail(ctx.error());
  }
  auto paired = (*ctx)->pairedCertificates();
  if (!paired) {
    (*ctx)->close();
    return core::fail(paired.error());
  }
  auto offer = std::make_shared<ClientCertOffer>();
  for (auto& [der, key] : *paired) {
    auto oc = makeOfferedCert(der, std::make_shared<TokenSigner>(*ctx, key));
    if (!oc) continue;  // a certificate OpenSSL cannot use is simply not offered
    offer->certs.push_back(std::move(*oc));
  }
  if (offer->certs.empty()) {
    (*ctx)->close();
    return core::failf("no certificates found on token");
  }
  // Weak, so that the release action does not prolong the context's life; if the context is
  // already gone, its destructor has closed the sessions.
  std::weak_ptr<TokenContext> weak = *ctx;
  // The keys keep the context object alive for as long as OpenSSL holds them;
  // the release action ends the PKCS#11 sessions and the login.
  return TokenTLS{std::move(offer), [weak] {
                    if (auto c = weak.lock()) c->close();
                  }};
}

}  // namespace

core::Result<Session> Client::OpenSession() const {
  if (ModulePath.empty()) return core::failf("module path is required");
  auto tls = buildTLSConfig(*this);
  if (!tls) {
    if (tls.error().same(ErrPINIncorrect)) return core::fail(ErrPINIncorrect);
    return core::fail(tls.error());
  }
  HttpClientOptions opts;
  opts.extraCAFile = ExtraCAFile;
  // The setup function holds its own reference to the offer, so the keys outlive this call.
  opts.sslContextSetup = [offer = tls->offer](SSL_CTX* ctx) { return installClientCertOffer(ctx, offer); };
  auto client = NewCurlClient(std::move(opts));
  if (!client) {
    tls->release();
    return core::fail(client.error());
  }
  // Taken before the client is moved into the session, and weak so that the close action does not
  // own the client.
  std::weak_ptr<HttpClient> pooled = *client;
  // The pooled connections were authenticated with the token: they go first,
  // so that no request can reach the service as this token after Close.
  Session session(std::move(*client), [pooled, release = std::move(tls->release)] {
    if (auto c = pooled.lock()) c->closeIdleConnections();
    release();
  });
  session.baseURL = BaseURL;
  return session;
}

}  // namespace norvane::spv
