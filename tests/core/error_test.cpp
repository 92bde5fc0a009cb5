/*
 * Checks errors that carry text, a cause, an identity and a code. Wrapping puts context before the
 * cause's text, while is() looks through the wrapping for a sentinel by identity, so equal text is
 * not enough to match.
 */
#include "core/error.h"

#include <gtest/gtest.h>

using namespace norvane::core;

namespace {
const Error ErrFixed = Error::sentinel("pkcs11 pin incorrect");
const Error ErrOther = Error::sentinel("pkcs11 pin incorrect");  // same text, other identity
}  // namespace

TEST(Error, WrapBuildsContextColonCause) {
  Error base("connection refused");
  Error e = wrapf(base, "parse config {}", "/tmp/x.json");
  EXPECT_EQ(e.text(), "parse config /tmp/x.json: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "connection refused");
}

TEST(Error, IdentityNotText) {
  Error wrapped = Error::wrap("open session", Error::wrap("login", ErrFixed));
  EXPECT_TRUE(wrapped.is(ErrFixed));
  EXPECT_FALSE(wrapped.is(ErrOther));
  EXPECT_FALSE(Error("pkcs11 pin incorrect").is(ErrFixed));
  EXPECT_TRUE(ErrFixed.same(ErrFixed));
  // same() compares the outer error alone, whereas is() also searches the causes.
  EXPECT_FALSE(wrapped.same(ErrFixed));
  Error copy = ErrFixed;
  EXPECT_TRUE(copy.same(ErrFixed));
}

TEST(Error, CodeTravelsWithIdentity) {
  // Gives a changed copy that keeps the identity; ErrFixed itself still has code 0.
  Error withStatus = ErrFixed.withCode(503);
  EXPECT_TRUE(withStatus.is(ErrFixed));
  // The outer error has no code of its own and reports that of its cause.
  EXPECT_EQ(Error::wrap("listing", withStatus).code(), 503);
  EXPECT_EQ(ErrFixed.code(), 0);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return failf("bad value {}", 3);
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false));
  EXPECT_EQ(f(false).error().text(), "bad value 3");
  EXPECT_EQ(fmt::format("{}", f(false).error()), "bad value 3");
}
