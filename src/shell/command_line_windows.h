#pragma once
// Command lines on Windows, where a program receives one text and splits it
// itself: quoting each argument so that the usual splitting
// (CommandLineToArgvW, the C runtime's) gives it back exactly, and this
// process's own arguments as UTF-8.
//
//   quoteArgument(L"C:\\Facturi Ștefan\\")   // L"\"C:\\Facturi Ștefan\\\\\""
#include <string>
#include <string_view>
#include <vector>

namespace norvane::shell {

// The argument as one word of a command line: left alone when it has no
// space, tab, line break or quote (and is not empty), else in quotes with
// the backslashes before a quote or the end doubled.
std::wstring quoteArgument(std::wstring_view arg);

// The program and its arguments, each quoted.
std::wstring joinCommandLine(const std::vector<std::wstring>& argv);

// This process's arguments after the program's path, as UTF-8 (the narrow
// argv of main holds them in the ANSI code page).
std::vector<std::string> processArguments();

}  // namespace norvane::shell
