#pragma once
// The process log: "[norvane] yyyy/mm/dd hh:mm:ss file.cpp:LINE: text" on
// standard output (or any sink, for tests).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvane::core {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger();  // writes to standard output
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  // `file` may carry folders; only its last component is printed.
  void print(std::string_view file, int line, std::string_view text);

  // The process-wide logger writing to standard output.
  static Logger& standard();

 private:
  Sink sink_;
  std::mutex mu_;
};

// The formatted line without its end, for tests and other sinks.
std::string formatLogLine(std::string_view file, int line, std::string_view text);

}  // namespace norvane::core

// NV_LOGF(logger, "poller: cycle for {} took {}", id, d)
#define NV_LOGF(logger, ...) (logger).print(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
