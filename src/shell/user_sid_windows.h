#pragma once
// Who owns what on Windows: the account of this process or of another, as
// its SID in text form ("S-1-5-21-..."), and a security descriptor that
// grants that account alone, for the kernel objects we name.
//
//   ASSIGN_OR_RETURN(std::wstring sid, currentUserSid());
//   ASSIGN_OR_RETURN(OwnerOnly sd, ownerOnlySecurity(sid));
//   CreateMutexW(sd.attributes(), FALSE, name);
#include <windows.h>

#include <string>

#include "core/error.h"

namespace norvane::shell {

core::Result<std::wstring> currentUserSid();
// The account process `pid` runs as; empty when it cannot be asked.
std::wstring processUserSid(DWORD pid);

// A descriptor whose only entry gives the account full access.
class OwnerOnly {
 public:
  OwnerOnly() = default;
  OwnerOnly(OwnerOnly&& o) noexcept : sd_(o.sd_) { o.sd_ = nullptr; }
  OwnerOnly& operator=(OwnerOnly&& o) noexcept;
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  ~OwnerOnly();

  SECURITY_ATTRIBUTES* attributes() {
    sa_ = {sizeof sa_, sd_, FALSE};
    return &sa_;
  }

 private:
  friend core::Result<OwnerOnly> ownerOnlySecurity(const std::wstring& sid);
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};
core::Result<OwnerOnly> ownerOnlySecurity(const std::wstring& sid);

}  // namespace norvane::shell
