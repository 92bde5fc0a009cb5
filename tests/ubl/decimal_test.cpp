/*
 * Checks decimal arithmetic against fixed texts, then against 128-bit integers. A typical check
 * parses literals through one helper, runs an operation and compares the printed result digit for
 * digit, so trailing zeros, and with them the scale, are tested too. The random test gets its
 * expected answers from printing and power helpers that use nothing of the class under test.
 */
#include "ubl/decimal.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace norvane::ubl {
namespace {

// A literal that does not parse fails the test but yields a default Decimal, so the remaining
// checks still run.
Decimal D(std::string_view s) {
  auto d = Decimal::parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(DecimalParse, AcceptsSchemaDecimals) {
  struct Case {
    const char* in;
    const char* printed;
  };
  // Printing keeps the scale as written but not the spelling: "007.10" loses its leading zeros and
  // keeps the last one, and a zero loses its sign.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.000", "0.000"},
      {"+1.50", "1.50"},
      {".5", "0.5"},
      {"5.", "5"},
      {" \t12.30 \n", "12.30"},
      {"007.10", "7.10"},
      {"-625743.54", "-625743.54"},
      {"0.1212", "0.1212"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).toString(), c.printed) << c.in;
}

TEST(DecimalParse, RejectsOtherForms) {
  // The literal with "1" on its own line is split because a hex escape takes every hex digit after
  // it: "\xA01" would be one escape too large for a char.
  for (const char* in : {"", "  ", "-", "+", ".", "1.2.3", "1,5", "1e5", "abc", "--1", "1 000", "0x10", "12a",
                         "\xC2\xA0"
                         "1",
                         "\xD9\xA1"}) {
    auto d = Decimal::parse(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_NE(d.error().text().find("invalid decimal"), std::string::npos) << d.error().text();
  }
  // Every character is a valid digit here, so only the length can be the reason for refusal.
  auto tooLong = Decimal::parse(std::string(500, '9'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().text().find("too long"), std::string::npos);
}

TEST(DecimalRound, HalfAwayFromZero) {
  struct Case {
    const char* in;
    int places;
    const char* fixed;
  };
  // Ties tell the rounding rules apart: half-to-even would turn 2.345 into 2.34, and rounding half
  // up would turn -2.345 into -2.34. 2.344999 must be judged in one step, since rounding it to
  // 2.345 first would end at 2.35.
  const Case cases[] = {
      {"2.345", 2, "2.35"},
      {"-2.345", 2, "-2.35"},
      {"-5.005", 2, "-5.01"},
      {"2.344999", 2, "2.34"},
      {"0.005", 2, "0.01"},
      {"-0.004", 2, "0.00"},  // no negative zero
      {"9.995", 2, "10.00"},
      {"999999999.9995", 3, "1000000000.000"},  // carry across the limb boundary
      {"0.33333", 3, "0.333"},
      {"1.0005", 3, "1.001"},
      {"10", 4, "10.0000"},
      {"1234.5", 2, "1234.50"},
      {"0.4", 0, "0"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"0.12345678901234565", 16, "0.1234567890123457"},
      {"-0.12345678901234565", 16, "-0.1234567890123457"},
      {"0.12345678901234564", 16, "0.1234567890123456"},
      {"1", 16, "1.0000000000000000"},
      {"0.00000000000000005", 16, "0.0000000000000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.in).toFixed(c.places), c.fixed) << c.in << " at " << c.places;
    // The scale becomes the requested one even when digits are added: "10" at 4 places has scale
    // 4.
    EXPECT_EQ(D(c.in).round(c.places).scale(), c.places);
  }
}

TEST(DecimalPrint, ShortFormDropsTrailingZeros) {
  struct Case {
    const char* in;
    int places;
    const char* shortForm;
  };
  const Case cases[] = {
      {"19.00", 2, "19"},      {"1500.50", 2, "1500.5"}, {"2.000", 3, "2"},  {"1.2500", 3, "1.25"},
      {"0.33333", 3, "0.333"}, {"1.0005", 3, "1.001"},   {"-0.001", 2, "0"}, {"100.000", 3, "100"},
      {"0", 2, "0"},           {"-6.3327", 2, "-6.33"},  {"10", 2, "10"},    {"0.0045", 2, "0"},
  };
  // Rounding comes before the zeros are dropped: 0.0045 at 2 places is 0.00, then "0".
  for (const auto& c : cases) EXPECT_EQ(D(c.in).toShort(c.places), c.shortForm) << c.in;
  EXPECT_EQ(D("1.2500").normalized().toString(), "1.25");
  EXPECT_EQ(D("1200").normalized().toString(), "1200");
  EXPECT_EQ(D("-0.000").normalized().toString(), "0");
}

TEST(DecimalArithmetic, KnownResults) {
  EXPECT_EQ((D("0.1") + D("0.2")).toString(), "0.3");
  EXPECT_EQ((D("999999999") + D("1")).toString(), "1000000000");
  EXPECT_EQ((D("1") - D("1.001")).toString(), "-0.001");
  // A sum keeps the larger scale of its operands, even when it is zero.
  EXPECT_EQ((D("-1.5") + D("1.5")).toString(), "0.0");
  EXPECT_EQ((D("-1.5") - D("1.25")).toString(), "-2.75");
  EXPECT_EQ((D("1000000000") - D("0.000000001")).toString(), "999999999.999999999");
  EXPECT_EQ((D("123456789.123456789") * D("987654321.987654321")).toString(), "121932631356500531.347203169112635269");
  // A product's scale is the sum of both scales, so -2.5 * 4 keeps one place.
  EXPECT_EQ((D("-2.5") * D("4")).toString(), "-10.0");
  EXPECT_EQ((D("-2.5") * D("0")).toString(), "0.0");
  EXPECT_EQ((-D("3.10")).toString(), "-3.10");
  EXPECT_EQ(D("-3.10").abs().toString(), "3.10");
  // The magnitude of the lowest int64_t is one more than the highest, so it cannot be negated
  // within that type.
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::min()).toString(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::max()).toString(), "9223372036854775807");
  EXPECT_EQ((D("33.33") * 19).toString(), "633.27");
}

TEST(DecimalArithmetic, DivisionRoundsAtTheGivenPlaces) {
  struct Case {
    const char* a;
    const char* b;
    int places;
    const char* q;
  };
  // The quotient has exactly the given places: 1/8 is 0.125, a tie at 2 places, and gives 0.13,
  // while 7/7 at 0 places prints no point.
  const Case cases[] = {
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 2, "-0.67"},
      {"2", "-3", 2, "-0.67"},
      {"-2", "-3", 2, "0.67"},
      {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},
      {"633.27", "100", 16, "6.3327000000000000"},
      {"0.45", "100", 16, "0.0045000000000000"},
      {"12345678901234567890", "1234567890123", 5, "10000000.00000"},
      {"1", "0.0003", 0, "3333"},
      {"0.000001", "1000000", 16, "0.0000000000010000"},
      {"7", "7", 0, "1"},
  };
  for (const auto& c : cases) {
    auto q = D(c.a).div(D(c.b), c.places);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->toString(), c.q) << c.a << " / " << c.b;
  }
  auto byZero = D("1").div(D("0.00"), 2);
  ASSERT_FALSE(byZero.has_value());
  EXPECT_EQ(byZero.error().text(), "division by zero");
}

