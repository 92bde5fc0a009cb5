// Fills the message database in a configuration folder with the benchmarks'
// archive (bench/db/archive.h: 100,000 messages over 50 companies), so that
// the window can be measured over a full archive.
//   bench_fill_archive CONFIG_FOLDER      (e.g. $XDG_CONFIG_HOME/norvane)
#include <cstdio>

#include "archive.h"
#include "db/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG_FOLDER\n", argv[0]);
    return 2;
  }
  auto store = norvane::db::Store::NewStore(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open database: %s\n", store.error().text().c_str());
    return 1;
  }
  norvane::bench::fillArchive(**store);
  norvane::bench::labelCompanies(**store);
  if (auto st = (*store)->Close(); !st) {
    std::fprintf(stderr, "close database: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
