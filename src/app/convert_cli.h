#pragma once
// "norvane convert saga|pdf PATH [options]": the e-Factura conversions from
// the command line, without a window.
#include <string>
#include <vector>

namespace norvane::app {

// `args` are the words after "convert". Returns the process exit status.
int RunConvertCLI(const std::vector<std::string>& args);

}  // namespace norvane::app