TEST(DecimalCompare, NumericOrder) {
  // Equality goes by value, although the two sides print differently.
  EXPECT_EQ(D("1.5"), D("1.50"));
  EXPECT_EQ(D("0"), D("-0.00"));
  EXPECT_LT(D("-1"), D("0"));
  EXPECT_LT(D("0"), D("0.001"));
  EXPECT_LT(D("-2"), D("-1.5"));
  EXPECT_LT(D("999999999.9"), D("1000000000"));
  EXPECT_GT(D("10"), D("9.99999999999"));
  EXPECT_TRUE(D("0.000").isZero());
  EXPECT_EQ(D("-0.01").sign(), -1);
}

// Values of up to 18 digits and 9 places checked against 128-bit integers,
// so that the multi-limb paths are exercised with known answers.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Prints v / 10^scale. Zeros are padded on the left so that a digit stands before the point: v =
// -5 at scale 3 becomes "0005", then "0.005", then "-0.005".
std::string print128(i128 v, int scale) {
  bool neg = v < 0;
  u128 u = neg ? static_cast<u128>(-v) : static_cast<u128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u);
  if (static_cast<int>(digits.size()) < scale + 1)
    digits.insert(0, static_cast<size_t>(scale + 1) - digits.size(), '0');
  if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), 1, '.');
  bool zero = digits.find_first_not_of("0.") == std::string::npos;
  return (neg && !zero ? "-" : "") + digits;
}

