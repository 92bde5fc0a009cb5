// Creation times read in the Romanian zone, set through TZ by its zone name,
// which only the POSIX C library understands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "../../support/scoped_env.h"
#include "core/time.h"
#include "spv/calls.h"
#include "spv/message.h"

using namespace norvane;
using namespace norvane::spv;

namespace {

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_.emplace("TZ", "Europe/Bucharest");
    tzset();
  }
  void TearDown() override {
    zone_.reset();
    tzset();
  }
  std::optional<norvane::testutil::ScopedEnv> zone_;
};

TEST_F(LocalZone, ParseCreatedAtReadsLocalTime) {
  auto t = ParseCreatedAt("05.10.2023 14:11:08");
  ASSERT_TRUE(t) << t.error().text();
  // Bucharest is UTC+3 in October (summer time).
  EXPECT_EQ(core::formatRFC3339(*t), "2023-10-05T11:11:08Z");
  auto winter = ParseCreatedAt("15.01.2024 09:00:00");
  ASSERT_TRUE(winter);
  EXPECT_EQ(core::formatRFC3339(*winter), "2024-01-15T07:00:00Z");
  auto lt = core::toLocal(*t);
  EXPECT_EQ(lt.day, 5);
  EXPECT_EQ(lt.month, 10);
  EXPECT_EQ(lt.year, 2023);
  EXPECT_EQ(lt.hour, 14);
  EXPECT_EQ(lt.minute, 11);
  EXPECT_EQ(lt.second, 8);
}

TEST_F(LocalZone, ParseCreatedAtAcceptsOneDigitHourAndFraction) {
  auto a = ParseCreatedAt("29.02.2024 7:05:09");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(core::formatRFC3339(*a), "2024-02-29T05:05:09Z");
  auto b = ParseCreatedAt("29.02.2024 07:05:09.250");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(core::formatRFC3339(*b), "2024-02-29T05:05:09.25Z");
}

}  // namespace
