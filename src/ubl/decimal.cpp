/*
 * Exact decimal arithmetic on a sign, a magnitude and a scale: the value is the magnitude divided
 * by 10^scale, so -12.50 is 1250 with scale 2 and a minus. A magnitude is a list of base 10^9
 * limbs, lowest first, with no zero limb on top; zero is the empty list. The helpers work on
 * magnitudes alone, while the Decimal methods line up scales and choose signs. DecimalAccess::make
 * trims what it is given and takes the sign off zero.
 */
#include "ubl/decimal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/strings.h"

namespace norvane::ubl {

namespace {

using Mag = detail::Limbs;
// The largest power of ten that fits a uint32_t, so a limb holds exactly nine decimal digits, and
// the product of two limbs fits a uint64_t with room for carries.
constexpr uint32_t kBase = 1000000000u;
constexpr int kBaseDigits = 9;
constexpr uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Longest number text accepted: real amounts have a few dozen digits; this
// keeps a hostile document from making every operation quadratic in size.
constexpr size_t kMaxTextLength = 400;
// Largest number of places `round` and `div` work to.
constexpr int kMaxPlaces = 1000;

void trimMag(Mag& m) {
  while (!m.empty() && m.back() == 0) m.pop_back();
}

// Relies on both being trimmed: then more limbs means larger, and equal lengths are decided by the
// highest limb that differs.
int cmpMag(const Mag& a, const Mag& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Mag addMag(const Mag& a, const Mag& b) {
  Mag r;
  r.reserve(std::max(a.size(), b.size()) + 1);
  uint64_t carry = 0;
  // A carry past the last limb gets one more round: {999999999} + {1} gives {0, 1}.
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    uint64_t s = carry;
    if (i < a.size()) s += a[i];
    if (i < b.size()) s += b[i];
    r.push_back(static_cast<uint32_t>(s % kBase));
    carry = s / kBase;
  }
  trimMag(r);
  return r;
}

// a - b with a >= b.
Mag subMag(const Mag& a, const Mag& b) {
  Mag r(a);
  int64_t borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    int64_t d = static_cast<int64_t>(r[i]) - borrow - (i < b.size() ? static_cast<int64_t>(b[i]) : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += kBase;
    r[i] = static_cast<uint32_t>(d);
  }
  trimMag(r);
  return r;
}

void mulSmallInPlace(Mag& m, uint32_t f) {
  uint64_t carry = 0;
  for (auto& limb : m) {
    uint64_t p = static_cast<uint64_t>(limb) * f + carry;
    limb = static_cast<uint32_t>(p % kBase);
    carry = p / kBase;
  }
  if (carry) m.push_back(static_cast<uint32_t>(carry));
  trimMag(m);
}

Mag mulMag(const Mag& a, const Mag& b) {
  if (a.empty() || b.empty()) return {};
  std::vector<uint64_t> acc(a.size() + b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // Slot, carry and both factors are below 10^9, so the sum is at most 10^18 - 1 and cannot
      // overflow.
      uint64_t cur = acc[i + j] + static_cast<uint64_t>(a[i]) * b[j] + carry;
      acc[i + j] = cur % kBase;
      carry = cur / kBase;
    }
    size_t k = i + b.size();
    while (carry) {
      uint64_t cur = acc[k] + carry;
      acc[k] = cur % kBase;
      carry = cur / kBase;
      ++k;
    }
  }
  Mag r(acc.begin(), acc.end());
  trimMag(r);
  return r;
}

// m * 10^k.
Mag scaleUp(Mag m, int k) {
  if (m.empty() || k <= 0) return m;
  // Each zero limb put at the low end multiplies by 10^9, and one small factor does the rest: k =
  // 11 inserts one limb and multiplies by 100.
  m.insert(m.begin(), static_cast<size_t>(k / kBaseDigits), 0u);
  if (k % kBaseDigits) mulSmallInPlace(m, kPow10[k % kBaseDigits]);
  return m;
}

std::string toDigits(const Mag& m) {
  if (m.empty()) return "0";
  char top[10];
  size_t topLen = 0;
  for (uint32_t v = m.back(); v; v /= 10) top[topLen++] = static_cast<char>('0' + v % 10);
  std::string s;
  s.reserve(topLen + (m.size() - 1) * kBaseDigits);
  while (topLen) s.push_back(top[--topLen]);
  for (size_t i = m.size() - 1; i-- > 0;) {
    // Limbs below the top keep their leading zeros: {5, 1} is 1000000005, not 15.
    char limb[kBaseDigits];
    uint32_t v = m[i];
    for (int k = kBaseDigits - 1; k >= 0; --k, v /= 10) limb[k] = static_cast<char>('0' + v % 10);
    s.append(limb, kBaseDigits);
  }
  return s;
}

// Decimal digits only.
Mag fromDigits(std::string_view digits) {
  Mag m;
  for (size_t end = digits.size(); end > 0;) {
    size_t begin = end >= static_cast<size_t>(kBaseDigits) ? end - kBaseDigits : 0;
    uint32_t limb = 0;
    for (size_t i = begin; i < end; ++i) limb = limb * 10 + static_cast<uint32_t>(digits[i] - '0');
    m.push_back(limb);
    end = begin;
  }
  trimMag(m);
  return m;
}

// Quotient and remainder of n / d (d not zero), by long division over the
// decimal digits of n.
std::pair<Mag, Mag> divModMag(const Mag& n, const Mag& d) {
  if (cmpMag(n, d) < 0) return {Mag{}, n};
  if (d.size() == 1) {
    Mag q(n.size(), 0);
    uint64_t rem = 0;
    for (size_t i = n.size(); i-- > 0;) {
      // rem is below d[0] and so below 10^9: cur fits 64 bits and each quotient fits a limb.
      uint64_t cur = rem * kBase + n[i];
      q[i] = static_cast<uint32_t>(cur / d[0]);
      rem = cur % d[0];
    }
    trimMag(q);
    Mag r;
    if (rem) r.push_back(static_cast<uint32_t>(rem));
    return {q, r};
  }
  std::string digits = toDigits(n);
  std::string qdigits;
  qdigits.reserve(digits.size());
  Mag rem;
  // Bring down one digit, then count how often d fits. rem < d holds before each step, so 10 * rem
  // + 9 < 10 * d and q is a single digit. Leading zeros of the quotient vanish in fromDigits.
  for (char c : digits) {
    mulSmallInPlace(rem, 10);
    if (c != '0') rem = addMag(rem, Mag{static_cast<uint32_t>(c - '0')});
    int q = 0;
    while (cmpMag(rem, d) >= 0) {
      rem = subMag(rem, d);
      ++q;
    }
    qdigits.push_back(static_cast<char>('0' + q));
  }
  return {fromDigits(qdigits), rem};
}

bool isXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

struct DecimalAccess {
  static Decimal make(Mag mag, bool neg, int scale) {
    Decimal d;
    trimMag(mag);
    // Zero loses its sign, so "-0.00" prints as 0.00; its scale is kept.
    d.neg_ = neg && !mag.empty();
    d.mag_ = std::move(mag);
    d.scale_ = scale;
    return d;
  }
  static const Mag& mag(const Decimal& d) { return d.mag_; }
  static bool neg(const Decimal& d) { return d.neg_; }
};

Decimal::Decimal(int64_t v) {
  neg_ = v < 0;
  // Through unsigned so that the most negative value does not overflow.
  uint64_t u = neg_ ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (u) {
    mag_.push_back(static_cast<uint32_t>(u % kBase));
    u /= kBase;
  }
}

core::Result<Decimal> Decimal::parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  if (s.size() > kMaxTextLength) {
    return core::failf("decimal {} is too long", core::quote(text.substr(0, 40)));
  }
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  int scale = 0;
  bool point = false;
  // Accepts "5." and ".5", but not a lone ".", a second point, an exponent or inner spaces. Zeros
  // at the end count toward the scale, so "1.50" keeps scale 2.
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      ++digits;
      if (point) ++scale;
    } else {
      return core::failf("invalid decimal {}", core::quote(text));
    }
  }
  if (digits == 0) return core::failf("invalid decimal {}", core::quote(text));
  // The digits straight into limbs, from the last one.
  Mag mag;
  mag.reserve(digits / kBaseDigits + 1);
  uint32_t limb = 0;
  int filled = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '.') continue;
    // `filled` is the digit's place inside the limb: "1234567890" gives {234567890, 1}.
    limb += static_cast<uint32_t>(s[i] - '0') * kPow10[filled];
    if (++filled == kBaseDigits) {
      mag.push_back(limb);
      limb = 0;
      filled = 0;
    }
  }
  if (filled) mag.push_back(limb);
  return DecimalAccess::make(std::move(mag), neg, scale);
}

