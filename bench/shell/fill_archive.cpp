// Fills the message database in a configuration folder with the benchmarks'
// archive (bench/db/archive.h: 100,000 messages over 50 companies unless
// told otherwise), so that the window can be measured over a full archive.
//   bench_fill_archive [--messages N] [--companies M] CONFIG_FOLDER
//   (e.g. $XDG_CONFIG_HOME/norvane; an accounting office: --messages 1000000 --companies 300)
#include <charconv>
#include <cstdio>
#include <string_view>

#include "archive.h"
#include "db/store.h"

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s [--messages N] [--companies M] CONFIG_FOLDER\n", self);
  return 2;
}

bool positive(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  norvane::bench::ArchiveShape shape;
  const char* folder = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--messages" || arg == "--companies") && i + 1 < argc) {
      if (!positive(argv[++i], arg == "--messages" ? shape.messages : shape.companies)) return usage(argv[0]);
    } else if (!folder && !arg.starts_with("--")) {
      folder = argv[i];
    } else {
      return usage(argv[0]);
    }
  }
  if (!folder) return usage(argv[0]);
  auto store = norvane::db::Store::NewStore(folder);
  if (!store) {
    std::fprintf(stderr, "open database: %s\n", store.error().text().c_str());
    return 1;
  }
  norvane::bench::fillArchive(**store, shape);
  norvane::bench::labelCompanies(**store, shape);
  if (auto st = (*store)->Close(); !st) {
    std::fprintf(stderr, "close database: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
