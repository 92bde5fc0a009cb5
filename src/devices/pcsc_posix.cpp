// PC/SC through pcsclite's winscard API (pcscd).
#include <cstring>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include "core/strings.h"
#include "devices/pcsc.h"

namespace norvane::devices {

core::Error pcscError(long rv) {
  // pcsclite's texts are sentences ("No smart card inserted."); keep them
  // short and lower-case like every other error, with the code for lookup.
  std::string text = pcsc_stringify_error(static_cast<LONG>(rv));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // Only a first letter standing before a non-capital is lowered: "No smart card inserted" becomes
  // "no smart card inserted", while a text opening with two capitals, such as an acronym, stays as
  // it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  // The cast to 32 bits keeps the printed code at eight hex digits even where long is wider and
  // the value negative.
  return core::Error(fmt::format("scard: {} (0x{:08X})", text, static_cast<uint32_t>(rv)))
      .withCode(static_cast<int>(rv));
}

bool pcscServiceLost(const core::Error& e) {
  // The code was narrowed to int, so a value like 0x8010001D is negative here. Going through
  // uint32_t first drops the sign extension, so with a 64-bit LONG it equals pcsclite's positive
  // constant again; a direct cast to long would match none of the cases.
  switch (static_cast<long>(static_cast<uint32_t>(e.code()))) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    // A restarted service does not know handles given out by the one before it, so an invalid
    // handle counts as a lost connection.
    case SCARD_E_INVALID_HANDLE:
    case SCARD_F_COMM_ERROR:
      return true;
    default:
      return false;
  }
}

namespace {

// Owns one card handle. Zero means already released, which lets Disconnect and the destructor both
// run without releasing twice.
class WinscardCard final : public PCSCCard {
 public:
  explicit WinscardCard(SCARDHANDLE h) : h_(h) {}
  ~WinscardCard() override {
    if (h_) SCardDisconnect(h_, SCARD_LEAVE_CARD);
  }

  core::Result<CardStatus> Status() override {
    char reader[MAX_READERNAME + 1] = {};
    DWORD readerLen = sizeof reader;
    DWORD state = 0, protocol = 0;
    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    // Both lengths go in as buffer capacities and come back as the lengths written, which is why
    // the ATR is copied by atrLen and not by the array's size.
    LONG rv = SCardStatus(h_, reader, &readerLen, &state, &protocol, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    CardStatus st;
    // The length counts the terminating zero of the (multi-)string.
    st.Reader = std::string(reader, strnlen(reader, readerLen));
    st.ATR.assign(reinterpret_cast<const char*>(atr), atrLen);
    return st;
  }

  core::Result<std::string> GetAttrib(uint32_t attr) override {
    DWORD len = 0;
    // Asks for the length only, because the buffer is null; the second call fetches the bytes.
    LONG rv = SCardGetAttrib(h_, attr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    std::string out(len, '\0');
    if (len == 0) return out;
    rv = SCardGetAttrib(h_, attr, reinterpret_cast<LPBYTE>(out.data()), &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    // The second call may report fewer bytes than the first announced; without this the result
    // would keep trailing zero padding.
    out.resize(len);
    return out;
  }

  core::Status Disconnect() override {
    SCARDHANDLE h = h_;
    // Cleared before the call, so that even a failed disconnect is not tried again by the
    // destructor.
    h_ = 0;
    if (!h) return {};
    LONG rv = SCardDisconnect(h, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    return {};
  }

 private:
  SCARDHANDLE h_;
};

class WinscardContext final : public PCSCContext {
 public:
  explicit WinscardContext(SCARDCONTEXT c) : c_(c) {}
  ~WinscardContext() override {
    if (c_) SCardReleaseContext(c_);
  }

  core::Result<std::vector<std::string>> ListReaders() override {
    DWORD len = 0;
    // A first call with no buffer learns the size. If the list grows before the second call, that
    // call fails and the caller gets its error instead of a cut list.
    LONG rv = SCardListReaders(c_, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    std::string buf(len, '\0');
    rv = SCardListReaders(c_, nullptr, buf.data(), &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    buf.resize(len);
    std::vector<std::string> readers;
    for (std::size_t i = 0; i < buf.size();) {
      // For "A\0B\0\0" the names end at 1 and 3; at i = 4 the next zero is found at once, and the
      // loop stops with A and B.
      std::size_t end = buf.find('\0', i);
      if (end == std::string::npos) end = buf.size();
      if (end == i) break;  // the list ends with an empty string
      readers.emplace_back(buf.substr(i, end - i));
      i = end + 1;
    }
    return readers;
  }

  core::Result<std::unique_ptr<PCSCCard>> Connect(const std::string& reader) override {
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    LONG rv =
        SCardConnect(c_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &protocol);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    // The negotiated protocol is not kept, since nothing in this class sends commands to the card.
    return std::unique_ptr<PCSCCard>(new WinscardCard(h));
  }

  core::Status Release() override {
    SCARDCONTEXT c = c_;
    c_ = 0;
    if (!c) return {};
    LONG rv = SCardReleaseContext(c);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    return {};
  }

 private:
  SCARDCONTEXT c_;
};

}  // namespace

core::Result<std::unique_ptr<PCSCContext>> establishPCSCContext() {
  SCARDCONTEXT c = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
  return std::unique_ptr<PCSCContext>(new WinscardContext(c));
}

}  // namespace norvane::devices
