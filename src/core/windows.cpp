/*
 * Carries text across the Windows API boundary: UTF-8 to UTF-16 and back, argument lists into one
 * command line, and system error codes into Error values. Both conversions call the API twice,
 * first for the length and then to fill the string.
 */
#include "core/windows.h"

#include <fmt/format.h>

namespace norvane::core {

std::wstring widen(std::string_view utf8) {
  // The API rejects a zero length, so empty text is answered here.
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // Counts the backslashes held back until the next character shows how many to write: one before
  // a quote becomes three, and one before a letter stays one.
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for two.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Before the closing quote too.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring joinCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    // An empty argument is quoted to two characters, so line is empty only before the first one.
    if (!line.empty()) line += L' ';
    line += quoteArgument(a);
  }
  return line;
}

Error windowsError(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates buf, hence the LocalFree below; inserts are ignored because no arguments
  // are supplied for them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : fmt::format("error {}", code);
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  return Error(fmt::format("{}: {}", what, text)).withCode(static_cast<int>(code));
}

}  // namespace norvane::core
