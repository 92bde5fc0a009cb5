// The poller's rules that need no service: windows of days, time limits,
// retry delays, and how listings and downloads are recognised.
#include <gtest/gtest.h>

#include "spv/calls.h"
#include "spv/message.h"
#include "spv/poller.h"

using namespace norvane;
using namespace norvane::spv;
using namespace std::chrono_literals;

namespace {

// Builds an instant from local wall-clock parts with seconds set to zero, so the cases below can
// place times on either side of local midnight.
core::SysTime local(int y, int mo, int d, int h, int mi) {
  return core::fromLocal(y, mo, d, h, mi, 0);
}

// The result follows the calendar day, not the elapsed time: two minutes across midnight give 59
// days, while an hour within one day gives 3. A last fetch of zero or below counts as never
// fetched, and the default is then clamped to 1..59, so 0 becomes 1 and 75 becomes 59.
TEST(PollWindow, DependsOnTheLastFetch) {
  auto now = local(2026, 3, 15, 0, 1);
  struct Case {
    const char* name;
    int64_t last;
    core::SysTime now;
    int defaultDays;
    int want;
  } cases[] = {
      {"never fetched, default 50", 0, now, 50, 50},
      {"never fetched, default 0", 0, now, 0, 1},
      {"never fetched, default 75", -5, now, 75, 59},
      {"never fetched, default 59", 0, now, 59, 59},
      {"yesterday 23:59, now 00:01", core::unixMillis(local(2026, 3, 14, 23, 59)), now, 50, 59},
      {"an hour ago today", core::unixMillis(local(2026, 3, 15, 9, 0)), local(2026, 3, 15, 10, 0), 50, 3},
      {"just now", core::unixMillis(local(2026, 3, 15, 10, 0)), local(2026, 3, 15, 10, 0), 50, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(pollWindowDays(c.last, c.now, c.defaultDays), c.want) << c.name;
}

// The values fit 45 s plus 2 s per day, capped at 180 s: 3 days give 45 + 6 = 51, while 100 days
// would give 245 and are cut.
TEST(PollWindow, SourceTimeoutGrowsWithTheWindow) {
  EXPECT_EQ(sourceTimeout(3), 51s);
  EXPECT_EQ(sourceTimeout(50), 145s);
  EXPECT_EQ(sourceTimeout(59), 163s);
  EXPECT_EQ(sourceTimeout(100), 180s);
}

TEST(DownloadRetry, DelaysDoubleUpTo32Minutes) {
  std::vector<int> got;
  for (int n = 0; n < 8; ++n) got.push_back(static_cast<int>(downloadRetryDelay(n).count()));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 8, 16, 32, 32, 32}));
}

// The five-byte marker may follow other bytes but must end within the first 1024: 1019 + 5 = 1024
// passes, 1020 + 5 = 1025 does not.
TEST(Download, OnlyAPDFIsADocument) {
  struct Case {
    std::string body;
    bool pdf;
  } cases[] = {
      {"%PDF-1.7\n...", true},
      {std::string(1019, ' ') + "%PDF-", true},
      {std::string(1020, ' ') + "%PDF-", false},
      {"<html><body>The requested URL was rejected.</body></html>", false},
      {"", false},
      {"%PDF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikePDF(c.body), c.pdf) << c.body.substr(0, 40);
}

// Both the comma-below and the cedilla forms of s and t fold to the plain letter, and a byte that
// is not UTF-8 passes through unchanged.
TEST(Listing, RomanianTextsAreComparedWithoutDiacritics) {
  EXPECT_EQ(foldRomanian("Nu există mesaje în ultimele 3 zile"), "nu exista mesaje in ultimele 3 zile");
  EXPECT_EQ(foldRomanian("ȘȚĂÎÂ şţ"), "staia st");
  EXPECT_EQ(foldRomanian("Nu exista mesaje"), "nu exista mesaje");
  EXPECT_EQ(foldRomanian("bad \xFF byte"), "bad \xFF byte");
}

TEST(Listing, InvalidUTF8IsReadAsReplacementCharacters) {
  std::string body = R"({"mesaje":[{"id":"1","detalii":"a)";
  // 0xC3 needs a continuation byte and 0x28 is a plain parenthesis, so only the first byte is
  // replaced and the parenthesis survives in the expected text.
  body += "\xC3\x28";  // a broken two-byte sequence
  body += R"(b"},{"id":"2","detalii":"ă"}],"titlu":"t)";
  body += "\xFF";
  body += R"("})";
  auto r = decodeMessagesResponse(body);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].Details, "a\xEF\xBF\xBD(b");
  EXPECT_EQ(r->Messages[1].Details, "ă");
  EXPECT_EQ(r->Title, "t\xEF\xBF\xBD");
  // Still a JSON decoder: broken syntax is an error.
  EXPECT_FALSE(decodeMessagesResponse("{\"mesaje\": [\xFF]}"));
}

}  // namespace
