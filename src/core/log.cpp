/*
 * Stamps a message with local time and source place, then passes it to the sink as one finished
 * line.
 */
#include "core/log.h"

#include <chrono>
#include <cstdio>

#include "core/time.h"

namespace norvane::core {

std::string formatLogLine(std::string_view file, int line, std::string_view text) {
  auto slash = file.find_last_of("/\\");
  // "src/core/log.cpp" becomes "log.cpp"; a name without a separator stays whole.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  LocalTime t = toLocal(std::chrono::system_clock::now());
  return fmt::format("[norvane] {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: {}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, file, line, text);
}

Logger::Logger()
    : sink_([](std::string_view l) {
        std::fwrite(l.data(), 1, l.size(), stdout);
        std::fflush(stdout);
      }) {}

void Logger::print(std::string_view file, int line, std::string_view text) {
  std::string l = formatLogLine(file, line, text);
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  // Formatting is done before the lock; holding it across the sink keeps lines from different
  // threads apart.
  std::lock_guard lk(mu_);
  sink_(l);
}

Logger& Logger::standard() {
  static Logger logger;
  return logger;
}

}  // namespace norvane::core
