#pragma once
// "norvane convert saga|pdf PATH [options]": the export from the command
// line, through the same service the UI uses.
#include <cstdio>
#include <string>
#include <vector>

namespace norvane::sagaexport {

// `args` are the words after "convert". The result record goes to `out` as
// one JSON object, progress and errors to `err`. Returns 0 on success, 1 on
// failure, 2 for wrong usage.
int RunConvert(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace norvane::sagaexport
