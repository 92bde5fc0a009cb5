#pragma once
// This process's arguments after the program's path, as UTF-8: main's argv
// on Linux; on Windows the wide command line, since the narrow argv holds
// the ANSI code page's text there and loses ș, ț, ă.
#include <string>
#include <vector>

namespace norvane::shell {

std::vector<std::string> processArguments(int argc, char** argv);

}  // namespace norvane::shell
