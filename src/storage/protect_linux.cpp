/*
 * Seals and opens secrets with AES-256-GCM. A blob is a version byte, a byte naming the key's
 * source, a 12-byte nonce, the ciphertext and a 16-byte tag. Protect settles on one key, from the
 * keyring if possible and else from the key file; Unprotect follows the source byte, so blobs
 * sealed under either key can be opened side by side. Keys are fetched on first use and cached,
 * and one mutex covers the caches and the keyring and file calls behind them.
 */
#include "storage/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/files.h"

namespace norvane::storage {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;
constexpr uint8_t kVersion = 1;
// Which key sealed a blob, so that opening it asks the right place.
constexpr uint8_t kFromKeyring = 1, kFromFile = 2;

core::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return core::failf("random bytes unavailable");
  return out;
}

// Frees the OpenSSL context on each early return; p is null when allocation failed, so it is
// tested before use.
struct CipherCtx {
  CipherCtx() : p(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  EVP_CIPHER_CTX* p;
};

// Returns header, nonce, ciphertext and tag in one string. GCM loses its protection if a nonce
// repeats under one key, so each call draws a fresh one. The key must be 32 bytes, since OpenSSL
// reads that many without being told a length.
core::Result<std::string> seal(const std::string& key, std::string_view header, std::string_view plain) {
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return core::fail(nonce.error());
  CipherCtx ctx;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  std::string out;
  out.reserve(header.size() + kNonceSize + plain.size() + kTagSize);
  out.append(header).append(*nonce);
  size_t ctStart = out.size();
  out.resize(ctStart + plain.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + ctStart);
  int len = 0, fin = 0;
  // The null output pointer feeds the header in as authenticated data: it stays readable, but a
  // changed source byte makes opening fail.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1)
    return core::failf("encryption failed");
  return out;
}

// Reverses seal. The length check comes first because the offsets and the unsigned subtraction
// below rely on it; with the two-byte header an empty secret gives 2 + 12 + 16 = 30 bytes, the
// shortest blob that passes.
core::Result<std::string> open(const std::string& key, std::string_view blob, size_t headerSize) {
  if (blob.size() < headerSize + kNonceSize + kTagSize) return core::failf("protected data too short");
  std::string_view header = blob.substr(0, headerSize);
  auto* iv = reinterpret_cast<const unsigned char*>(blob.data() + headerSize);
  std::string_view ct = blob.substr(headerSize + kNonceSize, blob.size() - headerSize - kNonceSize - kTagSize);
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(ct.size(), '\0');
  CipherCtx ctx;
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is compared only in the Final call, so the decrypted bytes must not leave this
  // function before it succeeds.
  if (!ctx.p ||
      EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) !=
          1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) != 1 ||
      EVP_DecryptUpdate(ctx.p, out, &len, reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, out + len, &fin) != 1)
    return core::failf("protected data cannot be opened with this user's key");
  return plain;
}

// A key as kept in the keyring or the file: Base64 of 32 bytes.
core::Result<std::string> parseKey(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto key = base64Decode(text);
  if (!key || key->size() != kKeySize) return core::failf("pin key is damaged");
  return key;
}

class UserDataProtector final : public DataProtector {
 public:
  explicit UserDataProtector(ProtectorOptions o) : opts_(std::move(o)) {}

  core::Result<std::string> Protect(std::string_view plain) override {
    std::lock_guard l(mu_);
    auto cur = currentKey();
    if (!cur) return core::fail(cur.error());
    const char header[] = {static_cast<char>(kVersion), static_cast<char>(cur->first)};
    return seal(cur->second, std::string_view(header, sizeof header), plain);
  }

  core::Result<std::string> Unprotect(std::string_view blob) override {
    if (blob.size() < 2 || static_cast<uint8_t>(blob[0]) != kVersion) return core::failf("unknown protected data");
    std::lock_guard l(mu_);
    auto key = keyFor(static_cast<uint8_t>(blob[1]));
    if (!key) return core::fail(key.error());
    return open(*key, blob, 2);
  }

 private:
  // The key for new blobs: the keyring's when it holds one; else an existing
  // key file (made while no keyring answered, and still needed for the blobs
  // it sealed); else a new key, in the keyring when it takes it.
  core::Result<std::pair<uint8_t, std::string>> currentKey() {
    if (current_) return *current_;
    // Stays Unavailable when no keyring is configured, which leads past the Missing block to the
    // key file.
    SecretBackend::Kind kind = SecretBackend::Kind::Unavailable;
    if (opts_.secrets) {
      auto found = keyringKey(kind);
      if (found) return *(current_ = std::pair{kFromKeyring, *found});
    }
    // Only a keyring that answered and holds no key may receive a new one. After a timeout or a
    // damaged entry a key may still be there, so nothing is stored over it.
    if (kind == SecretBackend::Kind::Missing) {
      auto existing = readKeyFile();
      if (existing) return *(current_ = std::pair{kFromFile, *existing});
      // An unreadable key file may still hold a key that blobs need, so no new key is made;
      // fileKey below tries the read again and passes on its error.
      if (!existing.error().is(ErrKeyUnavailable)) {
        auto fresh = randomBytes(kKeySize);
        if (!fresh) return core::fail(fresh.error());
        // The key is cached only after a successful store, so no blob is sealed under a key that
        // was not kept. If the store fails, the fresh key is dropped unused and the key file takes
        // over.
        if (opts_.secrets->store(base64Encode(*fresh))) {
          keyringKey_ = *fresh;
          return *(current_ = std::pair{kFromKeyring, *fresh});
        }
      }
    }
    auto file = fileKey(true);
    if (!file) return core::fail(file.error());
    return *(current_ = std::pair{kFromFile, *file});
  }

