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

// Each platform's way of writing the stand-in: writeFakeTypstScript.
#ifdef _WIN32
#include "fake_typst_windows.h"
#else
#include "fake_typst_posix.h"
#endif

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
  explicit FakeTypst(const std::filesystem::path& dir) : log_(dir / "compiles.log"), pdf_(dir / "page.pdf") {
    std::ofstream(pdf_, std::ios::binary) << onePagePDF();
    script_ = writeFakeTypstScript(dir, log_, pdf_);
  }
  const std::filesystem::path& path() const { return script_; }
  // The number of invoices of each compile so far, in order.
  std::vector<int> compiles() const {
    std::vector<int> out;
    std::ifstream in(log_);
    for (int n; in >> n;) out.push_back(n);
    return out;
  }
  void reset() { std::filesystem::remove(log_); }

 private:
  std::filesystem::path log_, pdf_, script_;
};

}  // namespace norvane::testutil
