/*
 * Sends one formatted message to a sink that collects it, then matches prefix, time, source
 * position, text and final newline.
 */
#include "core/log.h"

#include <regex>

#include <gtest/gtest.h>

using namespace norvane::core;

TEST(Log, LineFormat) {
  std::string got;
  Logger logger([&](std::string_view l) { got.append(l); });
  NV_LOGF(logger, "poller: cycle {} done", 3);
  std::regex re(R"(^\[norvane\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: poller: cycle 3 done\n$)");
  EXPECT_TRUE(std::regex_match(got, re)) << got;
}
