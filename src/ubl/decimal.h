#pragma once
// Exact decimal numbers for invoice amounts, quantities and rates. Values are
// a sign, an arbitrary-precision integer coefficient and a count of decimal
// places, so nothing is ever rounded behind the caller's back: only `round`,
// `div` and the printing helpers that take a number of places round, and they
// round half away from zero.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace norvane::ubl {

class Decimal {
 public:
  // Zero.
  Decimal() = default;
  // An integer value (Decimal(100), Decimal(-3)).
  Decimal(int64_t v);  // NOLINT: implicit on purpose, `x * 100` reads naturally
  Decimal(int v) : Decimal(static_cast<int64_t>(v)) {}

  // The XML Schema decimal form: optional sign, digits with at most one ".",
  // at least one digit ("12", "-0.50", "+3.", ".5"); surrounding white space
  // is allowed. No exponents, no grouping, no comma. Fails with
  // "invalid decimal %q" (or "decimal %q is too long" past 400 characters).
  static core::Result<Decimal> parse(std::string_view text);

  // Number of decimal places the value carries (2 for "1.50").
  int scale() const { return scale_; }
  // -1, 0 or 1.
  int sign() const;
  bool isZero() const { return sign() == 0; }
  bool isNegative() const { return sign() < 0; }

  Decimal operator-() const;
  Decimal abs() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }

  // The quotient rounded half away from zero to `places` decimal places
  // (places >= 0). Fails with "division by zero".
  core::Result<Decimal> div(const Decimal& divisor, int places) const;

  // Rounded half away from zero to `places` decimal places (places >= 0):
  // 2.345 -> 2.35, -2.345 -> -2.35. The result carries exactly `places`
  // places (so round(2) of 3 is 3.00). A value with fewer places is only
  // extended, never changed.
  Decimal round(int places) const;
  // The same value without trailing zeros after the point (1.2500 -> 1.25).
  Decimal normalized() const;

  // Every place the value carries, without exponent: "1.2500", "-0.5", "10".
  // Zero never prints with a minus sign.
  std::string toString() const;
  // Rounded to `places` and printed with exactly that many decimals:
  // toFixed(2) of 1234.5 is "1234.50", of -5.005 is "-5.01".
  std::string toFixed(int places) const;
  // Rounded to `places` and printed without trailing zeros (and without the
  // point when nothing is left): toShort(3) of 1.2500 is "1.25", of 2.000 is
  // "2", toShort(2) of 19.00 is "19".
  std::string toShort(int places) const;

  // Numeric comparison: 1.5 == 1.50.
  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return compare(a, b) <=> 0;
  }

 private:
  static int compare(const Decimal& a, const Decimal& b);

  // Magnitude in base 1e9 limbs, least significant first, no leading zero
  // limbs (empty means zero).
  std::vector<uint32_t> mag_;
  bool neg_ = false;  // never set for zero
  int scale_ = 0;

  friend struct DecimalAccess;
};

}  // namespace norvane::ubl
