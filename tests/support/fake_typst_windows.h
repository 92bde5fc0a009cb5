#pragma once
// The Typst stand-in of fake_typst.h as a Node script: the renderer runs a
// configured driver.js with the node.exe one folder above it, as it runs
// typst\driver.js beside the program; the build's node.exe is linked (or
// copied) in.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/paths.h"

namespace norvane::testutil {

inline std::filesystem::path writeFakeTypstScript(const std::filesystem::path& dir, const std::filesystem::path& log,
                                                  const std::filesystem::path& pdf) {
  auto script = dir / "typst" / "driver.js";
  std::filesystem::create_directories(script.parent_path());
  std::error_code ec;
  auto node = core::pathFromUtf8(NORVANE_BINARY_DIR "/src/node.exe");
  std::filesystem::create_hard_link(node, dir / "node.exe", ec);
  if (ec) std::filesystem::copy_file(node, dir / "node.exe");
  auto quoted = [](const std::filesystem::path& p) { return nlohmann::json(core::pathToUtf8(p)).dump(); };
  std::ofstream(script) << "const fs = require('fs');\n"
                           "const args = process.argv.slice(2);\n"
                           "if (args[0] === '--version') { console.log('typst 0.14.0 (stand-in)'); process.exit(0); }\n"
                           "const n = (fs.readFileSync('input.json', 'utf8').match(/\"cancelled\"/g) || []).length;\n"
                           "fs.appendFileSync("
                        << quoted(log) << ", n + '\\n');\n"
                        << "fs.copyFileSync(" << quoted(pdf) << ", args[args.length - 1]);\n";
  return script;
}

}  // namespace norvane::testutil