int Decimal::sign() const {
  if (mag_.empty()) return 0;
  return neg_ ? -1 : 1;
}

Decimal Decimal::operator-() const {
  return DecimalAccess::make(mag_, !neg_, scale_);
}

Decimal Decimal::abs() const {
  return DecimalAccess::make(mag_, false, scale_);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  // Both sides go to the larger scale: 1.5 + 0.25 becomes 150 + 25 = 175 at scale 2. With unlike
  // signs the smaller magnitude is taken from the larger, as subMag requires, and the larger one's
  // sign wins.
  int scale = std::max(a.scale_, b.scale_);
  Mag ma = scaleUp(a.mag_, scale - a.scale_);
  Mag mb = scaleUp(b.mag_, scale - b.scale_);
  if (a.neg_ == b.neg_) return DecimalAccess::make(addMag(ma, mb), a.neg_, scale);
  int c = cmpMag(ma, mb);
  if (c == 0) return DecimalAccess::make({}, false, scale);
  if (c > 0) return DecimalAccess::make(subMag(ma, mb), a.neg_, scale);
  return DecimalAccess::make(subMag(mb, ma), b.neg_, scale);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  return a + (-b);
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  // Scales add up without rounding: 0.5 * 0.25 is 5 * 25 at scale 3, or 0.125.
  return DecimalAccess::make(mulMag(a.mag_, b.mag_), a.neg_ != b.neg_, a.scale_ + b.scale_);
}

