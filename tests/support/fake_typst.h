#pragma once
// A stand-in for the Typst executable, for tests of what the renderer does
// around compiles (chunking, progress) without the cost of real layout: it
// answers the version probe, writes down how many invoices each compile got
// (the records in its input), and writes a one-page PDF as the output.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"

namespace norvane::testutil {

// A valid one-page PDF, small enough to write by hand.
inline std::string onePagePDF() {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

class FakeTypst {
 public:
#ifdef _WIN32
  // On Windows the renderer runs a configured driver.js with the node.exe
  // one folder above it, as it runs typst\driver.js beside the program; the
  // build's node.exe is linked (or copied) in.
  explicit FakeTypst(const std::filesystem::path& dir)
      : script_(dir / "typst" / "driver.js"), log_(dir / "compiles.log"), pdf_(dir / "page.pdf") {
    std::ofstream(pdf_, std::ios::binary) << onePagePDF();
    std::filesystem::create_directories(script_.parent_path());
    std::error_code ec;
    auto node = core::pathFromUtf8(NORVANE_BINARY_DIR "/src/node.exe");
    std::filesystem::create_hard_link(node, dir / "node.exe", ec);
    if (ec) std::filesystem::copy_file(node, dir / "node.exe");
    auto quoted = [](const std::filesystem::path& p) { return nlohmann::json(core::pathToUtf8(p)).dump(); };
    std::ofstream(script_)
        << "const fs = require('fs');\n"
           "const args = process.argv.slice(2);\n"
           "if (args[0] === '--version') { console.log('typst 0.14.0 (stand-in)'); process.exit(0); }\n"
           "const n = (fs.readFileSync('input.json', 'utf8').match(/\"cancelled\"/g) || []).length;\n"
           "fs.appendFileSync("
        << quoted(log_) << ", n + '\\n');\n"
        << "fs.copyFileSync(" << quoted(pdf_) << ", args[args.length - 1]);\n";
  }
#else
  explicit FakeTypst(const std::filesystem::path& dir)
      : script_(dir / "typst"), log_(dir / "compiles.log"), pdf_(dir / "page.pdf") {
    std::ofstream(pdf_, std::ios::binary) << onePagePDF();
    // The renderer runs Typst with an empty PATH, in the compile's folder
    // (which holds input.json); the output path is the last argument.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "if [ \"$1\" = --version ]; then echo 'typst 0.10.0 (stand-in)'; exit 0; fi\n"
                              "for out; do :; done\n"
                              "/usr/bin/grep -o '\"cancelled\"' input.json | /usr/bin/wc -l >> '"
                           << log_.string() << "'\n"
                           << "exec /usr/bin/cp '" << pdf_.string() << "' \"$out\"\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
  }
#endif
  const std::filesystem::path& path() const {
    return script_;
  }
  // The number of invoices of each compile so far, in order.
  std::vector<int> compiles() const {
    std::vector<int> out;
    std::ifstream in(log_);
    for (int n; in >> n;) out.push_back(n);
    return out;
  }
  void reset() {
    std::filesystem::remove(log_);
  }

 private:
  std::filesystem::path script_, log_, pdf_;
};

}  // namespace norvane::testutil
