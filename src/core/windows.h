#pragma once
// What every Windows-only file of the program needs: UTF-8 text to the
// UTF-16 the W calls take and back, and a call's failure as an Error with
// the system's own message.
//
//   HANDLE h = CreateFileW(widen(path).c_str(), ...);
//   if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + path));
#ifndef _WIN32
#error "core/windows.h is for the Windows build only"
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvane::core {

// Invalid UTF-8 becomes U+FFFD, as it would in any other reader.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates (a name Windows allows but no UTF-8 holds) become
// U+FFFD.
std::string narrow(std::wstring_view utf16);

// The argument as one word of a command line, as the C runtime and
// CommandLineToArgvW split it back: left alone when it has no space, tab,
// line break or quote (and is not empty), else in quotes with the
// backslashes before a quote or the end doubled.
//   quoteArgument(L"C:\\Facturi Ștefan\\")   // L"\"C:\\Facturi Ștefan\\\\\""
std::wstring quoteArgument(std::wstring_view arg);
// The program and its arguments, each quoted, one space apart.
std::wstring joinCommandLine(const std::vector<std::wstring>& argv);

// "what: <the system's message for code>" (English, without the trailing
// full stop and line break).
Error windowsError(std::string_view what, DWORD code);
inline Error lastError(std::string_view what) {
  return windowsError(what, ::GetLastError());
}

// Closes a kernel handle with its owner.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace norvane::core
