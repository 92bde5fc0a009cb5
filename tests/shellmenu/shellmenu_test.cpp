/*
 * Table tests for two steps between a click in a file manager and a conversion: tidying the path
 * that arrives, and finding the request among the program's arguments. The second table also feeds
 * quoted and padded targets and expects them bare, so it covers both steps together. Rows are
 * checked with EXPECT, so one bad row is reported with its input and the rest still run.
 */
#include "shellmenu/shellmenu.h"

#include <gtest/gtest.h>

namespace norvane::shellmenu {
namespace {

TEST(CleanTarget, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Whitespace outside the quotes goes first, then quotes come off in pairs, layer by layer:
  // ""/x"" loses two pairs, while /home/u/x "y" keeps its last quote because it does not begin
  // with one.
  const Case cases[] = {
      {"C:\\a b", "C:\\a b"},
      {"  \"/home/u/my folder\"  ", "/home/u/my folder"},
      {"\"\"/x\"\"", "/x"},
      {"\"  /x  \"", "  /x  "},  // spaces inside the quotes stay
      {"\t\n/x\n", "/x"},
      {"\"", ""},
      {"", ""},
      {"a\"b", "a\"b"},
      {"/home/u/x \"y\"", "/home/u/x \"y\""},
      {"\"/home/u/x \"y\"\"", "/home/u/x \"y\""},
      {"\"/a\"b\"", "/a\"b"},
      {"D:\"", "D:\\"},  // a drive's root as the C runtime splits "D:\"
      {"D:\"x", "D:\"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTarget(c.in), c.out) << c.in;
}

TEST(ConvertRequestFromArgs, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<ConvertRequest> want;
  };
  // The first flag that has a value wins, and the argument after it is taken as it stands, even
  // when it looks like another flag. An empty value still makes a request; a flag with nothing
  // after it makes none.
  const Case cases[] = {
      {{"--efactura-pdf", "\"/home/u/my invoices\""}, ConvertRequest{"/home/u/my invoices", "pdf"}},
      {{"--efactura-convert=  \"/home/u/a b\"  "}, ConvertRequest{"/home/u/a b", "saga"}},
      {{"--efactura-pdf"}, std::nullopt},
      {{"--efactura-convert"}, std::nullopt},
      {{"--serve", "x", "--efactura-convert", "/a"}, ConvertRequest{"/a", "saga"}},
      {{"--efactura-pdf", "/first", "--efactura-convert", "/second"}, ConvertRequest{"/first", "pdf"}},
      {{"--efactura-convert=/first", "--efactura-pdf=/second"}, ConvertRequest{"/first", "saga"}},
      {{"--efactura-pdf="}, ConvertRequest{"", "pdf"}},
      {{"--efactura-pdf", ""}, ConvertRequest{"", "pdf"}},
      {{"--efactura-pdfx", "/a"}, std::nullopt},
      {{"--efactura-pdf-x=/a"}, std::nullopt},
      {{"-efactura-pdf", "/a"}, std::nullopt},
      {{"/a", "--efactura-pdf"}, std::nullopt},
      {{"--efactura-pdf", "--efactura-convert"}, ConvertRequest{"--efactura-convert", "pdf"}},
      {{"--efactura-pdf", "$(rm -rf ~)"}, ConvertRequest{"$(rm -rf ~)", "pdf"}},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = convertRequestFromArgs(c.args);
    std::string desc;
    // Brackets keep the argument borders visible, so an empty last argument shows as [] in a
    // failure.
    for (auto& a : c.args) desc += "[" + a + "]";
    EXPECT_EQ(got, c.want) << desc;
  }
  nlohmann::json j = ConvertRequest{"/a b", "pdf"};
  EXPECT_EQ(j, (nlohmann::json{{"target", "/a b"}, {"action", "pdf"}}));
}

}  // namespace
}  // namespace norvane::shellmenu
