// A program for the process tests of the Windows build, where no shell is
// at hand: what it does is named by its first argument.
//   args A B...   prints each argument (as UTF-8) followed by '|'
//   exit N        exits with N
//   streams       "out" on stdout, "err" on stderr
//   both N        "one" on stdout, "two" on stderr, then N zero bytes on stdout
//   env NAME      prints the variable's value
//   cwd           prints the working folder
//   sleep MS      sleeps, then exits 0
//   alloc MIB     touches MIB mebibytes, prints "ok"
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string what = argv[1];
  if (what == "args") {
    // The wide command line, as the program would read it: the narrow argv
    // has passed through the ANSI code page.
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) std::printf("%s|", utf8(wide[i]).c_str());
    LocalFree(wide);
  } else if (what == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (what == "streams") {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
  } else if (what == "both" && argc > 2) {
    std::fputs("one\n", stdout);
    std::fflush(stdout);
    std::fputs("two\n", stderr);
    std::fflush(stderr);
    std::string zeros(static_cast<size_t>(std::atoi(argv[2])), '\0');
    std::fwrite(zeros.data(), 1, zeros.size(), stdout);
  } else if (what == "env" && argc > 2) {
    const char* v = std::getenv(argv[2]);
    std::printf("%s", v ? v : "<unset>");
  } else if (what == "cwd") {
    wchar_t buf[1024];
    GetCurrentDirectoryW(1024, buf);
    std::printf("%s", utf8(buf).c_str());
  } else if (what == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  } else if (what == "alloc" && argc > 2) {
    std::vector<char> block(static_cast<size_t>(std::atoi(argv[2])) << 20);
    std::memset(block.data(), 1, block.size());
    std::printf("ok");
  } else {
    return 64;
  }
  return 0;
}
