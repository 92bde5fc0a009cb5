#pragma once
// The first pages the benchmarks ask for, as the messages screen asks for
// them (100 rows): unfiltered, texts found everywhere, rarely or nowhere,
// one company, one type, one period. Registered under each benchmark's own
// name for the call it measures.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive.h"

namespace norvane::bench {

struct PageSearch {
  const char* name;
  std::string query, cif, type, from, to;
};

inline std::vector<PageSearch> pageSearches() {
  return {
      {"unfiltered", "", "", "", "", ""},
      {"text_rare", "50000123", "", "", "", ""},
      {"text_everywhere", "factura", "", "", "", ""},
      {"text_wildcard", "id_incarcare=50000123", "", "", "", ""},
      {"one_letter", "a", "", "", "", ""},
      {"one_digit", "7", "", "", "", ""},
      {"one_letter_nowhere", "z", "", "", "", ""},
      {"two_letters_nowhere", "zq", "", "", "", ""},
      {"company", "", cifOf(17), "", "", ""},
      {"type", "", "", "RECIPISA", "", ""},
      {"month", "", "", "", "2025-03-01", "2025-03-31"},
      {"company_month", "", cifOf(17), "", "2025-03-01", "2025-03-31"},
      {"type_year", "", "", "DECIZIE", "2025-01-01", "2025-12-31"},
  };
}

// Registers `measure` once per search, as "page/<search>".
template <class Measure>
bool registerPages(Measure measure, int repetitions) {
  for (const PageSearch& s : pageSearches())
    benchmark::RegisterBenchmark((std::string("page/") + s.name).c_str(),
                                 [measure, s](benchmark::State& state) { measure(state, s); })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true);
  return true;
}

}  // namespace norvane::bench
