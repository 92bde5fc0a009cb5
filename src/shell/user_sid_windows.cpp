/*
 * Finds the account a process runs as by opening its access token and turning the user SID into
 * text, and builds a security descriptor from such text. Lookups for this process and for another
 * share one path; the first reports errors, the second returns an empty string. OwnerOnly holds
 * the descriptor and frees it with LocalFree.
 */
#include "shell/user_sid_windows.h"

// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <vector>

#include "core/windows.h"

namespace norvane::shell {

namespace {

core::Result<std::wstring> tokenUserSid(HANDLE token) {
  // The call without a buffer fails as expected but sets the size needed; zero means a real error.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return core::fail(core::lastError("read the account of a process"));
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return core::fail(core::lastError("read the account of a process"));
  wchar_t* text = nullptr;
  // The SID lies inside buf, so buf must outlive this call.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return core::fail(core::lastError("read the account of a process"));
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

core::Result<std::wstring> processSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return core::fail(core::lastError("open a process's token"));
  core::UniqueHandle owned(token);
  return tokenUserSid(token);
}

}  // namespace

core::Result<std::wstring> currentUserSid() {
  // This pseudo-handle needs no closing.
  return processSid(::GetCurrentProcess());
}

std::wstring processUserSid(DWORD pid) {
  core::UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return {};
  auto sid = processSid(p.get());
  return sid ? *sid : std::wstring();
}

OwnerOnly& OwnerOnly::operator=(OwnerOnly&& o) noexcept {
  // Without this check, a self-move would free the descriptor and lose it.
  if (this != &o) {
    if (sd_) ::LocalFree(sd_);
    sd_ = o.sd_;
    o.sd_ = nullptr;
  }
  return *this;
}

OwnerOnly::~OwnerOnly() {
  if (sd_) ::LocalFree(sd_);
}

core::Result<OwnerOnly> ownerOnlySecurity(const std::wstring& sid) {
  // Protected (no inherited entries), one entry: full access for the account.
  std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  // For S-1-5-18 the text is D:P(A;;GA;;;S-1-5-18).
  OwnerOnly o;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &o.sd_, nullptr))
    return core::fail(core::lastError("make an owner-only security descriptor"));
  return o;
}

}  // namespace norvane::shell
