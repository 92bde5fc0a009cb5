// File names only Windows has: UTF-16 that is not well formed (a lone
// surrogate), which no UTF-8 text can spell.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"

using namespace norvane;
using namespace norvane::sagaexport::clitest;

namespace {

TEST_F(CliTest, NamesThatAreNotWellFormedUTF16StillGiveOneJSONLine) {
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "a.xml", fixtures::xml(fixtures::Doc{})));
  {
    std::ofstream odd(root_ / "in" / std::wstring(L"factur\xD800.xml"));
    // Wine keeps names as UTF-8 on the Linux file system, which cannot hold one.
    if (!(odd << "nope")) GTEST_SKIP() << "this file system takes no ill-formed UTF-16 names";
  }
  auto r = run({"saga", core::pathToUtf8(root_ / "in")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["warnings"]["skippedFiles"].size(), 1u);
  EXPECT_TRUE(j["warnings"]["skippedFiles"][0].get<std::string>().starts_with("factur\uFFFD.xml: "))
      << j["warnings"]["skippedFiles"][0];
  EXPECT_TRUE(fs::exists(core::pathFromUtf8(j["caleSaga"].get<std::string>())));
}

}  // namespace
