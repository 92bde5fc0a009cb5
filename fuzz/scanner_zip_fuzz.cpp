// An SPV archive as the scanner reads it from disk: any bytes under a .zip
// name must give invoices or skip messages, never a crash or a hang.
// The caps on an entry and on a whole archive are lowered to 128 and 384
// KiB: the same checks, reached by inputs of a few hundred bytes (four
// names for one record of almost 128 KiB) instead of half a gigabyte of
// output a run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sagaexport/scanner.h"

namespace {

std::string archivePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/norvane-fuzz-zip-" + std::to_string(getpid()) + ".zip";
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = archivePath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  constexpr norvane::sagaexport::ReadLimits kLimits{.entry = 128u << 10, .archive = 384u << 10};
  auto r = norvane::sagaexport::readArchive(path, "F_123_fuzz.zip", kLimits);
  // Every skip message names the archive, every invoice its entry.
  for (const auto& s : r.skipped)
    if (!s.starts_with("F_123_fuzz.zip")) std::abort();
  for (const auto& inv : r.invoices)
    if (!inv.SourceFile.starts_with("F_123_fuzz.zip > ")) std::abort();
  std::remove(path.c_str());
  return 0;
}
