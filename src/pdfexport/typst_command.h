#pragma once
// How this platform starts Typst for the renderer. Linux runs the Typst
// command line; Windows has no Typst executable and runs the Typst Node
// addon through `node.exe typst\driver.js`, which takes the same command
// line. Both live beside the program (`typst`; `node.exe` and
// `typst\driver.js`), else in the build's copy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace norvane::pdfexport {

struct TypstCommand {
  // What Typst's own arguments follow: {typst} or {node.exe, driver.js}.
  std::vector<std::filesystem::path> argv;
  // The Typst the user would name: the executable or driver.js.
  std::filesystem::path typst;
};

// The command for `configured` (empty: the Typst beside the program, else
// the build's copy). Fails, naming the path, when it is not there.
core::Result<TypstCommand> findTypst(const std::filesystem::path& configured);

// The whole environment of a Typst run whose private folder is `dir`
// (fonts in dir/fonts): nothing of the user's, so that neither the
// machine's fonts nor its settings change a PDF.
std::vector<std::string> typstEnvironment(const std::filesystem::path& dir);

// The address-space limit of one Typst run when none is set: three quarters
// of the machine's memory, at least 2 GiB.
std::uint64_t defaultTypstMemoryLimit();

}  // namespace norvane::pdfexport