  // The keyring's key, with what the keyring said.
  std::optional<std::string> keyringKey(SecretBackend::Kind& kind) {
    // Only a key that was found is cached, so a locked or empty keyring is asked again on the next
    // call.
    if (keyringKey_) {
      kind = SecretBackend::Kind::Found;
      return keyringKey_;
    }
    auto r = opts_.secrets->lookup();
    kind = r.kind;
    if (r.kind != SecretBackend::Kind::Found) return std::nullopt;
    auto key = parseKey(r.value);
    if (!key) {
      kind = SecretBackend::Kind::Unavailable;  // never replaced: blobs may still need it
      return std::nullopt;
    }
    keyringKey_ = *key;
    return keyringKey_;
  }

  // Opening never creates a key. A keyring that answers Missing gives a plain error, on which
  // SqlitePasswordStore drops the row; one that does not answer gives ErrKeyUnavailable, on which
  // it keeps the row.
  core::Result<std::string> keyFor(uint8_t source) {
    if (source == kFromKeyring) {
      if (!opts_.secrets) return core::fail(core::Error::wrap("no keyring", ErrKeyUnavailable));
      SecretBackend::Kind kind;
      if (auto key = keyringKey(kind)) return *key;
      if (kind == SecretBackend::Kind::Missing) return core::failf("pin key is not in the keyring");
      return core::fail(core::Error::wrap("keyring", ErrKeyUnavailable));
    }
    if (source == kFromFile) return fileKey(false);
    return core::failf("unknown protected data");
  }

  // `create` is set only for sealing. A damaged file also gives a plain error, so createKeyFile
  // runs, but its link step meets the existing name and the damage is reported again; the file is
  // not replaced.
  core::Result<std::string> fileKey(bool create) {
    if (fileKey_) return *fileKey_;
    auto key = readKeyFile();
    if (!key && create && !key.error().is(ErrKeyUnavailable)) key = createKeyFile();
    if (key) fileKey_ = *key;
    return key;
  }

  // ErrKeyUnavailable when the file exists but cannot be read now; a plain
  // error when there is no usable key in it.
  core::Result<std::string> readKeyFile() {
    struct stat st = {};
    if (::stat(opts_.keyFile.c_str(), &st) != 0 && errno == ENOENT) return core::failf("pin key file missing");
    auto text = core::readFile(opts_.keyFile);
    if (!text) return core::fail(core::Error::wrap(text.error().text(), ErrKeyUnavailable));
    return parseKey(*text);
  }

  // Written beside the target and linked into place, so a key that appeared
  // meanwhile is never replaced.
  core::Result<std::string> createKeyFile() {
    fs::path dir = opts_.keyFile.parent_path();
    RETURN_IF_ERROR(core::makeDirs(dir, fs::perms::owner_all));
    auto key = randomBytes(kKeySize);
    if (!key) return core::fail(key.error());
    std::string tmp = (dir / ".pin.key-XXXXXX").string();
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return core::failf("create key file in {}: {}", dir.string(), std::strerror(errno));
    std::string text = base64Encode(*key) + "\n";
    // A short write counts as failure, and fsync comes before link: otherwise a crash could leave
    // an incomplete key under the final name.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(tmp.c_str());
      return core::failf("write key file {}: {}", tmp, std::strerror(err));
    }
    // Unlike rename, link fails with EEXIST when the name is taken; the key already there is then
    // read and used.
    int rc = ::link(tmp.c_str(), opts_.keyFile.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
      if (err == EEXIST) return readKeyFile();
      return core::failf("create key file {}: {}", opts_.keyFile.string(), std::strerror(err));
    }
    return key;
  }

  ProtectorOptions opts_;
  std::mutex mu_;
  // The source and key Protect uses. Once set it stays for the object's life, even if a keyring
  // starts to answer later.
  std::optional<std::pair<uint8_t, std::string>> current_;
  std::optional<std::string> keyringKey_, fileKey_;
};

}  // namespace

ProtectorOptions defaultProtectorOptions(const std::filesystem::path& userDataDir) {
  ProtectorOptions o;
  o.secrets = NewLibsecretBackend(std::chrono::seconds(3));
  o.keyFile = userDataDir / "norvane" / "pin.key";
  return o;
}

std::shared_ptr<DataProtector> NewUserDataProtector(ProtectorOptions options) {
  return std::make_shared<UserDataProtector>(std::move(options));
}

}  // namespace norvane::storage
