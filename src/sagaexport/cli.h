#pragma once
// "norvane convert saga|pdf PATH [options]": the export from the command
// line, through the same service the UI uses.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace norvane::sagaexport {

// What the caller read from the environment for the export.
struct ConvertOptions {
  // The Typst executable; empty lets the renderer choose.
  std::filesystem::path typstPath;
  // The folder of config.json (<user config>/norvane), for the receipt rules.
  std::filesystem::path configDir;
};

// `args` are the words after "convert". The result record goes to `out` as
// one JSON object, progress and errors to `err`. Returns 0 on success, 1 on
// failure, 2 for wrong usage.
int RunConvert(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr,
               const ConvertOptions& opts = {});

}  // namespace norvane::sagaexport
