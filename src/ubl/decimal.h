#pragma once
// Exact decimal numbers for invoice amounts, quantities and rates. Values are
// a sign, an arbitrary-precision integer coefficient and a count of decimal
// places, so nothing is ever rounded behind the caller's back: only `round`,
// `div` and the printing helpers that take a number of places round, and they
// round half away from zero.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::ubl {

namespace detail {

// The base-1e9 limbs of a magnitude, least significant first: a few inline
// (every amount of up to 36 digits), more on the heap. Invoices carry
// dozens of numbers, so this keeps reading and copying them off the heap.
class Limbs {
 public:
  Limbs() noexcept {}
  Limbs(std::size_t n, uint32_t v) {
    reserve(n);
    std::fill_n(data(), n, v);
    size_ = static_cast<uint32_t>(n);
  }
  template <class It>
  Limbs(It first, It last) {
    reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(static_cast<uint32_t>(*first));
  }
  Limbs(std::initializer_list<uint32_t> values) : Limbs(values.begin(), values.end()) {}
  Limbs(const Limbs& o) { copyFrom(o); }
  Limbs(Limbs&& o) noexcept { take(o); }
  Limbs& operator=(const Limbs& o) {
    if (this != &o) {
      size_ = 0;
      copyFrom(o);
    }
    return *this;
  }
  Limbs& operator=(Limbs&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Limbs() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t* begin() { return data(); }
  uint32_t* end() { return data() + size_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size_; }
  uint32_t& operator[](std::size_t i) { return data()[i]; }
  uint32_t operator[](std::size_t i) const { return data()[i]; }
  uint32_t back() const { return data()[size_ - 1]; }
  void pop_back() { --size_; }
  void push_back(uint32_t v) {
    if (size_ == cap_) reserve(std::size_t{cap_} * 2);
    data()[size_++] = v;
  }
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    auto* grown = new uint32_t[n];
    std::copy_n(data(), size_, grown);
    release();
    heap_ = grown;
    cap_ = static_cast<uint32_t>(n);
  }
  // `count` copies of `v` before `pos`.
  void insert(const uint32_t* pos, std::size_t count, uint32_t v) {
    auto at = static_cast<std::size_t>(pos - data());
    reserve(size_ + count);
    uint32_t* d = data();
    std::copy_backward(d + at, d + size_, d + size_ + count);
    std::fill_n(d + at, count, v);
    size_ += static_cast<uint32_t>(count);
  }
  void assign(const uint32_t* first, const uint32_t* last) {
    size_ = 0;
    reserve(static_cast<std::size_t>(last - first));
    std::copy(first, last, data());
    size_ = static_cast<uint32_t>(last - first);
  }
  void erase(const uint32_t* first, const uint32_t* last) {
    uint32_t* d = data();
    auto from = static_cast<std::size_t>(first - d), to = static_cast<std::size_t>(last - d);
    std::copy(d + to, d + size_, d + from);
    size_ -= static_cast<uint32_t>(to - from);
  }

 private:
  static constexpr uint32_t kInline = 4;
  bool onHeap() const { return cap_ > kInline; }
  uint32_t* data() { return onHeap() ? heap_ : inline_; }
  const uint32_t* data() const { return onHeap() ? heap_ : inline_; }
  void copyFrom(const Limbs& o) {
    reserve(o.size_);
    std::copy_n(o.data(), o.size_, data());
    size_ = o.size_;
  }
  void take(Limbs& o) noexcept {
    if (o.onHeap()) {
      heap_ = o.heap_;
      cap_ = o.cap_;
      o.cap_ = kInline;
    } else {
      std::copy_n(o.inline_, o.size_, inline_);
      cap_ = kInline;
    }
    size_ = o.size_;
    o.size_ = 0;
  }
  void release() noexcept {
    if (onHeap()) delete[] heap_;
    cap_ = kInline;
  }

  union {
    uint32_t inline_[kInline] = {};
    uint32_t* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

}  // namespace detail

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
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return compare(a, b) <=> 0; }

 private:
  static int compare(const Decimal& a, const Decimal& b);

  // Magnitude in base 1e9 limbs, least significant first, no leading zero
  // limbs (empty means zero).
  detail::Limbs mag_;
  bool neg_ = false;  // never set for zero
  int scale_ = 0;

  friend struct DecimalAccess;
};

}  // namespace norvane::ubl
