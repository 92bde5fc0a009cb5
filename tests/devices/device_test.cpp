/*
 * Pins down the values that give a device its identity, its shown name and its JSON form. Hashes
 * are compared with fixed hex strings, because a change in the hashing would give the same token a
 * new ID. Identity comes from the reader's name and the ATR, the shown name from a listed and a
 * status name, and the last test covers copying and serialisation.
 */
#include "devices/device.h"

#include <gtest/gtest.h>

using namespace norvane;
using namespace norvane::devices;

namespace {

// Takes unsigned char so that values above 0x7F can be listed without a narrowing error, and
// copies by range so that zero bytes are kept.
std::string bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

TEST(Fingerprint, Cases) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"abc"}, "686483805ac47ca14e03514f7481a7973b401762"},  // sha1("abc\0")
      {{"a", "b"}, "5b4085401e259f3918fb1701d3d9399c2c8cce73"},
      {{"b", "a"}, "5b4085401e259f3918fb1701d3d9399c2c8cce73"},  // order does not matter
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprintStrings(c.in), c.want) << ::testing::PrintToString(c.in);
  // The zero byte separates texts: "ab" alone differs from "a","b".
  EXPECT_NE(fingerprintStrings({"ab"}), fingerprintStrings({"a", "b"}));
}

TEST(DeriveDeviceID, KnownValueAndNormalisedReaderName) {
  std::string atr = bytes({0x3B, 0xD5, 0x18, 0xFF, 0x81, 0x91, 0xFE, 0x1F, 0xC3, 0x80, 0x73, 0xC8, 0x21, 0x10, 0x0A});
  const std::string want = "dab3aa20db997bcc866957c049d67880f374a2f4";
  for (const char* reader : {"virtual pcd 00 00", "Virtual PCD 00 00", "  VIRTUAL PCD 00 00\t\n"})
    EXPECT_EQ(deriveDeviceID(reader, atr), want) << reader;
  EXPECT_EQ(deriveDeviceID("reader", "SN123"), "3699ddc9ee708d98c222413293e1509680fe02f9");
  // Another reader, or other data, is another device.
  EXPECT_NE(deriveDeviceID("Virtual PCD 00 01", atr), want);
  // A trailing zero byte counts as data, so the ATR is hashed by its length and not as a C string.
  EXPECT_NE(deriveDeviceID("Virtual PCD 00 00", atr + bytes({0})), want);
  EXPECT_EQ(deriveDeviceID("x", "").size(), 40u);
}

TEST(DeriveFriendlyName, Cases) {
  struct Case {
    std::string listed, status, want;
  } cases[] = {
      {"Listed", "  From Status ", "From Status"},
      {"  Listed  ", "", "Listed"},
      {"   ", "", "USB Token"},
      {"", "", "USB Token"},
      {"Listed", "   ", "USB Token"},  // a blank status name is taken, and is empty
  };
  for (const auto& c : cases)
    EXPECT_EQ(deriveFriendlyName(c.listed, CardStatus{c.status, ""}), c.want) << c.listed << "|" << c.status;
}

TEST(Device, CloneIsIndependentAndJSONHasTheUIKeys) {
  Device d{"id1", "Reader", "HW", "3b00", "Friendly", core::SysTime{}};
  Device c = d.Clone();
  c.FriendlyName = "other";
  EXPECT_EQ(d.FriendlyName, "Friendly");

  nlohmann::json j = d;
  EXPECT_EQ(
      j.dump(),
      R"({"atr":"3b00","friendly_name":"Friendly","hardware_name":"HW","id":"id1","last_seen":"0001-01-01T00:00:00Z","reader":"Reader"})");
  // The fraction comes back as ".5", without padding zeros.
  d.LastSeen = *core::parseRFC3339("2026-12-15T10:04:05.5Z");
  j = d;
  EXPECT_EQ(j["last_seen"], "2026-12-15T10:04:05.5Z");
}

}  // namespace
