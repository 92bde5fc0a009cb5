/*
 * Signs digests with a Windows store key through functions looked up in ncrypt.dll, and frees such
 * keys. signPKCS1 and signECDSA both end in sign, which holds the mutex throughout so that release
 * cannot free the handle during a signature. Once release has run, signing fails. PSS and raw RSA
 * are refused outright.
 */
#include "spv/ncrypt_signer.h"

#include <bcrypt.h>
#include <ncrypt.h>
#include <openssl/objects.h>

#include <fmt/format.h>

namespace norvane::spv {

namespace {

// ncrypt.dll is loaded from System32 on first use: most runs never sign
// with a store key.
struct Ncrypt {
  using SignHash = SECURITY_STATUS(WINAPI*)(NCRYPT_KEY_HANDLE, VOID*, PBYTE, DWORD, PBYTE, DWORD, DWORD*, DWORD);
  using FreeObject = SECURITY_STATUS(WINAPI*)(NCRYPT_HANDLE);
  // Both pointers stay null when the DLL or the export is missing, so callers test them before
  // use.
  SignHash signHash = nullptr;
  FreeObject freeObject = nullptr;
};

const Ncrypt& ncrypt() {
  // A static local is set up once even when threads race here. The DLL is not unloaded, so the
  // pointers stay valid.
  static const Ncrypt fns = [] {
    Ncrypt n;
    HMODULE m = ::LoadLibraryExW(L"ncrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m) {
      n.signHash = reinterpret_cast<Ncrypt::SignHash>(reinterpret_cast<void*>(::GetProcAddress(m, "NCryptSignHash")));
      n.freeObject =
          reinterpret_cast<Ncrypt::FreeObject>(reinterpret_cast<void*>(::GetProcAddress(m, "NCryptFreeObject")));
    }
    return n;
  }();
  return fns;
}

// The CNG name of a digest.
const wchar_t* hashName(int nid) {
  switch (nid) {
    case NID_sha1:
      return L"SHA1";
    case NID_sha256:
      return L"SHA256";
    case NID_sha384:
      return L"SHA384";
    case NID_sha512:
      return L"SHA512";
    default:
      // sign turns a null name into an "unsupported hash" error.
      return nullptr;
  }
}

// ECDSA is handed the digest alone; its length names the hash.
int hashForLength(std::size_t n) {
  switch (n) {
    case 20:
      return NID_sha1;
    case 32:
      return NID_sha256;
    case 48:
      return NID_sha384;
    case 64:
      return NID_sha512;
    default:
      return NID_undef;
  }
}

}  // namespace

void freeKeyHandle(const AcquiredKey& key) {
  if (!key.callerFrees || !key.handle) return;
  // The key spec says which kind of handle this is, and each kind has its own function for giving
  // it back.
  if (key.keySpec == CERT_NCRYPT_KEY_SPEC) {
    if (auto f = ncrypt().freeObject) f(key.handle);
  } else {
    ::CryptReleaseContext(key.handle, 0);
  }
}

void NcryptSigner::release() {
  std::lock_guard l(mu_);
  // The destructor calls this too, so the flag keeps the handle from being freed twice.
  if (released_) return;
  released_ = true;
  freeKeyHandle(key_);
}

core::Result<std::string> NcryptSigner::signPKCS1(int hashNid, std::string_view digest) {
  return sign(hashNid, digest);
}

core::Result<std::string> NcryptSigner::signPSS(int, int, int, std::string_view) {
  return core::failf("RSA-PSS is not offered for store keys");
}

core::Result<std::string> NcryptSigner::signRaw(std::string_view) {
  return core::failf("raw RSA is not offered for store keys");
}

core::Result<std::string> NcryptSigner::signECDSA(std::string_view digest) {
  // A 32-byte digest is signed as SHA-256. A length outside the table, such as 28, gives
  // NID_undef, and sign fails with "unsupported hash: unknown".
  return sign(hashForLength(digest.size()), digest);
}

core::Result<std::string> NcryptSigner::sign(int hashNid, std::string_view digest) {
  std::lock_guard l(mu_);
  if (released_) return core::failf("store session closed");
  // For other key specs the handle is a CryptoAPI provider, which NCryptSignHash cannot take, so
  // this check has to come before the call.
  if (key_.keySpec != CERT_NCRYPT_KEY_SPEC)
    return core::failf("only NCrypt keys are supported (got keySpec={})", static_cast<int>(key_.keySpec));
  const wchar_t* name = hashName(hashNid);
  if (!name) return core::failf("unsupported hash: {}", hashNid == NID_undef ? "unknown" : OBJ_nid2sn(hashNid));
  const auto& fns = ncrypt();
  if (!fns.signHash) return core::failf("ncrypt.dll is not available");
  // PKCS#1 v1.5 padding is asked for whatever the key: CNG ignores it for
  // ECDSA keys.
  BCRYPT_PKCS1_PADDING_INFO padding{name};
  // The API takes a non-const pointer, so it is given a copy of the digest.
  std::string in(digest);
  auto* hash = reinterpret_cast<PBYTE>(in.data());
  DWORD size = 0;
  // With no output buffer the call only reports the size needed; the second call makes the
  // signature.
  SECURITY_STATUS st =
      fns.signHash(key_.handle, &padding, hash, static_cast<DWORD>(in.size()), nullptr, 0, &size, BCRYPT_PAD_PKCS1);
  if (st != 0) return core::failf("NCryptSignHash (size query) failed: 0x{:x}", static_cast<uint32_t>(st));
  std::string out(size, '\0');
  st = fns.signHash(key_.handle, &padding, hash, static_cast<DWORD>(in.size()), reinterpret_cast<PBYTE>(out.data()),
                    size, &size, BCRYPT_PAD_PKCS1);
  if (st != 0) return core::failf("NCryptSignHash (sign) failed: 0x{:x}", static_cast<uint32_t>(st));
  // The second call stores the length really written, which may be less than the size first
  // reported.
  out.resize(size);
  // CNG returns r and s side by side at fixed width, for P-256 32 + 32 = 64 bytes, while TLS
  // carries them as a DER sequence.
  if (ecdsa_) return ecdsaRawToDER(out);
  return out;
}

}  // namespace norvane::spv