// Fits for n up to 38; i128 ends near 1.7 * 10^38.
i128 pow10(int n) {
  i128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

TEST(DecimalArithmetic, AgreesWithWideIntegers) {
  // The fixed seed repeats the same cases on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int64_t> coef(-999999999999999999, 999999999999999999);
  std::uniform_int_distribution<int> scale(0, 9);
  std::uniform_int_distribution<int> places(0, 12);
  for (int i = 0; i < 3000; ++i) {
    int64_t ca = coef(rng), cb = coef(rng);
    if (i % 3 == 0) ca /= 1000000000;  // mix one-limb and two-limb values
    int sa = scale(rng), sb = scale(rng);
    Decimal a = D(print128(ca, sa));
    Decimal b = D(print128(cb, sb));
    int s = std::max(sa, sb);
    // Brings both coefficients to the larger scale, so that they add and compare as integers: 1.5
    // and 2.25 become 150 and 225 at s = 2, and their sum 375 prints as "3.75".
    i128 A = static_cast<i128>(ca) * pow10(s - sa), B = static_cast<i128>(cb) * pow10(s - sb);
    ASSERT_EQ((a + b).toString(), print128(A + B, s));
    ASSERT_EQ((a - b).toString(), print128(A - B, s));
    ASSERT_EQ((a * b).toString(), print128(static_cast<i128>(ca) * cb, sa + sb));
    ASSERT_EQ(a < b, A < B);
    ASSERT_EQ(a == b, A == B);
    // a / b at p places: round(ca * 10^(p + sb - sa) / cb), half away from zero.
    int p = places(rng);
    // For 1 / 8 at p = 2, e is 2, so n = 100 and d = 8 give q = 12 and r = 4; twice 4 reaches 8,
    // so q becomes 13, "0.13". A negative e scales the divisor instead, so no digit is lost before
    // rounding.
    int e = p + sb - sa;
    // The coefficient is below 10^18, so with e at most 20 the product stays below 10^38.
    if (cb != 0 && e <= 20) {  // beyond that the reference itself would overflow
      i128 n = static_cast<i128>(ca) * (e > 0 ? pow10(e) : 1);
      i128 d = static_cast<i128>(cb) * (e < 0 ? pow10(-e) : 1);
      i128 q = n / d, r = n % d;
      if (r < 0) r = -r;
      i128 ad = d < 0 ? -d : d;
      // The sign comes from n and d because q may have been cut to 0: 2 / -3 at 0 places has q = 0
      // and must become -1.
      if (2 * r >= ad) q += ((n < 0) != (d < 0)) ? -1 : 1;
      ASSERT_EQ(a.div(b, p)->toString(), print128(q, p)) << a.toString() << " / " << b.toString() << " @" << p;
    }
    // Rounding against integer division by a power of ten.
    int rp = places(rng);
    // Only a place count below the scale drops digits; otherwise there is nothing to round.
    if (rp < sa) {
      i128 unit = pow10(sa - rp);
      i128 q = ca / unit, r = ca % unit;
      // For -2.345 at 2 places, unit is 10, q is -234 and r is -5; twice 5 reaches 10, so q moves
      // away from zero to -235, "-2.35".
      if ((r < 0 ? -r : r) * 2 >= unit) q += ca < 0 ? -1 : 1;
      ASSERT_EQ(a.toFixed(rp), print128(q, rp)) << a.toString() << " @" << rp;
    }
  }
}

}  // namespace
}  // namespace norvane::ubl
