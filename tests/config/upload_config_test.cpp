/*
 * Checks the three outcomes of reading upload settings: an error, a success holding nothing, and a
 * success holding a URL and token.
 */
#include <gtest/gtest.h>

#include "config/config.h"

using namespace norvane::config;

TEST(UploadConfig, ParsesLikeAnIniFile) {
  // Key names ignore case and the last upload_url wins. The token keeps its inner equals sign,
  // because a line is split at the first one.
  auto r = parseUploadConfig(
      "# comment\n; other\n[upload]\n  UPLOAD_URL = \"https://x.example/up#frag\"  \nnoequals\n"
      "upload_token='abc=def'\nupload_url = 'https://last.example/u'\r\nother=1\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->URL, "https://last.example/u");
  EXPECT_EQ((*r)->Token, "abc=def");
}

TEST(UploadConfig, NoURLMeansNoConfiguration) {
  auto r = parseUploadConfig("upload_token=abc\nupload_url=\"\"\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto missing = LoadUploadConfigFrom("/nonexistent/config.ini");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(UploadConfig, OverlongLineIsAnError) {
  std::string text = "upload_url=" + std::string(70000, 'a') + "\n";
  EXPECT_FALSE(parseUploadConfig(text));
}
