/*
 * Table tests for the rules that sort a party's tax and legal identifiers into a fiscal code and a
 * trade-register number, recognise the latter by its shape, and reduce fiscal codes to a form for
 * comparison.
 */
#include "ublparty/ublparty.h"

#include <gtest/gtest.h>

namespace norvane::ublparty {
namespace {

TEST(Identifiers, ChoosesCIFAndTradeRegisterNumber) {
  struct Case {
    const char* tax;
    const char* legal;
    const char* cif;
    const char* regCom;
  };
  // A legal ID shaped like a register number goes to regCom. Otherwise it stands in as the cif
  // when the tax ID is empty, and is dropped when it isn't.
  const Case cases[] = {
      {"RO123", "J40/1/2020", "RO123", "J40/1/2020"},
      {"", "12345678", "12345678", ""},
      {"", "J40/1/2020", "", "J40/1/2020"},
      {"RO123", "123", "RO123", ""},
      {"  RO123 ", "  j40/1/2020 ", "RO123", "j40/1/2020"},
      {"", "", "", ""},
      {"", " F12/3/2019", "", "F12/3/2019"},
      {"", "C1/2", "", "C1/2"},
      {"", "J401234", "J401234", ""},        // no slash: not a trade-register number
      {"", "X40/1/2020", "X40/1/2020", ""},  // wrong first letter
      {"RO 123", "RO123", "RO 123", ""},
      {"\xC2\xA0RO9\xC2\xA0", "", "RO9", ""},  // no-break spaces trimmed
  };
  for (const auto& c : cases) {
    auto [cif, regCom] = Identifiers(c.tax, c.legal);
    EXPECT_EQ(cif, c.cif) << c.tax << " | " << c.legal;
    EXPECT_EQ(regCom, c.regCom) << c.tax << " | " << c.legal;
  }
}

TEST(LooksLikeRegCom, FirstLetterAndSlash) {
  struct Case {
    const char* in;
    bool looks;
  };
  // Outer spaces are ignored and nothing need follow the slash, so "c/" passes.
  const Case cases[] = {
      {"J40/1234/2020", true}, {"f12/3/2019", true}, {"c/", true},         {" J1/2 ", true}, {"", false},
      {"   ", false},          {"J", false},         {"40/J/2020", false}, {"RO123", false}, {"/J40", false},
      {"j40\\1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeRegCom(c.in), c.looks) << c.in;
}

TEST(NormalizeCIF, ComparisonForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Separators go before the prefix is tested, so "r o1" gives "1". Just one leading RO is
  // removed: "roro1" gives "RO1".
  const Case cases[] = {
      {"ro 123.456-78", "12345678"}, {"RO", ""},    {"RO12345678", "12345678"}, {"12RO", "12RO"},
      {" 1-2.3 4 ", "1234"},         {"Ro 1", "1"}, {"roro1", "RO1"},           {"", ""},
      {"DK12345678", "DK12345678"},  {"r o1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCIF(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::ublparty
