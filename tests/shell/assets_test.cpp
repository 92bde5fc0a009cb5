/*
 * Checks how stored files are found for a request path and which content type a file name gets. A
 * query string is ignored, and page routes such as "/settings/devices" are answered with the index
 * page, while "/assets/gone.js" and "/favicon.ico" find nothing.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace norvane::shell {
namespace {

TEST(Assets, ResolvesFilesAndRoutes) {
  Assets a;
  a.Add("/index.html", "<html>");
  // Added without a leading slash, yet the table below expects the found path to have one.
  a.Add("assets/index-1.js", "js");
  a.Add("/favicon.svg", "<svg/>");
  struct Case {
    const char* path;
    const char* found;  // nullptr: nothing
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?token=abc", "/index.html"},
      {"/assets/index-1.js", "/assets/index-1.js"},
      {"/assets/index-1.js?v=2", "/assets/index-1.js"},
      {"/efactura", "/index.html"},
      {"/settings/devices", "/index.html"},
      {"/assets/gone.js", nullptr},
      {"/favicon.ico", nullptr},
  };
  for (const auto& c : cases) {
    auto r = a.Resolve(c.path);
    if (!c.found) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    // Stops here on a miss, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->path, c.found) << c.path;
  }
  EXPECT_EQ(a.Find("/favicon.svg")->contentType, "image/svg+xml");
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(contentTypeFor("/a.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/f.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace norvane::shell
