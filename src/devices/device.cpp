/*
 * Turns reader names and card data into identifiers that stay the same from one listing to the
 * next, and devices into JSON. Both hashing helpers feed one incremental SHA-1 wrapper and end
 * each text or reader name with a zero byte, so neighbouring parts cannot run together.
 */
#include "devices/device.h"

#include <algorithm>

#include <openssl/evp.h>

#include "core/strings.h"

namespace norvane::devices {

namespace {

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  // Finalizes the digest, so call it once and last: the context takes no more updates afterwards.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return core::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The explicit length matters: built from the literal alone, the view would stop at the terminator
// and be empty.
constexpr std::string_view kZero("\0", 1);

}  // namespace

void to_json(nlohmann::json& j, const Device& d) {
  // An unstamped record keeps the shape of a time, as the UI expects one.
  std::string lastSeen =
      d.LastSeen == core::SysTime{} ? std::string("0001-01-01T00:00:00Z") : core::formatRFC3339(d.LastSeen);
  j = nlohmann::json{{"id", d.ID},
                     {"reader", d.Reader},
                     {"hardware_name", d.HardwareName},
                     {"atr", d.ATR},
                     {"friendly_name", d.FriendlyName},
                     {"last_seen", lastSeen}};
}

std::string fingerprintStrings(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  // Sorting a copy makes the result independent of listing order; duplicates still count. The
  // separators keep {"ab","c"} apart from {"a","bc"}.
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  Sha1 h;
  for (const auto& t : sorted) {
    h.update(t);
    h.update(kZero);
  }
  return h.hex();
}

std::string deriveDeviceID(std::string_view reader, std::string_view data) {
  Sha1 h;
  h.update(core::toLowerASCII(core::trimSpace(reader)));
  h.update(kZero);
  h.update(data);
  return h.hex();
}

std::string deriveFriendlyName(std::string_view reader, const CardStatus& status) {
  // A status that names its reader wins, even when that name is blank.
  std::string_view name = status.Reader.empty() ? reader : std::string_view(status.Reader);
  name = core::trimSpace(name);
  if (name.empty()) return "USB Token";
  return std::string(name);
}

}  // namespace norvane::devices
