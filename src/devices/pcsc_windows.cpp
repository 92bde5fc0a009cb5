// PC/SC through the Windows smart-card service (WinSCard). Reader names are
// UTF-16 there; they are kept as UTF-8 like every other text of ours.
#include <winscard.h>

#include <fmt/format.h>

#include "core/windows.h"
#include "devices/pcsc.h"

namespace norvane::devices {

core::Error pcscError(long rv) {
  // The system's text for the code ("The Smart Card Resource Manager is not
  // running"), lower-cased at the start like every other error, and the code
  // itself for lookup.
  DWORD code = static_cast<DWORD>(rv);
  std::string text = core::windowsError("scard", code).text();  // "scard: The ..."
  // Offset of the system's text after the prefix: sizeof counts the closing zero, so 8 - 1 = 7.
  constexpr std::size_t at = sizeof("scard: ") - 1;
  // In "scard: The ..." the T at 7 is followed by a small h and is lowered; a text opening with
  // two capitals is left alone. The size test comes first because at + 1 is read too.
  if (text.size() > at + 1 && text[at] >= 'A' && text[at] <= 'Z' && !(text[at + 1] >= 'A' && text[at + 1] <= 'Z'))
    text[at] = static_cast<char>(text[at] - 'A' + 'a');
  return core::Error(fmt::format("{} (0x{:08X})", text, code)).withCode(static_cast<int>(code));
}

bool pcscServiceLost(const core::Error& e) {
  // Windows has a 32-bit long, so the trip through uint32_t ends at the same negative number as
  // the stored code, and that is also the form of the constants.
  switch (static_cast<long>(static_cast<uint32_t>(e.code()))) {
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_INVALID_HANDLE:
    case SCARD_F_COMM_ERROR:
      return true;
    default:
      return false;
  }
}

namespace {

// The strings of a multi-string ("a\0b\0\0"), in order.
std::vector<std::string> splitMultiString(std::wstring_view buf) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < buf.size();) {
    std::size_t end = buf.find(L'\0', i);
    // A last string without its closing zero is still taken, up to the end of the buffer.
    if (end == std::wstring_view::npos) end = buf.size();
    if (end == i) break;  // the list ends with an empty string
    out.push_back(core::narrow(buf.substr(i, end - i)));
    // Steps over the zero. For "a\0b\0\0" the loop starts at 0, 2 and 4, and at 4 it meets the
    // empty string that ends the list.
    i = end + 1;
  }
  return out;
}

// Owns one card handle; zero marks it as released, so the destructor does nothing after
// Disconnect.
class WinscardCard final : public PCSCCard {
 public:
  explicit WinscardCard(SCARDHANDLE h) : h_(h) {}
  ~WinscardCard() override {
    if (h_) SCardDisconnect(h_, SCARD_LEAVE_CARD);
  }

  core::Result<CardStatus> Status() override {
    DWORD readerLen = 0, state = 0, protocol = 0;
    BYTE atr[36];  // the longest ATR ISO 7816-3 allows, 33 bytes, and some room
    DWORD atrLen = sizeof atr;
    // The first call has no name buffer and only reports how many wide characters the name needs.
    LONG rv = SCardStatusW(h_, nullptr, &readerLen, &state, &protocol, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    std::wstring reader(readerLen, L'\0');
    // The first call replaced atrLen with the length of the ATR it wrote, so the full capacity is
    // set again before the second one.
    atrLen = sizeof atr;
    rv = SCardStatusW(h_, reader.data(), &readerLen, &state, &protocol, atr, &atrLen);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    // Only ever shrinks: a reported length above the buffer must not add characters the service
    // never wrote.
    reader.resize(std::min<std::size_t>(readerLen, reader.size()));
    CardStatus st;
    // The length counts the terminating zero of the (multi-)string.
    auto names = splitMultiString(reader);
    // The service may give several names for one reader; the first is kept. Without a name, Reader
    // stays empty and the status still succeeds.
    if (!names.empty()) st.Reader = names.front();
    st.ATR.assign(reinterpret_cast<const char*>(atr), atrLen);
    return st;
  }

  core::Result<std::string> GetAttrib(uint32_t attr) override {
    DWORD len = 0;
    // The null buffer makes this a question about length. Attributes are raw bytes, so unlike the
    // names they need no conversion from UTF-16.
    LONG rv = SCardGetAttrib(h_, attr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    std::string out(len, '\0');
    // An empty attribute is a success with an empty string, which callers must tell apart from a
    // failure.
    if (len == 0) return out;
    rv = SCardGetAttrib(h_, attr, reinterpret_cast<LPBYTE>(out.data()), &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    out.resize(len);
    return out;
  }

  core::Status Disconnect() override {
    SCARDHANDLE h = h_;
    // The handle is given up whatever the call below returns, and a second Disconnect reports
    // success without reaching the service.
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
    // Lengths here count wide characters, not bytes, which is why the wstring below is sized with
    // len directly.
    LONG rv = SCardListReadersW(c_, nullptr, nullptr, &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    std::wstring buf(len, L'\0');
    rv = SCardListReadersW(c_, nullptr, buf.data(), &len);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    buf.resize(std::min<std::size_t>(len, buf.size()));
    return splitMultiString(buf);
  }

  core::Result<std::unique_ptr<PCSCCard>> Connect(const std::string& reader) override {
    SCARDHANDLE h = 0;
    DWORD protocol = 0;
    // The widened name is a temporary that lives until the end of this full expression, long
    // enough for the call to read it.
    LONG rv = SCardConnectW(c_, core::widen(reader).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &h, &protocol);
    if (rv != SCARD_S_SUCCESS) return core::fail(pcscError(rv));
    return std::unique_ptr<PCSCCard>(new WinscardCard(h));
  }

  core::Status Release() override {
    SCARDCONTEXT c = c_;
    // Cleared first, so the destructor does not release the same context again after an explicit
    // Release.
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
  // From here the object owns the context and releases it on destruction if nobody called Release.
  return std::unique_ptr<PCSCContext>(new WinscardContext(c));
}

}  // namespace norvane::devices
