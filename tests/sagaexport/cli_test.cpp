/*
 * Runs the convert command in-process and checks its three outcomes: status 0 with one line of
 * JSON on stdout, 1 for a conversion that failed, 2 for wrong usage, the last two with a message
 * on stderr and nothing on stdout. The tests put their input in the "in" folder that the fixture
 * creates and pass that path to run(), which returns the status and both streams as text. run()
 * takes its configuration folder from a global that the fixture's SetUp sets, so it must be called
 * from a CliTest test.
 */
#include "sagaexport/cli.h"

#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "cli_run.h"
#include "core/files.h"
#include "core/paths.h"
#include "fixtures.h"

using namespace norvane;
namespace fs = std::filesystem;

using namespace norvane::sagaexport::clitest;

namespace {

TEST_F(CliTest, UsageErrorsExitTwo) {
  // In order: no command, an unknown one, no path, two paths, and for each command the option that
  // belongs to the other.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"docx", "x"}, {"saga"}, {"saga", "a", "b"}, {"saga", "x", "--combined"}, {"pdf", "x", "--receipts"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("usage: norvane convert"), std::string::npos);
  }
}

TEST_F(CliTest, SagaWithReceiptsFromStoredRules) {
  ASSERT_TRUE(core::makeDirs(root_ / "cfg" / "norvane"));
  // The rule fits the defaults of fixtures::Doc: supplier RO123 and the series FCT of invoice
  // FCT-1.
  ASSERT_TRUE(core::writeFileAtomic(
      root_ / "cfg" / "norvane" / "config.json",
      R"({"saga_incasari":{"genereaza":true,"firme":[{"cif":"RO123","nume":"F","reguli":[{"directie":"emise","serie":"FCT","cont":"5311"}]}]}})"));
  fixtures::Doc paid;
  // Nothing left to pay on a total of 119 makes the invoice count as paid, which a receipt
  // requires.
  paid.payable = "0";
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "a.xml", fixtures::xml(paid)));
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "broken.xml", "nope"));
  auto r = run({"saga", core::pathToUtf8(root_ / "in"), "--receipts"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // The result is written beside the scanned folder, not inside it.
  EXPECT_EQ(fs::path(j["caleSaga"].get<std::string>()).parent_path(), root_);
  EXPECT_EQ(j["nrIncasari"], 1);
  EXPECT_TRUE(fs::exists(j["caleIncasari"].get<std::string>()));
  // The broken file counts as read as well as skipped, hence 2 read and 1 skipped.
  EXPECT_EQ(j["warnings"]["filesRead"], 2);
  EXPECT_EQ(j["warnings"]["skippedFiles"].size(), 1u);
  EXPECT_NE(r.err.find("citire fișiere: 2/2"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one JSON object, one line
}

// A path that does not exist and a folder with no files in it both end with status 1, but each has
// its own message.
TEST_F(CliTest, FailuresExitOne) {
  auto missing = run({"saga", core::pathToUtf8(root_ / "nope")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find("calea nu poate fi accesată"), std::string::npos);
  auto empty = run({"saga", core::pathToUtf8(root_ / "in")});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("nu a fost selectată nicio factură"), std::string::npos);
}

// One file is not XML at all, the other is well-formed XML that is no UBL invoice. Both get the
// same reason, each under its own file name.
TEST_F(CliTest, NothingSelectedTellsWhyEachFileWasSkipped) {
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "broken.xml", "nope"));
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "other.xml", "<Invoice/>"));
  auto r = run({"saga", core::pathToUtf8(root_ / "in")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("nu a fost selectată nicio factură"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("broken.xml: nu este o e-Factură validă"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("other.xml: nu este o e-Factură validă"), std::string::npos) << r.err;
}

// The appended text is given with its length, 7, because a plain C string would end at the NUL and
// add nothing.
TEST_F(CliTest, PathWithNulIsRefused) {
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "a.xml", fixtures::xml(fixtures::Doc{})));
  // Cut at the NUL, the path would name the folder "in" itself.
  auto r = run({"saga", core::pathToUtf8(root_ / "in") + std::string("\0/x.xml", 7)});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
  // The one entry is "in": the fixture names the cfg folder but does not create it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);  // nothing written
}

TEST_F(CliTest, RequestsInTheSameSecondWriteNewNames) {
  ASSERT_TRUE(core::writeFileAtomic(root_ / "in" / "a.xml", fixtures::xml(fixtures::Doc{})));
  // A set drops repeated names, so a size of 4 after four runs means that no two runs chose the
  // same one.
  std::set<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto r = run({"saga", core::pathToUtf8(root_ / "in")});
    ASSERT_EQ(r.status, 0) << r.err;
    names.insert(nlohmann::json::parse(r.out)["caleSaga"].get<std::string>());
  }
  // However fast the requests came, four files, none replaced.
  EXPECT_EQ(names.size(), 4u);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(n)) << n;
}

}  // namespace
