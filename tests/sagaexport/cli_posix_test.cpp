// File names only POSIX systems have: any bytes but '/' and NUL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"

using namespace norvane;
using namespace norvane::sagaexport::clitest;

namespace {

TEST_F(CliTest, NamesThatAreNotUTF8StillGiveOneJSONLine) {
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "a.xml", fixtures::xml(fixtures::Doc{})));
  // In UTF-8 the byte E3 opens a three-byte sequence, but a dot follows, so the name is ill-formed
  // and the byte is reported as U+FFFD.
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "factur\xE3.xml", "nope"));
  auto r = run({"saga", core::pathToUtf8(root_ / "in")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The parser also throws on ill-formed UTF-8, so the raw byte copied to the output would fail
  // here.
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["warnings"]["skippedFiles"].size(), 1u);
  EXPECT_TRUE(j["warnings"]["skippedFiles"][0].get<std::string>().starts_with("factur\uFFFD.xml: "));
  EXPECT_TRUE(fs::exists(core::pathFromUtf8(j["caleSaga"].get<std::string>())));
}

}  // namespace
