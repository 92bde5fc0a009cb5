#include "shell/command_line_windows.h"

#include "core/windows.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace norvane::shell {

std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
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
    if (!line.empty()) line += L' ';
    line += quoteArgument(a);
  }
  return line;
}

std::vector<std::string> processArguments() {
  int n = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(core::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

}  // namespace norvane::shell