core::Result<Decimal> Decimal::div(const Decimal& divisor, int places) const {
  if (divisor.isZero()) return core::failf("division by zero");
  places = std::clamp(places, 0, kMaxPlaces);
  // this / divisor * 10^places = (A * 10^e) / B with e = places + sb - sa.
  int e = places + divisor.scale_ - scale_;
  // 2 / 3 to two places: e = 2, n = 200, d = 3, q = 66, r = 2; twice 2 reaches 3, so q becomes 67
  // and the result 0.67. A negative e scales the divisor up instead, so no digit is lost before
  // the division.
  Mag n = scaleUp(mag_, std::max(e, 0));
  Mag d = scaleUp(divisor.mag_, std::max(-e, 0));
  auto [q, r] = divModMag(n, d);
  // Half away from zero: up when the remainder is at least half the divisor.
  Mag twice = addMag(r, r);
  if (cmpMag(twice, d) >= 0) q = addMag(q, Mag{1});
  return DecimalAccess::make(std::move(q), neg_ != divisor.neg_, places);
}

Decimal Decimal::round(int places) const {
  places = std::clamp(places, 0, kMaxPlaces);
  if (places >= scale_) return DecimalAccess::make(scaleUp(mag_, places - scale_), neg_, places);
  // Drop the last `drop` digits; the first dropped digit decides.
  const size_t drop = static_cast<size_t>(scale_ - places);
  // Digit `pos` counted from the lowest as 0; past the top it reads as 0.
  auto digitAt = [&](size_t pos) -> uint32_t {
    size_t limb = pos / kBaseDigits;
    return limb < mag_.size() ? mag_[limb] / kPow10[pos % kBaseDigits] % 10 : 0;
  };
  bool up = digitAt(drop - 1) >= 5;
  Mag m;
  const size_t whole = drop / kBaseDigits;
  // 12.345 to one place: drop = 2, the first dropped digit is 4, 12345 / 100 = 123, so 12.3. When
  // all limbs are dropped m stays empty and `up` alone decides: 0.999999999 to zero places gives
  // 1.
  if (whole < mag_.size()) {
    m.assign(mag_.begin() + static_cast<std::ptrdiff_t>(whole), mag_.end());
    if (uint32_t unit = kPow10[drop % kBaseDigits]; unit > 1) {
      uint64_t rem = 0;
      for (size_t i = m.size(); i-- > 0;) {
        uint64_t cur = rem * kBase + m[i];
        m[i] = static_cast<uint32_t>(cur / unit);
        rem = cur % unit;
      }
      trimMag(m);
    }
  }
  if (up) m = addMag(m, Mag{1});
  return DecimalAccess::make(std::move(m), neg_, places);
}

