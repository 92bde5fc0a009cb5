#pragma once
// The poller's two logs: each line goes to the application log under its tag
// and to the process log after the tag's lower-case prefix ("poller: ").
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "applog/applog.h"
#include "core/log.h"

namespace norvane::spv {

inline constexpr std::string_view kPollerTag = "Poller";
inline constexpr std::string_view kFetchMaxTag = "FetchMax";

class PollLog {
 public:
  PollLog(core::Logger& logger, const applog::Log& appLog, std::string_view tag = kPollerTag,
          std::string_view prefix = "poller: ")
      : logger_(logger), appLog_(appLog), tag_(tag), prefix_(prefix) {}

  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    line("info", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    line("warn", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    line("error", fmt::format(f, std::forward<Args>(args)...));
  }
  // The application log only.
  template <class... Args>
  void appInfo(fmt::format_string<Args...> f, Args&&... args) {
    if (appLog_.IsEnabled()) appLog_.write("info", tag_, fmt::format(f, std::forward<Args>(args)...));
  }
  // The process log only, after the prefix.
  template <class... Args>
  void process(fmt::format_string<Args...> f, Args&&... args) {
    NV_LOGF(logger_, "{}{}", prefix_, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  void line(std::string_view level, std::string text) {
    NV_LOGF(logger_, "{}{}", prefix_, text);
    if (level == "error" || appLog_.IsEnabled()) appLog_.write(level, tag_, std::move(text));
  }

  core::Logger& logger_;
  const applog::Log& appLog_;
  std::string_view tag_;
  std::string_view prefix_;
};

}  // namespace norvane::spv