// Strips zeros after the point, never before it: 120.500 becomes 120.5 and 100 stays 100.
Decimal Decimal::normalized() const {
  if (mag_.empty()) return Decimal();
  Mag m = mag_;
  int scale = scale_;
  size_t zeroLimbs = 0;
  while (scale - static_cast<int>(zeroLimbs) * kBaseDigits >= kBaseDigits && m[zeroLimbs] == 0) ++zeroLimbs;
  // With whole zero limbs gone, either fewer than nine places remain or the lowest limb is not
  // zero, so the digit loop below ends within that limb and `strip` is at most 8.
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(zeroLimbs));
  scale -= static_cast<int>(zeroLimbs) * kBaseDigits;
  int strip = 0;
  for (uint32_t low = m[0]; strip < scale && low % 10 == 0; low /= 10) ++strip;
  if (strip) {
    uint32_t unit = kPow10[strip];
    uint64_t rem = 0;
    for (size_t i = m.size(); i-- > 0;) {
      uint64_t cur = rem * kBase + m[i];
      m[i] = static_cast<uint32_t>(cur / unit);
      rem = cur % unit;
    }
    scale -= strip;
  }
  return DecimalAccess::make(std::move(m), neg_, scale);
}

std::string Decimal::toString() const {
  std::string digits = toDigits(mag_);
  size_t scale = static_cast<size_t>(scale_);
  // Pads so that a digit stands before the point: magnitude 5 at scale 3 becomes 0005, then 0.005.
  if (digits.size() < scale + 1) digits.insert(0, scale + 1 - digits.size(), '0');
  if (scale > 0) digits.insert(digits.size() - scale, 1, '.');
  if (neg_) digits.insert(0, 1, '-');
  return digits;
}

std::string Decimal::toFixed(int places) const {
  return round(places).toString();
}

// Rounds, then drops trailing zeros: 7.10 at two places gives 7.1, where toFixed gives 7.10.
std::string Decimal::toShort(int places) const {
  return round(places).normalized().toString();
}

// Compares values, not spellings, so 1.5 equals 1.50. For two negatives the order of the
// magnitudes is reversed.
int Decimal::compare(const Decimal& a, const Decimal& b) {
  int sa = a.sign(), sb = b.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int scale = std::max(a.scale_, b.scale_);
  int c = cmpMag(scaleUp(a.mag_, scale - a.scale_), scaleUp(b.mag_, scale - b.scale_));
  return sa < 0 ? -c : c;
}

}  // namespace norvane::ubl
